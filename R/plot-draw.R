# Drawing a scene with igraph on the current device. Everything is measured
# in inches of the plotting region: R widens the limits by 4% on each side,
# so limits of region / 1.08 make one user unit one inch, and igraph's
# vertex sizes (1/200 of a user unit, half the box) then fit the labels as
# drawn. Every edge runs between two invisible vertices of size 0 placed at
# the ends the router chose, so that igraph draws it exactly there (a
# vertex of size 0 clips nothing) and the arrowheads land where the router
# kept room for them; the boxes are drawn after the edges, over their ends.
# Returns the geometry and the legend's entries as drawn, invisibly.

draw_scene <- function(scene, legend, ...) draw_scenes(list(scene), legend, ...)

# Several scenes of one model (its groups) are drawn side by side or
# stacked, in the grid that gives each panel the largest drawing for the
# device's shape, each titled, with one legend for all below them. They
# share one geometry, routed in the first panel's region. `overview`: TRUE
# or FALSE to draw an overview or the full drawing, NULL for an overview of
# a model past overview_limits or whose labels would not fit the region
# even at half their size; an overview has a note under it.
draw_scenes <- function(scenes, legend, ..., overview = NULL) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    velmora_stop("plot() needs the igraph package: install it (on Debian: apt-get install r-cran-igraph)",
                 "missing_package", sys.call(-1L))
  }
  extra <- list(...)
  cex <- if (is.null(extra$vertex.label.cex)) 0.9 else extra$vertex.label.cex
  extra$vertex.label.cex <- NULL
  if (grDevices::dev.cur() == 1L) grDevices::dev.new()
  entries <- legend_entries(scenes)
  if (!legend) entries <- entries[0, , drop = FALSE]
  key <- legend_layout(entries)
  below <- if (key$rows > 0L) 0.6 + 1.1 * key$rows else 0.5
  panels <- length(scenes)
  main <- extra$main
  if (panels > 1L) extra$main <- NULL
  old <- graphics::par(no.readonly = TRUE)[if (panels == 1L) "mar" else c("mfrow", "oma", "mar", "cex")]
  on.exit(graphics::par(old), add = TRUE)
  # The margins, with `note` lines more at the bottom for the note under an
  # overview.
  arrange <- function(note) {
    if (panels == 1L) {
      graphics::par(mar = c(below + note, 0.5, if (is.null(main)) 0.5 else 2.5, 0.5))
      return(c(1L, 1L))
    }
    grid <- panel_grid(scenes[[1]], panels, cex, below + note, !is.null(main))
    graphics::par(mfrow = grid, oma = c(below + note, 0, if (is.null(main)) 0 else 2, 0), mar = c(0.3, 0.5, 2, 0.5))
    # A grid of panels makes R's text smaller (par(mfrow) sets cex to 0.83
    # or 0.66); the labels keep their size.
    graphics::par(cex = 1)
    grid
  }
  grid <- arrange(0)
  geometry <- if (!isTRUE(overview) && !(is.null(overview) && too_large(scenes[[1]]))) {
    fitted_geometry(scenes[[1]], graphics::par("pin"), label_boxes, cex, route = isFALSE(overview))
  }
  note <- NULL
  if (is.null(geometry$p)) {
    grid <- arrange(1)
    geometry <- overview_geometry(scenes[[1]], graphics::par("pin"), label_boxes, 0.75 * cex)
    note <- overview_note(scenes[[1]], geometry)
  }

  labels <- NULL
  for (scene in scenes) {
    labels <- draw_panel(scene, geometry, extra)
    if (!is.null(scene$title)) graphics::title(main = scene$title, line = 0.6, cex.main = 1, font.main = 2)
  }
  if (panels > 1L && !is.null(main)) graphics::mtext(main, side = 3, outer = TRUE, line = 0.5, font = 2, cex = 1.2)
  if (!is.null(note)) draw_note(note, below, panels > 1L)
  if (key$rows > 0L) {
    args <- list(xjust = 0.5, yjust = 1, xpd = NA, bty = "n", cex = key$cex, ncol = key$columns, seg.len = 2.2,
                 x.intersp = 0.6, text.width = NA, legend = entries$label, col = entries$colour, lty = entries$lty,
                 lwd = entries$lwd)
    if (any(!is.na(entries$pch))) {
      # A symbol for the frames. legend() then centres symbols on the lines
      # of the other entries, which moves every entry 0.7 characters left:
      # three spaces after each label keep the columns as far apart.
      args <- c(args, list(pch = entries$pch, pt.cex = 1.6, pt.lwd = entries$lwd))
      args$legend <- paste0(entries$label, "   ")
    }
    if (panels == 1L) {
      usr <- graphics::par("usr")
      do.call(graphics::legend, c(list(mean(usr[1:2]), usr[3]), args))
    } else {
      # The whole device as one plot, the legend in the outer margin at its
      # bottom (above the note, if any).
      lift <- if (is.null(note)) 0.01 else (graphics::par("csi") * 1.1) / graphics::par("din")[2]
      graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
      graphics::plot.new()
      graphics::plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
      args$yjust <- 0
      do.call(graphics::legend, c(list(0.5, lift), args))
    }
  }
  invisible(list(geometry = geometry, legend = entries, grid = grid, labels = labels, overview = !is.null(note),
                 note = note))
}

# The note under an overview, on the last line of the bottom margin (the
# outer one for panels): its first sentence only where the device is too
# narrow for both at 0.6 of the text's size, smaller where even that is.
draw_note <- function(note, below, outer) {
  room <- graphics::par("din")[1] - 0.2
  wide <- function(text, cex) graphics::strwidth(text, units = "inches", cex = cex)
  if (wide(note, 0.6) > room) note <- sub("(?<=[.]) .*$", "", note, perl = TRUE)
  cex <- max(0.45, min(0.75, 0.75 * room / wide(note, 0.75)))
  graphics::mtext(note, side = 1, line = below - if (outer) 0 else 0.1, outer = outer, cex = cex, col = "grey30",
                  padj = 0)
}

# One panel: the variables, the edges drawn in this scene, the values of its
# fixed edges and the frames of variables whose own parameters are not
# identified. Returns the value labels as placed.
draw_panel <- function(scene, geometry, extra) {
  names <- scene$nodes$name
  n <- length(names)
  e <- scene$edges
  m <- nrow(e)
  drawn <- which(e$drawn)
  layout <- geometry$layout
  box <- geometry$box
  graph <- igraph::make_empty_graph(n + 2L * m, directed = TRUE)
  graph <- igraph::add_edges(graph, as.vector(rbind(n + drawn, n + m + drawn)))
  ends <- rep(0, 2L * m)
  marked <- !is.na(scene$nodes$mark)
  # An overview shows the labels that fit, with thinner lines and smaller
  # arrowheads the more edges it has.
  overview <- isTRUE(geometry$overview)
  shown <- if (overview) geometry$shown else rep(TRUE, n)
  # A variable absent from this panel (the other level's) keeps its place
  # but is not drawn.
  present <- if (is.null(scene$nodes$present)) rep(TRUE, n) else scene$nodes$present
  shown <- shown & present
  thin <- if (!overview) 1 else if (length(drawn) > 500L) 0.5 else 0.8
  arrow <- if (overview) max(0.15, min(0.45, 4 * min(box$height))) else 0.45
  args <- list(
    graph, layout = rbind(layout$xy, geometry$p, geometry$q), rescale = FALSE, asp = 0,
    xlim = layout$limits[, 1], ylim = layout$limits[, 2],
    vertex.label = c(ifelse(shown, names, NA), rep(NA, 2L * m)),
    vertex.shape = c(ifelse(present, igraph_shapes(scene$nodes$shape), "none"), rep("none", 2L * m)),
    vertex.size = c(100 * box$width, ends), vertex.size2 = c(100 * box$height, ends),
    vertex.color = "white", vertex.frame.color = c(scene$nodes$frame, rep("grey40", 2L * m)),
    vertex.frame.width = c(ifelse(marked, frame_lwd * thin, 1), rep(1, 2L * m)), vertex.label.color = "black",
    vertex.label.family = "sans", vertex.label.cex = geometry$cex,
    edge.color = e$colour[drawn], edge.width = e$lwd[drawn] * thin, edge.lty = e$lty[drawn],
    edge.arrow.mode = ifelse(e$type[drawn] == "->", 2, 3), edge.arrow.size = arrow,
    edge.curved = geometry$curved[drawn]
  )
  # Per-variable settings of the caller apply to the variables, not to the
  # invisible ends of the edges.
  for (arg in grep("^vertex[.]", names(extra), value = TRUE)) {
    if (length(extra[[arg]]) == n && n > 1L) {
      if (arg == "vertex.label") extra[[arg]][!shown] <- NA
      extra[[arg]] <- c(extra[[arg]], rep(if (arg == "vertex.label") NA else extra[[arg]][1], 2L * m))
    }
  }
  args[names(extra)] <- extra
  if (overview) {
    # The labelled boxes over the marks of the variables they cover: igraph
    # draws the variables of a shape in their order.
    first <- c(order(shown), n + seq_len(2L * m))
    args[[1]] <- igraph::permute(graph, match(seq_along(first), first))
    args$layout <- args$layout[first, , drop = FALSE]
    for (arg in grep("^vertex[.]", names(args), value = TRUE)) {
      if (length(args[[arg]]) == n + 2L * m) args[[arg]] <- args[[arg]][first]
    }
  }
  do.call(igraph::plot.igraph, args)
  labels <- value_labels(scene, geometry)
  if (nrow(labels) > 0L) {
    graphics::rect(labels$x - labels$w / 2, labels$y - labels$h / 2, labels$x + labels$w / 2, labels$y + labels$h / 2,
                   col = "white", border = NA)
    graphics::text(labels$x, labels$y, labels$text, cex = labels$cex, col = "grey25", family = "sans")
  }
  labels
}

# The values of the drawn fixed edges, each on its edge at the first of
# several points along it (from 70% of the way to its head back towards
# its middle) where the label's box keeps clear of the variables and of the
# labels placed before it, or at its middle when none does (in an overview,
# not at all): centre, size, text and character expansion.
value_labels <- function(scene, geometry) {
  e <- scene$edges
  show <- which(e$drawn & !is.na(e$value))
  cex <- 0.8 * geometry$cex
  out <- data.frame(x = numeric(0), y = numeric(0), w = numeric(0), h = numeric(0), text = character(0), cex = numeric(0))
  if (length(show) == 0L) return(out)
  curves <- edge_curves(geometry$p[show, , drop = FALSE], geometry$q[show, , drop = FALSE], geometry$curved[show],
                        xspline_weights(20L))
  s <- nrow(curves$x)
  w <- graphics::strwidth(e$value[show], units = "inches", cex = cex, family = "sans") + 0.04
  h <- graphics::strheight("0", units = "inches", cex = cex, family = "sans") + 0.04
  boxes <- geometry$boxes
  # Whether each label's box at each of the points (its corners and middle)
  # lies in a variable's box: every label and point at once.
  fractions <- c(0.5, 0.6, 0.4, 0.7, 0.3)
  k <- length(show)
  j <- 1L + round(fractions * (s - 1L))
  at_x <- curves$x[j, , drop = FALSE]
  at_y <- curves$y[j, , drop = FALSE]
  corner <- expand.grid(i = seq_len(k), f = seq_along(j), c = 1:5)
  corner_x <- at_x[cbind(corner$f, corner$i)] + c(-1, 1, -1, 1, 0)[corner$c] * w[corner$i] / 2
  corner_y <- at_y[cbind(corner$f, corner$i)] + c(-1, -1, 1, 1, 0)[corner$c] * h / 2
  pairs <- cell_pairs(point_cells(corner_x, corner_y), box_index(boxes, 0))
  hit <- inside_box(boxes, pairs[, 2], corner_x[pairs[, 1]], corner_y[pairs[, 1]])
  hits_box <- matrix(FALSE, k, length(j))
  hits_box[unique((pairs[hit, 1] - 1L) %% (k * length(j)) + 1L)] <- TRUE
  overview <- isTRUE(geometry$overview)
  for (i in seq_len(k)) {
    best <- NULL
    for (f in seq_along(j)) {
      at <- c(at_x[f, i], at_y[f, i])
      hits_label <- any(abs(out$x - at[1]) < (out$w + w[i]) / 2 & abs(out$y - at[2]) < (out$h + h) / 2)
      if (is.null(best) && !overview) best <- at
      if (!hits_box[i, f] && !hits_label) {
        best <- at
        break
      }
    }
    if (!is.null(best)) out[nrow(out) + 1L, ] <- list(best[1], best[2], w[i], h, e$value[show[i]], cex)
  }
  out
}

# The rows and columns of the panels of a scene drawn `panels` times: the
# grid in which the drawing, at its natural size (its positions at labels
# of expansion `cex`, an inch and a tenth for each level), can be shown
# largest, the fewest rows among equals.
panel_grid <- function(scene, panels, cex, below, title) {
  box <- shape_boxes(label_boxes(scene$nodes$name, cex), scene$nodes$shape)
  at <- scene_positions(scene, box, c(Inf, Inf))
  natural <- c(max(at$x + box$width / 2) - min(at$x - box$width / 2) + 0.3, 1.1 * (max(at$depth) + 1.5))
  line <- graphics::par("csi")
  room <- graphics::par("din") - c(0.1, (below + if (title) 2 else 0) * line)
  best <- NULL
  for (rows in seq_len(panels)) {
    cols <- as.integer(ceiling(panels / rows))
    if ((rows - 1L) * cols >= panels) next
    panel <- c(room[1] / cols, room[2] / rows - 2.3 * line)
    zoom <- min(panel / natural)
    if (is.null(best) || zoom > best$zoom + 1e-9) best <- list(grid = c(rows, cols), zoom = zoom)
  }
  best$grid
}

# The geometry of a scene in a plotting region of size `region` (inches),
# with labels of character expansion `cex` measured by `measure(names,
# cex)`; the labels shrink, down to half that size, until the graph fits.
# A measurement model's labels also shrink, down to 0.7 of that size, rather
# than have their rows pressed together (and staggered). Unless `route`, a
# graph that does not fit even so is not routed: the geometry then holds
# only its layout (and the caller draws an overview).
fitted_geometry <- function(scene, region, measure, cex, route = TRUE) {
  for (scale in seq(1, 0.5, by = -0.1)) {
    box <- shape_boxes(measure(scene$nodes$name, cex * scale), scene$nodes$shape)
    layout <- scene_layout(scene, box, region)
    if (layout$fits && !(isTRUE(scene$latent) && layout$pressed && scale > 0.75)) break
  }
  if (!route && !layout$fits) return(list(layout = layout))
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
