# Drawing a model or a result as a mixed graph with igraph. The methods turn
# what they draw into a scene: the variables (with the shape of their box),
# the directed edges and bidirected pairs with the colour, line type, width
# and legend label of each, and whether the directed edges form a tree.
# Everything after that (layout in plot-layout.R, routing of the edges in
# plot-route.R, drawing in plot-draw.R) reads only the scene.

#' Draw a model or an identification
#'
#' Draws the mixed graph with \pkg{igraph}. A tree is drawn from the root at
#' the top; any other model in layers, every directed edge pointing downwards
#' except those that close a feedback loop (igraph's Sugiyama layering), with
#' edges that would cross a label curved around it and the two edges of a
#' feedback loop between two variables drawn side by side. Bidirected pairs
#' are dashed arcs that leave and enter the boxes at their own points, away
#' from the arrowheads of the directed edges, and bend around the labels and,
#' as far as they can, around the directed edges.
#'
#' For a result of \code{\link{velmora}} the edges are coloured by status:
#' one value (green), two values (blue), more values (purple), identified by
#' the generic test without a count (teal) and not identified (red); the
#' bidirected pairs that the generic test decides are dashed in a lighter
#' shade of their status, the others grey. The legend, below the drawing,
#' has one entry for every colour and line type in it.
#'
#' @param x A result of \code{\link{velmora}} or a \code{\link{velmora_model}}.
#' @param legend Whether to draw the legend.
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
  draw_scene(result_scene(x), legend, ...)
  invisible(x)
}

#' @rdname plot.velmora
#' @export
plot.velmora_model <- function(x, legend = TRUE, ...) {
  draw_scene(model_scene(x), legend, ...)
  invisible(x)
}

# The colour of each status. "identified" is the generic test's short form
# of "identified (number of values not determined)"; counts beyond two
# ("3 values") share one colour.
status_colours <- c("one value" = "#1A7F3C", "two values" = "#2C6FBB", "values" = "#7B3FA0",
                    "identified" = "#00897B", "not identified" = "#C62828")

# A scene: `nodes` (name, shape), `edges` (from, to as node numbers; type
# "->" or "<->"; colour, lty, lwd and the legend label of the style) and
# whether the directed edges form a tree.
scene <- function(names, edges, tree, shape = "rectangle") {
  edges <- edges[order(edges$type != "->"), , drop = FALSE]
  rownames(edges) <- NULL
  list(nodes = data.frame(name = names, shape = rep_len(shape, length(names)), stringsAsFactors = FALSE),
       edges = edges, tree = tree)
}

# A model: directed edges dark grey, bidirected pairs grey and dashed.
model_scene <- function(model) {
  d <- model$directed
  b <- model$bidirected
  type <- c(rep("->", nrow(d)), rep("<->", nrow(b)))
  scene(model$names, edge_frame(c(d[, 1], b[, 1]), c(d[, 2], b[, 2]), type, rep(NA_character_, length(type))),
        isTRUE(model$tree))
}

# A result: every directed edge and pair of the first group's graph (loadings
# and latent regressions included), each styled by the status of its
# parameter; an edge fixed at a value is drawn as "fixed", a pair without a
# free parameter without a status.
result_scene <- function(x) {
  model <- x$model
  d <- model$directed
  b <- model$bidirected
  status <- edge_statuses(x)
  directed <- status$directed
  directed[is.na(directed)] <- "fixed"
  edges <- edge_frame(c(d[, 1], b[, 1]), c(d[, 2], b[, 2]), c(rep("->", nrow(d)), rep("<->", nrow(b))),
                      c(directed, status$bidirected))
  scene(model$names, edges, isTRUE(model$tree))
}

edge_frame <- function(from, to, type, status) {
  style <- edge_style(type, status)
  data.frame(from = as.integer(from), to = as.integer(to), type = type, style, stringsAsFactors = FALSE)
}

# The short form of a status, as the legend says it.
short_status <- function(status) {
  ifelse(status == generic_status, "identified", status)
}

# Colour, line type, width and legend label of edges of the given types and
# statuses (NA: no status, as in a model). Directed edges are solid in the
# colour of their status; pairs are dashed, thinner, in a lighter shade of
# it, grey without a status.
edge_style <- function(type, status) {
  status <- short_status(status)
  key <- ifelse(grepl("^[0-9]+ values$", status), "values", status)
  colour <- ifelse(is.na(status), NA_character_, unname(status_colours[key]))
  colour[!is.na(status) & is.na(colour)] <- "grey40"
  directed <- type == "->"
  colour[directed & is.na(colour)] <- "grey20"
  colour[!directed] <- ifelse(is.na(colour[!directed]), "grey55", lighter(colour[!directed]))
  label <- ifelse(directed, ifelse(is.na(status), "directed edge", status),
                  ifelse(is.na(status), "bidirected pair", paste0("bidirected pair, ", status)))
  data.frame(colour = colour, lty = ifelse(directed, 1L, 2L), lwd = ifelse(directed, 2.2, 1.3),
             label = label, stringsAsFactors = FALSE)
}

# A colour mixed with `white` parts of white.
lighter <- function(colour, white = 0.3) {
  if (length(colour) == 0L) return(character(0))
  rgb <- grDevices::col2rgb(colour) / 255
  rgb <- rgb + (1 - rgb) * white
  grDevices::rgb(rgb[1, ], rgb[2, ], rgb[3, ])
}

# One legend entry for every style of line in the scene: directed edges
# first, then pairs, each in the order of the statuses.
legend_entries <- function(edges) {
  order_key <- match(sub("^bidirected pair(, )?", "", edges$label),
                     c("", "directed edge", "one value", "two values", "identified", "not identified"))
  count <- suppressWarnings(as.integer(sub(" values$", "", sub("^bidirected pair, ", "", edges$label))))
  rank <- ifelse(is.na(order_key), ifelse(is.na(count), 100, 4.5 + count / 1000), order_key)
  edges <- edges[order(edges$type != "->", rank, edges$label), , drop = FALSE]
  entries <- unique(edges[, c("label", "colour", "lty", "lwd")])
  rownames(entries) <- NULL
  entries
}
