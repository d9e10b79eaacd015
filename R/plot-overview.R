# The overview of a model too large to draw in full: the same places as the
# full drawing (a tree from its root, layers, the rows of a measurement
# model), pressed into the region with the levels evenly apart; every
# variable a small mark (a square, a circle for a latent variable), and a
# label only where it fits, clear of the labels already placed and of the
# other variables' marks; every edge straight and every pair an arc of one
# bend, neither routed around anything. Everything here costs about the
# number of variables and edges: no step compares every edge with every
# other.

# The sizes above which plot() draws an overview: more variables, directed
# edges or bidirected pairs (covariances) than these. The full drawing
# routes every pair around the labels, the edges and the pairs before it,
# which takes a second or two at a hundred pairs (bench/plot_bench.R).
overview_limits <- c(variables = 200, directed = 400, pairs = 100)

# Whether the scenes are past the limits. All the scenes of a model hold
# the same variables and edges.
too_large <- function(scene) {
  e <- scene$edges
  nrow(scene$nodes) > overview_limits[["variables"]] || sum(e$type == "->") > overview_limits[["directed"]] ||
    sum(e$type == "<->") > overview_limits[["pairs"]]
}

# The overview's geometry of a scene in a region of size `region` (inches),
# with labels of character expansion `cex` measured by `measure`: the same
# fields as scene_geometry()'s, with `box` the size of every variable's box
# (its label's where the label is shown, its mark's elsewhere), `shown`
# whether its label is, and `overview` TRUE.
overview_geometry <- function(scene, region, measure, cex) {
  n <- nrow(scene$nodes)
  shape <- scene$nodes$shape
  label <- shape_boxes(measure(scene$nodes$name, cex), shape)
  at <- scene_positions(scene, label, region)
  layout <- overview_layout(at, label, region, latent = isTRUE(scene$latent))
  x <- layout$xy[, 1]
  y <- layout$xy[, 2]
  mark <- rep(layout$mark, n)
  shown <- fitting_labels(scene, layout, label, mark)
  box <- list(width = ifelse(shown, label$width, mark), height = ifelse(shown, label$height, mark))
  boxes <- node_boxes(layout, box, shape)

  # Straight edges, but for the two of a feedback loop between two
  # variables, each bent a little to its own left; pairs bent towards the
  # middle of the drawing, so that an arc in the top or bottom row stays
  # inside it. From box to box.
  e <- scene$edges
  from <- cbind(x[e$from], y[e$from])
  to <- cbind(x[e$to], y[e$to])
  p <- box_exit(boxes, e$from, from, to - from)
  q <- box_exit(boxes, e$to, to, from - to)
  directed <- e$type == "->"
  back <- !is.na(match(paste(e$to, e$from), paste(e$from, e$to)[directed])) & directed
  chord <- q - p
  inwards <- rowSums(cbind(-chord[, 2], chord[, 1]) * (matrix(colMeans(layout$limits), nrow(e), 2, byrow = TRUE) - (p + q) / 2))
  curved <- ifelse(directed, ifelse(back, 0.15, 0), ifelse(inwards < -1e-9, -0.3, 0.3))
  list(layout = layout, boxes = boxes, p = p, q = q, curved = curved, control = control_point(p, q, curved),
       box = box, cex = cex, shown = shown, overview = TRUE)
}

# The places of the overview, from the horizontal positions and levels of
# the full layout `at`: the positions pressed (or spread) across the
# region; a crowded level dealt out over staggered rows, as in the full
# drawing, but into no more rows than the region's height leaves room for
# (the same most for every level); the levels evenly apart in what the rows
# leave of the height (those of a measurement model at most 1.8 inches);
# the marks no larger than the room between neighbours. The same fields as
# arrange_levels()'s, and the size of the marks.
overview_layout <- function(at, label, region, latent) {
  n <- length(at$x)
  width <- region[1] / 1.08
  height <- region[2] / 1.08
  # The centres take what the outermost labels' half-widths leave of the
  # width (at most half of it).
  pad <- 0.12
  x <- at$x
  half <- label$width / 2
  overhang <- min(max(half[x == min(x)]) + max(half[x == max(x)]), width / 2)
  x <- if (max(x) - min(x) > 1e-9) (x - min(x)) / (max(x) - min(x)) * (width - overhang - pad) else rep(0, n)
  depth <- at$depth
  levels <- max(depth)
  row_height <- max(label$height) + 0.04
  room <- height - 2 * pad - max(label$height)
  need <- staggered_rows(x, depth, label$width, 0.04)$rows
  most <- max(need)
  while (most > 1L && sum(pmin(need, most) - 1L) * row_height + levels * 0.3 > room) most <- most - 1L
  rows <- staggered_rows(x, depth, label$width, 0.04, most)
  stack <- (rows$rows - 1L) * row_height
  gap <- if (levels > 0L) max(room - sum(stack), 0) / levels else 0
  if (latent) gap <- min(gap, 1.8)
  # The top of every level: the levels above it with their rows and gaps.
  top <- c(0, cumsum(stack + gap))[seq_along(stack)]
  names(top) <- names(rows$rows)
  y <- -top[as.character(depth)] - rows$row * row_height
  y <- unname(y)
  # The marks: at most 0.09 inch, half the gap between levels and most of
  # the median room between neighbours in a row.
  o <- order(y, x)
  same <- abs(diff(y[o])) < 1e-9
  between <- diff(x[o])[same]
  vertical <- min(if (levels > 0L) gap else Inf, if (any(rows$row > 0L)) row_height else Inf)
  mark <- max(0.015, min(0.09, 0.5 * vertical, if (length(between) > 0L) 0.8 * stats::median(between) else Inf))
  centre <- c(mean(range(x)), mean(range(y)))
  limits <- cbind(centre[1] + c(-0.5, 0.5) * width, centre[2] + c(-0.5, 0.5) * height)
  list(xy = unname(cbind(x, y)), depth = depth, level_height = gap, limits = limits, fits = TRUE, pressed = FALSE,
       mark = mark)
}

# Which labels are shown: in the order of their importance (latent
# variables first, then by level from the top, then the variables with the
# most edges, then the order of the variables), each whose box lies inside the drawing and covers the
# mark of no other variable of its row, unless it would overlap a label
# already shown.
fitting_labels <- function(scene, layout, label, mark) {
  n <- nrow(scene$nodes)
  x <- layout$xy[, 1]
  y <- layout$xy[, 2]
  lim <- layout$limits
  hw <- label$width / 2
  hh <- label$height / 2
  inside <- x - hw >= lim[1, 1] & x + hw <= lim[2, 1] & y - hh >= lim[1, 2] & y + hh <= lim[2, 2]
  cell <- max(label$width, label$height, 0.2)
  boxes <- rect_cells(x - hw, y - hh, x + hw, y + hh, cell)
  # Labels over another variable's mark.
  covers <- cell_pairs(boxes, point_cells(x, y, cell))
  covers <- covers[covers[, 1] != covers[, 2], , drop = FALSE]
  over <- abs(x[covers[, 2]] - x[covers[, 1]]) < hw[covers[, 1]] + mark[covers[, 2]] / 2 &
    abs(y[covers[, 2]] - y[covers[, 1]]) < 1e-9
  free <- inside & !(seq_len(n) %in% covers[over, 1])
  # Pairs of labels that would overlap, among those.
  both <- cell_pairs(boxes, boxes)
  both <- both[both[, 1] < both[, 2] & free[both[, 1]] & free[both[, 2]], , drop = FALSE]
  clash <- abs(x[both[, 1]] - x[both[, 2]]) < hw[both[, 1]] + hw[both[, 2]] + 0.02 &
    abs(y[both[, 1]] - y[both[, 2]]) < hh[both[, 1]] + hh[both[, 2]] + 0.01
  both <- distinct_pairs(both[clash, , drop = FALSE])
  rivals <- split(c(both[, 2], both[, 1]), factor(c(both[, 1], both[, 2]), levels = seq_len(n)))
  degree <- tabulate(c(scene$edges$from, scene$edges$to), n)
  shown <- logical(n)
  for (v in order(scene$nodes$shape != "ellipse", layout$depth, -degree, seq_len(n))) {
    if (free[v] && !any(shown[rivals[[v]]])) shown[v] <- TRUE
  }
  shown
}

# The note under an overview: what it leaves out and how to see it.
overview_note <- function(scene, geometry) {
  count <- function(k) format(k, big.mark = ",")
  sprintf(paste("Overview of %s variables and %s edges: %s labels shown where they fit; edges not routed around them.",
                "plot(x, overview = FALSE) draws the model in full."),
          count(nrow(scene$nodes)), count(nrow(scene$edges)), count(sum(geometry$shown)))
}
