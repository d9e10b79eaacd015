# The shapes of the variables: a rectangle around the label of an observed
# variable, an ellipse around that of a latent one. Only this file knows
# what a shape is. The router asks three questions of a box, whatever its
# shape: which points lie inside it (inside_box), where a ray from inside it
# leaves it (box_exit) and where arcs may leave it (box_ports); the drawing
# uses the igraph vertex shape of each (ellipses are registered here).
#
# An ellipse with semi-axes a and b holds the label's padded rectangle (half
# sizes w and h) when (w / a)^2 + (h / b)^2 <= 1; of those, the ellipse of
# least area and the same aspect as the rectangle has a = sqrt(2) w and
# b = sqrt(2) h, and passes through the rectangle's corners.

# The boxes of the variables: centre, half width, half height and shape.
node_boxes <- function(layout, box, shape = "rectangle") {
  n <- nrow(layout$xy)
  list(x = layout$xy[, 1], y = layout$xy[, 2], hw = rep_len(box$width, n) / 2, hh = rep_len(box$height, n) / 2,
       shape = rep_len(shape, n))
}

# The size of every variable's box from the size of its label's padded
# rectangle: an ellipse is sqrt(2) times as wide and as high, and at least
# half again as wide as high (a short name would make it a circle).
shape_boxes <- function(box, shape) {
  ellipse <- rep_len(shape, length(box$width)) == "ellipse"
  height <- ifelse(ellipse, sqrt(2), 1) * box$height
  list(width = ifelse(ellipse, pmax(sqrt(2) * box$width, 1.5 * height), box$width), height = height)
}

# Whether the points (x, y) lie inside box v widened by `margin`; `v` and
# `margin` are one number, or one per point.
inside_box <- function(boxes, v, x, y, margin = 0) {
  dx <- x - boxes$x[v]
  dy <- y - boxes$y[v]
  a <- boxes$hw[v] + margin
  b <- boxes$hh[v] + margin
  inside <- abs(dx) < a & abs(dy) < b
  ellipse <- rep_len(boxes$shape[v] == "ellipse", length(inside))
  if (any(ellipse)) {
    round <- (dx / a)^2 + (dy / b)^2 < 1
    inside[ellipse] <- round[ellipse]
  }
  inside
}

# Where the rays from the points `from` (rows, inside box v) in the
# directions `dir` leave the box; `v` is one number or one per row. For an
# ellipse, the positive root t of ((px + t dx) / a)^2 + ((py + t dy) / b)^2
# = 1, p = from - centre.
box_exit <- function(boxes, v, from, dir) {
  v <- rep_len(v, nrow(from))
  cx <- boxes$x[v]
  cy <- boxes$y[v]
  a <- boxes$hw[v]
  b <- boxes$hh[v]
  tx <- ifelse(dir[, 1] > 0, (cx + a - from[, 1]) / dir[, 1],
               ifelse(dir[, 1] < 0, (cx - a - from[, 1]) / dir[, 1], Inf))
  ty <- ifelse(dir[, 2] > 0, (cy + b - from[, 2]) / dir[, 2],
               ifelse(dir[, 2] < 0, (cy - b - from[, 2]) / dir[, 2], Inf))
  t <- pmin(tx, ty)
  ellipse <- boxes$shape[v] == "ellipse"
  if (any(ellipse)) {
    px <- from[, 1] - cx
    py <- from[, 2] - cy
    qa <- (dir[, 1] / a)^2 + (dir[, 2] / b)^2
    qb <- 2 * (px * dir[, 1] / a^2 + py * dir[, 2] / b^2)
    qc <- (px / a)^2 + (py / b)^2 - 1
    t[ellipse] <- ((-qb + sqrt(pmax(qb^2 - 4 * qa * qc, 0))) / (2 * pmax(qa, 1e-300)))[ellipse]
  }
  from + t * dir
}

# Where arcs may leave a box: spread along its top and bottom (as many as
# its width leaves 0.11 inch between, up to five) and its sides, each with
# its outward direction. On an ellipse the same places, moved out to the
# curve: the points above and below at the same fractions of its width, and
# at the sides the points at 0 and 30 degrees from the axis, each with the
# ellipse's normal there, (x / a^2, y / b^2).
box_ports <- function(boxes, v) {
  hw <- boxes$hw[v]
  hh <- boxes$hh[v]
  along <- max(1L, min(5L, as.integer(2 * hw / 0.11)))
  f <- if (along == 1L) 0 else seq(-0.7, 0.7, length.out = along)
  if (boxes$shape[v] == "ellipse") {
    side <- c(-pi / 6, 0, pi / 6)
    x <- c(f * hw, f * hw, -hw * cos(side), hw * cos(side))
    y <- c(hh * sqrt(1 - f^2), -hh * sqrt(1 - f^2), hh * sin(side), hh * sin(side))
    normal <- cbind(x / hw^2, y / hh^2)
    normal <- normal / sqrt(rowSums(normal^2))
  } else {
    g <- c(-0.5, 0, 0.5)
    x <- c(f * hw, f * hw, rep(-hw, 3), rep(hw, 3))
    y <- c(rep(hh, along), rep(-hh, along), g * hh, g * hh)
    normal <- rbind(cbind(rep(0, 2 * along), rep(c(1, -1), each = along)), cbind(rep(c(-1, 1), each = 3), 0))
  }
  cbind(x = boxes$x[v] + x, y = boxes$y[v] + y, nx = normal[, 1], ny = normal[, 2])
}

# igraph's name of the ellipse shape, registered on first use. igraph draws
# a vertex of size s and size2 s2 as a box of half width s / 200 and half
# height s2 / 200 user units; the ellipse has those semi-axes.
ellipse_shape <- "velmora_ellipse"

igraph_shapes <- function(shape) {
  if (any(shape == "ellipse") && !(ellipse_shape %in% igraph::shapes())) {
    igraph::add_shape(ellipse_shape, clip = igraph::shape_noclip, plot = draw_ellipses)
  }
  ifelse(shape == "ellipse", ellipse_shape, shape)
}

draw_ellipses <- function(coords, v = NULL, params) {
  pick <- function(name) {
    value <- params("vertex", name)
    if (length(value) != 1L && !is.null(v)) value <- value[v]
    rep_len(value, nrow(coords))
  }
  fill <- pick("color")
  frame <- pick("frame.color")
  width <- pick("frame.width")
  a <- pick("size") / 200
  b <- pick("size2") / 200
  # One polygon() per frame width (polygon() recycles colours over the
  # polygons that NA separates, not widths).
  angle <- c(seq(0, 2 * pi, length.out = 91L), NA)
  for (w in unique(width)) {
    i <- which(width == w)
    graphics::polygon(rep(coords[i, 1], each = 92L) + rep(a[i], each = 92L) * cos(angle),
                      rep(coords[i, 2], each = 92L) + rep(b[i], each = 92L) * sin(angle), col = fill[i],
                      border = if (w > 0) frame[i] else NA, lwd = max(w, 1))
  }
}
