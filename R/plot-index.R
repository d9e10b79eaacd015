# Finding the near pairs of things in a drawing (sample points of curves,
# pieces of polylines, segments of edges, boxes of labels) without comparing
# every thing with every other: each thing is entered in every cell of a
# grid of square cells that it, widened by the distance that matters, may
# touch, and only things that share a cell are compared. Entering a thing in
# more cells than it touches only costs time; the filter never loses a pair
# that is near, so what is measured on the pairs it keeps is what comparing
# all pairs would measure. Each thing enters about as many cells as its
# length in cells, so a drawing of n things costs about n, not n^2.

# The side of a cell in inches: about a box of a label, so that a box enters
# a few cells and a cell holds a few things.
grid_cell <- 0.2

# One number for the cell in column ix and row iy (|ix|, |iy| < 2^20, far
# beyond any drawing in inches), exact in a double.
cell_key <- function(ix, iy) (ix + 2^20) * 2^21 + (iy + 2^20)

# The cells of the rectangles [x0, x1] x [y0, y1] (one per thing): the thing
# of every entry and its cell.
rect_cells <- function(x0, y0, x1, y1, cell = grid_cell) {
  ix0 <- floor(x0 / cell)
  iy0 <- floor(y0 / cell)
  nx <- floor(x1 / cell) - ix0 + 1
  ny <- floor(y1 / cell) - iy0 + 1
  item <- rep(seq_along(x0), nx * ny)
  k <- sequence(nx * ny) - 1
  list(item = item, key = cell_key(ix0[item] + k %/% ny[item], iy0[item] + k %% ny[item]), cell = cell)
}

# The cells within `reach` of the segments (rows x0, y0, x1, y1): column by
# column, the cells between the lowest and the highest point of the segment
# over that column widened by `reach` on each side, widened by `reach`
# again. Every point within `reach` of a point of the segment lies in one of
# them.
segment_cells <- function(segments, reach = 0, cell = grid_cell) {
  reach <- reach + 1e-9
  x0 <- segments[, 1]
  y0 <- segments[, 2]
  dx <- segments[, 3] - x0
  dy <- segments[, 4] - y0
  ix0 <- floor((pmin(x0, segments[, 3]) - reach) / cell)
  nx <- floor((pmax(x0, segments[, 3]) + reach) / cell) - ix0 + 1
  s <- rep(seq_len(nrow(segments)), nx)
  ix <- ix0[s] + sequence(nx) - 1
  # The stretch of the segment (parameter t in [0, 1]) whose x lies within
  # the column widened by `reach`.
  flat <- abs(dx[s]) < 1e-12
  ta <- ifelse(flat, 0, (ix * cell - reach - x0[s]) / dx[s])
  tb <- ifelse(flat, 1, ((ix + 1) * cell + reach - x0[s]) / dx[s])
  lo <- pmin(pmax(pmin(ta, tb), 0), 1)
  hi <- pmin(pmax(pmax(ta, tb), 0), 1)
  ya <- y0[s] + lo * dy[s]
  yb <- y0[s] + hi * dy[s]
  iy0 <- floor((pmin(ya, yb) - reach) / cell)
  ny <- floor((pmax(ya, yb) + reach) / cell) - iy0 + 1
  entry <- rep(seq_along(s), ny)
  list(item = s[entry], key = cell_key(ix[entry], iy0[entry] + sequence(ny) - 1), cell = cell)
}

# The pairs (a, b) of things of two lists of entries (item, key, in cells
# of the same side) that share a cell: a two-column matrix of item numbers. Two things that share
# several cells make a pair for each, unless `distinct`; a thing entered in
# one cell only (a point) meets every other thing at most once.
cell_pairs <- function(a, b, distinct = FALSE) {
  if (length(a$key) == 0L || length(b$key) == 0L) return(matrix(0L, 0L, 2L))
  o <- order(b$key)
  keys <- b$key[o]
  lo <- findInterval(a$key, keys, left.open = TRUE) + 1L
  count <- findInterval(a$key, keys) - lo + 1L
  has <- count > 0L
  i <- rep(a$item[has], count[has])
  j <- b$item[o][sequence(count[has], from = lo[has])]
  pairs <- cbind(i, j)
  if (distinct) pairs <- distinct_pairs(pairs)
  pairs
}

distinct_pairs <- function(pairs) {
  pairs[!duplicated(pairs[, 1] + pairs[, 2] * (max(pairs[, 1], 0) + 1)), , drop = FALSE]
}

# The cell of every point (x, y), as a list of entries.
point_cells <- function(x, y, cell = grid_cell) {
  list(item = seq_along(x), key = cell_key(floor(x / cell), floor(y / cell)), cell = cell)
}

# The boxes of the variables entered in the grid, each widened by `reach`.
box_index <- function(boxes, reach = 0.05) {
  rect_cells(boxes$x - boxes$hw - reach, boxes$y - boxes$hh - reach, boxes$x + boxes$hw + reach,
             boxes$y + boxes$hh + reach)
}
