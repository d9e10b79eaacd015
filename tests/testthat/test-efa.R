# efa() blocks: lavaan's table identifies the unrotated solution (unit
# variances, uncorrelated factors, the upper triangle of the loadings at 0);
# velmora reads that table as it is, and says so.

efa_models <- list(
  esem_two = list(syntax = paste('efa("efa1")*f1 + efa("efa1")*f2 =~ x1 + x2 + x3 + x4 + x5 + x6',
                                 "f3 =~ x7 + x8 + x9", "f3 ~ f1", sep = "\n"),
                  identified = TRUE),
  esem_three = list(syntax = paste('efa("e")*f1 + efa("e")*f2 + efa("e")*f3 =~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8',
                                   "g =~ y1 + y2 + y3", "g ~ f1 + f2 + f3", sep = "\n"),
                    identified = TRUE),
  two_blocks = list(syntax = paste('efa("a")*f1 + efa("a")*f2 =~ x1 + x2 + x3 + x4 + x5 + x6',
                                   'efa("b")*g1 + efa("b")*g2 =~ y1 + y2 + y3 + y4 + y5 + y6', "g1 ~ f1 + f2",
                                   sep = "\n"),
                    identified = TRUE),
  # Three factors of four items: 9 loadings and 4 uniquenesses for 10
  # moments.
  too_few_items = list(syntax = 'efa("a")*f1 + efa("a")*f2 + efa("a")*f3 =~ x1 + x2 + x3 + x4', identified = FALSE)
)

test_that("efa blocks get lavaan's verdicts, parameter by parameter, from syntax and from a fit", {
  for (name in names(efa_models)) {
    case <- efa_models[[name]]
    model <- velmora_model(case$syntax)
    fit <- velmora(model, seed = 1)
    lavaan_says <- lavaan_jacobian_verdict(case$syntax, model)
    expect_identical(fit$engine$free_directions == 0L, case$identified, info = name)
    expect_identical(fit$engine$free_directions, as.integer(lavaan_says$free_directions), info = name)
    expect_identical(as.logical(fit$engine$identified)[model$parameters$parameter], lavaan_says$identified,
                     info = name)
    # A fitted object (do.fit = FALSE) brings the same table.
    obs <- model$variables[[1]][model$spec$groups[[1]]$observed]
    data <- as.data.frame(matrix(stats::rnorm(200 * length(obs)), 200, dimnames = list(NULL, obs)))
    lavaan_fit <- suppressWarnings(lavaan::sem(case$syntax, data = data, do.fit = FALSE))
    expect_identical(velmora(lavaan_fit, seed = 1)$engine$identified, fit$engine$identified, info = name)
  }
})

test_that("the print says how lavaan identifies each efa block, and not as defaults of sem()", {
  out <- paste(capture.output(print(velmora(efa_models$esem_two$syntax, seed = 1))), collapse = " ")
  out <- gsub("\\s+", " ", out)
  expect_match(out, paste("The factors f1 and f2 of efa block efa1 are identified as lavaan identifies them before",
                          "rotation: unit variances, uncorrelated, f2 =~ x1 fixed at 0; the rotated loadings and",
                          "factor correlations are functions of these."), fixed = TRUE)
  # The rows of that identification are lavaan's efa rows, not sem()'s
  # defaults: neither f1 ~~ f2 nor the unit variances are listed as added.
  expect_no_match(out, "Fixed at 0 by sem", fixed = TRUE)
  expect_match(out, "Added by sem()'s defaults: f3 =~ x7 fixed at 1; the variances of x1", fixed = TRUE)
  expect_no_match(out, "f1 ~~ f1 fixed at 1", fixed = TRUE)

  three <- gsub("\\s+", " ", paste(capture.output(print(velmora(efa_models$too_few_items$syntax, seed = 1))),
                                   collapse = " "))
  expect_match(three, "unit variances, uncorrelated, f2 =~ x1, f3 =~ x1, f3 =~ x2 fixed at 0", fixed = TRUE)
  # A regressed factor of a block is scaled by its residual variance; a pair
  # without a row of its own has no covariance.
  blocks <- gsub("\\s+", " ", paste(capture.output(print(velmora(efa_models$two_blocks$syntax, seed = 1))),
                                    collapse = " "))
  expect_match(blocks, paste("The factors g1 and g2 of efa block b are identified as lavaan identifies them before",
                             "rotation: unit variances (residual variances of g1, regressed in the model),",
                             "uncorrelated, g2 =~ y1 fixed at 0"), fixed = TRUE)
})
