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
  # The solutions need the fit of the clustered data, and no bootstrap.
  case <- two_level_models$random_intercept
  lavaan_side <- two_level_jacobian(case$syntax, clustered_data(velmora_model(case$syntax)))
  fit <- velmora(lavaan_side$fit, seed = 1)
  err <- expect_error(velmora_estimate(fit, diag(2)), class = "velmora_bad_argument")
  expect_match(conditionMessage(err), "x should be a lavaan fit of the clustered data", fixed = TRUE)
  err <- expect_error(velmora_estimate(fit, lavaan_side$fit, B = 10), class = "velmora_unsupported")
  expect_match(conditionMessage(err), "would resample whole clusters", fixed = TRUE)
  # Named levels keep their names.
  named <- as.data.frame(velmora("level: within\n f =~ y1 + y2 + y3\nlevel: between\n f =~ y1 + y2 + y3", seed = 1))
  expect_setequal(named$level, c("within", "between"))
})

test_that("a label shared across levels names each row with its own level", {
  fit <- velmora("level: 1\n fw =~ y1 + a*y2 + y3\nlevel: 2\n fb =~ y1 + a*y2 + y3", cluster = "school", seed = 1)
  text <- gsub("\\s+", " ", paste(capture.output(print(fit)), collapse = " "))
  expect_match(text, "one parameter each: a: fw =~ y2 (level 1) = fb =~ y2 (level 2).", fixed = TRUE)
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
                 "The model is identified, with one solution.")) {
    expect_match(text, line, fixed = TRUE)
  }
})

# Within, between and mean moments of a lavaan fit as one vector: the mean of
# a variable of both levels is the sum of its two levels' means.
level_moments <- function(fit) {
  implied <- lavaan::lavInspect(fit, "implied")
  means <- lapply(implied, function(b) b$mean)
  names <- unique(unlist(lapply(means, names)))
  mu <- vapply(names, function(v) sum(vapply(means, function(m) if (v %in% names(m)) m[[v]] else 0, 0)), 0)
  c(unlist(lapply(implied, function(b) b$cov[lower.tri(b$cov, diag = TRUE)])), mu)
}

test_that("two-level round trips: from known values, every solution reproduces the moments, as many as the count", {
  cases <- list(
    list(syntax = two_level_models$one_level_variables$syntax, solutions = 1),
    # std.lv: the signs of fw and fb; y1's within intercept is its mean.
    list(syntax = "level: 1\n fw =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n fb =~ y1 + y2 + y3\n y1 ~ 0*1",
         solutions = 4, std.lv = TRUE, within_mean = "y1"),
    list(syntax = two_level_models$random_intercept$syntax, solutions = 1)
  )
  for (case in cases) {
    model <- velmora_model(case$syntax, std.lv = isTRUE(case$std.lv))
    data <- clustered_data(model)
    args <- if (isTRUE(case$std.lv)) list(std.lv = TRUE) else list()
    lavaan_side <- do.call(two_level_jacobian, c(list(case$syntax, data), args))
    fit <- velmora(lavaan_side$fit, seed = 1)
    expect_identical(fit$count$solutions, case$solutions, info = case$syntax)
    est <- velmora_estimate(fit, lavaan_side$fit)
    expect_identical(est$status, "solved", info = case$syntax)
    expect_identical(nrow(est$solutions), as.integer(case$solutions), info = case$syntax)
    expect_identical(sum(est$solutions$lavaan), 1L, info = case$syntax)
    expect_true(all(est$solutions$real), info = case$syntax)
    # A within intercept of a variable of both levels is a parameter of its own.
    if (!is.null(case$within_mean)) {
      expect_true(any(est$parameters$lhs == case$within_mean & est$parameters$op == "~1" & est$parameters$level == 1))
    }
    # Each solution, put back into lavaan, implies the truth's moments.
    target <- level_moments(lavaan_side$fit)
    pt <- lavaan::parTable(lavaan_side$fit)
    free <- which(pt$free > 0L)
    for (s in seq_len(nrow(est$solutions))) {
      rows <- est$parameters[est$parameters$solution == s, ]
      at <- pt
      at$est[free] <- at$start[free] <- rows$est[match(paste(pt$lhs, pt$op, pt$rhs, pt$level)[free],
                                                       paste(rows$lhs, rows$op, rows$rhs, rows$level))]
      expect_false(anyNA(at$est[free]))
      again <- suppressWarnings(lavaan::sem(case$syntax, data = data, cluster = "cluster", do.fit = FALSE, start = at,
                                            std.lv = isTRUE(case$std.lv),
                                            fixed.x = lavaan::lavInspect(lavaan_side$fit, "options")$fixed.x))
      expect_equal(level_moments(again), target, tolerance = 1e-8, info = paste(case$syntax, "solution", s))
    }
  }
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

test_that("velmora_check() of a two-level fit gives lavaan's solution among the flips of both factors", {
  syntax <- "level: 1\n fw =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n fb =~ y1 + y2 + y3\n y1 ~ 0*1"
  lav <- lavaan::sem(syntax, data = lavaan::Demo.twolevel, cluster = "cluster", std.lv = TRUE)
  check <- withCallingHandlers(velmora_check(lav, seed = "1"),
                               velmora_other_solution = function(w) invokeRestart("muffleWarning"))
  expect_identical(check$found, 4L)
  expect_identical(sum(check$solutions$lavaan), 1L)
  expect_true(all(check$solutions$admissible))
})
