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
box_hits <- function(curves, boxes, ends, margin = 0.04) {
  hits <- 0
  for (v in seq_along(boxes$x)) {
    hits <- hits + colSums(inside_box(boxes, v, curves$x, curves$y, if (v %in% ends) -0.005 else margin))
  }
  hits
}

outside_limits <- function(curves, limits) {
  colSums(curves$x < limits[1, 1] | curves$x > limits[2, 1] | curves$y < limits[1, 2] | curves$y > limits[2, 2]) > 0
}

# The segments (x0, y0, x1, y1) of the polylines through the sample points
# of curves, every `every`-th point.
curve_segments <- function(curves, every = 1L) {
  s <- unique(c(seq(1L, nrow(curves$x), by = every), nrow(curves$x)))
  a <- utils::head(s, -1L)
  b <- s[-1]
  cbind(as.vector(curves$x[a, ]), as.vector(curves$y[a, ]), as.vector(curves$x[b, ]), as.vector(curves$y[b, ]))
}

# The bounding box of every curve (a column of sample points), widened by
# `reach`, and the segments that meet at least one of them.
curve_bounds <- function(curves, segments, reach) {
  bounds <- list(lo_x = apply(curves$x, 2L, min) - reach, hi_x = apply(curves$x, 2L, max) + reach,
                 lo_y = apply(curves$y, 2L, min) - reach, hi_y = apply(curves$y, 2L, max) + reach)
  meets <- pmax(segments[, 1], segments[, 3]) >= min(bounds$lo_x) & pmin(segments[, 1], segments[, 3]) <= max(bounds$hi_x) &
    pmax(segments[, 2], segments[, 4]) >= min(bounds$lo_y) & pmin(segments[, 2], segments[, 4]) <= max(bounds$hi_y)
  list(bounds = bounds, segments = segments[meets, , drop = FALSE])
}

# The curves whose widened bounding boxes meet the segment g.
curves_meeting <- function(bounds, g) {
  which(bounds$hi_x >= min(g[1], g[3]) & bounds$lo_x <= max(g[1], g[3]) &
          bounds$hi_y >= min(g[2], g[4]) & bounds$lo_y <= max(g[2], g[4]))
}

# For each curve, how many of its sample points lie within each distance of
# `reach` of some segment: a matrix with one column per distance.
points_near <- function(curves, segments, reach) {
  counts <- matrix(0, ncol(curves$x), length(reach))
  found <- curve_bounds(curves, segments, max(reach))
  close <- lapply(reach, function(r) matrix(FALSE, nrow(curves$x), ncol(curves$x)))
  for (s in seq_len(nrow(found$segments))) {
    g <- found$segments[s, ]
    j <- curves_meeting(found$bounds, g)
    if (length(j) == 0L) next
    d <- segment_distance(curves$x[, j, drop = FALSE], curves$y[, j, drop = FALSE], g)
    for (r in seq_along(reach)) close[[r]][, j] <- close[[r]][, j] | d < reach[r]
  }
  for (r in seq_along(reach)) counts[, r] <- colSums(close[[r]])
  counts
}

# Distance from the points (x, y) to the segment g = (x0, y0, x1, y1).
segment_distance <- function(x, y, g) {
  dx <- g[3] - g[1]
  dy <- g[4] - g[2]
  along <- pmin(pmax(((x - g[1]) * dx + (y - g[2]) * dy) / max(dx^2 + dy^2, 1e-12), 0), 1)
  sqrt((x - g[1] - along * dx)^2 + (y - g[2] - along * dy)^2)
}

# For each curve, how many of the segments its polyline through every
# `every`-th sample point crosses (proper crossings, not touching ends).
crossings <- function(curves, segments, every = 2L) {
  count <- numeric(ncol(curves$x))
  if (nrow(segments) == 0L || ncol(curves$x) == 0L) return(count)
  keep <- unique(c(seq(1L, nrow(curves$x), by = every), nrow(curves$x)))
  x <- curves$x[keep, , drop = FALSE]
  y <- curves$y[keep, , drop = FALSE]
  s <- nrow(x)
  found <- curve_bounds(curves, segments, 0)
  side <- function(px, py, qx, qy, rx, ry) (qx - px) * (ry - py) - (qy - py) * (rx - px)
  for (i in seq_len(nrow(found$segments))) {
    g <- found$segments[i, ]
    j <- curves_meeting(found$bounds, g)
    if (length(j) == 0L) next
    ax <- x[-s, j, drop = FALSE]
    ay <- y[-s, j, drop = FALSE]
    bx <- x[-1, j, drop = FALSE]
    by <- y[-1, j, drop = FALSE]
    cross <- side(ax, ay, bx, by, g[1], g[2]) * side(ax, ay, bx, by, g[3], g[4]) < 0 &
      side(g[1], g[2], g[3], g[4], ax, ay) * side(g[1], g[2], g[3], g[4], bx, by) < 0
    count[j] <- count[j] + colSums(cross)
  }
  count
}

# Distance from each point to the nearest segment, all pairs at once.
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
  # The cut curves of edges `e` with curvatures `k` (a list, one vector per
  # edge), and whether all of them keep clear of the other labels and
  # inside the drawing, one answer per curvature.
  try_curves <- function(e, k) {
    cut <- lapply(seq_along(e), function(i) {
      f <- e[i]
      cut_curve(boxes, directed[f, 1], directed[f, 2], a[f, ] + shift[f, ], b[f, ] + shift[f, ], k[[i]])
    })
    ok <- Reduce(`&`, lapply(seq_along(e), function(i) {
      curves <- edge_curves(cut[[i]]$p, cut[[i]]$q, cut[[i]]$k)
      box_hits(curves, boxes, directed[e[i], ]) == 0 & !outside_limits(curves, limits)
    }))
    list(cut = cut, ok = ok)
  }
  keep <- function(e, tried, pick) {
    for (i in seq_along(e)) {
      p[e[i], ] <<- tried$cut[[i]]$p[pick, ]
      q[e[i], ] <<- tried$cut[[i]]$q[pick, ]
      curved[e[i]] <<- tried$cut[[i]]$k[pick]
    }
  }
  candidates <- c(0, 0.3, -0.3, 0.6, -0.6, 1, -1)
  for (e in seq_len(m)) {
    if (is.na(back[e])) {
      tried <- try_curves(e, list(candidates))
      keep(e, tried, if (any(tried$ok)) which(tried$ok)[1] else 1L)
    } else if (e < back[e]) {
      inner <- ifelse(candidates > 0, 0.75, 1.35)
      tried <- try_curves(c(e, back[e]), list(candidates, -inner * candidates))
      keep(c(e, back[e]), tried, if (any(tried$ok)) which(tried$ok)[1] else 1L)
    }
  }
  list(p = p, q = q, curved = curved)
}

# The curves with curvatures k from the point a in box u to the point b in
# box v, cut where they leave u and enter v: their new ends p and q, and the
# curvatures that keep the control point where it was (as nearly as a
# control point on the new ends' perpendicular bisector can).
cut_curve <- function(boxes, u, v, a, b, k) {
  weights <- xspline_weights(24L)
  n <- length(k)
  curves <- edge_curves(matrix(a, n, 2, byrow = TRUE), matrix(b, n, 2, byrow = TRUE), k, weights)
  p <- q <- matrix(0, n, 2)
  for (j in seq_len(n)) {
    x <- curves$x[, j]
    y <- curves$y[, j]
    s <- length(x)
    out <- max(2L, which(!inside_box(boxes, u, x, y, 1e-9))[1], na.rm = TRUE)
    p[j, ] <- box_exit(boxes, u, cbind(x[out - 1L], y[out - 1L]), cbind(x[out] - x[out - 1L], y[out] - y[out - 1L]))
    into <- min(s - 1L, utils::tail(which(!inside_box(boxes, v, x, y, 1e-9)), 1L))
    q[j, ] <- box_exit(boxes, v, cbind(x[into + 1L], y[into + 1L]), cbind(x[into] - x[into + 1L], y[into] - y[into + 1L]))
  }
  control <- control_point(matrix(a, n, 2, byrow = TRUE), matrix(b, n, 2, byrow = TRUE), k)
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
  # The ends already taken at each variable.
  taken <- lapply(seq_along(boxes$x), function(v) {
    rbind(edges$p[directed[, 1] == v, , drop = FALSE], edges$q[directed[, 2] == v, , drop = FALSE])
  })
  arc_ends <- lapply(seq_along(boxes$x), function(v) matrix(0, 0, 2))
  arc_segments <- matrix(0, 0, 4)
  span <- sqrt((boxes$x[pairs[, 1]] - boxes$x[pairs[, 2]])^2 + (boxes$y[pairs[, 1]] - boxes$y[pairs[, 2]])^2)
  for (r in order(span)) {
    u <- pairs[r, 1]
    v <- pairs[r, 2]
    arcs <- arc_candidates(boxes, u, v)
    curves <- edge_curves(arcs$a, arcs$z, arcs$k, weights)
    length <- colSums(sqrt(diff(curves$x)^2 + diff(curves$y)^2))
    # The costs that are cheap to reckon for every candidate first.
    cost <- 1e6 * outside_limits(curves, limits) + 1e4 * box_hits(curves, boxes, c(u, v)) +
      port_cost(arcs$a, taken[[u]], arc_ends[[u]]) + port_cost(arcs$z, taken[[v]], arc_ends[[v]]) + 1.5 * length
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
      total[batch] <- cost[batch] + 20 * crossings(sub, arc_segments) +
        150 * points_near(sub, arc_segments, 0.05)[, 1] * step
      if (nrow(directed_segments) > 0L) {
        ctrl <- arcs$control[batch, , drop = FALSE]
        # The inches of the arc within 0.15 and within 0.06 inch of a
        # directed edge: an arc that runs along an edge pays for all its
        # length there.
        total[batch] <- total[batch] + 500 * (point_segment_distance(ctrl[, 1], ctrl[, 2], directed_segments) < 0.1) +
          as.vector(points_near(sub, directed_segments, c(0.15, 0.06)) %*% c(60, 300)) * step +
          40 * crossings(sub, directed_segments)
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
    arc_segments <- rbind(arc_segments, curve_segments(chosen, 2L))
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
