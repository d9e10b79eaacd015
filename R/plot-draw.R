# Drawing a scene with igraph on the current device. Everything is measured
# in inches of the plotting region: R widens the limits by 4% on each side,
# so limits of region / 1.08 make one user unit one inch, and igraph's
# vertex sizes (1/200 of a user unit, half the box) then fit the labels as
# drawn. Every edge runs between two invisible vertices of size 0 placed at
# the ends the router chose, so that igraph draws it exactly there (a
# vertex of size 0 clips nothing) and the arrowheads land where the router
# kept room for them; the boxes are drawn after the edges, over their ends.
# Returns the geometry and the legend's entries as drawn, invisibly.

draw_scene <- function(scene, legend, ...) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    velmora_stop("plot() needs the igraph package: install it (on Debian: apt-get install r-cran-igraph)",
                 "missing_package", sys.call(-1L))
  }
  names <- scene$nodes$name
  n <- length(names)
  e <- scene$edges
  m <- nrow(e)
  extra <- list(...)
  cex <- if (is.null(extra$vertex.label.cex)) 0.9 else extra$vertex.label.cex
  extra$vertex.label.cex <- NULL
  if (grDevices::dev.cur() == 1L) grDevices::dev.new()
  entries <- if (legend) legend_entries(e) else legend_entries(e[0, , drop = FALSE])
  key <- legend_layout(entries)
  old <- graphics::par(mar = c(if (key$rows > 0L) 0.6 + 1.1 * key$rows else 0.5, 0.5,
                               if (is.null(extra$main)) 0.5 else 2.5, 0.5))
  on.exit(graphics::par(old), add = TRUE)

  geometry <- fitted_geometry(scene, graphics::par("pin"), label_boxes, cex)
  layout <- geometry$layout
  box <- geometry$box

  graph <- igraph::make_empty_graph(n + 2L * m, directed = TRUE)
  graph <- igraph::add_edges(graph, as.vector(rbind(n + seq_len(m), n + m + seq_len(m))))
  ends <- rep(0, 2L * m)
  args <- list(
    graph, layout = rbind(layout$xy, geometry$p, geometry$q), rescale = FALSE, asp = 0,
    xlim = layout$limits[, 1], ylim = layout$limits[, 2],
    vertex.label = c(names, rep(NA, 2L * m)), vertex.shape = c(scene$nodes$shape, rep("none", 2L * m)),
    vertex.size = c(100 * box$width, ends), vertex.size2 = c(100 * box$height, ends),
    vertex.color = "white", vertex.frame.color = "grey40", vertex.label.color = "black",
    vertex.label.family = "sans", vertex.label.cex = geometry$cex,
    edge.color = e$colour, edge.width = e$lwd, edge.lty = e$lty,
    edge.arrow.mode = ifelse(e$type == "->", 2, 3), edge.arrow.size = 0.45,
    edge.curved = geometry$curved
  )
  # Per-variable settings of the caller apply to the variables, not to the
  # invisible ends of the edges.
  for (arg in grep("^vertex[.]", names(extra), value = TRUE)) {
    if (length(extra[[arg]]) == n && n > 1L) {
      extra[[arg]] <- c(extra[[arg]], rep(if (arg == "vertex.label") NA else extra[[arg]][1], 2L * m))
    }
  }
  args[names(extra)] <- extra
  do.call(igraph::plot.igraph, args)
  if (key$rows > 0L) {
    usr <- graphics::par("usr")
    graphics::legend(mean(usr[1:2]), usr[3], xjust = 0.5, yjust = 1, xpd = NA, bty = "n",
                     cex = key$cex, ncol = key$columns, seg.len = 2.2, x.intersp = 0.6, text.width = NA,
                     legend = entries$label, col = entries$colour, lty = entries$lty, lwd = entries$lwd)
  }
  invisible(list(geometry = geometry, legend = if (key$rows > 0L) entries else entries[0, , drop = FALSE]))
}

# The geometry of a scene in a plotting region of size `region` (inches),
# with labels of character expansion `cex` measured by `measure(names,
# cex)`; the labels shrink, down to half that size, until the graph fits.
fitted_geometry <- function(scene, region, measure, cex) {
  for (scale in seq(1, 0.5, by = -0.1)) {
    box <- measure(scene$nodes$name, cex * scale)
    layout <- scene_layout(scene, box, region)
    if (layout$fits) break
  }
  geometry <- scene_geometry(scene, box, region, layout)
  geometry$box <- box
  geometry$cex <- cex * scale
  geometry
}

# The boxes of the labels in inches, at character expansion cex.
label_boxes <- function(names, cex) {
  list(width = graphics::strwidth(names, units = "inches", cex = cex, family = "sans") + 0.16 * cex / 0.9,
       height = rep(graphics::strheight("Xg", units = "inches", cex = cex, family = "sans") + 0.12 * cex / 0.9,
                    length(names)))
}

# How the legend's entries are set out below the drawing: the most columns
# that fit across the device (entries filled column by column, as legend()
# does), and the rows that takes.
legend_layout <- function(entries, cex = 0.8) {
  k <- nrow(entries)
  if (k == 0L) return(list(rows = 0L, columns = 0L, cex = cex))
  width <- graphics::strwidth(entries$label, units = "inches", cex = cex) + 0.55 * cex
  room <- graphics::par("din")[1] - 0.3
  columns <- 1L
  for (c in rev(seq_len(k))) {
    rows <- ceiling(k / c)
    per_column <- split(width, (seq_len(k) - 1L) %/% rows)
    if (sum(vapply(per_column, max, 0)) <= room) {
      columns <- c
      break
    }
  }
  list(rows = as.integer(ceiling(k / columns)), columns = columns, cex = cex)
}
