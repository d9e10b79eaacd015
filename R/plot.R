# Drawing a model or a result with igraph. The methods turn what they draw
# into scenes, one per group (plot-scene.R): the variables with the shape of
# their box, the directed edges and pairs with the colour, line type, width
# and legend label of each, the values of fixed edges, the frames of
# variables whose own parameters are not identified, and whether the
# directed edges form a tree. Everything after that (layout in
# plot-layout*.R, shapes in plot-shapes.R, routing of the edges in
# plot-route.R, drawing in plot-draw.R) reads only the scenes.

#' Draw a model or an identification
#'
#' Draws the model with \pkg{igraph}. A mixed graph of observed variables is
#' drawn as a tree from the root at the top, or in layers, every directed
#' edge pointing downwards except those that close a feedback loop (igraph's
#' Sugiyama layering), with edges that would cross a label curved around it
#' and the two edges of a feedback loop between two variables drawn side by
#' side. Bidirected pairs (covariances) are dashed arcs that leave and enter
#' the boxes at their own points, away from the arrowheads of the directed
#' edges, and bend around the labels and, as far as they can, around the
#' directed edges.
#'
#' A model with latent variables is drawn as path diagrams of lavaan models
#' usually are: latent variables as ellipses, observed ones as rectangles;
#' the factors in a row, each with its indicators in a row below it
#' (every other factor's above it when they would not fit across the
#' device), factors that share indicators (the intercept and slope of a
#' growth model) over their common row, a higher-order factor above its
#' factors; the regressions among factors along their row, covariates of
#' factors in a row on the other side and covariates of indicators beyond
#' them.
#'
#' For a result of \code{\link{velmora}} the loadings, regressions and
#' composite weights are coloured by status: one value (green), two values
#' (blue), more values (purple), identified by the generic test without a
#' count (teal) and not identified (red); covariances are dashed in a lighter
#' shade of their status. Parameters fixed at a value (the first loading of
#' a factor at 1, a direct effect written \code{0.3*T}) are thin grey lines
#' with their value on them. Variances, intercepts and means are not drawn
#' (\code{as.data.frame()} lists them), nor are the covariances of exogenous
#' covariates that \code{fixed.x} takes from the data; but a variable whose
#' variance, intercept or mean is not identified gets a red frame, so that a
#' model that fails only there (scalar invariance with the latent means of
#' both groups free) shows where. The legend, below the drawing, has one
#' entry for every colour and line type in it and one for the frames.
#'
#' A model of several groups is drawn in one panel per group, each coloured
#' by the statuses of that group's parameters and titled by the group
#' (\code{"Group 1 [Pasteur]"}), side by side or stacked as the device's
#' shape allows the largest drawings, all with the same layout (an edge
#' fixed at zero in a group is left out of that group's panel) and one
#' legend below them.
#'
#' @section Large models:
#' A model of more than 200 variables, more than 400 directed edges
#' (loadings, regressions and composite weights) or more than 100
#' bidirected pairs (covariances), and a model whose labels would not fit
#' the device even at half their size, is drawn as an overview: the same
#' layout pressed into the device (a crowded row staggered as far as the
#' height allows), every variable a small mark (a square, a circle for a
#' latent variable) with its label only where it fits, clear of the other
#' labels and of the marks of its row; directed edges straight and pairs
#' with one fixed bend, none of them routed around the labels; the same
#' colours, frames and legend. A note under it says so: "Overview of 3,000
#' variables and 3,299 edges: 43 labels shown where they fit; edges not
#' routed around them. plot(x, overview = FALSE) draws the model in full."
#' An overview of a 3,000-variable tree takes about a second. The full
#' drawing routes every pair around the labels, the edges and the pairs
#' drawn before it, which takes a second or two at a hundred pairs and
#' grows faster than the number of pairs. \code{overview = FALSE} draws a
#' large model in full (labels beyond the device are then cut off),
#' \code{overview = TRUE} draws any model as an overview.
#'
#' @param x A result of \code{\link{velmora}} or a \code{\link{velmora_model}}.
#' @param legend Whether to draw the legend.
#' @param groups The groups to draw, by number or by label; \code{NULL} (the
#'   default) for all.
#' @param overview \code{NULL} (the default) to draw an overview of a large
#'   model only (see "Large models"), \code{TRUE} to draw an overview,
#'   \code{FALSE} to draw the model in full.
#' @param ... Passed to \code{igraph::plot.igraph()}, for example
#'   \code{vertex.label.cex} or \code{main} (the title over all panels).
#' @return \code{x}, invisibly.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   fit <- velmora("A ~ R\nB ~ R\nC ~ A\nR ~~ A + B\nA ~~ B", seed = "1",
#'                  prime = "288230376151711813")
#'   plot(fit)
#'   # Mediation with a direct effect and a confounded treatment and outcome.
#'   plot(velmora("M ~ T\nY ~ M + T\nT ~~ Y", seed = "1",
#'                prime = "288230376151711813"))
#'   # Three correlated factors, in two groups with equal loadings.
#'   hs <- "visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9"
#'   plot(velmora(hs, fun = "cfa", ngroups = 2, group.equal = "loadings",
#'                seed = "1", prime = "288230376151711813"))
#' }
#' @export
plot.velmora <- function(x, legend = TRUE, groups = NULL, overview = NULL, ...) {
  chosen <- chosen_groups(groups, x$model, sys.call())
  check_overview(overview, sys.call())
  draw_scenes(chosen_scenes(result_scenes(x), chosen), legend, ..., overview = overview)
  invisible(x)
}

#' @rdname plot.velmora
#' @export
plot.velmora_model <- function(x, legend = TRUE, groups = NULL, overview = NULL, ...) {
  chosen <- chosen_groups(groups, x, sys.call())
  check_overview(overview, sys.call())
  draw_scenes(chosen_scenes(model_scenes(x), chosen), legend, ..., overview = overview)
  invisible(x)
}

check_overview <- function(overview, call) {
  if (!is.null(overview) && !(is.logical(overview) && length(overview) == 1L && !is.na(overview))) {
    velmora_stop("`overview` must be NULL (an overview of large models only), TRUE or FALSE", "bad_argument", call)
  }
}

# The scenes of the chosen groups: one per group, or one per level of each
# group of a two-level model.
chosen_scenes <- function(scenes, chosen) {
  scenes[order(match(vapply(scenes, `[[`, 0L, "group"), chosen), na.last = NA)]
}

# The groups to draw, by number or label; all when NULL.
chosen_groups <- function(groups, model, call) {
  labels <- model$groups
  if (is.null(groups)) return(seq_along(labels))
  at <- if (is.numeric(groups) && all(groups == round(groups))) as.integer(groups) else
    if (is.character(groups)) match(groups, labels) else NA_integer_
  if (length(groups) == 0L || anyNA(at) || any(at < 1L | at > length(labels)) || anyDuplicated(at)) {
    velmora_stop(sprintf("`groups` must name groups of the model, by number (1 to %d) or label (%s), each once",
                         length(labels), paste(sprintf("\"%s\"", labels), collapse = ", ")), "bad_argument", call)
  }
  at
}

# The colour of each status. "identified" is the generic test's short form
# of "identified (number of values not determined)"; counts beyond two
# ("3 values") share one colour.
status_colours <- c("one value" = "#1A7F3C", "two values" = "#2C6FBB", "values" = "#7B3FA0",
                    "identified" = "#00897B", "not identified" = "#C62828")

# The short form of a status, as the legend says it.
short_status <- function(status) {
  ifelse(status == generic_status, "identified", status)
}

# Colour, line type, width and legend label of edges of the given types and
# statuses (NA: no status, as in a model; "fixed": fixed at a value).
# Directed edges are solid in the colour of their status; pairs are dashed,
# thinner, in a lighter shade of it, grey without a status. Fixed edges are
# grey and thinner, with their value written on them. `pair_word` names the
# pairs in the legend: "residual covariance" in a model of observed
# variables, "covariance" in a model with latent variables.
edge_style <- function(type, status, pair_word = "bidirected pair") {
  # A count that names what tells its values apart ("two values (the sign of
  # F)") is drawn as the count itself: the table and the print say the rest.
  status <- sub(" [(].*[)]$", "", short_status(status))
  key <- ifelse(grepl("^[0-9]+ values$", status), "values", status)
  colour <- ifelse(is.na(status), NA_character_, unname(status_colours[key]))
  colour[!is.na(status) & is.na(colour)] <- "grey40"
  directed <- type == "->"
  colour[directed & is.na(colour)] <- "grey20"
  colour[!directed] <- ifelse(is.na(colour[!directed]), "grey55", lighter(colour[!directed]))
  words <- ifelse(status %in% "fixed", "fixed (value shown)", status)
  # Without a status, a mixed graph's edges are directed edges and pairs; a
  # model with latent variables says which parameters are free.
  if (pair_word == "covariance") words[is.na(status)] <- "free"
  label <- ifelse(directed, ifelse(is.na(words), "directed edge", words),
                  ifelse(is.na(words), pair_word, paste0(pair_word, ", ", words)))
  lwd <- ifelse(directed, 2.2, 1.3) * ifelse(status %in% "fixed", 0.7, 1)
  data.frame(colour = colour, lty = ifelse(directed, 1L, 2L), lwd = lwd, label = label, stringsAsFactors = FALSE)
}

# A colour mixed with `white` parts of white.
lighter <- function(colour, white = 0.3) {
  if (length(colour) == 0L) return(character(0))
  rgb <- grDevices::col2rgb(colour) / 255
  rgb <- rgb + (1 - rgb) * white
  grDevices::rgb(rgb[1, ], rgb[2, ], rgb[3, ])
}

# One legend entry for every style of line drawn in the scenes (`drawn`
# edges only): directed edges first, then pairs, each in the order of the
# statuses; then one for every kind of frame drawn around a variable (its
# variance, intercept or mean not identified). Lines have no symbol (pch
# NA), frames no line (lty 0).
legend_entries <- function(scenes) {
  edges <- do.call(rbind, lapply(scenes, function(s) s$edges[s$edges$drawn, c("type", "label", "colour", "lty", "lwd")]))
  words <- sub("^(bidirected pair|covariance)(, )?", "", edges$label)
  order_key <- match(words, c("", "directed edge", "free", "one value", "two values", "identified", "not identified"))
  count <- suppressWarnings(as.integer(sub(" values$", "", words)))
  rank <- ifelse(is.na(order_key), ifelse(is.na(count), 100, 5.5 + count / 1000), order_key)
  edges <- edges[order(edges$type != "->", rank, edges$label), , drop = FALSE]
  entries <- unique(edges[, c("label", "colour", "lty", "lwd")])
  entries$pch <- rep(NA_integer_, nrow(entries))
  nodes <- do.call(rbind, lapply(scenes, function(s) s$nodes[!is.na(s$nodes$mark), c("mark", "frame")]))
  if (!is.null(nodes) && nrow(nodes) > 0L) {
    marks <- unique(nodes)
    entries <- rbind(entries, data.frame(label = marks$mark, colour = marks$frame, lty = 0L, lwd = frame_lwd,
                                         pch = 0L, stringsAsFactors = FALSE))
  }
  rownames(entries) <- NULL
  entries
}

# The width of the frame of a variable whose own parameters are not
# identified.
frame_lwd <- 2.5
