# plot(): what can be checked without eyes. Geometry is in inches, with
# label boxes measured as a device would (about 0.09 inch a character).

plot_models <- list(
  # Two solutions; every arc leaves X1 along the chain.
  chain = "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4",
  # Six friends on a ring, each one's score driven by their own motivation
  # and by both neighbours' scores; all six errors correlated.
  peer = paste(c(sprintf("score%d ~ motiv%d + score%d + score%d", 1:6, 1:6, c(6, 1:5), c(2:6, 1)),
                 sprintf("score%d ~~ %s", 1:5, vapply(1:5, function(i) paste0("score", (i + 1):6, collapse = " + "), ""))),
               collapse = "\n"),
  # Eighteen variables: a family background and the school careers after it.
  tree = paste("parent_edu ~ ses", "income ~ ses", "neighbourhood ~ ses", "reading_age7 ~ parent_edu",
               "maths_age7 ~ parent_edu", "reading_age11 ~ reading_age7", "maths_age11 ~ maths_age7",
               "gcse ~ reading_age11", "alevels ~ gcse", "degree ~ alevels", "housing ~ income",
               "health ~ income", "wellbeing ~ health", "school_quality ~ neighbourhood",
               "peer_group ~ neighbourhood", "truancy ~ peer_group", "first_job ~ degree",
               "ses ~~ parent_edu + income", "reading_age7 ~~ maths_age7", "gcse ~~ alevels + truancy",
               "health ~~ wellbeing + housing", "neighbourhood ~~ school_quality", "degree ~~ first_job + income",
               sep = "\n"),
  mediation = "M ~ T\nY ~ M + T\nT ~~ Y",
  feedback = "X ~ Y + Z1\nY ~ X + Z2\nX ~~ Y",
  panel = "x2 ~ x1 + y1\ny2 ~ x1 + y1\nx3 ~ x2 + y2\ny3 ~ x2 + y2\nx1 ~~ y1\nx2 ~~ y2\nx3 ~~ y3",
  confounded = paste("edu ~ ses\nhealth ~ ses\nincome ~ ses\njob ~ edu\nsat ~ income",
                     "ses ~~ edu + health + income + sat\nsat ~~ edu + health + job + income", sep = "\n")
)

measure_labels <- function(names, cex) {
  list(width = 0.1 * cex * nchar(names) + 0.16, height = rep(0.33 * cex, length(names)))
}

plot_geometry <- function(name, region = c(8, 5)) {
  fit <- velmora(plot_models[[name]], seed = "1", prime = test_prime)
  scene <- velmora:::result_scene(fit)
  list(scene = scene, geometry = velmora:::fitted_geometry(scene, region, measure_labels, 0.9))
}

# The sample points of the edges, densely.
edge_points <- function(g, rows) {
  velmora:::edge_curves(g$p[rows, , drop = FALSE], g$q[rows, , drop = FALSE], g$curved[rows],
                        velmora:::xspline_weights(50L))
}

test_that("igraph draws every edge as the X-spline the router measures", {
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  grDevices::pdf(file, width = 6, height = 4)
  graphics::plot.new()
  graphics::plot.window(c(-1, 3), c(-1, 3))
  # Short and long, both ways, slight and strong curvature.
  ends <- rbind(c(0, 0, 2, 0.5), c(1, 2, 0.2, -0.5), c(0, 0, 0.3, 2.5), c(2, 2, -0.5, 1.9))
  for (k in c(-1.4, -0.3, 0.2, 0.9)) {
    for (r in seq_len(nrow(ends))) {
      p <- matrix(ends[r, 1:2], 1)
      q <- matrix(ends[r, 3:4], 1)
      control <- velmora:::control_point(p, q, k)
      drawn <- graphics::xspline(c(p[1], control[1], q[1]), c(p[2], control[2], q[2]), shape = 1, draw = FALSE)
      ours <- velmora:::edge_curves(p, q, k, velmora:::xspline_weights(400L))
      gap <- vapply(seq_along(drawn$x), function(i) min(sqrt((ours$x - drawn$x[i])^2 + (ours$y - drawn$y[i])^2)), 0)
      expect_lt(max(gap), 0.005 * sqrt(sum((q - p)^2)))
    }
  }
  grDevices::dev.off()
})

test_that("layouts keep every label inside the drawing and apart, parents above children", {
  star <- paste(sprintf("outcome_%02d ~ exposure", 1:14), collapse = "\n")
  cases <- list(list("chain", c(6, 4.5)), list("tree", c(9, 6)), list("tree", c(6, 4.5)), list("peer", c(7, 5)),
                list("mediation", c(7, 4.5)), list("panel", c(7, 4.5)), list("feedback", c(7, 4.5)),
                list(star, c(5, 3.5)), list("y2 ~ y1\ny3 ~ y2\ny4 ~ y3\nx ~ y1\nz ~ x", c(8, 5.6)))
  for (case in cases) {
    label <- paste(substr(case[[1]], 1, 20), paste(case[[2]], collapse = "x"))
    model <- velmora_model(if (case[[1]] %in% names(plot_models)) plot_models[[case[[1]]]] else case[[1]])
    g <- velmora:::fitted_geometry(velmora:::model_scene(model), case[[2]], measure_labels, 0.9)
    xy <- g$layout$xy
    b <- g$boxes
    lim <- g$layout$limits
    expect_true(g$layout$fits, label = label)
    expect_true(all(b$x - b$hw >= lim[1, 1] & b$x + b$hw <= lim[2, 1] &
                      b$y - b$hh >= lim[1, 2] & b$y + b$hh <= lim[2, 2]), label = label)
    apart <- outer(seq_along(b$x), seq_along(b$x), function(i, j) {
      i == j | abs(b$y[i] - b$y[j]) >= b$hh[i] + b$hh[j] | abs(b$x[i] - b$x[j]) >= b$hw[i] + b$hw[j]
    })
    expect_true(all(apart), label = label)
    # Every edge outside a feedback loop points downwards.
    d <- model$directed
    loop <- paste(d[, 2], d[, 1]) %in% paste(d[, 1], d[, 2]) | case[[1]] == "peer"
    expect_true(all(xy[d[!loop, "to"], 2] < xy[d[!loop, "from"], 2]), label = label)
  }
})

test_that("a feedback loop lies in one row, in the order of the loop", {
  model <- velmora_model(plot_models$peer)
  g <- velmora:::fitted_geometry(velmora:::model_scene(model), c(8, 5), measure_labels, 0.9)
  xy <- g$layout$xy
  score <- match(paste0("score", 1:6), model$names)
  motiv <- match(paste0("motiv", 1:6), model$names)
  expect_identical(length(unique(xy[score, 2])), 1L)
  expect_true(all(xy[motiv, 2] > xy[score[1], 2]))
  # Five of the six links of the ring join neighbours in the row.
  rank <- rank(xy[score, 1])
  expect_identical(sum(abs(rank - rank[c(2:6, 1)]) == 1), 5L)
})

test_that("arcs keep clear of labels, directed edges and arrowheads", {
  for (case in list(list("chain", c(6, 4.5)), list("peer", c(8, 5)), list("peer", c(6, 4.5)),
                    list("tree", c(9, 6)), list("mediation", c(7, 4.5)), list("confounded", c(7, 5)))) {
    label <- paste(case[[1]], paste(case[[2]], collapse = "x"))
    at <- plot_geometry(case[[1]], case[[2]])
    g <- at$geometry
    e <- at$scene$edges
    b <- g$boxes
    directed <- which(e$type == "->")
    arcs <- which(e$type == "<->")
    expect_gt(length(arcs), 0L)
    # Every edge starts and ends on the boundary of its boxes.
    on_boundary <- function(pt, v) {
      abs(abs(pt[, 1] - b$x[v]) - b$hw[v]) < 1e-6 & abs(pt[, 2] - b$y[v]) <= b$hh[v] + 1e-6 |
        abs(abs(pt[, 2] - b$y[v]) - b$hh[v]) < 1e-6 & abs(pt[, 1] - b$x[v]) <= b$hw[v] + 1e-6
    }
    expect_true(all(on_boundary(g$p, e$from) & on_boundary(g$q, e$to)), label = label)
    # No edge leaves the drawing or passes through a label, its own included
    # (but for its ends).
    curves <- edge_points(g, seq_len(nrow(e)))
    expect_false(any(velmora:::outside_limits(curves, g$layout$limits)), label = label)
    for (r in seq_len(nrow(e))) {
      inner <- 2:(nrow(curves$x) - 1L)
      inside <- vapply(seq_along(b$x), function(v) {
        shrink <- if (v %in% c(e$from[r], e$to[r])) -0.01 else 0
        any(abs(curves$x[inner, r] - b$x[v]) < b$hw[v] + shrink & abs(curves$y[inner, r] - b$y[v]) < b$hh[v] + shrink)
      }, TRUE)
      expect_false(any(inside), label = paste(label, at$scene$nodes$name[e$from[r]], e$type[r], at$scene$nodes$name[e$to[r]]))
    }
    # No arc's control point lies on a directed edge: the arc would run
    # along it.
    segments <- velmora:::curve_segments(edge_points(g, directed))
    gap <- velmora:::point_segment_distance(g$control[arcs, 1], g$control[arcs, 2], segments)
    expect_gt(min(gap), 0.1, label = label)
    # No arc's arrowhead lands on a directed edge's arrowhead or on another
    # arc's.
    arc_ends <- rbind(g$p[arcs, , drop = FALSE], g$q[arcs, , drop = FALSE])
    heads <- g$q[directed, , drop = FALSE]
    to_heads <- sqrt(outer(arc_ends[, 1], heads[, 1], `-`)^2 + outer(arc_ends[, 2], heads[, 2], `-`)^2)
    expect_gt(min(to_heads), 0.1, label = label)
    between <- as.matrix(stats::dist(arc_ends))
    diag(between) <- Inf
    expect_gt(min(between), 0.07, label = label)
  }
})

test_that("the two solutions' chain is drawn with its arcs beside the chain, not along it", {
  at <- plot_geometry("chain", c(6, 4.5))
  g <- at$geometry
  arcs <- which(at$scene$edges$type == "<->")
  segments <- velmora:::curve_segments(edge_points(g, which(at$scene$edges$type == "->")))
  curves <- edge_points(g, arcs)
  near <- velmora:::points_near(curves, segments, 0.08)
  expect_identical(as.vector(near), rep(0, length(arcs)))
})

test_that("each status and kind of edge has its style, and the legend one entry per style drawn", {
  # status, type, colour, line type, legend label
  styles <- list(
    list("one value", "->", "#1A7F3C", 1L, "one value"),
    list("two values", "->", "#2C6FBB", 1L, "two values"),
    list("3 values", "->", "#7B3FA0", 1L, "3 values"),
    list("4 values", "->", "#7B3FA0", 1L, "4 values"),
    list("identified", "->", "#00897B", 1L, "identified"),
    list("fixed", "->", "grey40", 1L, "fixed"),
    list("not identified", "->", "#C62828", 1L, "not identified"),
    list("not identified", "<->", velmora:::lighter("#C62828"), 2L, "bidirected pair, not identified"),
    list("identified", "<->", velmora:::lighter("#00897B"), 2L, "bidirected pair, identified"),
    list(NA_character_, "->", "grey20", 1L, "directed edge"),
    list(NA_character_, "<->", "grey55", 2L, "bidirected pair")
  )
  for (s in styles) {
    got <- velmora:::edge_style(s[[2]], s[[1]])
    expect_identical(unname(unlist(got[c("colour", "lty", "label")])), c(s[[3]], as.character(s[[4]]), s[[5]]),
                     label = paste(s[[1]], s[[2]]))
  }

  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 700, height = 500)
  # A tree result (its pairs identified), generic results with and without a
  # pair that is not identified, and a model.
  for (case in list(list("chain", c("two values", "bidirected pair, identified")),
                    list("mediation", c("identified", "not identified", "bidirected pair, not identified")),
                    list("peer", c("identified", "bidirected pair, identified")),
                    list("model", c("directed edge", "bidirected pair")))) {
    scene <- if (case[[1]] == "model") velmora:::model_scene(velmora_model(plot_models$tree)) else
      velmora:::result_scene(velmora(plot_models[[case[[1]]]], seed = "1", prime = test_prime))
    drawn <- velmora:::draw_scene(scene, TRUE)
    expect_identical(drawn$legend$label, case[[2]], label = case[[1]])
    used <- unique(paste(scene$edges$colour, scene$edges$lty))
    expect_setequal(paste(drawn$legend$colour, drawn$legend$lty), used)
    expect_identical(nrow(velmora:::draw_scene(scene, FALSE)$legend), 0L)
  }
  grDevices::dev.off()
})

test_that("plot() draws results and models on any device and returns them", {
  fit <- velmora(plot_models$peer, seed = "1", prime = test_prime)
  model <- velmora_model(plot_models$tree)
  star <- velmora_model(paste(sprintf("outcome_%02d ~ exposure", 1:14), collapse = "\n"))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  for (size in list(c(900, 600), c(320, 240))) {
    grDevices::png(file, width = size[1], height = size[2])
    expect_identical(withVisible(plot(fit))$visible, FALSE)
    expect_identical(plot(fit), fit)
    expect_identical(plot(model, main = "the model", vertex.color = rep("lightyellow", 18)), model)
    expect_identical(plot(star, legend = FALSE), star)
    grDevices::dev.off()
    expect_gt(file.size(file), 3000)
  }
})
