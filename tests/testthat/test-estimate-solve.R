# Every joint solution of models that are not trees: round trips from known
# parameters, lavaan fits of latent models, and the refusals.

# Sigma of a mixed graph of observed variables: edges as "from -> to" pairs
# with their values, covariances likewise, variances by variable.
graph_sigma <- function(names, directed, lambda, bidirected, omega, variances) {
  n <- length(names)
  L <- matrix(0, n, n, dimnames = list(names, names))
  L[directed] <- lambda
  O <- diag(variances, n)
  dimnames(O) <- list(names, names)
  O[bidirected] <- omega
  O[bidirected[, 2:1, drop = FALSE]] <- omega
  B <- solve(diag(n) - L)
  S <- t(B) %*% O %*% B
  (S + t(S)) / 2
}

# Sigma of a model's RAM form at free parameters theta, group g.
ram_sigma <- function(model, theta, data = numeric(0), g = 1L) {
  spec <- model$spec
  e <- spec$entries
  value <- rep(NA_real_, nrow(e))
  value[e$kind == "free"] <- theta[e$param[e$kind == "free"]]
  value[e$kind == "fixed"] <- as.numeric(e$value[e$kind == "fixed"])
  value[e$kind == "data"] <- data
  n <- spec$groups[[g]]$n
  A <- S <- matrix(0, n, n)
  a <- which(e$group == g & e$matrix == "A")
  s <- which(e$group == g & e$matrix == "S")
  A[cbind(e$row[a], e$col[a])] <- value[a]
  S[cbind(e$row[s], e$col[s])] <- value[s]
  S[cbind(e$col[s], e$row[s])] <- value[s]
  B <- solve(diag(n) - A)
  obs <- spec$groups[[g]]$observed
  (B %*% S %*% t(B))[obs, obs]
}

# The truth's row of the solutions (NA when none lies within tol).
truth_solution <- function(est, truth, tol = 1e-8) {
  k <- nrow(est$solutions)
  d <- vapply(seq_len(k), function(s) {
    r <- est$parameters$solution == s
    max(abs(complex(real = est$parameters$est[r], imaginary = est$parameters$im[r]) - truth))
  }, 0)
  if (any(d < tol)) which.min(d) else NA_integer_
}

test_that("round trips: the truth is among all solutions, each reproduces Sigma, and their number is the count", {
  cases <- list(
    list(name = "two solutions", n = 4L,
         directed = rbind(c(1, 4), c(1, 2), c(3, 1), c(4, 3), c(2, 1)), lambda = c(0.6, -0.7, 0.5, 0.8, 0.4),
         bidirected = rbind(c(2, 4)), omega = 0.15, variances = c(1, 0.8, 1.2, 0.9), solutions = 2L),
    list(name = "four solutions", n = 5L,
         directed = rbind(c(4, 3), c(1, 2), c(4, 1), c(2, 1), c(2, 3), c(5, 4), c(2, 5)),
         lambda = c(0.7, 0.5, -0.6, 0.4, 0.8, -0.5, 0.6),
         bidirected = rbind(c(2, 4), c(2, 3), c(2, 5)), omega = c(0.1, -0.15, 0.12),
         variances = c(1, 1.1, 0.9, 1.2, 0.8), solutions = 4L),
    # Ten solutions at values with full mantissas, as a fit's are: solved at
    # a nearby point and carried to S by Newton's method.
    list(name = "ten solutions", n = 5L,
         directed = rbind(c(3, 4), c(5, 4), c(1, 3), c(3, 2), c(4, 1), c(2, 5), c(2, 1), c(5, 3), c(1, 2)),
         lambda = c(0.5173, -0.3819, 0.6247, 0.7384, -0.3126, 0.4012, 0.5381, -0.6179, 0.3846),
         bidirected = rbind(c(2, 4)), omega = 0.1327, variances = c(1.0419, 1.1273, 0.8791, 1.2418, 0.7623),
         solutions = 10L))
  for (case in cases) {
    names <- paste0("X", seq_len(case$n))
    S <- graph_sigma(names, case$directed, case$lambda, case$bidirected, case$omega, case$variances)
    syntax <- c(vapply(seq_len(case$n), function(k) {
      from <- case$directed[case$directed[, 2] == k, 1]
      if (length(from)) sprintf("X%d ~ %s", k, paste0("X", from, collapse = " + ")) else ""
    }, ""), sprintf("X%d ~~ X%d", case$bidirected[, 1], case$bidirected[, 2]),
    sprintf("X%d ~~ X%d", seq_len(case$n), seq_len(case$n)))
    fit <- velmora(paste(syntax[nzchar(syntax)], collapse = "\n"), seed = "1", prime = "288230376151711813")
    est <- velmora_estimate(fit, S)
    expect_s3_class(est, "velmora_solutions")
    expect_identical(est$found, case$solutions, label = case$name)
    expect_equal(est$found, fit$count$solutions, label = case$name)
    # The truth in velmora's parameter order.
    p <- fit$model$parameters
    p <- p[match(seq_len(fit$model$spec$n_parameters), p$parameter), ]
    truth <- vapply(seq_len(nrow(p)), function(j) {
      from <- as.integer(sub("X", "", p$rhs[j]))
      to <- as.integer(sub("X", "", p$lhs[j]))
      if (p$op[j] == "~") case$lambda[case$directed[, 1] == from & case$directed[, 2] == to]
      else if (from == to) case$variances[from]
      else case$omega[(case$bidirected[, 1] == min(from, to)) & (case$bidirected[, 2] == max(from, to))]
    }, 0)
    expect_false(is.na(truth_solution(est, truth)), label = case$name)
    for (s in which(est$solutions$real)) {
      theta <- est$parameters$est[est$parameters$solution == s]
      implied <- ram_sigma(fit$model, theta)
      expect_equal(unname(implied), unname(S[fit$model$variables[[1]], fit$model$variables[[1]]]),
                   tolerance = 1e-9, label = sprintf("%s, solution %d", case$name, s))
    }
  }
})

test_that("a latent round trip: a CFA's implied Sigma gives back the truth among its 2^k solutions", {
  syntax <- "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6"
  start <- diag(6)
  dimnames(start) <- list(paste0("x", 1:6), paste0("x", 1:6))
  lav <- lavaan::cfa(syntax, sample.cov = start, sample.nobs = 100, std.lv = TRUE, do.fit = FALSE)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  p <- fit$model$parameters
  p <- p[match(seq_len(fit$model$spec$n_parameters), p$parameter), ]
  known <- c("F1 =~ x1" = 0.8137, "F1 =~ x2" = 0.6924, "F1 =~ x3" = -0.5731, "F2 =~ x4" = 0.9142,
             "F2 =~ x5" = 0.7318, "F2 =~ x6" = 0.6629, "F1 ~~ F2" = 0.3417, "x1 ~~ x1" = 0.4381,
             "x2 ~~ x2" = 0.5526, "x3 ~~ x3" = 0.6712, "x4 ~~ x4" = 0.3864, "x5 ~~ x5" = 0.4947, "x6 ~~ x6" = 0.5218)
  truth <- unname(known[paste(p$lhs, p$op, p$rhs)])
  S <- ram_sigma(fit$model, truth)
  obs <- fit$model$variables[[1]][fit$model$spec$groups[[1]]$observed]
  dimnames(S) <- list(obs, obs)
  est <- velmora_estimate(fit, S)
  expect_identical(est$found, 4L)
  expect_equal(est$found, fit$count$solutions)
  # lavaan's fit to S is the truth within its convergence tolerance, and the
  # solutions are exact at lavaan's fit.
  expect_false(is.na(truth_solution(est, truth, tol = 1e-4)))
  for (s in seq_len(4)) {
    theta <- est$parameters$est[est$parameters$solution == s]
    expect_equal(unname(ram_sigma(fit$model, theta)), unname(S), tolerance = 1e-5)
  }
})

test_that("a CFA with standardised factors has 2^k solutions that differ in the signs of the factors", {
  HS <- lavaan::HolzingerSwineford1939
  lav <- lavaan::cfa("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6", data = HS, std.lv = TRUE)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  est <- velmora_estimate(fit, lav)
  expect_identical(est$found, 4L)
  expect_true(all(est$solutions$real & est$solutions$admissible))
  expect_identical(sum(est$solutions$lavaan), 1L)
  loadings <- est$parameters[est$parameters$op == "=~", ]
  lav_loadings <- loadings$lavaan[loadings$solution == 1L]
  for (s in 1:4) {
    r <- loadings$solution == s
    expect_equal(abs(loadings$est[r]), abs(lav_loadings), tolerance = 1e-10)
    # One sign per factor.
    signs <- sign(loadings$est[r] / lav_loadings)
    expect_length(unique(signs[loadings$lhs[r] == "visual"]), 1L)
    expect_length(unique(signs[loadings$lhs[r] == "textual"]), 1L)
    theta <- est$parameters$est[est$parameters$solution == s]
    expect_equal(unname(ram_sigma(fit$model, theta)),
                 unname(lavaan::fitted(lav)$cov[fit$model$observed, fit$model$observed][
                   order(match(fit$model$observed, fit$model$variables[[1]][fit$model$spec$groups[[1]]$observed])),
                   order(match(fit$model$observed, fit$model$variables[[1]][fit$model$spec$groups[[1]]$observed]))]),
                 tolerance = 1e-10)
  }
  # The same model from its covariance matrix: lavaan's fit to it, and the
  # same four solutions.
  S <- lavaan::lavInspect(lav, "sampstat")$cov
  from_matrix <- velmora_estimate(fit, S)
  expect_identical(from_matrix$source, "fit")
  expect_identical(from_matrix$found, 4L)
  out <- capture.output(print(est))
  expect_match(out[1], "4 joint solutions", fixed = TRUE)
  expect_true(any(grepl("lavaan found solution", out)))
})

test_that("a marker-scaled CFA in two groups with shared loadings has one solution", {
  HS <- lavaan::HolzingerSwineford1939
  lav <- lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, group = "school", group.equal = "loadings")
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  est <- velmora_estimate(fit, lav)
  expect_identical(est$found, 1L)
  expect_true(est$solutions$lavaan)
  expect_equal(est$parameters$est, est$parameters$lavaan, tolerance = 1e-8)
})

test_that("velmora_check() names the solution lavaan found and gives the other", {
  HS <- lavaan::HolzingerSwineford1939
  lav <- lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, std.lv = TRUE)
  expect_warning(check <- velmora_check(lav, seed = "1", prime = "288230376151711813"),
                 "lavaan found solution", class = "velmora_other_solution")
  expect_identical(nrow(check$solutions), 2L)
  expect_true(check$solutions$lavaan[check$found])
  other <- 3L - check$found
  p <- check$estimate$parameters
  loading <- p$op == "=~"
  expect_equal(p$est[loading & p$solution == other], -p$lavaan[loading & p$solution == other], tolerance = 1e-10)
  expect_true(check$solutions$admissible[other])
  out <- capture.output(print(check))
  expect_true(any(grepl(sprintf("lavaan found solution %d", check$found), out)))
})

test_that("velmora_check() of a feedback loop with two solutions gives the one lavaan did not find", {
  # X1 -> X2 -> X1 with instruments: two solutions that differ in value, not
  # sign. Data simulated from the first.
  syntax <- "X4 ~ X1\nX2 ~ X1\nX1 ~ X3 + X2\nX3 ~ X4\nX2 ~~ X4"
  L <- matrix(0, 4, 4)
  L[cbind(c(1, 1, 3, 4, 2), c(4, 2, 1, 3, 1))] <- c(0.6, -0.7, 0.5, 0.8, 0.4)
  O <- diag(c(1, 0.8, 1.2, 0.9))
  O[2, 4] <- O[4, 2] <- 0.15
  B <- solve(diag(4) - L)
  set.seed(2)
  X <- matrix(rnorm(500 * 4), 500) %*% chol(t(B) %*% O %*% B)
  colnames(X) <- paste0("X", 1:4)
  lav <- lavaan::sem(syntax, data = as.data.frame(X))
  expect_warning(check <- velmora_check(lav, seed = "1", prime = "288230376151711813"),
                 "solution \\d fits exactly as well", class = "velmora_other_solution")
  s <- check$solutions
  expect_identical(nrow(s), 2L)
  expect_identical(sum(s$lavaan), 1L)
  p <- check$estimate$parameters
  other <- p[p$solution != check$found, ]
  # The other solution is no sign change of lavaan's, and reproduces lavaan's
  # fitted covariance matrix as exactly.
  expect_gt(max(abs(abs(other$est) - abs(other$lavaan))), 0.5)
  implied <- ram_sigma(check$estimate$model, other$est)
  obs <- check$estimate$model$variables[[1]]
  expect_equal(unname(implied), unname(lavaan::fitted(lav)$cov[obs, obs]), tolerance = 1e-9)
})

test_that("the moments of several groups come as lavaan's sample.cov and sample.mean lists", {
  HS <- lavaan::HolzingerSwineford1939
  lav <- lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, group = "school", group.equal = "loadings",
                     meanstructure = TRUE)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  stats <- lavaan::lavInspect(lav, "sampstat")
  groups <- lavaan::lavInspect(lav, "group.label")
  covs <- lapply(stats, `[[`, "cov")
  means <- lapply(stats, `[[`, "mean")
  # The solution is lavaan's own fit to the same moments.
  from_lists <- velmora_estimate(fit, list(sample.cov = covs, sample.mean = means, sample.nobs = c(156, 145)))
  same <- lavaan::cfa("visual =~ x1 + x2 + x3", sample.cov = covs, sample.mean = means, sample.nobs = c(156, 145),
                      group.equal = "loadings", meanstructure = TRUE)
  expect_identical(from_lists$source, "fit")
  expect_identical(from_lists$found, 1L)
  expect_true(from_lists$solutions$lavaan)
  expect_equal(velmora_estimate(fit, same)$parameters$est, from_lists$parameters$est, tolerance = 1e-6)
  # Named lists in another order are matched by name.
  swapped <- list(sample.cov = rev(covs), sample.mean = rev(means), sample.nobs = c(156, 145))
  expect_equal(velmora_estimate(fit, swapped)$parameters$est, from_lists$parameters$est, tolerance = 1e-8)
  expect_error(velmora_estimate(fit, covs[[1]]), "list of 2 covariance matrices named by group",
               class = "velmora_bad_argument")
  expect_error(velmora_estimate(fit, covs), "the model has means, and x gives none", class = "velmora_bad_argument")
  expect_error(velmora_estimate(fit, list(sample.cov = list(a = covs[[1]], b = covs[[2]]), sample.mean = means)),
               sprintf("has no group \"%s\"", groups[1]), class = "velmora_bad_argument")
  # One group with means: a data frame gives both, as the list does.
  one <- velmora(lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, meanstructure = TRUE),
                 seed = "1", prime = "288230376151711813")
  d <- HS[, c("x1", "x2", "x3")]
  from_data <- velmora_estimate(one, d)
  expect_identical(from_data$source, "sample")
  expect_equal(from_data$parameters$est,
               velmora_estimate(one, list(sample.cov = cov(d), sample.mean = colMeans(d)))$parameters$est)
  expect_error(velmora_estimate(one, cov(d)), "one covariance matrix holds no means", class = "velmora_bad_argument")
})

test_that("defined parameters have their value at every solution, as lavaan's", {
  set.seed(3)
  n <- 500
  X <- rnorm(n)
  M <- 0.6 * X + rnorm(n)
  Y <- 0.4 * M + 0.3 * X + rnorm(n)
  lav <- lavaan::sem("M ~ a*X\nY ~ b*M + X\nab := a*b\nratio := a/b", data = data.frame(X, M, Y))
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  est <- velmora_estimate(fit, lav)
  expect_identical(est$found, 1L)
  expect_identical(est$defined$lhs, c("ab", "ratio"))
  expect_equal(est$defined$est, est$defined$lavaan, tolerance = 1e-8)
  p <- est$parameters
  expect_equal(est$defined$est[1], p$est[p$label == "a"] * p$est[p$label == "b"], tolerance = 1e-12)
  expect_true(any(grepl("ab := a\\*b", capture.output(print(est)))))
})

test_that("a feedback loop through a factor scaled by its variance has two solutions, the sign of F", {
  # Singular (std of the moment equations with t det(I - A) = 1 at a rational
  # point, then vdim of the radical) finds 2 solutions for this model.
  S0 <- diag(5)
  dimnames(S0) <- list(c("x1", "x2", "x3", "Y", "Z"), c("x1", "x2", "x3", "Y", "Z"))
  lav <- lavaan::sem("F =~ x1 + x2 + x3\nY ~ F\nF ~ Y + Z", sample.cov = S0, sample.nobs = 100, std.lv = TRUE,
                     do.fit = FALSE, fixed.x = FALSE)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  expect_equal(fit$count$solutions, 2)
  p <- fit$model$parameters
  p <- p[match(seq_len(fit$model$spec$n_parameters), p$parameter), ]
  known <- c("F =~ x1" = 1.2473, "F =~ x2" = 0.7318, "F =~ x3" = -0.6214, "Y ~ F" = 0.4826, "F ~ Y" = -0.3571,
             "F ~ Z" = 0.8139, "x1 ~~ x1" = 0.5127, "x2 ~~ x2" = 0.7436, "x3 ~~ x3" = 0.6281, "Y ~~ Y" = 0.8814,
             "Z ~~ Z" = 1.1342)
  truth <- unname(known[paste(p$lhs, p$op, p$rhs)])
  S <- ram_sigma(fit$model, truth)
  obs <- fit$model$variables[[1]][fit$model$spec$groups[[1]]$observed]
  dimnames(S) <- list(obs, obs)
  est <- velmora_estimate(fit, S)
  expect_identical(est$found, 2L)
  expect_false(is.na(truth_solution(est, truth, tol = 1e-4)))
  flipped <- p$op == "=~" | (p$op == "~" & (p$lhs == "F" | p$rhs == "F"))
  a <- est$parameters$est[est$parameters$solution == 1L]
  b <- est$parameters$est[est$parameters$solution == 2L]
  expect_equal(a[flipped], -b[flipped], tolerance = 1e-8)
  expect_equal(a[!flipped], b[!flipped], tolerance = 1e-8)
})

test_that("a feedback loop between factors is solved: lavaan's solution is the only one", {
  set.seed(7)
  n <- 2000
  z1 <- rnorm(n)
  z2 <- 0.3 * z1 + rnorm(n)
  e1 <- rnorm(n, sd = 0.7)
  e2 <- rnorm(n, sd = 0.7)
  # F1 = 0.4 F2 + 0.7 z1 + e1, F2 = -0.3 F1 + 0.6 z2 + e2.
  D <- 1 - 0.4 * -0.3
  F1 <- (0.7 * z1 + e1 + 0.4 * (0.6 * z2 + e2)) / D
  F2 <- (0.6 * z2 + e2 - 0.3 * (0.7 * z1 + e1)) / D
  ind <- function(f, l) l * f + rnorm(n, sd = 0.6)
  d <- data.frame(x1 = ind(F1, 1), x2 = ind(F1, 0.8), x3 = ind(F1, 0.7), x4 = ind(F2, 1), x5 = ind(F2, 0.9),
                  x6 = ind(F2, 0.6), z1 = z1, z2 = z2)
  lav <- lavaan::sem("F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6\nF1 ~ F2 + z1\nF2 ~ F1 + z2", data = d)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  expect_equal(fit$count$solutions, 1)
  check <- velmora_check(lav, seed = "1", prime = "288230376151711813")
  expect_identical(nrow(check$solutions), 1L)
  expect_identical(check$found, 1L)
  expect_equal(check$estimate$parameters$est, check$estimate$parameters$lavaan, tolerance = 1e-6)
})

test_that("the bootstrap of all solutions matches each resample's solutions to the sample's", {
  HS <- lavaan::HolzingerSwineford1939
  lav <- lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, std.lv = TRUE)
  fit <- velmora(lav, seed = "1", prime = "288230376151711813")
  set.seed(11)
  est <- velmora_estimate(fit, lav, B = 40)
  again <- {
    set.seed(11)
    velmora_estimate(fit, lav, B = 40)
  }
  expect_identical(est$boot, again$boot)
  p <- est$parameters
  expect_true(all(p$resamples == 40L))
  # The two solutions differ in the factor's sign: so do their loadings'
  # resamples, with the same spread.
  loading <- p$op == "=~"
  expect_equal(est$boot[loading & p$solution == 1L, ], -est$boot[loading & p$solution == 2L, ])
  expect_true(all(p$lower[loading] < p$est[loading] & p$est[loading] < p$upper[loading]))
  # lavaan's own bootstrap standard errors of its solution, within sampling error.
  own <- p[p$solution == which(est$solutions$lavaan), ]
  se <- lavaan::parameterEstimates(lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, std.lv = TRUE, se = "bootstrap",
                                               bootstrap = 200))$se[1:3]
  expect_equal(own$se[own$op == "=~"], se, tolerance = 0.5)
  # Several groups: the rows resampled within each group.
  two <- lavaan::cfa("visual =~ x1 + x2 + x3", data = HS, group = "school", group.equal = "loadings")
  grouped <- velmora_estimate(velmora(two, seed = "1", prime = "288230376151711813"), two, B = 5)
  expect_identical(dim(grouped$boot), c(nrow(grouped$parameters), 5L))
  expect_true(all(grouped$parameters$resamples == 5L))
  expect_true(all(grouped$parameters$se > 0))
})

test_that("solutions refuse a bootstrap without observations and models that are not identified", {
  fit <- velmora("M ~ X\nY ~ M + X", seed = "1", prime = "288230376151711813")
  S <- matrix(c(1, 0.5, 0.4, 0.5, 1, 0.3, 0.4, 0.3, 1), 3, dimnames = list(c("X", "M", "Y"), c("X", "M", "Y")))
  est <- velmora_estimate(fit, S)
  expect_identical(est$found, 1L)
  expect_error(velmora_estimate(fit, S, B = 10), "needs observations", class = "velmora_bad_argument")
  expect_error(velmora_estimate(fit, S, B = -1), "B should be a whole number", class = "velmora_bad_argument")
  # Both causes of Y confounded with it: a curve of solutions.
  free <- velmora("Y ~ X + M\nX ~~ Y\nM ~~ Y", seed = "1", prime = "288230376151711813")
  expect_error(velmora_estimate(free, S), "not identified", class = "velmora_not_identified")
})
