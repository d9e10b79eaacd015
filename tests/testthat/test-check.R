# velmora_check() against real lavaan fits of the chain with two exact
# solutions, started at either of them.

chain_syntax <- "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"

# lavaan's fit of the chain, started near the solution with edge values
# `lambda` (and the error covariances that go with it).
lavaan_chain <- function(S, lambda) {
  base <- lavaan::sem(chain_syntax, sample.cov = S, sample.nobs = 500, fixed.x = FALSE)
  start <- lavaan::parTable(base)
  l <- matrix(0, 4, 4)
  l[cbind(1:3, 2:4)] <- lambda
  omega <- t(diag(4) - l) %*% S %*% (diag(4) - l)
  for (r in seq_len(nrow(start))) {
    i <- match(start$lhs[r], colnames(S))
    j <- match(start$rhs[r], colnames(S))
    start$est[r] <- if (start$op[r] == "~") 1.02 * l[j, i] else omega[i, j]
  }
  lavaan::sem(chain_syntax, sample.cov = S, sample.nobs = 500, fixed.x = FALSE, start = start)
}

test_that("lavaan started at either solution lands on one of them, and the check names the other", {
  skip_if_not_installed("lavaan")
  S <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  solutions <- list(chain_truth$lambda[-1L], chain_other)
  for (start in 1:2) {
    lav <- lavaan_chain(S, solutions[[start]])
    expect_true(lavaan::lavInspect(lav, "converged"))
    expect_lt(lavaan::fitMeasures(lav, "chisq"), 1e-6)
    found <- unname(lavaan::coef(lav)[1:3])
    landed <- which(vapply(solutions, function(s) max(abs(s - found)) < 1e-3, TRUE))
    expect_length(landed, 1L)
    warnings <- list()
    check <- withCallingHandlers(
      velmora_check(lav, seed = "1", prime = test_prime),
      velmora_other_solution = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_s3_class(check, "velmora_check")
    e <- check$edges
    expect_identical(paste(e$from, e$to), c("X1 X2", "X2 X3", "X3 X4"))
    expect_equal(e$lavaan, found, tolerance = 1e-8)
    expect_lt(max(abs(e$difference)), 1e-3)
    expect_equal(e$other, solutions[[3L - landed]], tolerance = 1e-5)
    expect_true(all(e$other_admissible))
    # One warning per two-valued edge, naming the edge and both values.
    expect_length(warnings, 3L)
    expect_match(conditionMessage(warnings[[1L]]), "X1 -> X2 has two values")
    expect_match(conditionMessage(warnings[[1L]]), format(signif(solutions[[3L - landed]][1L], 5L)), fixed = TRUE)
    expect_match(conditionMessage(warnings[[1L]]), "is admissible")
    expect_output(print(check), "lavaan found joint solution")
  }
})

test_that("models outside the class get the model's refusal, other objects a classed error", {
  skip_if_not_installed("lavaan")
  S <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  two_parents <- suppressWarnings(lavaan::sem("X4 ~ X2 + X3\nX2 ~ X1\nX3 ~ X1", sample.cov = S, sample.nobs = 100))
  expect_error(velmora_check(two_parents, seed = "1", prime = test_prime), class = "velmora_not_a_tree")
  latent <- suppressWarnings(lavaan::sem("F =~ X1 + X2 + X3 + X4", sample.cov = S, sample.nobs = 100))
  expect_error(velmora_check(latent, seed = "1", prime = test_prime), class = "velmora_unsupported")
  expect_error(velmora_check(S), class = "velmora_bad_argument", regexp = "fitted lavaan model")
})

test_that("estimates from a lavaan fit use its sample covariance, and its data for the bootstrap", {
  skip_if_not_installed("lavaan")
  S <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  set.seed(21)
  x <- as.data.frame(matrix(stats::rnorm(800 * 4), 800) %*% chol(S))
  names(x) <- paste0("X", 1:4)
  lav <- lavaan::sem(chain_syntax, data = x, fixed.x = FALSE)
  fit <- velmora(chain_syntax, seed = "1", prime = test_prime)
  # lavaan divides by N, cov() by N - 1: the values do not depend on the scale.
  from_lavaan <- velmora_estimate(fit, lav)
  expect_equal(from_lavaan$edges$estimate, velmora_estimate(fit, x)$edges$estimate, tolerance = 1e-10)
  expect_identical(from_lavaan$nobs, 800L)
  boot <- velmora_estimate(fit, lav, B = 60L)
  expect_true(all(boot$edges$resamples > 0L))
})
