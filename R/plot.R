# Drawing a model or a result as a mixed graph with igraph: the directed tree
# laid out from the root downwards, bidirected pairs as dashed curves.

status_colours <- c("one value" = "#1A7F3C", "two values" = "#2C6FBB", "not identified" = "#C62828")

#' Draw a model or an identification
#'
#' Draws the mixed graph with \pkg{igraph}: the directed edges as a tree from
#' the root at the top, coloured by status for a result of
#' \code{\link{velmora}} (one value, two values, not identified), and the
#' bidirected pairs as dashed grey curves.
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
#' }
#' @export
plot.velmora <- function(x, legend = TRUE, ...) {
  draw_mixed_graph(x$model, as.data.frame(x)$status, legend, ...)
  invisible(x)
}

#' @rdname plot.velmora
#' @export
plot.velmora_model <- function(x, legend = TRUE, ...) {
  draw_mixed_graph(x, NULL, legend, ...)
  invisible(x)
}

draw_mixed_graph <- function(model, status, legend, ...) {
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
  # Labels shrink (down to half the size asked for) until the tree fits.
  region <- graphics::par("pin")
  for (scale in seq(1, 0.5, by = -0.1)) {
    box <- list(width = graphics::strwidth(model$names, units = "inches", cex = cex * scale, family = "sans") +
                  0.16 * scale,
                height = graphics::strheight("Xg", units = "inches", cex = cex * scale, family = "sans") +
                  0.12 * scale)
    layout <- tree_layout(model, box, region)
    if (layout$fits) break
  }
  cex <- cex * scale
  centre <- c(mean(range(layout$xy[, 1] - box$width / 2, layout$xy[, 1] + box$width / 2)),
              mean(range(layout$xy[, 2])))
  args <- list(
    graph, layout = layout$xy, rescale = FALSE, asp = 0,
    xlim = centre[1] + c(-0.5, 0.5) * region[1] / 1.08, ylim = centre[2] + c(-0.5, 0.5) * region[2] / 1.08,
    vertex.label = model$names, vertex.shape = "rectangle",
    vertex.size = 100 * box$width, vertex.size2 = 100 * box$height,
    vertex.color = "white", vertex.frame.color = "grey40", vertex.label.color = "black",
    vertex.label.family = "sans", vertex.label.cex = cex,
    edge.color = c(directed_colour, rep("grey55", nrow(b))),
    edge.width = c(rep(2.2, nrow(d)), rep(1.2, nrow(b))),
    edge.lty = c(rep(1, nrow(d)), rep(2, nrow(b))),
    edge.arrow.mode = c(rep(2, nrow(d)), rep(3, nrow(b))),
    edge.arrow.size = 0.45,
    edge.curved = c(rep(0, nrow(d)), pair_curvature(layout, b, d))
  )
  args[names(extra)] <- extra
  do.call(igraph::plot.igraph, args)
  shown <- if (is.null(status)) character(0) else names(status_colours)[names(status_colours) %in% status]
  if (legend && (length(shown) > 0L || nrow(b) > 0L)) {
    graphics::legend("bottom", inset = c(0, -0.06), xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.8,
                     seg.len = 1.6, x.intersp = 0.5, text.width = NA,
                     legend = c(shown, if (nrow(b) > 0L) "bidirected pair"),
                     col = c(status_colours[shown], if (nrow(b) > 0L) "grey55"),
                     lty = c(rep(1, length(shown)), if (nrow(b) > 0L) 2),
                     lwd = c(rep(2.2, length(shown)), if (nrow(b) > 0L) 1.2))
  }
}

# The tree from the root at the top, in inches. Leaves take their places
# left to right in depth-first order (children in internal order), each as
# wide as its label; every inner variable sits above the middle of its
# children. The positions are then spread or pressed to the width of the
# region; where a level is too crowded for its labels, its variables are
# spread over as many staggered rows as it takes for no two labels to
# overlap.
# Returns the coordinates, the depth of every variable and the level height.
tree_layout <- function(model, box, region) {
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
  span <- max(x + box$width / 2) - min(x - box$width / 2)
  usable <- region[1] / 1.08 - 0.1
  # Spread or press the positions to the width of the region.
  if (span > max(box$width) + 1e-9) {
    x <- min(x) + (x - min(x)) * (usable - max(box$width)) / (span - max(box$width))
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
  level_height <- max(max(row) * row_height + 2 * height, if (levels > 0L) free / levels else 1)
  total <- levels * level_height + rows_last * row_height + height
  list(xy = unname(cbind(x, -depth * level_height - row * row_height)), depth = depth,
       level_height = level_height, fits = total <= region[2] / 1.08 + 1e-9)
}

# Curvature of the bidirected pairs, in igraph's convention: the control
# point of the curve lies curvature / 2 times the pair's length to the left
# of the line from the first variable to the second. Pairs within one level
# arch upwards to about half the height of a level, clear of the labels in
# between; a pair beside a directed edge (a parent and its child) bows well
# away from it; other pairs across levels bow a little.
pair_curvature <- function(layout, pairs, directed) {
  if (nrow(pairs) == 0L) return(numeric(0))
  from <- layout$xy[pairs[, 1], , drop = FALSE]
  to <- layout$xy[pairs[, 2], , drop = FALSE]
  dx <- to[, 1] - from[, 1]
  span <- sqrt(dx^2 + (to[, 2] - from[, 2])^2)
  same_level <- layout$depth[pairs[, 1]] == layout$depth[pairs[, 2]]
  arch <- pmin(1.5, 1.6 * layout$level_height / pmax(span, 1e-9)) * ifelse(dx >= 0, 1, -1)
  key <- function(a, b) paste(pmin(a, b), pmax(a, b))
  beside_edge <- key(pairs[, 1], pairs[, 2]) %in% key(directed[, 1], directed[, 2])
  ifelse(same_level, arch, ifelse(beside_edge, 0.6, 0.3))
}
