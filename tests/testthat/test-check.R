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
    # One warning for the problem, naming the edges and both solutions.
    expect_length(warnings, 1L)
    expect_match(conditionMessage(warnings[[1L]]), "X1 -> X2, X2 -> X3 and X3 -> X4 have two values")
    expect_match(conditionMessage(warnings[[1L]]), format(signif(solutions[[3L - landed]][1L], 5L)), fixed = TRUE)
    expect_match(conditionMessage(warnings[[1L]]), "is admissible")
    expect_true(check$identified)
    expect_true(check$converged)
    expect_false(check$empirical$nearly_singular)
    expect_output(print(check), "lavaan found joint solution")
  }
})

test_that("every lavaan fit is checked: structural and empirical non-identification, convergence, no solution", {
  skip_if_not_installed("lavaan")
  S <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
  caught <- function(expr) {
    found <- list()
    value <- withCallingHandlers(expr, velmora_warning = function(w) {
      found[[length(found) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = found)
  }
  # Two parents: decided by the generic test; identified, converged, silent.
  two_parents <- quiet(lavaan::sem("X4 ~ X2 + X3\nX2 ~ X1\nX3 ~ X1", sample.cov = S, sample.nobs = 100))
  ok <- caught(velmora_check(two_parents, seed = "1", prime = test_prime))
  expect_length(ok$warnings, 0L)
  expect_true(ok$value$identified)
  expect_null(ok$value$edges)
  # A factor with two indicators: not identified in any data, one warning
  # that names the parameters.
  two <- quiet(lavaan::cfa("F =~ X1 + X2", sample.cov = S, sample.nobs = 100))
  bad <- caught(velmora_check(two, seed = "1", prime = test_prime))
  kinds <- vapply(bad$warnings, function(w) class(w)[1], "")
  expect_true("velmora_not_identified" %in% kinds)
  expect_false("velmora_nearly_singular" %in% kinds)
  expect_match(conditionMessage(bad$warnings[[match("velmora_not_identified", kinds)]]),
               "F =~ X2, X1 ~~ X1, X2 ~~ X2 and F ~~ F are not identified in any data", fixed = TRUE)
  expect_output(print(bad$value), "Not identified in any data: F =~ X2")
  # Three indicators of a factor, one of which measures nothing: identified
  # in general, nearly singular at these data.
  set.seed(2)
  f <- rnorm(2000)
  d <- data.frame(y1 = f + rnorm(2000), y2 = f + rnorm(2000), y3 = rnorm(2000))
  weak <- quiet(lavaan::cfa("F =~ y1 + y2 + y3", data = d))
  near <- caught(velmora_check(weak, seed = "1", prime = test_prime, singular = 0.05))
  kinds <- vapply(near$warnings, function(w) class(w)[1], "")
  expect_true(near$value$identified)
  expect_identical(sum(kinds == "velmora_nearly_singular"), 1L)
  expect_match(conditionMessage(near$warnings[[match("velmora_nearly_singular", kinds)]]),
               "generically identified, but nearly singular at these estimates: smallest singular value")
  # lavaan stopped early: not converged, and its estimates near neither
  # solution of the chain.
  stopped <- quiet(lavaan::sem(chain_syntax, sample.cov = S, sample.nobs = 500, fixed.x = FALSE,
                               control = list(iter.max = 2L)))
  early <- caught(velmora_check(stopped, seed = "1", prime = test_prime))
  kinds <- vapply(early$warnings, function(w) class(w)[1], "")
  expect_false(early$value$converged)
  expect_true(all(c("velmora_not_converged", "velmora_no_solution") %in% kinds))
  expect_output(print(early$value), "near neither solution")
  # A model of one solution: its estimates are not near it.
  iv <- quiet(lavaan::sem("X2 ~ X1\nX3 ~ X2\nX2 ~~ X3", sample.cov = S[1:3, 1:3], sample.nobs = 500,
                          fixed.x = FALSE, control = list(iter.max = 1L)))
  expect_output(print(caught(velmora_check(iv, seed = "1", prime = test_prime))$value),
                "lavaan's estimates are not near the solution.", fixed = TRUE)
  expect_error(velmora_check(S), class = "velmora_bad_argument", regexp = "fitted lavaan model")
  expect_error(velmora_check(two, tolerance = -1), class = "velmora_bad_argument", regexp = "tolerance")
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

test_that("the check passes on the estimate's sentence when the data give complex roots", {
  skip_if_not_installed("lavaan")
  sigma <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  fit <- velmora(chain_syntax, fun = "lavaan", auto.var = TRUE, seed = "1", prime = test_prime)
  set.seed(4)
  S <- NULL
  for (i in 1:2000) {
    x <- matrix(stats::rnorm(15 * 4), 15) %*% chol(sigma)
    candidate <- named(stats::cov(x), paste0("X", 1:4))
    if (any(velmora_estimate(fit, candidate)$groups$complex)) {
      S <- candidate
      break
    }
  }
  expect_false(is.null(S))
  lav <- suppressWarnings(lavaan::sem(chain_syntax, sample.cov = S, sample.nobs = 15, fixed.x = FALSE))
  found <- list()
  check <- withCallingHandlers(velmora_check(lav, seed = "1", prime = test_prime), velmora_warning = function(w) {
    found[[length(found) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  complex <- Filter(function(w) inherits(w, "velmora_complex_roots"), found)
  expect_length(complex, 1L)
  expect_match(conditionMessage(complex[[1]]), "complex roots with these data, so no real solution", fixed = TRUE)
  expect_output(print(check), "complex roots")
})

# Normal data of n cases with covariance `sigma`, fixed by `seed`.
draw_data <- function(sigma, n, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * ncol(sigma)), n) %*% chol(sigma)
  stats::setNames(as.data.frame(x), colnames(sigma))
}

# Two correlated factors, the second with two indicators whose second
# loading is `loading`: at zero, F2 ~~ F2 and b1 ~~ b1 are not identified.
two_factor_sigma <- function(loading) {
  L <- cbind(c(1, 0.8, 0.7, 0, 0), c(0, 0, 0, 1, loading))
  named(L %*% matrix(c(1, 0.5, 0.5, 1), 2) %*% t(L) + diag(0.5, 5), c("a1", "a2", "a3", "b1", "b2"))
}

# An instrument Z of X with path `path`, X's error correlated with Y's.
instrument_sigma <- function(path, beta = 0.5) {
  vx <- path^2 + 1
  named(matrix(c(1, path, beta * path, path, vx, beta * vx + 0.5, beta * path, beta * vx + 0.5,
                 beta^2 * vx + beta + 1), 3), c("Z", "X", "Y"))
}

# One factor of three indicators, the third loading `loading`.
one_factor_sigma <- function(loading) {
  L <- c(1, 0.8, loading)
  named(L %*% t(L) + diag(0.5, 3), c("y1", "y2", "y3"))
}

caught_warnings <- function(expr) {
  found <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    found[[length(found) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = found)
}

test_that("a fit that the data barely identify warns once, naming the parameters; a well-identified one does not", {
  skip_if_not_installed("lavaan")
  two_factor <- "F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2"
  instrument <- "X ~ Z\nY ~ X\nX ~~ Y"
  cases <- list(
    list(fun = lavaan::cfa, model = two_factor, sigma = two_factor_sigma(0.02), named = c("b1 ~~ b1", "F2 ~~ F2")),
    list(fun = lavaan::cfa, model = two_factor, sigma = two_factor_sigma(0.8), named = NULL),
    list(fun = lavaan::sem, model = instrument, sigma = instrument_sigma(0.02), named = c("Y ~ X", "X ~~ Y", "Y ~~ Y")),
    list(fun = lavaan::sem, model = instrument, sigma = instrument_sigma(0.5), named = NULL),
    list(fun = lavaan::cfa, model = "F =~ y1 + y2 + y3", sigma = one_factor_sigma(0.02),
         named = c("F =~ y2", "y1 ~~ y1", "y2 ~~ y2", "F ~~ F")),
    list(fun = lavaan::cfa, model = "F =~ y1 + y2 + y3", sigma = one_factor_sigma(0.7), named = NULL))
  for (case in cases) {
    # lavaan warns of a negative variance in some weak fits, as it should.
    fit <- suppressWarnings(case$fun(case$model, data = draw_data(case$sigma, 500, 3)))
    expect_true(lavaan::lavInspect(fit, "converged"))
    got <- caught_warnings(velmora_check(fit, seed = "1", prime = test_prime))
    check <- got$value
    weak <- Filter(function(w) inherits(w, "velmora_weakly_identified"), got$warnings)
    expect_length(got$warnings, length(weak))
    expect_true(check$identified)
    if (is.null(case$named)) {
      expect_length(weak, 0L)
      expect_false(check$empirical$weakly_identified)
      expect_gt(check$empirical$strength, 3)
      expect_identical(nrow(check$weak), 0L)
      expect_output(print(check), "identification strength [0-9.]+ standard errors")
      expect_no_match(capture.output(print(check)), "weakly", all = FALSE)
    } else {
      expect_length(weak, 1L)
      expect_s3_class(weak[[1L]], "velmora_warning")
      message <- conditionMessage(weak[[1L]])
      for (name in case$named) expect_match(message, name, fixed = TRUE)
      expect_match(message, "weakly identified at these estimates")
      expect_true(check$empirical$weakly_identified)
      expect_lt(check$empirical$strength, 3)
      expect_setequal(paste(check$weak$lhs, check$weak$op, check$weak$rhs), case$named)
      expect_true(all(check$weak$inflation >= 2))
      # The table reads lavaan's own estimates and standard errors.
      pe <- lavaan::parameterEstimates(fit)
      rows <- match(paste(check$weak$lhs, check$weak$op, check$weak$rhs), paste(pe$lhs, pe$op, pe$rhs))
      expect_equal(check$weak$est, pe$est[rows], tolerance = 1e-8)
      expect_equal(check$weak$se, pe$se[rows], tolerance = 1e-6)
      expect_identical(check$problems, vapply(got$warnings, conditionMessage, ""))
      printed <- paste(capture.output(print(check)), collapse = " ")
      expect_match(printed, "lavaan converged; these data identify it only weakly.", fixed = TRUE)
      expect_match(printed, "Weakly identified at these estimates:", fixed = TRUE)
    }
  }
})

test_that("the weak check stays quiet on real data sets and on models whose moments are linear, and can be turned off", {
  skip_if_not_installed("lavaan")
  hs <- lavaan::HolzingerSwineford1939
  three <- "visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9"
  fits <- list(
    lavaan::cfa(three, data = hs),
    lavaan::cfa(three, data = hs, group = "school", group.equal = c("loadings", "intercepts")),
    lavaan::sem(paste("ind60 =~ x1 + x2 + x3", "dem60 =~ y1 + a*y2 + b*y3 + c*y4", "dem65 =~ y5 + a*y6 + b*y7 + c*y8",
                      "dem60 ~ ind60", "dem65 ~ ind60 + dem60", "y1 ~~ y5", "y2 ~~ y4 + y6", "y3 ~~ y7", "y4 ~~ y8",
                      "y6 ~~ y8", sep = "\n"), data = lavaan::PoliticalDemocracy),
    lavaan::growth("i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4\ns =~ 0*t1 + 1*t2 + 2*t3 + 3*t4", data = lavaan::Demo.growth))
  strengths <- vapply(fits, function(fit) {
    got <- caught_warnings(velmora_check(fit, seed = "1", prime = test_prime))
    expect_length(got$warnings, 0L)
    expect_identical(nrow(got$value$weak), 0L)
    got$value$empirical$strength
  }, 0)
  expect_true(all(strengths > 3))
  # A growth model's moments are linear in its parameters: its Jacobian is
  # the same everywhere and no values leave it unidentified.
  expect_identical(strengths[4L], Inf)
  expect_output(print(velmora_check(fits[[4L]], seed = "1", prime = test_prime)), "identification strength unbounded")
  weak <- lavaan::cfa("F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2", data = draw_data(two_factor_sigma(0.02), 500, 3))
  off <- caught_warnings(velmora_check(weak, seed = "1", prime = test_prime, weak = 0))
  expect_length(off$warnings, 0L)
  expect_true(is.na(off$value$empirical$strength))
  # A stricter threshold flags the same fit that the default flags.
  expect_identical(nrow(caught_warnings(velmora_check(weak, seed = "1", prime = test_prime, weak = 10))$value$weak), 2L)
  for (bad in list(-1, NA, c(1, 2), "3", Inf)) {
    expect_error(velmora_check(weak, weak = bad), class = "velmora_bad_argument", regexp = "weak should be")
  }
})

test_that("weak parameters of one group of several are named with their group", {
  skip_if_not_installed("lavaan")
  strong <- draw_data(two_factor_sigma(0.8), 500, 3)
  weak <- draw_data(two_factor_sigma(0.02), 500, 3)
  data <- rbind(cbind(strong, g = "strong"), cbind(weak, g = "weak"))
  fit <- lavaan::cfa("F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2", data = data, group = "g")
  got <- caught_warnings(velmora_check(fit, seed = "1", prime = test_prime))
  expect_length(got$warnings, 1L)
  expect_s3_class(got$warnings[[1L]], "velmora_weakly_identified")
  expect_identical(unique(got$value$weak$group), 2L)
  expect_match(conditionMessage(got$warnings[[1L]]), "F2 ~~ F2 (group weak)", fixed = TRUE)
  # The groups share no parameter: the weak group's finding is that of its
  # own fit, each group's moments weighted by its own information.
  alone <- caught_warnings(velmora_check(lavaan::cfa("F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2", data = weak),
                                         seed = "1", prime = test_prime))$value
  expect_equal(got$value$weak[, c("lhs", "op", "rhs", "est", "se", "inflation", "strength")],
               alone$weak[, c("lhs", "op", "rhs", "est", "se", "inflation", "strength")], tolerance = 1e-5)
})
