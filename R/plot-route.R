# The course of every edge of a scene, in inches, given the layout: where
# it leaves and enters the boxes and how much it bends.
#
# igraph draws an edge of curvature k from p to q as an open X-spline of
# shape 1 through p, the control point
#   c = (p + q) / 2 + k / 2 * (-(q_y - p_y), q_x - p_x)
# (to the left of p -> q for k > 0) and q. Every point of that spline is a
# fixed mix of p, c and q, the same for all edges, so the mixing weights at
# the sample points are computed once (xspline_weights) and a curve is a
# matrix product. Its apex lies 2/3 of the way from the chord's middle to c.
#
# Every edge is drawn between two points on the boundaries of its boxes,
# which the router chooses: directed edges where their curve from centre to
# centre leaves the boxes (side by side for the two edges of a feedback
# loop between two variables), bidirected pairs at ports of their own, away
# from the ends of the directed edges and from each other, along the arc
# that crosses fewest edges and no label.
#
# What a box is (a rectangle or an ellipse) only inside_box(), box_exit()
# and box_ports() in plot-shapes.R know.

# The weights of p, c and q at `steps` points of each of the spline's two
# segments and at its end, from the X-spline blending functions of shape 0
# (at p and q) and 1 (at c): the first segment has the control points
# (p, p, c, q), the second (p, c, q, q).
xspline_weights <- function(steps = 12L) {
  blend <- function(num, den) {
    p <- 2 * den^2
    u <- num / den
    u^3 * (10 - p + (2 * p - 15) * u + (6 - p) * u^2)
  }
  t <- seq(0, 1, length.out = steps + 1L)[-(steps + 1L)]
  segment <- function(s1, s2) {
    a <- cbind(ifelse(t < s1, blend(t - s1, -1 - s1), 0), blend(t - 1 - s2, -1 - s2),
               blend(t + s1, 1 + s1), ifelse(t > 1 - s2, blend(t - 1 + s2, 1 + s2), 0))
    a / rowSums(a)
  }
  first <- segment(0, 1)
  second <- segment(1, 0)
  rbind(cbind(first[, 1] + first[, 2], first[, 3], first[, 4]),
        cbind(second[, 1], second[, 2], second[, 3] + second[, 4]),
        c(0, 0, 1))
}

control_point <- function(p, q, k) {
  cbind((p[, 1] + q[, 1]) / 2 - k / 2 * (q[, 2] - p[, 2]), (p[, 2] + q[, 2]) / 2 + k / 2 * (q[, 1] - p[, 1]))
}

# The sample points of the curves from the rows of p to those of q with
# curvatures k: list(x, y), each a matrix with one column per curve.
edge_curves <- function(p, q, k, weights = xspline_weights()) {
  c <- control_point(p, q, k)
  list(x = weights %*% rbind(p[, 1], c[, 1], q[, 1]), y = weights %*% rbind(p[, 2], c[, 2], q[, 2]))
}

# Which sample points of the curves lie inside a box other than their own
# ends' (widened by `margin`) or inside their own boxes: a count per curve.
# `ends` holds the two boxes of every curve (a row per curve) or of all of
# them. Only the boxes in the cell of a point are asked (plot-index.R).
box_hits <- function(curves, boxes, ends, margin = 0.04) {
  s <- nrow(curves$x)
  k <- ncol(curves$x)
  if (k == 0L) return(numeric(0))
  index <- if (!is.null(boxes$index) && margin <= box_reach) boxes$index else box_index(boxes, max(margin, 0))
  pairs <- cell_pairs(point_cells(as.vector(curves$x), as.vector(curves$y), index$cell), index)
  point <- pairs[, 1]
  v <- pairs[, 2]
  curve <- (point - 1L) %/% s + 1L
  own <- if (is.matrix(ends)) ends[curve, 1] == v | ends[curve, 2] == v else v %in% ends
  inside <- inside_box(boxes, v, curves$x[point], curves$y[point], ifelse(own, -0.005, margin))
  as.numeric(tabulate(curve[inside], k))
}

# How far beyond its box the grid of the boxes reaches: the widest margin
# box_hits() is asked about.
box_reach <- 0.05

outside_limits <- function(curves, limits) {
  colSums(curves$x < limits[1, 1] | curves$x > limits[2, 1] | curves$y < limits[1, 2] | curves$y > limits[2, 2]) > 0
}

# The segments (x0, y0, x1, y1) of the polylines through the sample points
# of curves, every `every`-th point: curve after curve.
curve_segments <- function(curves, every = 1L) {
  s <- unique(c(seq(1L, nrow(curves$x), by = every), nrow(curves$x)))
  a <- utils::head(s, -1L)
  b <- s[-1]
  cbind(as.vector(curves$x[a, ]), as.vector(curves$y[a, ]), as.vector(curves$x[b, ]), as.vector(curves$y[b, ]))
}

# For each curve, how many of its sample points lie within each distance of
# `reach` of some segment: a matrix with one column per distance. `index`:
# the segments' cells within the largest reach (or more).
points_near <- function(curves, segments, reach, index = segment_cells(segments, max(reach))) {
  s <- nrow(curves$x)
  k <- ncol(curves$x)
  counts <- matrix(0, k, length(reach))
  if (nrow(segments) == 0L || k == 0L) return(counts)
  x <- as.vector(curves$x)
  y <- as.vector(curves$y)
  pairs <- cell_pairs(point_cells(x, y, index$cell), index)
  d <- segment_distance(x[pairs[, 1]], y[pairs[, 1]], segments[pairs[, 2], , drop = FALSE])
  for (r in seq_along(reach)) {
    near <- unique(pairs[d < reach[r], 1])
    counts[, r] <- tabulate((near - 1L) %/% s + 1L, k)
  }
  counts
}

# Whether each point (x, y) lies within `reach` of some segment.
near_segments <- function(x, y, segments, reach, index = segment_cells(segments, reach)) {
  near <- logical(length(x))
  if (nrow(segments) == 0L || length(x) == 0L) return(near)
  pairs <- cell_pairs(point_cells(x, y, index$cell), index)
  d <- segment_distance(x[pairs[, 1]], y[pairs[, 1]], segments[pairs[, 2], , drop = FALSE])
  near[pairs[d < reach, 1]] <- TRUE
  near
}

# Distance from the points (x, y) to the segments g (rows x0, y0, x1, y1:
# one, or one per point).
segment_distance <- function(x, y, g) {
  g <- matrix(g, ncol = 4L)
  dx <- g[, 3] - g[, 1]
  dy <- g[, 4] - g[, 2]
  along <- pmin(pmax(((x - g[, 1]) * dx + (y - g[, 2]) * dy) / pmax(dx^2 + dy^2, 1e-12), 0), 1)
  sqrt((x - g[, 1] - along * dx)^2 + (y - g[, 2] - along * dy)^2)
}

# For each curve, how many of the segments its polyline through every
# `every`-th sample point crosses (proper crossings, not touching ends).
# `index`: the segments' cells (within any reach).
crossings <- function(curves, segments, every = 2L, index = segment_cells(segments)) {
  k <- ncol(curves$x)
  if (nrow(segments) == 0L || k == 0L) return(numeric(k))
  pieces <- curve_segments(curves, every)
  per <- nrow(pieces) / k
  cells <- rect_cells(pmin(pieces[, 1], pieces[, 3]), pmin(pieces[, 2], pieces[, 4]),
                      pmax(pieces[, 1], pieces[, 3]), pmax(pieces[, 2], pieces[, 4]), index$cell)
  pairs <- cell_pairs(cells, index)
  side <- function(px, py, qx, qy, rx, ry) (qx - px) * (ry - py) - (qy - py) * (rx - px)
  # The pieces whose ends lie on either side of the segment's line, then of
  # those the ones whose line has the segment's ends on either side; a pair
  # that shares several cells counted once.
  a <- pieces[pairs[, 1], , drop = FALSE]
  g <- segments[pairs[, 2], , drop = FALSE]
  straddle <- side(g[, 1], g[, 2], g[, 3], g[, 4], a[, 1], a[, 2]) * side(g[, 1], g[, 2], g[, 3], g[, 4], a[, 3], a[, 4]) < 0
  pairs <- pairs[straddle, , drop = FALSE]
  a <- a[straddle, , drop = FALSE]
  g <- g[straddle, , drop = FALSE]
  cross <- side(a[, 1], a[, 2], a[, 3], a[, 4], g[, 1], g[, 2]) * side(a[, 1], a[, 2], a[, 3], a[, 4], g[, 3], g[, 4]) < 0
  crossing <- distinct_pairs(pairs[cross, , drop = FALSE])
  as.numeric(tabulate((crossing[, 1] - 1L) %/% per + 1L, k))
}

# Distance from each point to the nearest segment, every point measured
# against every segment.
point_segment_distance <- function(x, y, segments) {
  if (nrow(segments) == 0L) return(rep(Inf, length(x)))
  dx <- segments[, 3] - segments[, 1]
  dy <- segments[, 4] - segments[, 2]
  ox <- outer(x, segments[, 1], `-`)
  oy <- outer(y, segments[, 2], `-`)
  along <- pmin(pmax(sweep(sweep(ox, 2L, dx, `*`) + sweep(oy, 2L, dy, `*`), 2L, pmax(dx^2 + dy^2, 1e-12), `/`), 0), 1)
  d <- (ox - sweep(along, 2L, dx, `*`))^2 + (oy - sweep(along, 2L, dy, `*`))^2
  sqrt(apply(d, 1L, min))
}

# The directed edges: a curve from centre to centre, cut where it leaves
# the first box and enters the second, so that a bent edge leaves its box in
# the direction it bends. An edge is straight unless that line would cross
# another variable's label; then it bends around it, as little as it takes.
# The two edges of a feedback loop between two variables run side by side,
# each shifted to its own left; where that crosses a label, both bend to the
# same side, the one shifted towards that side further out, so that they do
# not cross.
route_directed <- function(boxes, directed, limits) {
  m <- nrow(directed)
  p <- q <- matrix(0, m, 2)
  curved <- numeric(m)
  if (m == 0L) return(list(p = p, q = q, curved = curved))
  a <- cbind(boxes$x[directed[, 1]], boxes$y[directed[, 1]])
  b <- cbind(boxes$x[directed[, 2]], boxes$y[directed[, 2]])
  dir <- b - a
  unit <- dir / sqrt(rowSums(dir^2))
  back <- match(paste(directed[, 2], directed[, 1]), paste(directed[, 1], directed[, 2]))
  shift <- 0.06 * cbind(-unit[, 2], unit[, 1]) * !is.na(back)
  candidates <- c(0, 0.3, -0.3, 0.6, -0.6, 1, -1)
  keep <- function(e, cut, pick) {
    p[e, ] <<- cut$p[pick, , drop = FALSE]
    q[e, ] <<- cut$q[pick, , drop = FALSE]
    curved[e] <<- cut$k[pick]
  }
  # Whether the curves of a cut keep clear of the other labels (`ends`: the
  # boxes of each) and inside the drawing.
  clear <- function(cut, ends) {
    curves <- edge_curves(cut$p, cut$q, cut$k)
    box_hits(curves, boxes, ends) == 0 & !outside_limits(curves, limits)
  }
  # Every other edge takes the first curvature that keeps it clear, or none
  # (straight) when none does: all of them tried at once, curvature after
  # curvature, for the edges still without one.
  single <- which(is.na(back))
  pending <- single
  for (i in seq_along(candidates)) {
    if (length(pending) == 0L) break
    cut <- cut_curves(boxes, directed[pending, 1], directed[pending, 2], a[pending, , drop = FALSE],
                      b[pending, , drop = FALSE], rep(candidates[i], length(pending)))
    if (i == 1L) straight <- cut
    ok <- clear(cut, directed[pending, , drop = FALSE])
    keep(pending[ok], cut, ok)
    pending <- pending[!ok]
  }
  if (length(pending) > 0L) keep(pending, straight, match(pending, single))
  # The two edges of each loop between two variables, together.
  for (e in which(!is.na(back) & seq_len(m) < back)) {
    f <- back[e]
    inner <- ifelse(candidates > 0, 0.75, 1.35)
    first <- cut_curve(boxes, directed[e, 1], directed[e, 2], a[e, ] + shift[e, ], b[e, ] + shift[e, ], candidates)
    second <- cut_curve(boxes, directed[f, 1], directed[f, 2], a[f, ] + shift[f, ], b[f, ] + shift[f, ],
                        -inner * candidates)
    ok <- clear(first, directed[e, ]) & clear(second, directed[f, ])
    pick <- if (any(ok)) which(ok)[1] else 1L
    keep(e, first, pick)
    keep(f, second, pick)
  }
  list(p = p, q = q, curved = curved)
}

# The curves with curvatures k from the point a in box u to the point b in
# box v, cut where they leave u and enter v: their new ends p and q, and the
# curvatures that keep the control point where it was (as nearly as a
# control point on the new ends' perpendicular bisector can).
cut_curve <- function(boxes, u, v, a, b, k) {
  n <- length(k)
  cut_curves(boxes, rep(u, n), rep(v, n), matrix(a, n, 2, byrow = TRUE), matrix(b, n, 2, byrow = TRUE), k)
}

# The same for many curves at once: from a[i, ] in box u[i] to b[i, ] in box
# v[i] with curvature k[i]. Each leaves u after its last sample point inside
# u before the first outside, and enters v after its last outside.
cut_curves <- function(boxes, u, v, a, b, k) {
  weights <- xspline_weights(24L)
  n <- length(k)
  curves <- edge_curves(a, b, k, weights)
  s <- nrow(curves$x)
  outside_u <- !inside_box(boxes, rep(u, each = s), curves$x, curves$y, 1e-9)
  outside_v <- !inside_box(boxes, rep(v, each = s), curves$x, curves$y, 1e-9)
  # The first sample point outside u (the second when none is) and the last
  # outside v (the last but one when none is).
  out <- pmax(2L, max.col(t(outside_u) + 0, "first"))
  into <- pmin(s - 1L, max.col(t(outside_v) + 0, "last"))
  at <- function(i) cbind(curves$x[cbind(i, seq_len(n))], curves$y[cbind(i, seq_len(n))])
  p <- box_exit(boxes, u, at(out - 1L), at(out) - at(out - 1L))
  q <- box_exit(boxes, v, at(into + 1L), at(into) - at(into + 1L))
  control <- control_point(a, b, k)
  chord <- q - p
  normal <- cbind(-chord[, 2], chord[, 1])
  list(p = p, q = q, k = 2 * rowSums((control - (p + q) / 2) * normal) / pmax(rowSums(normal^2), 1e-12))
}

# The bidirected pairs, shortest first: each takes, among the arcs from a
# port of one box to a port of the other that leave both boxes outwards,
# the one of least cost. Hard costs: leaving the drawing, passing through a
# label. Then: a port near the end of a directed edge (an arrowhead) or of
# an arc already drawn, a control point on a directed edge (the arc would
# run along it), the length of arc near directed edges or beside the arcs
# drawn before, crossings with either, and length.
route_pairs <- function(boxes, pairs, directed, edges, limits) {
  m <- nrow(pairs)
  p <- q <- matrix(0, m, 2)
  curved <- numeric(m)
  if (m == 0L) return(list(p = p, q = q, curved = curved))
  weights <- xspline_weights()
  directed_segments <- edge_segments(edges$p, edges$q, edges$curved, weights)
  # The cells of the directed edges within the widest distance measured
  # from them (0.15 inch) and those they pass through; the same of the arcs
  # drawn so far (within 0.05 inch), grown arc by arc.
  directed_index <- segment_cells(directed_segments, 0.15)
  directed_lines <- segment_cells(directed_segments)
  # The ends already taken at each variable.
  n <- length(boxes$x)
  leaving <- split(seq_len(nrow(directed)), factor(directed[, 1], levels = seq_len(n)))
  entering <- split(seq_len(nrow(directed)), factor(directed[, 2], levels = seq_len(n)))
  taken <- function(v) rbind(edges$p[leaving[[v]], , drop = FALSE], edges$q[entering[[v]], , drop = FALSE])
  arc_ends <- rep(list(matrix(0, 0, 2)), n)
  arc_segments <- matrix(0, 0, 4)
  arc_index <- list(item = integer(0), key = numeric(0), cell = grid_cell)
  arc_lines <- list(item = integer(0), key = numeric(0), cell = grid_cell)
  grow <- function(index, cells) {
    list(item = c(index$item, cells$item + nrow(arc_segments)), key = c(index$key, cells$key), cell = index$cell)
  }
  span <- sqrt((boxes$x[pairs[, 1]] - boxes$x[pairs[, 2]])^2 + (boxes$y[pairs[, 1]] - boxes$y[pairs[, 2]])^2)
  for (r in order(span)) {
    u <- pairs[r, 1]
    v <- pairs[r, 2]
    arcs <- arc_candidates(boxes, u, v)
    curves <- edge_curves(arcs$a, arcs$z, arcs$k, weights)
    length <- colSums(sqrt(diff(curves$x)^2 + diff(curves$y)^2))
    # The costs that are cheap to reckon for every candidate first.
    cost <- 1e6 * outside_limits(curves, limits) + 1e4 * box_hits(curves, boxes, c(u, v)) +
      port_cost(arcs$a, taken(u), arc_ends[[u]]) + port_cost(arcs$z, taken(v), arc_ends[[v]]) + 1.5 * length
    # Then the others, cheapest candidates first, in batches, for as long as
    # a candidate's cheap cost alone is below the best total so far, and for
    # at most 300 candidates.
    total <- rep(Inf, length(cost))
    best_total <- Inf
    cheapest <- utils::head(order(cost), getOption("velmora.plot_cap", 300L))
    for (batch in split(cheapest, ceiling(seq_along(cheapest) / 150))) {
      batch <- batch[cost[batch] < best_total]
      if (length(batch) == 0L) break
      sub <- list(x = curves$x[, batch, drop = FALSE], y = curves$y[, batch, drop = FALSE])
      step <- length[batch] / (nrow(sub$x) - 1L)
      # Crossing an earlier arc, and running beside one (the inches of the
      # arc within 0.05 inch of it).
      total[batch] <- cost[batch] + 20 * crossings(sub, arc_segments, index = arc_lines) +
        150 * points_near(sub, arc_segments, 0.05, arc_index)[, 1] * step
      if (nrow(directed_segments) > 0L) {
        ctrl <- arcs$control[batch, , drop = FALSE]
        # The inches of the arc within 0.15 and within 0.06 inch of a
        # directed edge: an arc that runs along an edge pays for all its
        # length there.
        total[batch] <- total[batch] + 500 * near_segments(ctrl[, 1], ctrl[, 2], directed_segments, 0.1, directed_index) +
          as.vector(points_near(sub, directed_segments, c(0.15, 0.06), directed_index) %*% c(60, 300)) * step +
          40 * crossings(sub, directed_segments, index = directed_lines)
      }
      best_total <- min(best_total, total[batch])
    }
    best <- which.min(total)
    p[r, ] <- arcs$a[best, ]
    q[r, ] <- arcs$z[best, ]
    curved[r] <- arcs$k[best]
    arc_ends[[u]] <- rbind(arc_ends[[u]], arcs$a[best, ])
    arc_ends[[v]] <- rbind(arc_ends[[v]], arcs$z[best, ])
    chosen <- list(x = curves$x[, best, drop = FALSE], y = curves$y[, best, drop = FALSE])
    added <- curve_segments(chosen, 2L)
    arc_index <- grow(arc_index, segment_cells(added, 0.05))
    arc_lines <- grow(arc_lines, segment_cells(added))
    arc_segments <- rbind(arc_segments, added)
  }
  list(p = p, q = q, curved = curved)
}

# The arcs that might join u and v: from every port of u to every port of
# v, with bulges (the apex's distance from the chord) from 0.1 to 1.1 inch
# to either side, keeping those that leave both boxes outwards (the first
# and last pieces of the curve head from the port towards the control
# point) with a curvature igraph draws well.
arc_candidates <- function(boxes, u, v) {
  pu <- box_ports(boxes, u)
  pv <- box_ports(boxes, v)
  bulges <- c(0.1, 0.2, 0.35, 0.55, 0.8, 1.1)
  grid <- expand.grid(i = seq_len(nrow(pu)), j = seq_len(nrow(pv)), b = c(bulges, -bulges))
  a <- pu[grid$i, 1:2, drop = FALSE]
  z <- pv[grid$j, 1:2, drop = FALSE]
  # The apex lies 2/3 of the way to the control point, k / 2 chords away.
  k <- 3 * grid$b / pmax(sqrt(rowSums((z - a)^2)), 1e-9)
  control <- control_point(a, z, k)
  outwards <- function(end, normal) {
    rowSums((control - end) * normal) > 0.2 * sqrt(rowSums((control - end)^2))
  }
  ok <- which(outwards(a, pu[grid$i, 3:4, drop = FALSE]) & outwards(z, pv[grid$j, 3:4, drop = FALSE]) & abs(k) <= 3.5)
  if (length(ok) == 0L) ok <- seq_len(nrow(grid))
  list(a = a[ok, , drop = FALSE], z = z[ok, , drop = FALSE], k = k[ok], control = control[ok, , drop = FALSE])
}

# The cost of arcs ending at the points `ends` of a box, where the directed
# edges end at `taken` and earlier arcs at `arcs`: an arrowhead on another
# costs the more the closer it lands, for every end it comes near.
port_cost <- function(ends, taken, arcs) {
  crowding <- function(points, reach) {
    if (nrow(points) == 0L) return(rep(0, nrow(ends)))
    gap <- sqrt(outer(ends[, 1], points[, 1], `-`)^2 + outer(ends[, 2], points[, 2], `-`)^2)
    rowSums(pmax(1 - gap / reach, 0))
  }
  2000 * crowding(taken, 0.14) + 1000 * crowding(arcs, 0.12)
}

# The segments of edges from p to q with curvatures `curved`: one for a
# straight edge, the pieces between every third sample point for a curve.
edge_segments <- function(p, q, curved, weights = xspline_weights()) {
  if (nrow(p) == 0L) return(matrix(0, 0, 4))
  straight <- curved == 0
  bent <- which(!straight)
  rbind(cbind(p[straight, , drop = FALSE], q[straight, , drop = FALSE]),
        if (length(bent) > 0L) curve_segments(edge_curves(p[bent, , drop = FALSE], q[bent, , drop = FALSE],
                                                            curved[bent], weights), 3L))
}

# The whole geometry of a scene: the layout and, for every edge (in the
# scene's order), its ends, curvature and control point.
scene_geometry <- function(scene, box, region, layout = scene_layout(scene, box, region)) {
  boxes <- node_boxes(layout, box, scene$nodes$shape)
  boxes$index <- box_index(boxes, box_reach)
  e <- scene$edges
  is_directed <- e$type == "->"
  directed <- as.matrix(e[is_directed, c("from", "to"), drop = FALSE])
  pairs <- as.matrix(e[!is_directed, c("from", "to"), drop = FALSE])
  d <- route_directed(boxes, directed, layout$limits)
  b <- route_pairs(boxes, pairs, directed, d, layout$limits)
  p <- q <- matrix(0, nrow(e), 2)
  curved <- numeric(nrow(e))
  p[is_directed, ] <- d$p
  q[is_directed, ] <- d$q
  curved[is_directed] <- d$curved
  p[!is_directed, ] <- b$p
  q[!is_directed, ] <- b$q
  curved[!is_directed] <- b$curved
  list(layout = layout, boxes = boxes, p = p, q = q, curved = curved, control = control_point(p, q, curved))
}
