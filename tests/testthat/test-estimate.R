# Estimates, admissibility, bootstrap and input checks, on models with known
# parameters and data simulated from them.

chain_fit <- function() local_velmora(chain_model$parents, chain_model$bidirected, seed = "1")
chain_sigma <- function() {
  named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
}
simulate <- function(sigma, n) {
  x <- matrix(stats::rnorm(n * ncol(sigma)), n) %*% chol(sigma)
  colnames(x) <- colnames(sigma)
  as.data.frame(x)
}

test_that("the identifier returns both joint solutions of the chain in the variables' names", {
  values <- velmora_identifier(chain_fit())
  expect_s3_class(values, "velmora_identifier")
  expect_output(print(values), "3 directed edges .* 3 with two values in 1\\s+group")
  S <- chain_sigma()
  perm <- c(3L, 1L, 4L, 2L)
  tab <- values(S[perm, perm])                 # the order of S does not matter
  expect_identical(tab$from, c("X1", "X1", "X2", "X2", "X3", "X3"))
  expect_identical(tab$to, c("X2", "X2", "X3", "X3", "X4", "X4"))
  expect_identical(tab$solution, rep(1:2, 3))
  expect_identical(unique(tab$status), "two values")
  sols <- split(tab$estimate, tab$solution)
  truth <- chain_truth$lambda[-1L]
  is_true <- vapply(sols, function(s) isTRUE(all.equal(s, truth, tolerance = 1e-10)), TRUE)
  expect_identical(sum(is_true), 1L)
  expect_equal(sols[[which(!is_true)]], chain_other, tolerance = 1e-6)
})

test_that("estimates from a covariance matrix: both chain solutions exact and admissible", {
  est <- velmora_estimate(chain_fit(), chain_sigma())
  expect_s3_class(est, "velmora_estimate")
  df <- as.data.frame(est)
  expect_true(all(c("from", "to", "solution", "estimate", "admissible") %in% names(df)))
  expect_true(all(df$admissible))
  expect_identical(nrow(est$joint), 2L)
  expect_true(all(est$joint$admissible))
  expect_lt(max(est$joint$max_residual), 1e-10)
  expect_identical(est$groups$settled, NA_integer_)
  expect_output(print(est), "two joint solutions, both\\s+admissible")
  expect_output(print(summary(est)), "Complete joint solutions")
  # Omega of the true solution is the true error covariance matrix.
  which_true <- est$edges$solution[est$edges$to == "X2" & abs(est$edges$estimate - 0.8) < 1e-8]
  omega <- velmora_omega(est, which_true)
  expect_equal(unname(omega), chain_truth$omega, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(nrow(attr(omega, "residuals")), 3L)
  expect_lt(max(abs(attr(omega, "residuals")$residual)), 1e-10)
})

test_that("round trips through the named API agree with the truth on random models", {
  set.seed(99)
  for (it in 1:40) {
    model <- random_tree_model(sample(4:8, 1L), stats::runif(1L, 0.2, 0.7))
    fit <- local_velmora(model$parents, model$bidirected, seed = as.character(it))
    truth <- draw_parameters(model)
    S <- named(model_sigma(model$parents, truth$lambda, truth$omega), fit$model$names)
    est <- velmora_estimate(fit, S)
    one <- est$edges$status == "one value"
    expect_equal(est$edges$estimate[one], truth$lambda[est$edges$to_node[one]], tolerance = 1e-8)
    expect_true(all(is.na(est$edges$estimate[est$edges$status == "not identified"])))
    # The true solution is exact and admissible.
    expect_true(est$admissible)
  }
})

test_that("an inadmissible solution with sample data is marked, and the summary says the data settle it", {
  model <- list(parents = c(1L, 1L, 2L, 4L, 5L),
                bidirected = cbind(c(1L, 1L, 1L, 3L, 4L), c(2L, 3L, 5L, 6L, 5L)))
  fit <- local_velmora(model$parents, model$bidirected)
  lambda <- c(0, -1.917, -1.901, -1.003, 1.332, -1.141)
  omega <- diag(c(1.243, 1.435, 1.433, 0.977, 0.927, 0.612))
  omega[model$bidirected] <- c(0.135, -0.315, 0.466, -0.171, 0.682)
  omega[model$bidirected[, 2:1]] <- omega[model$bidirected]
  sigma <- named(model_sigma(model$parents, lambda, omega), fit$model$names)
  set.seed(5)
  settled <- NULL
  for (i in 1:300) {
    est <- velmora_estimate(fit, simulate(sigma, 40))
    if (nrow(est$groups) && !is.na(est$groups$settled)) { settled <- est; break }
  }
  expect_false(is.null(settled))
  g <- settled$groups
  bad <- 3L - g$settled
  rows <- settled$edges[settled$edges$group %in% 1L, ]
  expect_true(all(rows$admissible[rows$solution == g$settled]))
  expect_false(any(rows$admissible[rows$solution == bad]))
  expect_identical(settled$joint$admissible[settled$joint$group1 == bad], FALSE)
  expect_output(print(settled), sprintf("only solution %d is admissible", g$settled))
})

test_that("with data the estimates approach the truth as the sample grows", {
  set.seed(42)
  S <- chain_sigma()
  truth <- chain_truth$lambda[-1L]
  # The error of the solution nearer the truth (complex roots count as far).
  error <- vapply(c(300L, 3000L, 30000L, 300000L), function(n) {
    est <- velmora_estimate(chain_fit(), simulate(S, n))
    sols <- split(est$edges$estimate, est$edges$solution)
    min(vapply(sols, function(s) max(abs(s - truth)), 0), Inf, na.rm = TRUE)
  }, 0)
  expect_lt(error[4L], 0.02)
  expect_lt(error[4L], error[2L])
  expect_lt(error[3L], error[1L])
})

test_that("the bootstrap matches joint solutions and is reproducible with set.seed() whatever the plan", {
  skip_if_not_installed("future")
  x <- simulate(chain_sigma(), 2000L)
  run <- function() {
    set.seed(17)
    velmora_estimate(chain_fit(), x, B = 40L)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  a <- run()
  future::plan(future::multicore, workers = 2L)
  b <- run()
  expect_identical(a$boot, b$boot)
  expect_true(all(c("se", "lower", "upper") %in% names(as.data.frame(a))))
  e <- a$edges
  # Matched: each solution's resamples centre on its own value, not the other's.
  centre <- apply(a$boot, 1L, stats::median, na.rm = TRUE)
  other <- ave(e$estimate, e$to, FUN = rev)
  expect_true(all(abs(centre - e$estimate) < abs(centre - other)))
  expect_true(all(e$se > 0))
  expect_output(print(a), "bootstrap with 40 resamples \\(all usable\\)")
})

test_that("bootstrap intervals cover the truth at about their nominal rate", {
  # 40 samples of 250 observations, 99 resamples each, 90% intervals.
  set.seed(2026)
  S <- chain_sigma()
  truth <- chain_truth$lambda[-1L]
  fit <- chain_fit()
  covered <- replicate(40L, {
    est <- velmora_estimate(fit, simulate(S, 250L), B = 99L, level = 0.9)
    sols <- split(est$edges, est$edges$solution)
    d <- vapply(sols, function(s) sum((s$estimate - truth)^2), 0)
    if (all(is.na(d))) return(rep(NA, 3L))     # complex roots in this sample
    near <- sols[[which.min(d)]]
    near$lower <= truth & truth <= near$upper
  })
  expect_gt(mean(!is.na(covered)), 0.8)
  expect_gt(mean(covered, na.rm = TRUE), 0.8)
  expect_lt(mean(covered, na.rm = TRUE), 0.99)
})

test_that("bad input gets a classed error that says what is wrong", {
  fit <- chain_fit()
  S <- chain_sigma()
  asym <- S
  asym[1L, 2L] <- asym[1L, 2L] + 0.1
  notpd <- S
  notpd[1L, 2L] <- notpd[2L, 1L] <- 10
  bad_cases <- list(
    list(x = S[, 1:3], class = "velmora_bad_covariance", msg = "square"),
    list(x = asym, class = "velmora_bad_covariance", msg = "symmetric"),
    list(x = notpd, class = "velmora_bad_covariance", msg = "positive definite"),
    list(x = S[1:3, 1:3], class = "velmora_bad_covariance", msg = "lacks the variable X4"),
    list(x = unname(S), class = "velmora_bad_covariance", msg = "no row or column names"),
    list(x = data.frame(X1 = 1:10, X2 = letters[1:10], X3 = 1:10, X4 = 1:10),
         class = "velmora_bad_data", msg = "X2 is not numeric"),
    list(x = as.data.frame(S), class = "velmora_bad_data", msg = "has 4 rows"),
    list(x = "S", class = "velmora_bad_argument", msg = "covariance matrix")
  )
  for (case in bad_cases) {
    expect_error(velmora_estimate(fit, case$x), class = case$class, regexp = case$msg)
  }
  expect_error(velmora_estimate(fit, S, B = 10), class = "velmora_bad_argument", regexp = "observations")
  expect_error(velmora_estimate(list(), S), class = "velmora_bad_argument", regexp = "velmora\\(\\)")
  expect_error(velmora_identifier(fit)(S[-1, -1]), class = "velmora_bad_covariance")
  # A model decided by the generic test gets its solutions, from data with
  # its variables; it has no witnesses to compute along.
  generic <- velmora("M ~ T\nY ~ M + T", seed = "1", prime = test_prime)
  expect_error(velmora_estimate(generic, S), class = "velmora_bad_covariance", regexp = "lacks the variables T, M, Y")
  expect_error(velmora_identifier(generic), class = "velmora_not_a_tree")
})

test_that("large covariance matrices are checked in one pass, entry by entry", {
  n <- 600L
  names <- paste0("V", seq_len(n))
  set.seed(8)
  S <- named(crossprod(matrix(stats::rnorm(2L * n * n), 2L * n)) / n, names)
  expect_identical(checked_covariance(S, names, "S", NULL), S)
  asym <- S
  asym[17L, 400L] <- asym[17L, 400L] * (1 + 1e-4)
  expect_error(checked_covariance(asym, names, "S", NULL), class = "velmora_bad_covariance",
               regexp = "S\\[V(17|400), V(400|17)\\]")
  asym[17L, 400L] <- NA
  expect_error(checked_covariance(asym, names, "S", NULL), class = "velmora_bad_covariance",
               regexp = "missing or infinite")
  # Rounding-sized asymmetry (a covariance summed in two orders) is averaged away.
  rounded <- S
  rounded[400L, 17L] <- rounded[400L, 17L] * (1 + 1e-12)
  checked <- checked_covariance(rounded, names, "S", NULL)
  expect_true(isSymmetric(unname(checked), tol = 0))
  expect_equal(checked, S, tolerance = 1e-10)
})

test_that("a witness that divides by 0 in these data gives NA and names the reason, never Inf or admissible", {
  # Exact covariance matrices at parameters where a denominator of the
  # witness is 0. Per case: the model (parent vector, pairs), lambda, the
  # error covariances of the pairs, the edges (by child) without a value in
  # solution 1 and 2, and words of their notes.
  a_zero <- reason_fixtures$a_is_zero
  two <- reason_fixtures$two_values_with_paths
  cases <- list(
    list(label = "instrument uncorrelated with the parent, and the paths carried from it",
         parents = c(1L, 2L, 3L), pairs = cbind(c(1L, 1L), c(2L, 4L)), lambda = c(0, 0.3, 0.6, -0.5),
         omega = c(-0.3, 0.2), lost = list(2:4, 2:4),
         words = c(X3 = "cov(X1, X2) is 0 in these data: X1 is no instrument for X2 -> X3 here",
                   X2 = "carried along a path from X2 -> X3", X4 = "carried along a path from X2 -> X3")),
    list(label = "error uncorrelated with the parent it instruments along a path",
         parents = a_zero$parents, pairs = a_zero$bidirected, lambda = c(0, 0.7, 0.6, -0.5, 0.8, 0.4),
         omega = c(0, 0.2, -0.2, 0.1, 0.15, -0.1, 0.2, 0.1), lost = list(c(3L, 5L), c(3L, 5L)),
         words = c(X3 = "cov(error of X2, X1) is 0 in these data: the error of X2 is no instrument for X1 -> X3",
                   X5 = "carried along a path from X1 -> X3")),
    list(label = "cycle whose quadratic turns linear: one root at infinity",
         parents = two$parents, pairs = two$bidirected, lambda = c(0, 0, 0.5, -0.6),
         omega = c(0.3, -0.2, 0.25), lost = list(integer(0), 2:4),
         words = c(X2 = "cycle X2 - X3 - X4 - X2 loses its leading coefficient", X3 = "carried")),
    list(label = "cycle whose equations vanish",
         parents = two$parents, pairs = two$bidirected, lambda = c(0, 0.8, 0.5, -0.6),
         omega = c(0.3, -0.2, 0), lost = list(2:4, 2:4),
         words = c(X2 = "equations along the cycle X2 - X3 - X4 - X2 vanish", X4 = "carried"))
  )
  for (case in cases) {
    fit <- local_velmora(case$parents, case$pairs)
    omega <- diag(length(case$lambda))
    omega[case$pairs] <- omega[case$pairs[, 2:1]] <- case$omega
    S <- named(model_sigma(case$parents, case$lambda, omega), fit$model$names)
    est <- velmora_estimate(fit, S)
    e <- est$edges
    label <- case$label
    lost <- e$to_node %in% case$lost[[1L]] & e$solution == 1L | e$to_node %in% case$lost[[2L]] & e$solution == 2L
    expect_true(all(is.na(e$estimate[lost])), label = label)
    expect_false(any(is.infinite(e$estimate)), label = label)
    expect_identical(e$admissible[lost], rep(FALSE, sum(lost)), label = label)
    # Every value that is there is the truth.
    expect_equal(e$estimate[!lost], case$lambda[e$to_node[!lost]], tolerance = 1e-8, label = label)
    for (to in names(case$words)) {
      expect_match(e$note[e$to == to & lost], case$words[[to]], fixed = TRUE, label = paste(label, to))
    }
    expect_identical(est$admissible, length(case$lost[[1L]]) == 0L, label = label)
    expect_output(print(est), "no value", label = label)
    # The identifier alone says the same.
    expect_identical(velmora_identifier(fit)(S)$note, e$note, label = label)
  }
})

test_that("the instrument of the user's model: cov(Z, X) = 0 leaves X -> Y without a value", {
  fit <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = test_prime)
  S <- matrix(c(1, 0, 0, 0, 1, 0.3, 0, 0.3, 1), 3L, dimnames = rep(list(c("Z", "X", "Y")), 2L))
  est <- velmora_estimate(fit, S)
  xy <- est$edges[est$edges$to == "Y", ]
  expect_identical(xy$estimate, NA_real_)
  expect_identical(xy$note, "cov(Z, X) is 0 in these data: Z is no instrument for X -> Y here")
  expect_false(est$admissible)
  expect_output(print(est), "No value for X -> Y: cov(Z, X) is 0 in these data", fixed = TRUE)
  expect_output(print(est), "No complete solution is admissible.", fixed = TRUE)
})

test_that("names given twice in S or in the data are refused", {
  fit <- chain_fit()
  S <- chain_sigma()
  S5 <- rbind(cbind(S, S[, 1L]), c(S[1L, ], S[1L, 1L]))
  dimnames(S5) <- rep(list(c(colnames(S), "X1")), 2L)
  x <- simulate(S, 50L)
  expect_error(velmora_estimate(fit, S5), class = "velmora_bad_covariance", regexp = "two rows named X1")
  rows_only <- S5
  colnames(rows_only) <- c(colnames(S), "W")
  expect_error(velmora_estimate(fit, rows_only), class = "velmora_bad_covariance", regexp = "two rows named X1")
  expect_error(velmora_identifier(fit)(S5), class = "velmora_bad_covariance", regexp = "two rows named X1")
  twice <- cbind(x, x["X3"])
  expect_error(velmora_estimate(fit, twice), class = "velmora_bad_data", regexp = "two columns named X3")
  # A repeated name outside the model is no ambiguity.
  expect_s3_class(velmora_estimate(fit, cbind(x, W = 1:50, W = 1:50)), "velmora_estimate")
})

test_that("B is a whole number from 0 to 100000, and a bootstrap larger than velmora.max_memory is refused", {
  fit <- chain_fit()
  x <- simulate(chain_sigma(), 50L)
  for (B in list(Inf, 1e300, 1e8, 100001, -1, 2.5, NA, "10", c(10, 20), TRUE)) {
    expect_error(velmora_estimate(fit, x, B = B), "B should be a whole number of resamples from 0 (none) to 100000",
                 fixed = TRUE, class = "velmora_bad_argument", label = deparse(B))
  }
  old <- options(velmora.max_memory = 1e6)
  on.exit(options(old))
  expect_error(velmora_estimate(fit, x, B = 1e5),
               "B = 100000 resamples of 6 values needs about 9.6 MB of memory, but options(velmora.max_memory = ) allows 1.0 MB",
               fixed = TRUE, class = "velmora_insufficient_memory")
})

test_that("the bootstrap reports its usable resamples and warns when they are too few for an interval", {
  # At parameters where the chain's two roots meet, about half of the
  # resamples of a sample with real roots give complex ones.
  theta <- c(-1.56728125670938, -0.0870075980302089, -0.0801485423522737,
             0.638047571706857, -0.303058812424201, 0.657453871305157)
  omega <- diag(4)
  omega[chain_model$bidirected] <- omega[chain_model$bidirected[, 2:1]] <- theta[4:6]
  S <- named(model_sigma(chain_model$parents, c(0, theta[1:3]), omega), paste0("X", 1:4))
  set.seed(7)
  x <- simulate(S, 300L)
  expect_warning(est <- velmora_estimate(chain_fit(), x, B = 60L),
                 "only 17 of 60 resamples gave a real value for X1 -> X2 (solution 1) and 5 more edges",
                 fixed = TRUE, class = "velmora_few_resamples")
  expect_identical(est$usable, 17L)
  expect_equal(est$edges$resamples, rep(17, 6L))
  expect_output(print(est), "bootstrap with 60 resamples (17 usable), 95% intervals", fixed = TRUE)
  # Too few asked for: 2 / (1 - level) resamples are needed.
  expect_warning(velmora_estimate(chain_fit(), simulate(chain_sigma(), 200L), B = 15L, level = 0.9),
                 "B = 15 resamples are too few for a 90% interval, which needs at least 20",
                 fixed = TRUE, class = "velmora_few_resamples")
  expect_no_warning(velmora_estimate(chain_fit(), simulate(chain_sigma(), 2000L), B = 20L, level = 0.9))
})
