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
  layout <- tree_layout(model)
  directed_colour <- if (is.null(status)) rep("grey20", nrow(d)) else unname(status_colours[status])
  extra <- list(...)
  cex <- if (is.null(extra$vertex.label.cex)) 0.9 else extra$vertex.label.cex
  old <- graphics::par(mar = c(if (legend) 2.5 else 0.5, 0.5, if (is.null(extra$main)) 0.5 else 2.5, 0.5))
  on.exit(graphics::par(old), add = TRUE)
  box <- label_boxes(model$names, cex)
  args <- list(
    graph, layout = layout, asp = 0,
    vertex.label = model$names, vertex.shape = "rectangle",
    vertex.size = box$width, vertex.size2 = box$height,
    vertex.color = "white", vertex.frame.color = "grey40", vertex.label.color = "black",
    vertex.label.family = "sans", vertex.label.cex = cex,
    edge.color = c(directed_colour, rep("grey55", nrow(b))),
    edge.width = c(rep(2.2, nrow(d)), rep(1.2, nrow(b))),
    edge.lty = c(rep(1, nrow(d)), rep(2, nrow(b))),
    edge.arrow.mode = c(rep(2, nrow(d)), rep(3, nrow(b))),
    edge.arrow.size = 0.45,
    edge.curved = c(rep(0, nrow(d)), pair_curvature(layout, b, model$directed)),
    margin = 0.02
  )
  args[names(extra)] <- extra
  do.call(igraph::plot.igraph, args)
  if (legend) {
    shown <- if (is.null(status)) character(0) else names(status_colours)[names(status_colours) %in% status]
    graphics::legend("bottom", inset = c(0, -0.06), xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.8,
                     seg.len = 1.6, x.intersp = 0.5, text.width = NA,
                     legend = c(shown, if (nrow(b) > 0L) "bidirected pair"),
                     col = c(status_colours[shown], if (nrow(b) > 0L) "grey55"),
                     lty = c(rep(1, length(shown)), if (nrow(b) > 0L) 2),
                     lwd = c(rep(2.2, length(shown)), if (nrow(b) > 0L) 1.2))
  }
}

# The half-width and half-height of the box around each label in igraph's
# vertex size units (1/200 of the [-1, 1] range of the rescaled layout,
# which R widens by 4% on each side), from the label's size in inches on
# the current device.
label_boxes <- function(labels, cex) {
  if (grDevices::dev.cur() == 1L) grDevices::dev.new()
  region <- graphics::par("pin")
  inches <- graphics::strwidth(labels, units = "inches", cex = cex, family = "sans")
  tall <- graphics::strheight("Xg", units = "inches", cex = cex, family = "sans")
  per_inch <- 200 / (region / 2.16)
  list(width = (inches / 2 + 0.08) * per_inch[1], height = (tall / 2 + 0.06) * per_inch[2])
}

# The tree from the root at the top: every leaf gets its own column, in
# depth-first order with children in internal order, and every inner
# variable sits above the middle of its children. Coordinates span about
# [-1, 1] horizontally and one unit per level vertically.
tree_layout <- function(model) {
  n <- length(model$names)
  parent <- c(0L, model$directed[, "from"][order(model$directed[, "to"])])
  children <- split(seq_len(n)[-1], factor(parent[-1], levels = seq_len(n)))
  x <- numeric(n)
  depth <- integer(n)
  next_leaf <- 0
  place <- function(v) {
    kids <- children[[v]]
    if (length(kids) == 0L) {
      next_leaf <<- next_leaf + 1
      x[v] <<- next_leaf
    } else {
      for (k in kids) {
        depth[k] <<- depth[v] + 1L
        place(k)
      }
      x[v] <<- mean(range(x[kids]))
    }
  }
  if (n > 0L) place(1L)
  if (next_leaf > 1) x <- 2 * (x - 1) / (next_leaf - 1) - 1
  unname(cbind(x, -depth))
}

# Curvature of the bidirected pairs, in igraph's convention: the control
# point of the curve lies curvature / 2 times the pair's length to the left
# of the line from the first variable to the second. Pairs within one level
# arch upwards to about half the gap between levels, clear of the boxes in
# between; pairs across levels bow sideways.
pair_curvature <- function(layout, pairs, directed) {
  if (nrow(pairs) == 0L) return(numeric(0))
  scaled <- apply(layout, 2L, function(v) if (diff(range(v)) > 0) 2 * (v - min(v)) / diff(range(v)) - 1 else 0 * v)
  scaled <- matrix(scaled, ncol = 2L)
  levels <- length(unique(layout[, 2]))
  gap <- if (levels > 1L) 2 / (levels - 1L) else 1
  from <- scaled[pairs[, 1], , drop = FALSE]
  to <- scaled[pairs[, 2], , drop = FALSE]
  dx <- to[, 1] - from[, 1]
  span <- sqrt(dx^2 + (to[, 2] - from[, 2])^2)
  same_level <- layout[pairs[, 1], 2] == layout[pairs[, 2], 2]
  arch <- pmin(1.5, 1.6 * gap / pmax(span, 1e-9)) * ifelse(dx >= 0, 1, -1)
  # A pair beside a directed edge (a parent and its child) bows well away
  # from it.
  key <- function(a, b) paste(pmin(a, b), pmax(a, b))
  beside_edge <- key(pairs[, 1], pairs[, 2]) %in% key(directed[, 1], directed[, 2])
  ifelse(same_level, arch, ifelse(beside_edge, 0.6, 0.3))
}
