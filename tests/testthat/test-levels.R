# Two-level models: each level a block with its own RAM matrices, the
# within and between covariance matrices as moments, and the means of the
# observed variables, a variable of both levels with one mean (the sum of
# its within and between intercepts). Checked against lavaan's own Jacobian
# of a do.fit = FALSE fit to simulated clustered data, at random values.

two_level_models <- list(
  same_factor = list(syntax = "level: 1\n f =~ y1 + y2 + y3 + y4\nlevel: 2\n f =~ y1 + y2 + y3 + y4", free = 0L),
  one_level_variables = list(syntax = paste("level: 1", " fw =~ y1 + y2 + y3", " fw ~ x1", "level: 2",
                                            " fb =~ y1 + y2 + y3", " fb ~ z1", sep = "\n"), free = 0L),
  random_intercept = list(syntax = "level: 1\n y ~ x\nlevel: 2\n y ~ w", free = 0L),
  # Three variables give the between level 6 covariances for 7 parameters.
  between_too_few = list(syntax = "level: 1\n fw =~ y1 + y2 + y3\nlevel: 2\n fb =~ y1 + y2 + y3\n y1 ~~ y2",
                         free = 1L),
  # A within intercept of a variable of both levels moves against its
  # between intercept: only their sum is a moment.
  within_intercept = list(syntax = "level: 1\n f =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n f =~ y1 + y2 + y3",
                          free = 1L),
  two_groups = list(syntax = paste("group: 1", "level: 1", " fw =~ y1 + a*y2 + y3", "level: 2", " fb =~ y1 + y2 + y3",
                                   "group: 2", "level: 1", " fw =~ y1 + a*y2 + y3", "level: 2", " fb =~ y1 + y2 + y3",
                                   sep = "\n"),
                    free = 0L, groups = 2L)
)

test_that("two-level models get the verdicts of lavaan's Jacobian of its two-level moments", {
  for (name in names(two_level_models)) {
    case <- two_level_models[[name]]
    groups <- if (is.null(case$groups)) 1L else case$groups
    model <- velmora_model(case$syntax)
    data <- clustered_data(model, groups = groups)
    lavaan_side <- if (groups > 1L) two_level_jacobian(case$syntax, data, group = "g") else {
      two_level_jacobian(case$syntax, data)
    }
    says <- jacobian_verdicts(lavaan_side$combined)
    from_syntax <- velmora(model, seed = 1)
    from_fit <- velmora(lavaan_side$fit, seed = 1)
    expect_identical(from_syntax$engine$free_directions, case$free, info = name)
    expect_identical(from_fit$engine$free_directions, as.integer(says$free_directions), info = name)
    column <- lavaan::parTable(lavaan_side$fit)$free[from_fit$model$parameters$row_id]
    expect_identical(as.logical(from_fit$engine$identified)[from_fit$model$parameters$parameter],
                     says$identified[column], info = name)
    # The syntax read without data is the model lavaan fits to the data.
    expect_identical(from_syntax$engine$identified, from_fit$engine$identified, info = name)
    expect_identical(from_syntax$engine$moments, from_fit$engine$moments, info = name)
  }
})

test_that("the means of a variable of both levels are one moment, which lavaan's blocks of delta do not show", {
  case <- two_level_models$within_intercept
  model <- velmora_model(case$syntax)
  lavaan_side <- two_level_jacobian(case$syntax, clustered_data(model))
  # Blocks stacked, the within and between intercepts of y1 look separate.
  expect_identical(jacobian_verdicts(lavaan_side$raw)$free_directions, 0L)
  fit <- velmora(model, seed = 1)
  p <- as.data.frame(fit)
  expect_identical(p$identified[p$op == "~1" & p$lhs == "y1"], c(FALSE, FALSE))
  expect_identical(p$level[p$op == "~1" & p$lhs == "y1"], c("1", "2"))
  # 6 + 6 covariances and the means of y1, y2, y3 once each.
  expect_identical(fit$engine$moments, 15)
  expect_identical(unlist(fit$directions), c("y1 ~ 1 (level 1)", "y1 ~ 1 (level 2)"))
})

test_that("two-level syntax is read as lavaan reads it, and refused in the user's words where lavaan would", {
  m <- two_level_models$one_level_variables$syntax
  expect_identical(velmora_model(m, cluster = "school")$table, velmora_model(m)$table)
  refusals <- list(
    list(args = list(m, cluster = c(1, 1, 2, 2)), class = "velmora_bad_argument",
         message = "cluster should name the cluster variable, as a string such as cluster = \"school\""),
    list(args = list(m, ngroups = 2), class = "velmora_bad_argument",
         message = "writes each group's levels, as group: 1 followed by its level: 1"),
    list(args = list("level: 1\n y ~ x"), class = "velmora_unsupported",
         message = "the syntax writes one level: block (level: 1)"),
    list(args = list(m, data = data.frame(y1 = 1)), class = "velmora_misplaced_argument", message = "data brings data")
  )
  for (r in refusals) {
    err <- expect_error(do.call(velmora_model, r$args), class = r$class)
    expect_match(conditionMessage(err), r$message, fixed = TRUE)
  }
  # The solver does not take the shared means: velmora_estimate() says so.
  case <- two_level_models$random_intercept
  lavaan_side <- two_level_jacobian(case$syntax, clustered_data(velmora_model(case$syntax)))
  err <- expect_error(velmora_estimate(velmora(lavaan_side$fit, seed = 1), lavaan_side$fit),
                      class = "velmora_unsupported")
  expect_match(conditionMessage(err), "velmora_estimate() does not solve two-level models", fixed = TRUE)
  # Named levels keep their names.
  named <- as.data.frame(velmora("level: within\n f =~ y1 + y2 + y3\nlevel: between\n f =~ y1 + y2 + y3", seed = 1))
  expect_setequal(named$level, c("within", "between"))
})

test_that("the print says the levels, the variables of one level and the means", {
  fit <- velmora(two_level_models$one_level_variables$syntax, cluster = "school", seed = 1)
  out <- capture.output(print(fit))
  text <- gsub("\\s+", " ", paste(out, collapse = " "))
  expect_identical(out[1], "velmora: 5 observed variables and 2 latent (fw, fb); read as lavaan::sem()")
  expect_true(all(c(" Within level (level: 1):", " Between level (level: 2):") %in% out))
  for (line in c("Added by sem()'s defaults at level 1: fw =~ y1 fixed at 1; the variances of y1, y2, y3, fw.",
                 "Fixed at 0 by sem()'s defaults at level 1: the intercepts of y1, y2, y3, fw.",
                 paste("Two levels (clusters of school): the within-cluster covariances of x1, y1, y2, y3 (level: 1)",
                       "and the between-cluster covariances of z1, y1, y2, y3 (level: 2), with the means of the",
                       "observed variables."),
                 "Within level only: x1; between level only: z1.",
                 "The mean of y1, y2, y3, of both levels, is one moment: the sum of their within and between intercepts.",
                 "17 free parameters, 21 moments, df 4.",
                 "not counted (the model has two levels and a within-level mean of a variable of both levels")) {
    expect_match(text, line, fixed = TRUE)
  }
  # Without a within-level mean the counter takes the model.
  counted <- velmora(two_level_models$same_factor$syntax, seed = 1)
  expect_false(anyNA(counted$count$values))
})

test_that("plot() draws one panel per level of each chosen group, on one layout", {
  fit <- velmora(two_level_models$two_groups$syntax, seed = 1)
  scenes <- velmora:::result_scenes(fit)
  expect_identical(vapply(scenes, `[[`, "", "title"),
                   c("Group 1, within level (level: 1)", "Group 1, between level (level: 2)",
                     "Group 2, within level (level: 1)", "Group 2, between level (level: 2)"))
  # Each level draws its own loadings only.
  drawn <- function(s) sort(paste(s$nodes$name[s$edges$from[s$edges$drawn]], s$nodes$name[s$edges$to[s$edges$drawn]]))
  expect_identical(drawn(scenes[[1]]), c("fw y1", "fw y2", "fw y3"))
  expect_identical(drawn(scenes[[2]]), c("fb y1", "fb y2", "fb y3"))
  # and shows its own variables only: the other level's keep their place.
  expect_identical(sort(scenes[[1]]$nodes$name[scenes[[1]]$nodes$present]), c("fw", "y1", "y2", "y3"))
  expect_identical(sort(scenes[[2]]$nodes$name[scenes[[2]]$nodes$present]), c("fb", "y1", "y2", "y3"))
  expect_identical(scenes[[1]]$nodes$name, scenes[[2]]$nodes$name)
  path <- tempfile(fileext = ".png")
  grDevices::png(path, 900, 600)
  plot(fit, groups = 2)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})
