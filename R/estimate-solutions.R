# From edge values to complete solutions: the error covariance matrix
# Omega = (I - Lambda)^T S (I - Lambda) of a choice of values, its residuals on
# the missing bidirected pairs, and whether it is admissible (positive error
# variances, positive definite on the model's pattern).
#
# Two-valued edges form groups (one per two-valued cycle, with the paths that
# hang on it); a complete joint solution picks solution 1 or 2 in every group.
# Omega[i, j] depends on lambda_i and lambda_j only:
#   Omega[i, j] = S[i,j] - l_j S[i,par j] - l_i S[par i,j] + l_i l_j S[par i,par j].
# The pattern matrix (Omega on the diagonal and the bidirected pairs, zero
# elsewhere) is block diagonal by the components of the bidirected graph, so
# admissibility is decided block by block from O(n + pairs) entries, with a
# sparse Cholesky factorisation for large blocks; the residuals on the missing
# pairs are the only part that reads all of S.

# Omega entries (i, j) with lambda_i = la, lambda_j = lb (vectors).
omega_entries <- function(S, par, i, j, la, lb) {
  S[cbind(i, j)] - lb * S[cbind(i, par[j])] - la * S[cbind(par[i], j)] +
    la * lb * S[cbind(par[i], par[j])]
}

# The whole Omega matrix for one lambda vector, in O(n^2).
omega_matrix <- function(S, par, lambda) {
  n <- length(par)
  a <- S - S[, par, drop = FALSE] * rep(lambda, each = n)
  a - lambda * a[par, , drop = FALSE]
}

# Component number of every node in the bidirected graph.
bidirected_blocks <- function(n, bidirected) {
  block <- seq_len(n)
  if (!nrow(bidirected)) return(block)
  ends <- c(bidirected[, 1L], bidirected[, 2L])
  other <- c(bidirected[, 2L], bidirected[, 1L])
  repeat {
    old <- block
    # Each node takes the smallest label among itself and its neighbours;
    # written in decreasing order so that the smallest write lands last.
    val <- pmin(block[ends], block[other])
    o <- order(val, decreasing = TRUE)
    block[ends[o]] <- val[o]
    block <- block[block]                      # jump along chains of labels
    if (identical(block, old)) break
  }
  match(block, unique(block))
}

# Is the symmetric matrix with diagonal d and off-diagonal entries x at the
# pairs (i, j) (positions 1..k) positive definite?
pattern_positive_definite <- function(d, i, j, x) {
  k <- length(d)
  if (anyNA(d) || anyNA(x)) return(NA)
  if (any(d <= 0)) return(FALSE)
  if (!length(x)) return(TRUE)
  if (k <= 60L) {
    m <- diag(d, k)
    m[cbind(i, j)] <- x
    m[cbind(j, i)] <- x
    return(tryCatch({ chol(m); TRUE }, error = function(e) FALSE))
  }
  m <- Matrix::sparseMatrix(i = c(seq_len(k), pmin(i, j)), j = c(seq_len(k), pmax(i, j)),
                            x = c(d, x), dims = c(k, k), symmetric = TRUE)
  tryCatch({ suppressWarnings(Matrix::Cholesky(m, LDL = FALSE, perm = TRUE)); TRUE },
           error = function(e) FALSE)
}

#' Complete solutions of an evaluated identification
#'
#' @param plan From identifier_plan(); ev from identifier_evaluate(plan, S).
#' @param bidirected Two-column matrix of bidirected pairs (internal numbers).
#' @param residuals Compute the largest standardised residual on the missing
#'   pairs of every enumerated joint solution (reads all of S).
#' @param max_joint Enumerate the complete joint solutions when there are at
#'   most this many two-valued groups.
#' @param max_coupled Largest number of groups meeting in blocks whose
#'   combinations are enumerated.
#' @noRd
solution_core <- function(plan, ev, S, bidirected, residuals = TRUE, max_joint = 6L,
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
  known <- !is.na(lam[, 1L]) | !is.na(lam[, 2L])
  bad_group <- ev$complex
  # A value that these data do not give (its witness divides by 0) leaves no
  # admissible solution through it: a group's solution is bad when one of its
  # values is complex or missing, and the fixed part when one of its values
  # is missing.
  failed <- if (is.null(ev$failed)) matrix(FALSE, n, 2L) else ev$failed
  bad_solution <- matrix(bad_group, G, 2L)
  for (s in 1:2) bad_solution[, s] <- bad_solution[, s] | tabulate(group[failed[, s] & group > 0L], G) > 0L
  fixed_failed <- any(failed[group == 0L, 1L])
  lambda_of <- function(k, choice) lam[cbind(k, c(1L, choice)[group[k] + 1L])]
  nodes <- seq_len(n)
  var <- cbind(omega_entries(S, par, nodes, nodes, lam[, 1L], lam[, 1L]),
               omega_entries(S, par, nodes, nodes, lam[, 2L], lam[, 2L]))

  # Blocks of the pattern, their pairs, and the groups that meet in them.
  block <- bidirected_blocks(n, bidirected)
  size <- tabulate(block, max(block))
  single <- size[block] == 1L
  multi <- which(size > 1L)
  block_nodes <- split(nodes, factor(block, levels = seq_along(size)))
  block_pairs <- split(seq_len(nrow(bidirected)),
                       factor(block[bidirected[, 1L]], levels = seq_along(size)))
  block_groups <- vector("list", length(size))
  if (G) block_groups[multi] <- lapply(block_nodes[multi], function(b) setdiff(unique(group[b]), 0L))
  block_pd <- function(b, choice) {
    bn <- block_nodes[[b]]
    bn <- bn[known[bn]]
    pr <- bidirected[block_pairs[[b]], , drop = FALSE]
    pr <- pr[known[pr[, 1L]] & known[pr[, 2L]], , drop = FALSE]
    d <- var[cbind(bn, c(1L, choice)[group[bn] + 1L])]
    x <- omega_entries(S, par, pr[, 1L], pr[, 2L], lambda_of(pr[, 1L], choice),
                       lambda_of(pr[, 2L], choice))
    pattern_positive_definite(d, match(pr[, 1L], bn), match(pr[, 2L], bn), x)
  }
  var_ok <- var > 0
  var_ok[!known, ] <- NA

  # Groups are coupled when they meet in a block; a cluster of coupled groups
  # is decided by enumerating its combinations.
  cluster <- seq_len(G)
  for (b in multi) {
    g <- block_groups[[b]]
    if (length(g) > 1L) cluster[cluster %in% cluster[g]] <- min(cluster[g])
  }
  free <- multi[!lengths(block_groups[multi])]
  fixed_block_ok <- rep(NA, length(size))
  # Blocks of two nodes and their pair, the common case, all at once: positive
  # definite when both variances and the determinant are positive.
  two <- free[size[free] == 2L]
  if (length(two)) {
    pr <- bidirected[match(two, block[bidirected[, 1L]]), , drop = FALSE]
    u <- pr[, 1L]
    v <- pr[, 2L]
    x <- omega_entries(S, par, u, v, lam[u, 1L], lam[v, 1L])
    ok_u <- !known[u] | var[u, 1L] > 0
    ok_v <- !known[v] | var[v, 1L] > 0
    both <- known[u] & known[v]
    fixed_block_ok[two] <- ok_u & ok_v & (!both | var[u, 1L] * var[v, 1L] > x^2)
  }
  for (b in setdiff(free, two)) fixed_block_ok[b] <- block_pd(b, integer(G) + 1L)
  fixed_ok <- !fixed_failed && all(var_ok[single & group == 0L, 1L], na.rm = TRUE) &&
    all(fixed_block_ok[free], na.rm = TRUE)

  group_adm <- matrix(NA, G, 2L)
  clusters <- list()
  for (cl in unique(cluster)) {
    gs <- which(cluster == cl)
    if (length(gs) > max_coupled) next
    combos <- as.matrix(expand.grid(rep(list(1:2), length(gs))))
    blocks <- multi[vapply(block_groups[multi], function(g) any(g %in% gs), TRUE)]
    singles <- which(single & group %in% gs)
    ok <- apply(combos, 1L, function(cb) {
      if (any(bad_solution[cbind(gs, cb)])) return(FALSE)
      choice <- integer(G) + 1L
      choice[gs] <- cb
      if (!all(var_ok[cbind(singles, choice[group[singles]])], na.rm = TRUE)) return(FALSE)
      for (b in blocks) if (!isTRUE(block_pd(b, choice))) return(FALSE)
      TRUE
    })
    clusters[[length(clusters) + 1L]] <- list(groups = gs, combos = combos, ok = ok)
    for (t in seq_along(gs)) for (s in 1:2) group_adm[gs[t], s] <- any(ok[combos[, t] == s])
  }

  # Per node and column: can the value be part of an admissible solution?
  node_adm <- matrix(NA, n, 2L)
  grouped <- group > 0L
  node_adm[grouped, ] <- group_adm[group[grouped], , drop = FALSE]
  s1 <- single & !grouped
  node_adm[s1, ] <- var_ok[s1, 1L]
  for (b in multi) {
    bn <- block_nodes[[b]]
    bn <- bn[!grouped[bn]]
    if (!length(bn)) next
    gs <- block_groups[[b]]
    node_adm[bn, ] <- if (!length(gs)) fixed_block_ok[b] else {
      hit <- Filter(function(cl) gs[1L] %in% cl$groups, clusters)
      if (length(hit)) any(hit[[1L]]$ok) else NA
    }
  }
  node_adm[!known & !grouped, ] <- NA
  node_adm[failed] <- FALSE

  joint <- NULL
  if (G <= max_joint) {
    combos <- as.matrix(expand.grid(rep(list(1:2), G)))
    if (!G) combos <- matrix(integer(0), 1L, 0L)
    joint <- data.frame(joint = seq_len(nrow(combos)))
    for (g in seq_len(G)) joint[[paste0("group", g)]] <- combos[, g]
    joint$complex <- rep(any(bad_group), nrow(combos))
    bad_combo <- function(cb) any(bad_solution[cbind(seq_len(G), cb)])
    joint$admissible <- apply(combos, 1L, function(cb) {
      if (bad_combo(cb) || !fixed_ok) return(FALSE)
      all(vapply(clusters, function(cl) {
        cl$ok[apply(cl$combos, 1L, function(x) all(x == cb[cl$groups]))]
      }, FALSE))
    })
    joint$max_residual <- if (residuals && !any(bad_group)) {
      joint_max_residuals(S, par, lam, group, G, known, bidirected, combos)
    } else NA_real_
    joint$max_residual[apply(combos, 1L, bad_combo)] <- NA_real_
  }
  list(lambda = lam, variances = var, group_admissible = group_adm, node_admissible = node_adm,
       fixed_admissible = fixed_ok, joint = joint, block = block)
}

# The largest standardised residual |Omega[i,j]| / sqrt(Omega[i,i] Omega[j,j])
# on the missing pairs of every joint solution (rows of `combos`). An entry
# depends on the choices of the two groups it joins only, so the largest value
# per pair of groups and pair of choices is found once (three Omega matrices:
# both ends at solution 1, both at 2, mixed) and combined per solution.
joint_max_residuals <- function(S, par, lam, group, G, known, bidirected, combos) {
  n <- length(par)
  by_group <- split(seq_len(n), factor(group, levels = 0:G))
  best <- array(0, c(G + 1L, G + 1L, 2L, 2L))
  choices <- if (G) list(c(1L, 1L), c(2L, 2L), c(1L, 2L)) else list(c(1L, 1L))
  for (ab in choices) {
    la <- lam[, ab[1L]]
    lb <- lam[, ab[2L]]
    # Omega with la for the rows and lb for the columns.
    o <- S - S[, par, drop = FALSE] * rep(lb, each = n)
    o <- o - la * o[par, , drop = FALSE]
    va <- omega_entries(S, par, seq_len(n), seq_len(n), la, la)
    vb <- omega_entries(S, par, seq_len(n), seq_len(n), lb, lb)
    o <- abs(o) * (1 / sqrt(abs(va)))
    o <- o * rep(1 / sqrt(abs(vb)), each = n)
    o[bidirected] <- 0
    o[bidirected[, 2:1, drop = FALSE]] <- 0
    diag(o) <- 0
    o[!known, ] <- 0
    o[, !known] <- 0
    for (x in 0:G) for (y in 0:G) {
      rx <- by_group[[x + 1L]]
      cy <- by_group[[y + 1L]]
      if (!length(rx) || !length(cy)) next
      m <- max(o[rx, cy])
      best[x + 1L, y + 1L, ab[1L], ab[2L]] <- m
      if (ab[1L] != ab[2L]) best[y + 1L, x + 1L, ab[2L], ab[1L]] <- m
    }
  }
  apply(combos, 1L, function(cb) {
    ch <- c(1L, cb)
    m <- 0
    for (x in 0:G) for (y in 0:G) m <- max(m, best[x + 1L, y + 1L, ch[x + 1L], ch[y + 1L]])
    m
  })
}
