# Two-level models against lavaan: clustered data simulated for a model's
# variables (a variable of the within level varies within clusters, one of
# the between level across them), a do.fit = FALSE fit at random values of
# its free parameters, and lavaan's own Jacobian of the moments of its
# two-level likelihood.

# A data frame of `clusters` clusters of `size` rows for the variables of
# `model` (a velmora_model of two levels), with the cluster in `cluster` and,
# for two groups, the group in `g`.
clustered_data <- function(model, clusters = 60, size = 5, groups = 1, seed = 1) {
  set.seed(seed)
  pair <- model$spec$levels[[1]]
  names_of <- function(k) model$variables[[k]][model$spec$groups[[k]]$observed]
  within <- names_of(pair$within)
  between <- names_of(pair$between)
  cluster <- rep(seq_len(clusters), each = size)
  columns <- lapply(stats::setNames(union(within, between), union(within, between)), function(v) {
    (if (v %in% within) stats::rnorm(clusters * size) else 0) + (if (v %in% between) stats::rnorm(clusters)[cluster] else 0)
  })
  data <- as.data.frame(columns)
  data$cluster <- cluster
  if (groups > 1L) data$g <- rep(seq_len(groups), length.out = clusters)[cluster]
  data
}

# lavaan's Jacobian of the two-level moments at random values of the free
# parameters: delta of every block (means, then the covariances), the rows
# of the mean of a variable of both levels summed over its two blocks, as
# lav_mvnorm_cluster_implied22l() gives the means (mu.y = Mu.W + Mu.B).
# Returns the fit, lavaan's raw delta (blocks stacked) and the combined one.
two_level_jacobian <- function(syntax, data, ..., seed = 3) {
  fit0 <- suppressWarnings(lavaan::sem(syntax, data = data, cluster = "cluster", do.fit = FALSE, ...))
  pt <- lavaan::parTable(fit0)
  set.seed(seed)
  free <- pt$free > 0L
  value <- stats::runif(sum(free), 0.3, 0.9) * sample(c(-1, 1), sum(free), replace = TRUE)
  variance <- pt$op[free] == "~~" & pt$lhs[free] == pt$rhs[free]
  value[variance] <- 1 + abs(value[variance])
  pt$start[free] <- pt$est[free] <- value
  # A table of start values leaves fixed.x at lavaan's default off: the
  # second fit keeps the first one's.
  fit <- suppressWarnings(lavaan::sem(syntax, data = data, cluster = "cluster", do.fit = FALSE, start = pt,
                                      fixed.x = lavaan::lavInspect(fit0, "options")$fixed.x, ...))
  stopifnot(identical(lavaan::parTable(fit)$free, pt$free))
  delta <- lavaan::lavInspect(fit, "delta")
  blocks <- if (is.list(delta)) delta else list(delta)
  # Rows per block: the block's observed variables' means and covariances.
  combined <- list()
  for (g in seq_along(blocks)) {
    d <- unclass(blocks[[g]])
    names <- rownames(d)
    p <- lavaan::lavNames(fit, "ov", block = 2L * g - 1L)
    within_rows <- seq_len(length(p) + length(p) * (length(p) + 1L) / 2L)
    w <- d[within_rows, , drop = FALSE]
    b <- d[-within_rows, , drop = FALSE]
    shared <- intersect(rownames(w)[grepl("~1$", rownames(w))], rownames(b)[grepl("~1$", rownames(b))])
    for (r in shared) b[match(r, rownames(b)), ] <- b[match(r, rownames(b)), ] + w[match(r, rownames(w)), ]
    combined[[g]] <- rbind(w[!(rownames(w) %in% shared), , drop = FALSE], b)
  }
  raw <- do.call(rbind, lapply(blocks, unclass))
  list(fit = fit, raw = unname(raw), combined = unname(do.call(rbind, combined)))
}

# The numerical verdicts of a Jacobian: its free directions and, per
# column, whether the column's parameter is identified.
jacobian_verdicts <- function(jac) {
  s <- svd(jac, nv = ncol(jac))
  rank <- sum(s$d > s$d[1] * 1e-8)
  null <- s$v[, seq_len(ncol(jac)) > rank, drop = FALSE]
  list(free_directions = ncol(jac) - rank,
       identified = if (ncol(null) == 0L) rep(TRUE, ncol(jac)) else apply(abs(null), 1L, max) < 1e-6)
}
