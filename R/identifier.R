# The numerical identifier: from an identification (the raw list of
# velmora_identify(), internal node numbers, root 1) to a function of a
# covariance matrix S that returns the value or values of every directed edge,
# computed in floating point along the identification's own witness.
#
# Notation: par(k) is the parent of node k, lambda_k the parameter of the edge
# par(k) -> k. A missing bidirected pair {x, y} of non-root nodes imposes the
# missing-edge equation
#   s[x,y] - lambda_x s[par x,y] - lambda_y s[x,par y] + lambda_x lambda_y s[par x,par y] = 0,
# which, solved for lambda_y, carries a value from x to y:
#   lambda_y = (lambda_x s[y,par x] - s[y,x]) / (lambda_x s[par y,par x] - s[par y,x]).
#
# Values are kept as complex numbers in an n x 2 matrix (column 1 and 2: the
# two joint solutions; equal for edges with one value), so that complex roots
# of a quadratic with sample data travel along paths like real ones.

# Carry the values `lx` at nodes x to the nodes y (vectors of equal length).
carry_values <- function(S, par, x, y, lx) {
  px <- par[x]
  py <- par[y]
  (lx * S[cbind(y, px)] - S[cbind(y, x)]) / (lx * S[cbind(py, px)] - S[cbind(py, x)])
}

#' Prepare the numerical identifier of an identification
#'
#' @param raw The list returned by velmora_identify() (internal node numbers).
#' @param parents Parent vector (`parents[k - 1]` is the parent of node k).
#' @param bidirected Two-column matrix of the bidirected pairs.
#' @return A plan: what identifier_evaluate() needs, all of it independent of S.
#' @noRd
identifier_plan <- function(raw, parents, bidirected) {
  ident <- raw$identification
  n <- length(ident)
  par <- c(1L, as.integer(parents))            # par[1] is a harmless placeholder
  bidirected <- matrix(as.integer(bidirected), ncol = 2L)
  # Read with the primitive `[[` (no R closure per entry): thousands of
  # entries cost a millisecond.
  typed <- lengths(ident) > 1L                 # an empty entry holds its identifiability only
  type <- rep("none", n)
  type[typed] <- vapply(ident[typed], `[[`, "", "type")
  level <- vapply(ident, `[[`, 0L, "identifiability")
  type[1L] <- "root"

  frac <- which(type == "fraction")
  sigma_entries <- function(field) {
    cells <- lapply(lapply(ident[frac], `[[`, field), `[`, c("i", "j"))
    matrix(as.numeric(unlist(cells, use.names = FALSE)), ncol = 2L, byrow = TRUE)
  }
  fraction <- list(node = frac, num = sigma_entries("numerator"), den = sigma_entries("denominator"))

  path_nodes <- which(type == "path")
  path_chain <- lapply(lapply(ident[path_nodes], `[[`, "nodes"), rev)
  path_source <- vapply(path_chain, `[`, 0L, 1L)

  cyc <- which(type == "cycle")
  key <- pmin(bidirected[, 1L], bidirected[, 2L]) * 2^31 + pmax(bidirected[, 1L], bidirected[, 2L])
  sigma0 <- NULL
  cycles <- lapply(cyc, function(s) {
    e <- ident[[s]]
    walk <- as.integer(e$nodes)
    reason <- if (level[s] == 2L) "two_values" else e$reason
    out <- list(node = s, walk = walk, reason = reason, level = level[s])
    if (reason == "a_is_zero" && e$reason_edge$j != s) reason <- out$reason <- "a_is_zero_elsewhere"
    if (reason %in% c("a_is_zero_elsewhere", "only_one_option")) {
      # Replay the carrying over the component's links to tell the roots apart.
      if (is.null(sigma0)) sigma0 <<- random_point_covariance(par, bidirected, raw$seed)
      nodes <- c(s, path_nodes[path_source == s])
      steps <- bfs_steps(s, component_links(nodes, par, key, sigma0))
      target <- c(e$reason_edge$i, e$reason_edge$j)
      if (reason == "a_is_zero_elsewhere") {
        last <- match(target[2L], steps[, 2L])
        out$pred <- steps[last, 1L]
      } else {
        last <- max(match(setdiff(target, s), steps[, 2L]))
      }
      if (is.na(last)) stop("the node of the reason is not reached from the cycle; please report this", call. = FALSE)
      out$steps <- steps[seq_len(last), , drop = FALSE]
      out$target <- as.integer(target)
    }
    out
  })

  # Groups: every two-valued cycle with the paths that hang on it.
  group <- integer(n)
  two <- cyc[level[cyc] == 2L]
  group[two] <- seq_along(two)
  group[path_nodes] <- group[path_source]

  structure(list(n = n, par = par, type = type, level = level, group = group,
                 groups = length(two), fraction = fraction, cycles = cycles,
                 path_nodes = path_nodes, path_chain = path_chain),
            class = "velmora_plan")
}

# The 2 x 2 product of the link blocks along a cycle walk (row-vector form:
# (lambda_c, 1) B is a multiple of (lambda_o, 1)); a pause (c == o) is the
# identity. Rescaled at each step, which leaves the quadratic unchanged.
cycle_product <- function(S, par, walk) {
  q <- diag(2)
  for (t in seq_len(length(walk) - 1L)) {
    c0 <- walk[t]
    o <- walk[t + 1L]
    if (c0 == o) next
    b <- matrix(c(S[par[c0], o], -S[c0, o], S[par[c0], par[o]], -S[c0, par[o]]), 2L)
    q <- q %*% b
    q <- q / max(abs(q))
  }
  q
}

# The two roots of a lambda^2 + B lambda + C = 0, the one with +sqrt first;
# complex when the discriminant is negative.
quadratic_roots <- function(a, B, C) {
  d <- B * B - 4 * a * C
  if (is.na(d)) return(c(NA_complex_, NA_complex_))
  if (d < 0) {
    r <- sqrt(as.complex(d))
    return(c((-B + r) / (2 * a), (-B - r) / (2 * a)))
  }
  r <- sqrt(d)
  if (B >= 0) {
    q <- -(B + r) / 2                          # no cancellation
    roots <- c(C / q, q / a)
  } else {
    q <- (-B + r) / 2
    roots <- c(q / a, C / q)
  }
  as.complex(roots)
}

# Value(s) of the edge into the cycle node s.
cycle_values <- function(S, par, cy) {
  q <- cycle_product(S, par, cy$walk)
  a <- q[1L, 2L]
  B <- q[2L, 2L] - q[1L, 1L]
  C <- -q[2L, 1L]
  switch(cy$reason,
    a_is_zero = rep(as.complex(-C / B), 2L),
    discriminant_is_zero = rep(as.complex(-B / (2 * a)), 2L),
    two_values = quadratic_roots(a, B, C),
    {
      roots <- quadratic_roots(a, B, C)
      rep(roots[pick_root(S, par, cy, roots)], 2L)
    })
}

# Which root the cycle's reason leaves: carry both roots over the replayed
# links; the named edge's denominator vanishes for the other root (take the
# larger relative denominator), or the named pair's equation fails for it
# (take the smaller relative residual).
pick_root <- function(S, par, cy, roots) {
  vals <- matrix(NA_complex_, length(par), 2L)
  vals[cy$node, ] <- roots
  steps <- cy$steps
  for (t in seq_len(nrow(steps))) {
    vals[steps[t, 2L], ] <- carry_values(S, par, rep(steps[t, 1L], 2L), rep(steps[t, 2L], 2L),
                                         vals[steps[t, 1L], ])
  }
  if (cy$reason == "a_is_zero_elsewhere") {
    x <- cy$pred
    y <- cy$target[2L]
    lx <- vals[x, ]
    u <- lx * S[par[y], par[x]]
    v <- S[par[y], x]
    score <- Mod(u - v) / (Mod(u) + abs(v))
    return(if (score[1L] >= score[2L]) 1L else 2L)
  }
  x <- cy$target[1L]
  y <- cy$target[2L]
  lx <- vals[x, ]
  ly <- vals[y, ]
  terms <- cbind(S[x, y], -lx * S[par[x], y], -ly * S[x, par[y]], lx * ly * S[par[x], par[y]])
  score <- Mod(rowSums(terms)) / rowSums(Mod(terms))
  if (score[1L] <= score[2L]) 1L else 2L
}

#' Evaluate the plan at a covariance matrix (internal order)
#'
#' @return list(values = n x 2 complex matrix (row 1, the root, NA; NA for
#'   edges not identified), group = integer, complex = logical per group).
#' @noRd
identifier_evaluate <- function(plan, S) {
  n <- plan$n
  par <- plan$par
  vals <- matrix(NA_complex_, n, 2L)
  fr <- plan$fraction
  if (length(fr$node)) {
    v <- S[fr$num] / S[fr$den]
    vals[fr$node, ] <- as.complex(v)
  }
  for (cy in plan$cycles) vals[cy$node, ] <- cycle_values(S, par, cy)
  # Paths: all chains carried together, one link per round.
  chains <- plan$path_chain
  if (length(chains)) {
    len <- lengths(chains)
    cur <- vals[vapply(chains, `[`, 0L, 1L), , drop = FALSE]
    for (t in seq_len(max(len) - 1L)) {
      act <- which(len > t)
      x <- vapply(chains[act], `[`, 0L, t)
      y <- vapply(chains[act], `[`, 0L, t + 1L)
      cur[act, ] <- carry_values(S, par, rep(x, 2L), rep(y, 2L), cur[act, ])
    }
    vals[plan$path_nodes, ] <- cur
  }
  is_complex <- vapply(seq_len(plan$groups), function(g) {
    any(Im(vals[plan$group == g, ]) != 0, na.rm = TRUE)
  }, FALSE)
  list(values = vals, group = plan$group, complex = is_complex)
}
