# The links of a component: the missing bidirected pairs whose equation the
# identification used. They are not part of the identification's result, so
# they are rebuilt from the model: a missing pair {i, j} of non-root nodes is a
# link when its 2 x 2 coefficient matrix has full rank at a generic point,
# tested at a random real point of the model's own parameters.

# The covariance matrix of a tree model in O(n^2 + n |bidirected|):
# X_j = lambda_j X_par(j) + e_j, Cov(e) = omega (diagonal plus the pairs).
# With T = (I - Lambda^T)^-1 (lower triangular, T[j, ] = lambda_j T[par j, ] +
# e_j) and D = T Omega, the columns follow Sigma[, j] = lambda_j Sigma[, par j]
# + D[, j] in parent-before-child order.
tree_covariance <- function(par, bidirected, lambda, omega_diag, omega_pair) {
  n <- length(par)
  tt <- matrix(0, n, n)                      # t(T), built by columns
  tt[1L, 1L] <- 1
  for (j in seq_len(n)[-1L]) {
    tt[, j] <- lambda[j] * tt[, par[j]]
    tt[j, j] <- 1
  }
  t_mat <- t(tt)
  d <- t_mat * rep(omega_diag, each = n)
  for (e in seq_len(nrow(bidirected))) {
    u <- bidirected[e, 1L]
    v <- bidirected[e, 2L]
    d[, v] <- d[, v] + omega_pair[e] * t_mat[, u]
    d[, u] <- d[, u] + omega_pair[e] * t_mat[, v]
  }
  sigma <- matrix(0, n, n)
  sigma[, 1L] <- d[, 1L]
  for (j in seq_len(n)[-1L]) sigma[, j] <- lambda[j] * sigma[, par[j]] + d[, j]
  (sigma + t(sigma)) / 2
}

# Run `code` with a fixed random stream without touching the caller's.
with_private_seed <- function(seed, code) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  code
}

# A covariance matrix at a random real point of the model's parameters; the
# point is fixed by the last nine digits of the run's seed, so that the plan
# is reproducible.
random_point_covariance <- function(par, bidirected, seed_text) {
  seed <- as.integer(as.numeric(substr(seed_text, max(1L, nchar(seed_text) - 8L), nchar(seed_text))))
  with_private_seed(seed, {
    n <- length(par)
    lambda <- c(0, stats::runif(n - 1L, 0.4, 1.2) * sample(c(-1, 1), n - 1L, replace = TRUE))
    omega_pair <- stats::runif(nrow(bidirected), -0.6, 0.6)
    omega_diag <- stats::runif(n, 1, 2)
    tree_covariance(par, bidirected, lambda, omega_diag, omega_pair)
  })
}

# The links of a set of nodes: missing bidirected pairs of non-root nodes whose
# 2 x 2 coefficient matrix [[s(i,j), s(i,par j)], [s(par i,j), s(par i,par j)]]
# has full rank at a generic point. Returns ascending adjacency lists.
component_links <- function(nodes, par, missing, sigma0, tol = 1e-9) {
  nodes <- sort(nodes)
  pairs <- which(upper.tri(diag(length(nodes))), arr.ind = TRUE)
  i <- nodes[pairs[, 1L]]
  j <- nodes[pairs[, 2L]]
  keep <- !missing_pair_present(missing, i, j)
  i <- i[keep]
  j <- j[keep]
  a <- sigma0[cbind(i, j)] * sigma0[cbind(par[i], par[j])]
  b <- sigma0[cbind(i, par[j])] * sigma0[cbind(par[i], j)]
  link <- abs(a - b) > tol * (abs(a) + abs(b))
  i <- i[link]
  j <- j[link]
  adj <- split(c(j, i), factor(c(i, j), levels = nodes))
  lapply(adj, sort)
}

# Whether the pairs (i, j) are joined by a bidirected edge.
missing_pair_present <- function(bidirected_key, i, j) {
  (pmin(i, j) * 2^31 + pmax(i, j)) %in% bidirected_key
}

# Breadth-first carrying order from s over the links, neighbours ascending:
# a two-column matrix of steps (from, to), as the identification carried.
bfs_steps <- function(s, adj) {
  seen <- s
  queue <- s
  steps <- list()
  while (length(queue)) {
    x <- queue[1L]
    queue <- queue[-1L]
    for (y in adj[[as.character(x)]]) {
      if (!(y %in% seen)) {
        seen <- c(seen, y)
        queue <- c(queue, y)
        steps[[length(steps) + 1L]] <- c(x, y)
      }
    }
  }
  if (length(steps)) do.call(rbind, steps) else matrix(integer(0), 0, 2)
}
