# Drawing a model or a result as a mixed graph with igraph: a tree laid out
# from the root downwards, any other model in layers (every edge pointing
# down where the directed cycles allow), bidirected pairs as dashed curves.

status_colours <- c("fixed" = "grey20", "one value" = "#1A7F3C", "two values" = "#2C6FBB",
                    "identified" = "#00897B",
                    "not identified" = "#C62828")

#' Draw a model or an identification
#'
#' Draws the mixed graph with \pkg{igraph}. A tree is drawn from the root at
#' the top; any other model in layers, every directed edge pointing downwards
#' except those that close a feedback loop (igraph's Sugiyama layering), with
#' edges that would cross a label curved around it. For a result of
#' \code{\link{velmora}} the directed edges are coloured by status (one
#' value, two values, identified by the generic test, not identified). The
#' bidirected pairs are dashed curves, grey, or red for an error covariance
#' that the generic test finds not identified.
#'
#' @param x A result of \code{\link{velmora}} or a \code{\link{velmora_model}}.
#' @param legend Whether to draw a legend of the colours.
#' @param ... Passed to \code{igraph::plot.igraph()}, for example
#'   \code{vertex.label.cex} or \code{main}.
#' @return \code{x}, invisibly.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- velmora("A ~ R\nB ~ R\nC ~ A\nR ~~ A + B\nA ~~ B", seed = "1",
#'                  prime = "288230376151711813")
#'   plot(fit)
#'   # Mediation with a direct effect and a confounded treatment and outcome.
#'   plot(velmora("M ~ T\nY ~ M + T\nT ~~ Y", seed = "1",
#'                prime = "288230376151711813"))
#' }
#' @export
plot.velmora <- function(x, legend = TRUE, ...) {
  status <- edge_statuses(x)
  directed <- ifelse(is.na(status$directed), "fixed", status$directed)
  draw_mixed_graph(x$model, directed, if (identical(x$method, "generic")) status$bidirected, legend, ...)
  invisible(x)
}

#' @rdname plot.velmora
#' @export
plot.velmora_model <- function(x, legend = TRUE, ...) {
  draw_mixed_graph(x, NULL, NULL, legend, ...)
  invisible(x)
}

# `status`: the status of each directed edge (rows of model$directed), NULL
# for a model; `pair_status`: that of each bidirected pair, NULL when the
# pairs were not decided one by one.
draw_mixed_graph <- function(model, status, pair_status, legend, ...) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    velmora_stop("plot() needs the igraph package: install it (on Debian: apt-get install r-cran-igraph)",
                 "missing_package", sys.call(-1L))
  }
  n <- length(model$names)
  d <- model$directed
  b <- model$bidirected
  graph <- igraph::make_empty_graph(n, directed = TRUE)
  graph <- igraph::add_edges(graph, as.vector(t(rbind(d, b))))
  directed_colour <- if (is.null(status)) rep("grey20", nrow(d)) else unname(status_colours[status])
  pair_colour <- rep("grey55", nrow(b))
  if (!is.null(pair_status)) pair_colour[pair_status == "not identified"] <- "#E57373"
  extra <- list(...)
  cex <- if (is.null(extra$vertex.label.cex)) 0.9 else extra$vertex.label.cex
  extra$vertex.label.cex <- NULL
  if (grDevices::dev.cur() == 1L) grDevices::dev.new()
  old <- graphics::par(mar = c(if (legend) 2.5 else 0.5, 0.5, if (is.null(extra$main)) 0.5 else 2.5, 0.5))
  on.exit(graphics::par(old), add = TRUE)

  # Everything is measured in inches of the plotting region. R widens the
  # limits by 4% on each side, so limits of region / 1.08 make one user
  # unit one inch, and igraph's vertex sizes (1/200 of a user unit, half
  # the box) then fit the labels as drawn.
  # Labels shrink (down to half the size asked for) until the graph fits.
  region <- graphics::par("pin")
  for (scale in seq(1, 0.5, by = -0.1)) {
    box <- list(width = graphics::strwidth(model$names, units = "inches", cex = cex * scale, family = "sans") +
                  0.16 * scale,
                height = graphics::strheight("Xg", units = "inches", cex = cex * scale, family = "sans") +
                  0.12 * scale)
    layout <- graph_layout(model, box, region)
    if (layout$fits) break
  }
  cex <- cex * scale
  args <- list(
    graph, layout = layout$xy, rescale = FALSE, asp = 0,
    xlim = layout$limits[, 1], ylim = layout$limits[, 2],
    vertex.label = model$names, vertex.shape = "rectangle",
    vertex.size = 100 * box$width, vertex.size2 = 100 * box$height,
    vertex.color = "white", vertex.frame.color = "grey40", vertex.label.color = "black",
    vertex.label.family = "sans", vertex.label.cex = cex,
    edge.color = c(directed_colour, pair_colour),
    edge.width = c(rep(2.2, nrow(d)), rep(1.2, nrow(b))),
    edge.lty = c(rep(1, nrow(d)), rep(2, nrow(b))),
    edge.arrow.mode = c(rep(2, nrow(d)), rep(3, nrow(b))),
    edge.arrow.size = 0.45,
    edge.curved = c(directed_curvature(layout, box, d), pair_curvature(layout, b, d, box))
  )
  args[names(extra)] <- extra
  do.call(igraph::plot.igraph, args)
  shown <- if (is.null(status)) character(0) else names(status_colours)[names(status_colours) %in% status]
  if (legend && (length(shown) > 0L || nrow(b) > 0L)) {
    labels <- c(shown, if (nrow(b) > 0L) "bidirected pair")
    labels[labels == generic_status] <- "identified"
    graphics::legend("bottom", inset = c(0, -0.06), xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.8,
                     seg.len = 1.6, x.intersp = 0.5, text.width = NA,
                     legend = labels,
                     col = c(status_colours[shown], if (nrow(b) > 0L) "grey55"),
                     lty = c(rep(1, length(shown)), if (nrow(b) > 0L) 2),
                     lwd = c(rep(2.2, length(shown)), if (nrow(b) > 0L) 1.2))
  }
}

# The layout of any model: a tree from its root, other models in layers.
graph_layout <- function(model, box, region) {
  at <- if (model$tree) tree_positions(model, box) else layered_positions(model, box)
  # Room above the top level for the arches of pairs within it.
  b <- model$bidirected
  arch_on_top <- any(at$depth[b[, 1]] == 0L & at$depth[b[, 2]] == 0L)
  arrange_levels(at$x, at$depth, box, region, spread = model$tree, top = arch_on_top)
}

# Layers of a model that is not a tree, from igraph's Sugiyama layout: it
# reverses a few edges to break the directed cycles, puts every variable
# below its parents otherwise, and orders each layer to keep crossings few.
# Its horizontal positions are stretched until neighbours in a layer leave
# room for their labels.
layered_positions <- function(model, box) {
  n <- length(model$names)
  gap <- 0.12
  graph <- igraph::make_empty_graph(n, directed = TRUE)
  graph <- igraph::add_edges(graph, as.vector(t(model$directed)))
  sugiyama <- igraph::layout_with_sugiyama(graph)$layout
  x <- sugiyama[, 1]
  depth <- as.integer(round(max(sugiyama[, 2]) - sugiyama[, 2]))
  stretch <- 1
  for (level in unique(depth)) {
    members <- which(depth == level)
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

# The tree from the root at the top, in inches. Leaves take their places
# left to right in depth-first order (children in internal order), each as
# wide as its label; every inner variable sits above the middle of its
# children.
tree_positions <- function(model, box) {
  n <- length(model$names)
  parent <- c(0L, model$directed[, "from"][order(model$directed[, "to"])])
  children <- split(seq_len(n)[-1], factor(parent[-1], levels = seq_len(n)))
  gap <- 0.12
  x <- numeric(n)
  depth <- integer(n)
  right <- NA_real_
  place <- function(v) {
    kids <- children[[v]]
    if (length(kids) == 0L) {
      x[v] <<- if (is.na(right)) box$width[v] / 2 else right + gap + box$width[v] / 2
      right <<- x[v] + box$width[v] / 2
    } else {
      for (k in kids) {
        depth[k] <<- depth[v] + 1L
        place(k)
      }
      x[v] <<- mean(range(x[kids]))
    }
  }
  place(1L)
  list(x = x, depth = depth)
}

# The tree layout of earlier versions, kept under its name for callers.
tree_layout <- function(model, box, region) graph_layout(model, box, region)

# Horizontal positions `x` and levels `depth` (0 at the top) in inches of a
# plotting region of size `region`. The positions are spread (`spread`) or
# pressed to the width of the region; with `top`, the top level leaves room
# above it for the arches of its pairs; where a level is too crowded for its labels, its
# variables are spread over as many staggered rows as it takes for no two
# labels to overlap.
# Returns the coordinates, the depth of every variable, the level height and
# whether it fits the region.
arrange_levels <- function(x, depth, box, region, spread = TRUE, top = FALSE) {
  n <- length(x)
  gap <- 0.12
  span <- max(x + box$width / 2) - min(x - box$width / 2)
  usable <- region[1] / 1.08 - 0.1
  # Spread or press the positions to the width of the region: the centres
  # take what the outermost labels' half-widths leave of it.
  lo <- min(x)
  hi <- max(x)
  overhang <- (lo - min(x - box$width / 2)) + (max(x + box$width / 2) - hi)
  if (hi - lo > 1e-9 && (spread || span > usable)) {
    x <- lo + (x - lo) * max(usable - overhang, 0.1) / (hi - lo)
  }

  # Rows within each level: the fewest rows k such that dealing the
  # variables out left to right, one row after the other, leaves room
  # between the labels of every row; the edges into a lower row then pass
  # between the labels above it.
  row <- integer(n)
  for (level in unique(depth)) {
    members <- which(depth == level)
    members <- members[order(x[members])]
    for (k in seq_along(members)) {
      rows <- (seq_along(members) - 1L) %% k
      room <- vapply(seq_len(k) - 1L, function(r) {
        v <- members[rows == r]
        length(v) < 2L || all(diff(x[v]) >= (utils::head(box$width[v], -1L) + box$width[v][-1]) / 2 + gap / 2)
      }, TRUE)
      if (all(room)) break
    }
    row[members] <- rows
  }
  height <- max(box$height)
  row_height <- height + 0.08
  levels <- max(depth)
  rows_last <- max(row[depth == levels])
  free <- region[2] / 1.08 - height - 0.1 - rows_last * row_height
  shares <- levels + if (top) 0.6 else 0
  level_height <- max(max(row) * row_height + 2 * height, if (shares > 0) free / shares else 1)
  total <- (levels + if (top) 0.6 else 0) * level_height + rows_last * row_height + height
  y <- -depth * level_height - row * row_height
  # The drawing's limits: the region around the middle of the labels, with
  # the room for the arches on top.
  centre <- c(mean(range(x - box$width / 2, x + box$width / 2)),
              mean(range(y)) + if (top) 0.3 * level_height else 0)
  limits <- cbind(centre[1] + c(-0.5, 0.5) * region[1] / 1.08, centre[2] + c(-0.5, 0.5) * region[2] / 1.08)
  list(xy = unname(cbind(x, y)), depth = depth, level_height = level_height, limits = limits,
       fits = total <= region[2] / 1.08 + 1e-9)
}

# Curvatures are in igraph's convention: the control point of the curve lies
# curvature / 2 times the edge's length to the left of the line from the
# first variable to the second.

# Directed edges are straight, except that the two edges of a two-variable
# feedback loop bow apart (the same curvature takes them to opposite sides),
# and an edge whose straight line would cross another variable's label (an
# edge that skips a layer) bends around it, as little as it takes.
directed_curvature <- function(layout, box, directed) {
  m <- nrow(directed)
  if (m == 0L) return(numeric(0))
  key <- paste(directed[, 1], directed[, 2])
  mutual <- paste(directed[, 2], directed[, 1]) %in% key
  curvature <- ifelse(mutual, 0.3, 0)
  for (e in which(!mutual)) {
    curvature[e] <- clear_curvature(layout, box, directed[e, ], c(0, 0.3, -0.3, 0.6, -0.6, 1, -1))
  }
  curvature
}

# Bidirected pairs within one level arch upwards to about half the height of
# a level, clear of the labels in between; a pair beside a directed edge (a
# parent and its child) bows well away from it; other pairs across levels bow
# a little. A pair whose curve would cross a label bends further, to
# whichever side is clear.
pair_curvature <- function(layout, pairs, directed, box) {
  if (nrow(pairs) == 0L) return(numeric(0))
  from <- layout$xy[pairs[, 1], , drop = FALSE]
  to <- layout$xy[pairs[, 2], , drop = FALSE]
  dx <- to[, 1] - from[, 1]
  span <- sqrt(dx^2 + (to[, 2] - from[, 2])^2)
  same_level <- layout$depth[pairs[, 1]] == layout$depth[pairs[, 2]]
  arch <- pmin(1.5, 1.6 * layout$level_height / pmax(span, 1e-9)) * ifelse(dx >= 0, 1, -1)
  key <- function(a, b) paste(pmin(a, b), pmax(a, b))
  beside_edge <- key(pairs[, 1], pairs[, 2]) %in% key(directed[, 1], directed[, 2])
  preferred <- ifelse(same_level, arch, ifelse(beside_edge, 0.6, 0.3))
  vapply(seq_len(nrow(pairs)), function(q) {
    k <- preferred[q]
    clear_curvature(layout, box, pairs[q, ], c(k, -k, 1.5 * k, -1.5 * k, 2 * k, -2 * k))
  }, 0)
}

# The first of the curvatures whose curve from ends[1] to ends[2] stays
# inside the drawing and clear of every other variable's label; the first one
# when none does.
clear_curvature <- function(layout, box, ends, candidates) {
  p <- layout$xy[ends[1], ]
  q <- layout$xy[ends[2], ]
  others <- setdiff(seq_len(nrow(layout$xy)), ends)
  if (length(others) == 0L) return(candidates[1])
  height <- rep_len(box$height, nrow(layout$xy))
  limits <- layout$limits
  for (k in candidates) {
    curve <- curve_points(p, q, k)
    outside <- any(curve[, 1] < limits[1, 1] | curve[, 1] > limits[2, 1] |
                     curve[, 2] < limits[1, 2] | curve[, 2] > limits[2, 2])
    if (outside) next
    hit <- vapply(others, function(v) {
      any(abs(curve[, 1] - layout$xy[v, 1]) < box$width[v] / 2 + 0.04 &
            abs(curve[, 2] - layout$xy[v, 2]) < height[v] / 2 + 0.04)
    }, TRUE)
    if (!any(hit)) return(k)
  }
  candidates[1]
}

# Points along an edge drawn with curvature k from p to q: the quadratic
# Bezier curve through igraph's control point, which bounds the spline that
# igraph draws.
curve_points <- function(p, q, k, steps = 40L) {
  control <- (p + q) / 2 + k / 2 * c(-(q[2] - p[2]), q[1] - p[1])
  t <- seq(0, 1, length.out = steps)
  cbind((1 - t)^2 * p[1] + 2 * t * (1 - t) * control[1] + t^2 * q[1],
        (1 - t)^2 * p[2] + 2 * t * (1 - t) * control[2] + t^2 * q[2])
}
