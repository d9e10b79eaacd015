# Where the variables of a model with latent variables go, as users of
# lavaan draw such models: the factors in a row, each with its indicators
# in a row below it (or above it), the structural part (regressions among
# the factors) along the row of the factors, and observed covariates of the
# factors in a row on the other side.
#
# A block is a set of variables tied by loadings or composite weights: a
# factor and its indicators, factors that share indicators (the intercept
# and slope of a growth model), a higher-order factor with its factors and
# theirs. Within a block the variables stand in rows by their order: an
# indicator that is no factor has order 0, a factor one more than the
# highest order among its indicators; the first-order factors share the row
# of the factors (row 0) and their indicators the next row towards the
# block's side. Blocks and the variables of row 0 that are in no block
# (observed outcomes, latent variables without indicators) are set left to
# right in the order of the variables (parents before children where
# possible), each as close to the last as the rows they share allow.
# Observed variables in no block take the row of the factors, except
# exogenous ones: those that point into row 0 (covariates of factors) go in
# a row on the other side of the factors, those that point only at
# indicators (time-varying covariates of a growth model) in a row beyond
# the indicators, each above or below the middle of the variables it
# points at.

# Horizontal positions (inches) and levels (0 at the top) of a scene with
# latent variables; `alternate` puts every other block's indicators above
# its factors instead of below.
measurement_positions <- function(scene, box, alternate = FALSE) {
  n <- nrow(scene$nodes)
  gap <- 0.2
  block_gap <- 0.45
  width <- box$width
  e <- scene$edges[scene$edges$type == "->", , drop = FALSE]
  link <- e$kind %in% c("loading", "weight")
  factor <- ifelse(e$kind == "weight", e$to, e$from)[link]
  item <- ifelse(e$kind == "weight", e$from, e$to)[link]
  latent <- scene$nodes$shape == "ellipse"

  # Orders and blocks.
  order <- integer(n)
  for (pass in seq_len(n)) {
    higher <- tapply(order[item], factor, max)
    new <- order
    new[as.integer(names(higher))] <- as.integer(higher) + 1L
    new[latent & !(seq_len(n) %in% factor)] <- pmax(new[latent & !(seq_len(n) %in% factor)], 1L)
    if (identical(new, order)) break
    order <- new
  }
  graph <- igraph::make_undirected_graph(as.vector(rbind(factor, item)), n = n)
  block <- igraph::components(graph)$membership
  in_block <- seq_len(n) %in% c(factor, item)
  is_item <- seq_len(n) %in% item & !(seq_len(n) %in% factor)

  # Observed variables in no block: covariates, covariates of indicators, or
  # variables of row 0.
  parents <- split(e$from, factor(e$to, levels = seq_len(n)))
  children <- split(e$to, factor(e$from, levels = seq_len(n)))
  loose <- which(!in_block & !latent)
  exogenous <- loose[lengths(parents[loose]) == 0L & lengths(children[loose]) > 0L]
  points_at_items <- vapply(exogenous, function(v) all(is_item[children[[v]]]), TRUE)
  beyond <- exogenous[points_at_items]
  cause <- exogenous[!points_at_items]
  row0 <- setdiff(seq_len(n), c(which(in_block), beyond, cause))

  # Units of row 0 in the order of the variables: blocks and single
  # variables, each block on its side.
  unit <- ifelse(in_block, paste0("b", block), paste0("v", seq_len(n)))
  first <- tapply(seq_len(n), unit, min)
  units <- names(sort(first[unique(unit[c(which(in_block), row0)])]))
  side <- rep(1L, length(units))
  if (alternate) {
    has_items <- startsWith(units, "b")
    side[has_items] <- ifelse(seq_len(sum(has_items)) %% 2L == 1L, 1L, -1L)
  }
  names(side) <- units

  x <- numeric(n)
  level <- integer(n)
  frontier <- list()
  members_of <- split(seq_len(n), unit)
  for (u in units) {
    members <- members_of[[u]]
    s <- side[[u]]
    rows <- s * (1L - pmax(order[members], if (startsWith(u, "v")) 1L else 0L))
    local <- block_positions(members, order, factor, item, width, gap)
    level[members] <- rows
    shift <- 0
    # Each block as far left as the rows it shares with the blocks before it
    # allow (the right ends of those rows so far: `frontier`).
    for (r in unique(rows)) {
      key <- as.character(r)
      left <- min(local[rows == r] - width[members][rows == r] / 2)
      if (!is.null(frontier[[key]])) shift <- max(shift, frontier[[key]] + block_gap - left)
    }
    if (length(frontier) == 0L) shift <- -min(local - width[members] / 2)
    x[members] <- local + shift
    for (r in unique(rows)) {
      key <- as.character(r)
      at <- rows == r
      frontier[[key]] <- max(c(frontier[[key]], x[members][at] + width[members][at] / 2))
    }
  }

  # Covariates of factors on the other side of the factors' indicators;
  # covariates of indicators beyond them.
  side_of <- function(v) {
    s <- side[unit[v]]
    s <- s[!is.na(s) & startsWith(unit[v], "b")]
    if (length(s) == 0L) 1L else if (sum(s) >= 0) 1L else -1L
  }
  place_row <- function(vars, rows) {
    for (r in unique(rows)) {
      v <- vars[rows == r]
      want <- vapply(v, function(w) mean(x[children[[w]]]), 0)
      x[v] <<- spread_row(want, width[v], 0.12)
      level[v] <<- r
    }
  }
  if (length(cause) > 0L) {
    s <- vapply(cause, function(v) side_of(children[[v]]), 0L)
    place_row(cause, ifelse(s > 0, min(level, 0L) - 1L, max(level, 0L) + 1L))
  }
  if (length(beyond) > 0L) {
    s <- vapply(beyond, function(v) side_of(children[[v]]), 0L)
    place_row(beyond, ifelse(s > 0, max(level) + 1L, min(level) - 1L))
  }
  list(x = x, depth = level - min(level))
}

# The positions of one block's members: the members
# of order 0 side by side in the order of the first factor that loads on
# them, then every higher order above the middle of its indicators, pushed
# apart where they would overlap.
block_positions <- function(members, order, factor, item, width, gap) {
  x <- stats::setNames(numeric(length(members)), members)
  o <- order[members]
  lowest <- tapply(factor, item, min)
  first_factor <- as.integer(lowest[match(members, as.integer(names(lowest)))])
  inside <- item %in% members
  base <- members[o == min(o)]
  base <- base[order(first_factor[match(base, members)], base)]
  at <- cumsum(c(0, utils::head(width[base], -1L) / 2 + width[base][-1] / 2 + gap))
  x[as.character(base)] <- at
  for (k in sort(unique(o[o > min(o)]))) {
    level <- members[o == k]
    items <- unname(split(item[inside], factor(factor[inside], levels = level)))
    want <- vapply(items, function(i) if (length(i) == 0L) NA_real_ else mean(x[as.character(i)]), 0)
    want[is.na(want)] <- mean(x)
    shared <- anyDuplicated(unlist(items)) > 0L
    if (shared && length(level) > 1L) {
      # Factors that share indicators (a growth model's intercept and slope)
      # stand evenly over the span of their indicators, in the order of
      # their middles, so that their loadings fan out rather than overlap.
      below <- x[as.character(unique(unlist(items)))]
      even <- min(below) + (seq_along(level) - 0.5) / length(level) * (max(below) - min(below))
      want[order(want)] <- even
    }
    x[as.character(level)] <- spread_row(want, width[level], gap)
  }
  unname(x)
}

# Positions as close to `want` as the widths allow: in the order of `want`,
# each pushed right of its left neighbour, then the row moved back so that
# its middle is the middle of what it wanted.
spread_row <- function(want, width, gap) {
  o <- order(want)
  x <- want[o]
  for (i in seq_along(x)[-1]) x[i] <- max(x[i], x[i - 1L] + (width[o][i - 1L] + width[o][i]) / 2 + gap)
  x <- x - mean(x) + mean(want)
  out <- numeric(length(x))
  out[o] <- x
  out
}
