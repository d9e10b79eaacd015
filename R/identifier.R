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
# identity. Rescaled at each step, which leaves the quadratic unchanged. The
# attribute "size" is the smallest ratio, over the steps, of the product's
# largest entry to the largest entries of its factors: near 0 when a step
# cancels the product away, i.e. when the cycle's equations vanish in these
# data (every value would solve them).
cycle_product <- function(S, par, walk) {
  q <- diag(2)
  size <- 1
  for (t in seq_len(length(walk) - 1L)) {
    c0 <- walk[t]
    o <- walk[t + 1L]
    if (c0 == o) next
    b <- matrix(c(S[par[c0], o], -S[c0, o], S[par[c0], par[o]], -S[c0, par[o]]), 2L)
    p <- q %*% b
    top <- max(abs(p))
    size <- min(size, top / max(abs(b)))
    q <- p / top
  }
  structure(q, size = size)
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

# A denominator (or a leading coefficient) is 0 in these data when it is at
# most this fraction of the size of the terms it is made of: far below any
# sampling error, and far above the rounding (about 1e-16) of a covariance
# matrix computed from exact parameters at which it is truly 0.
zero_tolerance <- 1e-10

# Value(s) of the edge into the cycle node s: list(values, kind), the two
# values (equal for an edge with one value) and, for each value that these
# data do not give (NA), how the cycle's equation degenerates there:
#   "vanishes"  a step of the walk cancels the product: every value would
#               solve the equation;
#   "leading"   the equation loses its leading coefficient, so that the root
#               lies at infinity.
# The product is scaled to largest entry 1, so its coefficients are compared
# with 1. A root is a solution of the cycle's equations even where carrying
# it forward along a link is 0 / 0; the paths that carry it there say so.
cycle_values <- function(S, par, cy) {
  q <- cycle_product(S, par, cy$walk)
  if (!(attr(q, "size") > zero_tolerance) || !all(is.finite(q))) {
    return(list(values = rep(NA_complex_, 2L), kind = rep("vanishes", 2L)))
  }
  a <- q[1L, 2L]
  B <- q[2L, 2L] - q[1L, 1L]
  C <- -q[2L, 1L]
  a_zero <- abs(a) <= zero_tolerance
  B_zero <- abs(B) <= zero_tolerance
  values <- switch(cy$reason,
    a_is_zero = if (B_zero) rep(NA_complex_, 2L) else rep(as.complex(-C / B), 2L),
    discriminant_is_zero = if (a_zero) rep(NA_complex_, 2L) else rep(as.complex(-B / (2 * a)), 2L),
    {
      roots <- quadratic_roots(a, B, C)
      # A linear equation in these data: the root of larger modulus is the
      # one at infinity; the other is the equation's only solution, and so
      # the value whatever the reason says.
      if (a_zero) roots[if (B_zero) 1:2 else which.max(Mod(roots))] <- NA_complex_
      if (cy$reason == "two_values") roots else if (anyNA(roots)) {
        rep(roots[!is.na(roots)][1L], 2L)
      } else rep(roots[pick_root(S, par, cy, roots)], 2L)
    })
  values[!is.finite(values)] <- NA_complex_
  list(values = values, kind = ifelse(is.na(values), "leading", NA_character_))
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
    score[is.na(score)] <- -Inf
    return(if (score[1L] >= score[2L]) 1L else 2L)
  }
  x <- cy$target[1L]
  y <- cy$target[2L]
  lx <- vals[x, ]
  ly <- vals[y, ]
  terms <- cbind(S[x, y], -lx * S[par[x], y], -ly * S[x, par[y]], lx * ly * S[par[x], par[y]])
  score <- Mod(rowSums(terms)) / rowSums(Mod(terms))
  score[is.na(score)] <- Inf
  if (score[1L] <= score[2L]) 1L else 2L
}

#' Evaluate the plan at a covariance matrix (internal order)
#'
#' A value whose witness divides by 0 in these data (a fraction, a step of a
#' path, a degenerate cycle) is NA, never infinite, and is recorded in
#' \code{failed} and \code{failures}.
#'
#' @return list(values = n x 2 complex matrix (row 1, the root, NA; NA for
#'   edges not identified and for failed values), group = integer, complex =
#'   logical per group, failed = n x 2 logical (an identified value that these
#'   data do not give), failures = NULL or a data frame with one row per
#'   failed node and solution: node, solution, kind ("instrument", "path",
#'   "carried", "leading", "vanishes") and the nodes a, b it concerns (the
#'   instrument and the parent for a fraction, the missing pair for a path,
#'   the node without a value for a carried value, the cycle node for a
#'   cycle)).
#' @noRd
identifier_evaluate <- function(plan, S) {
  n <- plan$n
  par <- plan$par
  vals <- matrix(NA_complex_, n, 2L)
  failures <- list()
  fail <- function(node, solution, kind, a, b = NA_integer_) {
    if (length(node)) {
      failures[[length(failures) + 1L]] <<- data.frame(node = node, solution = solution, kind = kind,
                                                        a = as.integer(a), b = as.integer(b))
    }
  }
  fr <- plan$fraction
  if (length(fr$node)) {
    den <- S[fr$den]
    v <- S[fr$num] / den
    scale <- sqrt(S[fr$den[, c(1L, 1L), drop = FALSE]] * S[fr$den[, c(2L, 2L), drop = FALSE]])
    bad <- abs(den) <= zero_tolerance * scale | !is.finite(v)
    v[bad] <- NA_real_
    vals[fr$node, ] <- as.complex(v)
    for (s in 1:2) fail(fr$node[bad], s, "instrument", fr$den[bad, 1L], fr$den[bad, 2L])
  }
  for (cy in plan$cycles) {
    v <- cycle_values(S, par, cy)
    vals[cy$node, ] <- v$values
    bad <- which(!is.na(v$kind))
    fail(rep(cy$node, length(bad)), bad, v$kind[bad], cy$node)
  }
  # Paths: all chains carried together, one link per round. A step whose
  # denominator is 0 (or whose value is not finite) ends its chain with NA.
  chains <- plan$path_chain
  if (length(chains)) {
    len <- lengths(chains)
    source <- vapply(chains, `[`, 0L, 1L)
    cur <- vals[source, , drop = FALSE]
    broken <- matrix(0L, length(chains), 2L)     # the step at which a chain broke
    for (t in seq_len(max(len) - 1L)) {
      act <- which(len > t)
      x <- vapply(chains[act], `[`, 0L, t)
      y <- vapply(chains[act], `[`, 0L, t + 1L)
      step <- carry_checked(S, par, rep(x, 2L), rep(y, 2L), cur[act, ])
      cur[act, ] <- step$value
      first <- step$zero & broken[act, , drop = FALSE] == 0L
      broken[act, ][first] <- t
    }
    vals[plan$path_nodes, ] <- cur
    for (s in 1:2) {
      lost <- which(broken[, s] > 0L)
      if (length(lost)) {
        at <- broken[lost, s]
        x <- mapply(function(ch, t) ch[t], chains[lost], at)
        y <- mapply(function(ch, t) ch[t + 1L], chains[lost], at)
        own <- y == plan$path_nodes[lost]
        fail(plan$path_nodes[lost][own], s, "path", x[own], y[own])
        fail(plan$path_nodes[lost][!own], s, "carried", y[!own])
      }
      # Chains whose source has no value in these data.
      orphan <- which(broken[, s] == 0L & is.na(vals[source, s]))
      fail(plan$path_nodes[orphan], s, "carried", source[orphan])
    }
  }
  is_complex <- vapply(seq_len(plan$groups), function(g) {
    any(Im(vals[plan$group == g, ]) != 0, na.rm = TRUE)
  }, FALSE)
  failures <- if (length(failures)) do.call(rbind, failures)
  failed <- matrix(FALSE, n, 2L)
  if (!is.null(failures)) failed[cbind(failures$node, failures$solution)] <- TRUE
  list(values = vals, group = plan$group, complex = is_complex, failed = failed, failures = failures)
}

# carry_values() with its denominator checked: list(value, zero), where zero
# marks a denominator of 0 in these data (relative to the size of its two
# terms) or a value that is not finite; such values are NA. The denominator
# lambda_x s[par y, par x] - s[par y, x] is -cov(e_x, par y), with e_x the
# error of x: the error of x is the instrument of the edge into y.
carry_checked <- function(S, par, x, y, lx) {
  px <- par[x]
  py <- par[y]
  u <- lx * S[cbind(py, px)]
  w <- S[cbind(py, x)]
  den <- u - w
  value <- (lx * S[cbind(y, px)] - S[cbind(y, x)]) / den
  zero <- !is.na(lx) & (Mod(den) <= zero_tolerance * (Mod(u) + abs(w)) | !is.finite(value))
  value[zero] <- NA_complex_
  list(value = value, zero = zero)
}

# The failures of an evaluation in words, as an n x 2 character matrix by
# node and solution (NA where the value is there).
failure_notes <- function(plan, ev, names) {
  notes <- matrix(NA_character_, plan$n, 2L)
  f <- ev$failures
  if (is.null(f)) return(notes)
  par <- plan$par
  edge <- function(k) paste(names[par[k]], "->", names[k])
  cycle <- function(k) {
    walk <- plan$cycles[[match(k, vapply(plan$cycles, `[[`, 0L, "node"))]]$walk
    paste(names[walk[c(TRUE, walk[-1L] != walk[-length(walk)])]], collapse = " - ")
  }
  text <- vapply(seq_len(nrow(f)), function(r) {
    k <- f$node[r]
    a <- f$a[r]
    b <- f$b[r]
    switch(f$kind[r],
      instrument = sprintf("cov(%s, %s) is 0 in these data: %s is no instrument for %s here",
                           names[a], names[b], names[a], edge(k)),
      path = sprintf("cov(error of %s, %s) is 0 in these data: the error of %s is no instrument for %s here",
                     names[a], names[par[b]], names[a], edge(b)),
      carried = sprintf("carried along a path from %s, which has no value in these data", edge(a)),
      leading = sprintf(paste0("the equation of the cycle %s loses its leading coefficient in these data, ",
                               "so this root lies at infinity"), cycle(k)),
      sprintf("the equations along the cycle %s vanish in these data and fix no value", cycle(k)))
  }, "")
  notes[cbind(f$node, f$solution)] <- text
  notes
}
