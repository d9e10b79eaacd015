# From edge values to complete solutions: the error covariance matrix
# Omega = (I - Lambda)^T S (I - Lambda) of a choice of values, its residuals on
# the missing bidirected pairs, and whether it is admissible (positive error
# variances, positive definite on the model's pattern).
#
# Two-valued edges form groups (one per two-valued cycle, with the paths that
# hang on it); a complete joint solution picks solution 1 or 2 in every group.
# Omega[i, j] depends on lambda_i and lambda_j only, so three matrices (both
# ends at solution 1, both at 2, and mixed) hold every entry of every complete
# solution, and the pattern matrix is block diagonal by the components of the
# bidirected graph: admissibility is decided block by block, never on the whole
# n x n matrix.

# Omega entries with lambda `la` for the rows and `lb` for the columns:
# Omega[i, j] = S[i,j] - lb_j S[i,par j] - la_i S[par i,j] + la_i lb_j S[par i,par j].
omega_matrix <- function(S, par, la, lb) {
  n <- length(par)
  a <- S - S[, par, drop = FALSE] * rep(lb, each = n)
  a - la * a[par, , drop = FALSE]
}

# Component number of every node in the bidirected graph.
bidirected_blocks <- function(n, bidirected) {
  block <- seq_len(n)
  if (!nrow(bidirected)) return(block)
  u <- bidirected[, 1L]
  v <- bidirected[, 2L]
  repeat {
    m <- pmin(block[u], block[v])
    old <- block
    block[u] <- pmin(block[u], m)
    block[v] <- pmin(block[v], m)
    block <- block[block]                      # shortcut chains of labels
    if (identical(block, old)) break
  }
  match(block, unique(block))
}

# Is the symmetric matrix positive definite?
is_positive_definite <- function(m) {
  if (!length(m)) return(TRUE)
  if (anyNA(m)) return(NA)
  ok <- tryCatch({ chol(m); TRUE }, error = function(e) FALSE)
  ok
}

#' Complete solutions of an evaluated identification
#'
#' @param plan From identifier_plan(); ev from identifier_evaluate(plan, S).
#' @param bidirected Two-column matrix of bidirected pairs (internal numbers).
#' @param max_joint Enumerate the complete joint solutions when there are at
#'   most this many two-valued groups.
#' @param keep_omega Keep the Omega matrix of every enumerated joint solution.
#' @noRd
solution_core <- function(plan, ev, S, bidirected, max_joint = 6L, keep_omega = FALSE,
                          max_coupled = 10L) {
  n <- plan$n
  par <- plan$par
  G <- plan$groups
  group <- plan$group
  vals <- ev$values
  # Real values per column; complex or unknown values are NA.
  lam <- matrix(NA_real_, n, 2L)
  real <- !is.na(vals) & Im(vals) == 0
  lam[real] <- Re(vals[real])
  lam[1L, ] <- 0
  known <- !is.na(lam[, 1L])
  bad_group <- ev$complex
  o11 <- omega_matrix(S, par, lam[, 1L], lam[, 1L])
  if (G) {
    o22 <- omega_matrix(S, par, lam[, 2L], lam[, 2L])
    o12 <- omega_matrix(S, par, lam[, 1L], lam[, 2L])
  } else {
    o22 <- o12 <- o11
  }
  entry <- function(i, j, ci, cj) {
    out <- o11[cbind(i, j)]
    k <- ci == 2L & cj == 2L
    out[k] <- o22[cbind(i, j)[k, , drop = FALSE]]
    k <- ci == 1L & cj == 2L
    out[k] <- o12[cbind(i, j)[k, , drop = FALSE]]
    k <- ci == 2L & cj == 1L
    out[k] <- o12[cbind(j, i)[k, , drop = FALSE]]
    out
  }

  # Blocks of the pattern and the groups that meet in them.
  block <- bidirected_blocks(n, bidirected)
  size <- tabulate(block, max(block))
  var1 <- diag(o11)
  var2 <- diag(o22)
  single <- size[block] == 1L
  var_ok <- cbind(var1 > 0, var2 > 0)
  var_ok[!known, ] <- NA
  # Groups are coupled when they meet in a block; a cluster of coupled groups
  # is decided by enumerating its combinations.
  cluster <- seq_len(G)
  multi <- which(size > 1L)
  block_nodes <- split(seq_len(n), block)
  block_groups <- lapply(block_nodes, function(b) setdiff(unique(group[b]), 0L))
  if (G) {
    for (b in multi) {
      g <- block_groups[[b]]
      if (length(g) > 1L) cluster[cluster %in% cluster[g]] <- min(cluster[g])
    }
  }
  pair_key <- function(i, j) pmin(i, j) * 2^31 + pmax(i, j)
  bkey <- pair_key(bidirected[, 1L], bidirected[, 2L])
  # Positive definiteness of block b with choices `choice` (one per group, 1 for group 0).
  block_pd <- function(b, choice) {
    nodes <- block_nodes[[b]]
    nodes <- nodes[known[nodes]]
    k <- length(nodes)
    if (!k) return(TRUE)
    ij <- expand.grid(i = seq_len(k), j = seq_len(k))
    i <- nodes[ij$i]
    j <- nodes[ij$j]
    ci <- c(1L, choice)[group[i] + 1L]
    cj <- c(1L, choice)[group[j] + 1L]
    m <- matrix(entry(i, j, ci, cj), k)
    on <- i == j | pair_key(i, j) %in% bkey
    m[!on] <- 0
    is_positive_definite(m)
  }
  # Fixed blocks: no group meets them.
  fixed_ok <- all(var_ok[single & group == 0L, 1L], na.rm = TRUE)
  fixed_block_ok <- rep(NA, length(size))
  fixed_block_ok[single] <- NA
  for (b in multi) {
    if (!length(block_groups[[b]])) fixed_block_ok[b] <- block_pd(b, integer(G) + 1L)
  }
  fixed_ok <- fixed_ok && all(fixed_block_ok[multi][!vapply(block_groups[multi], length, 0L)], na.rm = TRUE)

  # Per cluster: every combination of its groups, admissible or not.
  group_adm <- matrix(NA, G, 2L)
  cluster_combos <- list()
  for (cl in unique(cluster)) {
    gs <- which(cluster == cl)
    if (length(gs) > max_coupled) next
    combos <- as.matrix(expand.grid(rep(list(1:2), length(gs))))
    blocks <- multi[vapply(block_groups[multi], function(g) any(g %in% gs), TRUE)]
    ok <- apply(combos, 1L, function(cb) {
      choice <- integer(G) + 1L
      choice[gs] <- cb
      if (any(bad_group[gs])) return(FALSE)
      singles <- which(single & group %in% gs)
      if (!all(var_ok[cbind(singles, choice[group[singles]])], na.rm = TRUE)) return(FALSE)
      for (b in blocks) if (!isTRUE(block_pd(b, choice))) return(FALSE)
      TRUE
    })
    cluster_combos[[as.character(cl)]] <- list(groups = gs, combos = combos, ok = ok)
    for (t in seq_along(gs)) {
      for (s in 1:2) group_adm[gs[t], s] <- any(ok[combos[, t] == s])
    }
  }

  # Per node and column: is the value part of an admissible solution?
  node_adm <- matrix(NA, n, 2L)
  for (k in which(known | group > 0L)) {
    g <- group[k]
    if (g > 0L) {
      node_adm[k, ] <- group_adm[g, ]
    } else if (single[k]) {
      node_adm[k, ] <- var_ok[k, 1L]
    } else {
      b <- block[k]
      gs <- block_groups[[b]]
      node_adm[k, ] <- if (!length(gs)) fixed_block_ok[b] else {
        cc <- cluster_combos[[as.character(cluster[gs[1L]])]]
        if (is.null(cc)) NA else any(cc$ok)
      }
    }
  }
  node_adm[!known & group == 0L, ] <- NA

  joint <- NULL
  omegas <- NULL
  if (G <= max_joint) {
    combos <- as.matrix(expand.grid(rep(list(1:2), G)))
    if (!G) combos <- matrix(integer(0), 1L, 0L)
    # Residuals on the missing pairs, standardised by the error variances:
    # the largest one per pair of groups and choices, then per combination.
    up <- which(upper.tri(o11), arr.ind = TRUE)
    i <- up[, 1L]
    j <- up[, 2L]
    miss <- !(pair_key(i, j) %in% bkey) & known[i] & known[j]
    i <- i[miss]
    j <- j[miss]
    gi <- group[i]
    gj <- group[j]
    cls <- gi * (G + 1L) + gj
    resmax <- array(0, c(G + 1L, G + 1L, 2L, 2L))
    for (a in 1:2) for (b in 1:2) {
      va <- if (a == 1L) var1 else var2
      vb <- if (b == 1L) var1 else var2
      r <- abs(entry(i, j, rep(a, length(i)), rep(b, length(j)))) / sqrt(abs(va[i] * vb[j]))
      mx <- tapply(r, cls, max)
      key <- as.integer(names(mx))
      resmax[cbind(key %/% (G + 1L) + 1L, key %% (G + 1L) + 1L, a, b)] <- mx
    }
    joint <- data.frame(joint = seq_len(nrow(combos)))
    for (g in seq_len(G)) joint[[paste0("group", g)]] <- combos[, g]
    joint$complex <- apply(combos, 1L, function(cb) any(bad_group))
    joint$admissible <- apply(combos, 1L, function(cb) {
      if (any(bad_group)) return(FALSE)
      if (!isTRUE(fixed_ok)) return(FALSE)
      all(vapply(cluster_combos, function(cc) {
        hit <- apply(cc$combos, 1L, function(x) all(x == cb[cc$groups]))
        cc$ok[hit]
      }, FALSE))
    })
    joint$max_residual <- apply(combos, 1L, function(cb) {
      if (any(bad_group)) return(NA_real_)
      ch <- c(1L, cb)
      m <- 0
      for (x in 0:G) for (y in 0:G) m <- max(m, resmax[x + 1L, y + 1L, ch[x + 1L], ch[y + 1L]])
      m
    })
    if (keep_omega) {
      omegas <- lapply(seq_len(nrow(combos)), function(r) {
        ch <- c(1L, combos[r, ])[group + 1L]
        ij <- expand.grid(i = seq_len(n), j = seq_len(n))
        matrix(entry(ij$i, ij$j, ch[ij$i], ch[ij$j]), n)
      })
    }
  }
  list(lambda = lam, group_admissible = group_adm, node_admissible = node_adm,
       fixed_admissible = fixed_ok, joint = joint, omega = omegas,
       variances = cbind(var1, var2), block = block)
}
