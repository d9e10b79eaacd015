# Where the variables of a scene go, in inches of the plotting region: a tree
# from its root downwards, a model with latent variables in the rows of a
# measurement model (plot-layout-latent.R), any other model in layers. `box`
# holds the width and height of every variable's box.

# The layout of a scene: the positions, the level of every variable, the
# height of a level, the limits of the drawing and whether it fits.
scene_layout <- function(scene, box, region) {
  at <- scene_positions(scene, box, region)
  b <- as.matrix(scene$edges[scene$edges$type == "<->", c("from", "to"), drop = FALSE])
  # Room above the top level and below the bottom one for the arches of
  # pairs within them.
  within <- function(level) any(at$depth[b[, 1]] == level & at$depth[b[, 2]] == level)
  # A measurement model keeps its rows close (at most 1.8 inches apart) and
  # is stretched across the region by at most a factor of two.
  latent <- isTRUE(scene$latent)
  arrange_levels(at$x, at$depth, box, region, spread = if (latent) 2 else scene$tree, top = within(0L),
                 bottom = max(at$depth) > 0L && within(max(at$depth)), max_level = if (latent) 1.8 else Inf)
}

# The horizontal positions and levels of a scene before they are fitted to
# the region. A measurement model whose indicators, all below their factors,
# would not fit across the region puts every other block's indicators above.
scene_positions <- function(scene, box, region) {
  e <- scene$edges
  n <- nrow(scene$nodes)
  if (isTRUE(scene$latent)) {
    at <- measurement_positions(scene, box)
    span <- max(at$x + box$width / 2) - min(at$x - box$width / 2)
    if (span > region[1] / 1.08 - 0.1) {
      other <- measurement_positions(scene, box, alternate = TRUE)
      if (max(other$x + box$width / 2) - min(other$x - box$width / 2) < span) at <- other
    }
    return(at)
  }
  d <- as.matrix(e[e$type == "->", c("from", "to"), drop = FALSE])
  if (scene$tree) tree_positions(n, d, box) else layered_positions(n, d, box)
}

# Layers of a model that is not a tree, from igraph's Sugiyama layout: every
# variable below its parents, and each layer ordered to keep crossings few.
# The variables of a feedback loop (a strongly connected component) share
# one layer, below the parents of any of them, in the order of a walk along
# their edges, so that the edges between neighbours in the loop are short.
# The horizontal positions are stretched until neighbours in a layer leave
# room for their labels.
layered_positions <- function(n, directed, box) {
  gap <- 0.12
  graph <- igraph::make_empty_graph(n, directed = TRUE)
  graph <- igraph::add_edges(graph, as.vector(t(directed)))
  loops <- igraph::components(graph, mode = "strong")
  cyclic <- any(loops$csize > 1L)
  layers <- if (cyclic) loop_layers(graph, loops$membership)
  sugiyama <- igraph::layout_with_sugiyama(graph, layers = if (cyclic) layers + 1L)$layout
  x <- sugiyama[, 1]
  depth <- if (cyclic) layers else as.integer(round(max(sugiyama[, 2]) - sugiyama[, 2]))
  for (component in which(loops$csize > 1L)) {
    members <- which(loops$membership == component)
    x[members] <- walk_order(graph, members, x[members])
  }
  stretch <- 1
  for (members in split(seq_len(n), depth)) {
    members <- members[order(x[members])]
    if (length(members) < 2L) next
    left <- utils::head(members, -1L)
    right <- members[-1]
    need <- (box$width[left] + box$width[right]) / 2 + gap
    stretch <- max(stretch, need / pmax(x[right] - x[left], 1e-9))
  }
  # At least an inch and a half between neighbouring columns.
  list(x = x * max(stretch, 1.5), depth = depth)
}

# The layer of every variable (0 at the top): the longest chain of
# components above its own in the graph of the strongly connected
# components, which has no cycle.
loop_layers <- function(graph, membership) {
  condensed <- igraph::simplify(igraph::contract(graph, membership))
  layer <- integer(igraph::vcount(condensed))
  for (v in as.integer(igraph::topo_sort(condensed))) {
    above <- as.integer(igraph::neighbors(condensed, v, mode = "in"))
    if (length(above) > 0L) layer[v] <- max(layer[above]) + 1L
  }
  layer[membership]
}

# The members of a feedback loop placed on the positions `x` they hold, in
# the order of a walk along the loop's edges (depth first, each step to the
# first unvisited neighbour), turned and reversed to stay as close as it can
# to where the layout put them; kept as they are when the walk puts fewer
# linked members side by side.
walk_order <- function(graph, members, x) {
  s <- length(members)
  inner <- igraph::as_edgelist(igraph::induced_subgraph(graph, members), names = FALSE)
  inner <- inner[inner[, 1] != inner[, 2], , drop = FALSE]
  both <- rbind(inner, inner[, 2:1, drop = FALSE])
  neighbours <- lapply(split(both[, 2], factor(both[, 1], levels = seq_len(s))), function(w) sort(unique(w)))
  link_keys <- unique(pmin(inner[, 1], inner[, 2]) * (s + 1) + pmax(inner[, 1], inner[, 2]))
  linked <- function(i, j) (pmin(i, j) * (s + 1) + pmax(i, j)) %in% link_keys
  visited <- depth_first(neighbours, which.min(x))
  slots <- sort(x)
  # Most linked members side by side first, then least displacement. The
  # walk turned by `turn` puts side by side every two members next to each
  # other around the closed walk but its turn-th and the next (its last and
  # first for no turn); turned after its reversal, the walk's (s - turn)-th
  # and the next.
  around <- linked(visited, visited[c(seq_len(s)[-1], 1L)])
  best <- order(x)
  best_score <- c(-sum(linked(utils::head(best, -1L), best[-1])), sum(abs(slots - x[best])))
  for (turn in seq_len(s) - 1L) {
    cuts <- if (turn == 0L) c(s, s) else c(turn, s - turn)
    walks <- list(visited, rev(visited))
    for (w in 1:2) {
      candidate <- walks[[w]][(seq_len(s) + turn - 1L) %% s + 1L]
      candidate_score <- c(-(sum(around) - around[cuts[w]]), sum(abs(slots - x[candidate])))
      if (candidate_score[1] < best_score[1] ||
          (candidate_score[1] == best_score[1] && candidate_score[2] < best_score[2] - 1e-9)) {
        best <- candidate
        best_score <- candidate_score
      }
    }
  }
  placed <- numeric(s)
  placed[best] <- slots
  placed
}

# The order in which a depth-first walk from `root` first reaches the
# vertices, stepping to the neighbours (`neighbours[[v]]`) in their order:
# the preorder of a recursive walk, taken with a stack of its own.
depth_first <- function(neighbours, root) {
  n <- length(neighbours)
  seen <- logical(n)
  out <- integer(n)
  found <- 0L
  stack <- integer(max(n, 1L))
  stack[1] <- root
  top <- 1L
  while (top > 0L) {
    v <- stack[top]
    top <- top - 1L
    if (seen[v]) next
    seen[v] <- TRUE
    found <- found + 1L
    out[found] <- v
    next_up <- neighbours[[v]]
    next_up <- rev(next_up[!seen[next_up]])
    k <- length(next_up)
    if (k > 0L) {
      if (top + k > length(stack)) stack <- c(stack, integer(top + k))
      stack[top + seq_len(k)] <- next_up
      top <- top + k
    }
  }
  out[seq_len(found)]
}

# The tree from the root at the top, in inches. Leaves take their places
# left to right in depth-first order (children in the order of the
# variables), each as wide as its label; every inner variable sits above the
# middle of its children, placed after all of them.
tree_positions <- function(n, directed, box) {
  parent <- integer(n)
  parent[directed[, 2]] <- directed[, 1]
  root <- which(parent == 0L)[1]
  children <- split(seq_len(n), factor(parent, levels = seq_len(n)))
  gap <- 0.12
  visit <- depth_first(children, root)
  depth <- integer(n)
  for (v in visit[-1]) depth[v] <- depth[parent[v]] + 1L
  x <- numeric(n)
  right <- NA_real_
  leaf <- lengths(children) == 0L
  for (v in visit[leaf[visit]]) {
    x[v] <- if (is.na(right)) box$width[v] / 2 else right + gap + box$width[v] / 2
    right <- x[v] + box$width[v] / 2
  }
  for (v in rev(visit[!leaf[visit]])) x[v] <- mean(range(x[children[[v]]]))
  list(x = x, depth = depth)
}

# Rows within each level: the fewest rows k such that dealing the
# variables out left to right, one row after the other, leaves `gap` between
# the labels (of widths `width`) of every row; the edges into a lower row
# then pass between the labels above it. At most `most` rows a level.
# Returns the row of every variable (0 the first) and the rows of every
# level (named by the level).
staggered_rows <- function(x, depth, width, gap, most = Inf) {
  row <- integer(length(x))
  levels <- split(seq_along(x), depth)
  rows <- integer(length(levels))
  names(rows) <- names(levels)
  for (l in seq_along(levels)) {
    members <- levels[[l]]
    members <- members[order(x[members])]
    at <- x[members]
    w <- width[members]
    size <- length(members)
    # With k rows, the neighbours in a row are the i-th and (i + k)-th
    # variables of the level from the left.
    k <- 1L
    while (k < min(size, most)) {
      left <- seq_len(size - k)
      if (all(at[left + k] - at[left] >= (w[left] + w[left + k]) / 2 + gap)) break
      k <- k + 1L
    }
    row[members] <- (seq_len(size) - 1L) %% k
    rows[l] <- k
  }
  list(row = row, rows = rows)
}

# Horizontal positions `x` and levels `depth` (0 at the top) in inches of a
# plotting region of size `region`. The positions are spread (`spread`: TRUE
# to the width of the region, a number by at most that factor) or pressed to
# the width of the region; with `top` (`bottom`), the top (bottom) level
# leaves room above (below) it for the arches of its pairs; levels are at
# most `max_level` apart unless crowded; where a level is too crowded for
# its labels, its variables are spread over as many staggered rows as it
# takes for no two labels to overlap.
# Returns the coordinates, the depth of every variable, the level height,
# whether it fits the region's height and whether it had to be pressed to
# fit its width.
arrange_levels <- function(x, depth, box, region, spread = TRUE, top = FALSE, bottom = FALSE, max_level = Inf) {
  n <- length(x)
  gap <- 0.12
  span <- max(x + box$width / 2) - min(x - box$width / 2)
  usable <- region[1] / 1.08 - 0.1
  # Spread or press the positions to the width of the region: the centres
  # take what the outermost labels' half-widths leave of it. A number as
  # `spread` stretches by at most that factor.
  lo <- min(x)
  hi <- max(x)
  overhang <- (lo - min(x - box$width / 2)) + (max(x + box$width / 2) - hi)
  if (hi - lo > 1e-9) {
    fit <- max(usable - overhang, 0.1) / (hi - lo)
    if (isTRUE(spread) || span > usable) {
      x <- lo + (x - lo) * fit
    } else if (is.numeric(spread) && fit > 1) {
      x <- lo + (x - lo) * min(fit, spread)
    }
  }

  row <- staggered_rows(x, depth, box$width, gap / 2)$row
  height <- max(box$height)
  row_height <- height + 0.08
  levels <- max(depth)
  rows_last <- max(row[depth == levels])
  free <- region[2] / 1.08 - height - 0.1 - rows_last * row_height
  shares <- levels + 0.6 * (top + bottom)
  level_height <- max(max(row) * row_height + 2 * height, min(if (shares > 0) free / shares else 1, max_level))
  total <- shares * level_height + rows_last * row_height + height
  y <- -depth * level_height - row * row_height
  # The drawing's limits: the region around the middle of the labels, with
  # the room for the arches above and below.
  centre <- c(mean(range(x - box$width / 2, x + box$width / 2)),
              mean(range(y)) + 0.3 * level_height * (top - bottom))
  limits <- cbind(centre[1] + c(-0.5, 0.5) * region[1] / 1.08, centre[2] + c(-0.5, 0.5) * region[2] / 1.08)
  list(xy = unname(cbind(x, y)), depth = depth, level_height = level_height, limits = limits,
       fits = total <= region[2] / 1.08 + 1e-9, pressed = span > usable + 1e-9)
}
