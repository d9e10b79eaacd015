# The generic test through its R entry: hand models, the result's shape,
# reproducibility, refused arguments, and agreement with the null space of
# the real Jacobian at known parameter values on random mixed graphs.

prime <- "288230376151711813"
edges <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)

test_that("hand models get their known answers, one row per parameter", {
  # Nodes: Z = 1, X = 2, Y = 3 | T = 1, M = 2, Y = 3 | Z1 = 1, Z2 = 2, X = 3, Y = 4.
  cases <- list(
    list("instrument", 3, edges(1, 2, 2, 3), edges(2, 3), rep(TRUE, 6)),
    list("X -> Y, X <-> Y", 2, edges(1, 2), edges(1, 2), c(FALSE, FALSE, TRUE, FALSE)),
    list("mediation", 3, edges(1, 2, 2, 3, 1, 3), NULL, rep(TRUE, 6)),
    list("mediation, T <-> Y", 3, edges(1, 2, 2, 3, 1, 3), edges(1, 3),
         c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE, FALSE)),
    list("feedback loop", 4, edges(1, 3, 2, 4, 3, 4, 4, 3), edges(3, 4), rep(TRUE, 9))
  )
  for (case in cases) {
    result <- generic_identify(case[[2]], case[[3]], case[[4]], seed = "11", prime = prime)
    expect_identical(result$parameters$identified, case[[5]], label = case[[1]])
    expect_identical(result$identified_model, all(case[[5]]), label = case[[1]])
    expect_identical(result$free_directions, result$n_parameters - result$rank, label = case[[1]])
  }
  mediation <- generic_identify(3, edges(1, 2, 2, 3, 1, 3), edges(1, 3), seed = "11", prime = prime)
  expect_identical(mediation$parameters[, c("type", "from", "to")],
                   data.frame(type = c("->", "->", "->", "<->", "var", "var", "var"),
                              from = c(1L, 2L, 1L, 1L, 1L, 2L, 3L),
                              to = c(2L, 3L, 3L, 3L, 1L, 2L, 3L)))
  expect_identical(mediation[c("rank", "n_parameters", "free_directions")],
                   list(rank = 6L, n_parameters = 7L, free_directions = 1L))
})

test_that("a run is repeated from its seed and prime, and a searched prime is returned", {
  skip_if_not_installed("gmp")
  directed <- edges(1, 2, 2, 3, 3, 2, 3, 4)
  first <- generic_identify(4, directed, edges(2, 4), seed = "5")
  expect_true(as.logical(gmp::isprime(gmp::as.bigz(first$prime))))
  expect_identical(generic_identify(4, directed, edges(2, 4), seed = first$seed, prime = first$prime), first)
  fresh <- generic_identify(4, directed, edges(2, 4), prime = prime)
  expect_identical(generic_identify(4, directed, edges(2, 4), seed = fresh$seed, prime = prime), fresh)
})

test_that("invalid arguments fail with velmora_bad_argument and say what is wrong", {
  cases <- list(
    list(list(0, NULL, NULL), "`n` should be a single positive whole number"),
    list(list(c(2, 3), NULL, NULL), "`n` should be"),
    list(list(3, c(1, 2), NULL), "`directed` should be a numeric matrix with two columns"),
    list(list(3, NULL, matrix("1", 1, 2)), "`bidirected` should be a numeric matrix"),
    list(list(3, edges(1, 2.5), NULL), "`directed` should hold whole node numbers"),
    list(list(3, edges(1, 4), NULL), "row 1 of directed names a node outside 1..n"),
    list(list(3, edges(1, NA), NULL), "row 1 of directed names a node outside 1..n"),
    list(list(3, edges(1, 2, 2, 2), NULL), "row 2 of directed joins a node to itself"),
    list(list(3, NULL, edges(1, 2, 2, 1)), "row 2 of bidirected repeats row 1")
  )
  for (case in cases) {
    expect_error(do.call(generic_identify, c(case[[1]], list(seed = "1", prime = prime))),
                 case[[2]], fixed = TRUE, class = "velmora_bad_argument")
  }
  expect_error(generic_identify(2, edges(1, 2), NULL, seed = "1", prime = "7"),
               "The prime should be between 2^58 and 2^59", fixed = TRUE, class = "velmora_bad_argument")
})

# --- The real Jacobian at known parameter values ---------------------------

# Parameters in the order of generic_identify: lambda by row of directed,
# omega by row of bidirected, variances by node.
real_sigma <- function(n, directed, bidirected, theta) {
  nd <- nrow(directed)
  nb <- nrow(bidirected)
  lambda <- matrix(0, n, n)
  lambda[directed] <- theta[seq_len(nd)]
  omega <- diag(theta[nd + nb + seq_len(n)], n)
  omega[bidirected] <- theta[nd + seq_len(nb)]
  omega[bidirected[, 2:1, drop = FALSE]] <- theta[nd + seq_len(nb)]
  b <- solve(diag(n) - lambda)
  list(sigma = t(b) %*% omega %*% b, b = b)
}

# Closed form: for lambda of i -> j, dSigma = B' e_j e_i' Sigma + Sigma e_i e_j' B;
# for omega of k <-> l, B' (e_k e_l' + e_l e_k') B; for a variance, B' e_k e_k' B.
# Rows are the entries of the upper triangle, diagonal included.
real_jacobian <- function(n, directed, bidirected, theta) {
  at <- real_sigma(n, directed, bidirected, theta)
  b <- at$b
  s <- at$sigma
  upper <- upper.tri(s, diag = TRUE)
  column <- function(d) d[upper]
  lam <- lapply(seq_len(nrow(directed)), function(e) {
    i <- directed[e, 1]
    j <- directed[e, 2]
    column(outer(b[j, ], s[i, ]) + outer(s[i, ], b[j, ]))
  })
  om <- lapply(seq_len(nrow(bidirected)), function(q) {
    k <- bidirected[q, 1]
    l <- bidirected[q, 2]
    column(outer(b[k, ], b[l, ]) + outer(b[l, ], b[k, ]))
  })
  va <- lapply(seq_len(n), function(k) column(outer(b[k, ], b[k, ])))
  do.call(cbind, c(lam, om, va))
}

random_mixed_graph <- function(n) {
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  ordered <- rbind(pairs, pairs[, 2:1])
  directed <- ordered[sample(nrow(ordered), sample(n:(n + 2), 1)), , drop = FALSE]
  bidirected <- pairs[sample(nrow(pairs), sample(1:3, 1)), , drop = FALSE]
  list(n = n, directed = unname(directed), bidirected = unname(bidirected))
}

test_that("identified parameters are pinned along the real Jacobian's null directions, the others move", {
  set.seed(20261216)
  graphs <- c(list(list(n = 3, directed = edges(1, 2, 2, 3, 1, 3), bidirected = edges(1, 3)),
                   list(n = 4, directed = edges(1, 3, 2, 4, 3, 4, 4, 3), bidirected = edges(3, 4))),
              lapply(c(3, 4, 4, 5, 5, 5, 6, 6), random_mixed_graph))
  seen <- c(pinned = 0, moved = 0)
  for (g in graphs) {
    label <- paste(deparse(g, width.cutoff = 500L), collapse = "")
    m <- nrow(g$directed) + nrow(g$bidirected) + g$n
    theta <- c(runif(nrow(g$directed), -0.6, 0.6) * sample(c(-1, 1), nrow(g$directed), TRUE),
               runif(nrow(g$bidirected), 0.1, 0.4), runif(g$n, 1, 2))
    jac <- real_jacobian(g$n, g$directed, g$bidirected, theta)

    # The closed form is the derivative: compare with central differences.
    h <- 1e-6
    numeric <- vapply(seq_len(m), function(k) {
      up <- theta
      down <- theta
      up[k] <- up[k] + h
      down[k] <- down[k] - h
      sig <- function(t) real_sigma(g$n, g$directed, g$bidirected, t)$sigma
      (sig(up) - sig(down))[upper.tri(diag(g$n), diag = TRUE)] / (2 * h)
    }, numeric(nrow(jac)))
    expect_lt(max(abs(numeric - jac)), 1e-6)

    sv <- svd(jac, nv = m)
    d <- c(sv$d, rep(0, m - length(sv$d)))
    rank <- sum(d > 1e-9 * d[1])
    null <- sv$v[, seq_len(m) > rank, drop = FALSE]
    movement <- if (ncol(null) == 0) rep(0, m) else apply(abs(null), 1, max)
    # A clear gap between pinned and moving parameters.
    expect_true(all(movement < 1e-8 | movement > 1e-3), label = label)

    # A small step along the null directions leaves Sigma fixed to first order.
    if (ncol(null) > 0) {
      step <- 1e-4 * rowSums(null)
      moved <- real_sigma(g$n, g$directed, g$bidirected, theta + step)$sigma -
        real_sigma(g$n, g$directed, g$bidirected, theta)$sigma
      expect_lt(max(abs(moved)), 1e-6)
    }

    result <- generic_identify(g$n, g$directed, g$bidirected, seed = "3", prime = prime)
    expect_identical(result$parameters$identified, movement < 1e-8, label = label)
    expect_identical(result$rank, as.integer(rank), label = label)
    seen <- seen + c(sum(movement < 1e-8), sum(movement > 1e-3))
  }
  expect_true(all(seen > 5))  # the graphs show both kinds of parameter
})
