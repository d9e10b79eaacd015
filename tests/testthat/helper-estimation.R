# Tree models with known parameters: their covariance matrices, data drawn
# from them, and the small fixtures used by the estimation tests.


# A random tree on n nodes (each parent uniform among the earlier nodes) with
# every pair joined by a bidirected edge with probability `density`.
random_tree_model <- function(n, density) {
  parents <- vapply(2:n, function(k) sample.int(k - 1L, 1L), 0L)
  pairs <- t(utils::combn(n, 2L))
  pairs <- pairs[stats::runif(nrow(pairs)) < density, , drop = FALSE]
  storage.mode(pairs) <- "integer"
  list(parents = parents, bidirected = pairs)
}

# Real parameters: lambda away from 0, a diagonally dominant Omega (positive
# definite whatever the pattern).
draw_parameters <- function(model) {
  n <- length(model$parents) + 1L
  lambda <- c(0, stats::runif(n - 1L, 0.3, 1.2) * sample(c(-1, 1), n - 1L, replace = TRUE))
  omega <- matrix(0, n, n)
  omega[model$bidirected] <- stats::runif(nrow(model$bidirected), -0.4, 0.4)
  omega <- omega + t(omega)
  diag(omega) <- rowSums(abs(omega)) + stats::runif(n, 0.5, 1.5)
  list(lambda = lambda, omega = omega)
}

# Sigma = (I - Lambda)^-T Omega (I - Lambda)^-1, Lambda[par k, k] = lambda_k.
model_sigma <- function(parents, lambda, omega) {
  n <- length(parents) + 1L
  l <- matrix(0, n, n)
  l[cbind(parents, 2:n)] <- lambda[-1L]
  a <- solve(diag(n) - l)
  s <- t(a) %*% omega %*% a
  (s + t(s)) / 2
}

# Does the identifier return the truth? Every one-valued edge to relative
# error 1e-8, every two-valued group has the true vector as one of its joint
# solutions, every edge not identified is NA. Returns the failures found.
round_trip_failures <- function(model, fit, truth, tol = 1e-8) {
  plan <- identifier_plan(fit, model$parents, model$bidirected)
  ev <- identifier_evaluate(plan, model_sigma(model$parents, truth$lambda, truth$omega))
  v <- ev$values
  lam <- truth$lambda
  close <- function(x, y) Mod(x - y) <= tol * pmax(1, abs(y))
  fails <- character(0)
  for (k in seq_len(plan$n)[-1L]) {
    ok <- switch(as.character(plan$level[k]),
                 "0" = all(is.na(v[k, ])),
                 "1" = all(close(v[k, ], lam[k])),
                 "2" = TRUE)
    if (!isTRUE(ok)) fails <- c(fails, paste("edge into", k))
  }
  for (g in seq_len(plan$groups)) {
    nodes <- which(plan$group == g)
    hit <- apply(v[nodes, , drop = FALSE], 2L, function(col) all(close(col, lam[nodes])))
    if (!any(hit)) fails <- c(fails, paste("group", g))
  }
  fails
}

# The chain X1 -> X2 -> X3 -> X4 with X1 <-> X2, X1 <-> X3, X1 <-> X4: two
# exact solutions.
chain_model <- list(parents = c(1L, 2L, 3L),
                    bidirected = matrix(c(1L, 1L, 1L, 2L, 3L, 4L), 3L))
chain_truth <- local({
  omega <- diag(4)
  omega[1L, 2:4] <- omega[2:4, 1L] <- c(0.3, -0.2, 0.25)
  list(lambda = c(0, 0.8, 0.5, -0.6), omega = omega)
})
chain_other <- c(1.716901, 1.292453, -1.366423)

# Smallest models (with the seed "11") whose identification meets each kind of
# cycle, found by a search over random small trees.
reason_fixtures <- list(
  two_values_with_paths = list(parents = c(1L, 2L, 1L),
                               bidirected = cbind(c(1L, 1L, 1L), c(2L, 3L, 4L))),
  only_one_option = list(parents = c(1L, 1L, 3L, 2L),
                         bidirected = cbind(c(1L, 1L, 1L, 1L), c(2L, 3L, 4L, 5L))),
  a_is_zero = list(parents = c(1L, 1L, 2L, 1L, 4L),
                   bidirected = cbind(c(1L, 1L, 1L, 1L, 2L, 2L, 3L, 4L),
                                      c(2L, 3L, 5L, 6L, 4L, 5L, 6L, 6L))),
  a_is_zero_elsewhere = list(parents = c(1L, 2L, 3L, 2L),
                             bidirected = cbind(c(1L, 1L, 1L, 1L, 2L, 4L),
                                                c(2L, 3L, 4L, 5L, 3L, 5L)))
)
