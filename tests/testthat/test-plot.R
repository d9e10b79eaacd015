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

# Models with latent variables, each with the options it is read with.
latent_models <- list(
  pd = list(tutorial_syntax$pd),
  hs = list(tutorial_syntax$hs, fun = "cfa"),
  mimic = list("F =~ y1 + y2 + y3\nF ~ x1 + x2 + x3"),
  growth = list(tutorial_syntax$growth, fun = "growth"),
  second = list(paste(tutorial_syntax$hs, "g =~ visual + textual + speed", sep = "\n"))
)

plot_fit <- function(name) {
  if (name %in% names(latent_models)) {
    return(do.call(velmora, c(latent_models[[name]], seed = "1", prime = test_prime)))
  }
  velmora(plot_models[[name]], seed = "1", prime = test_prime)
}

plot_geometry <- function(name, region = c(8, 5)) {
  scene <- velmora:::result_scene(plot_fit(name))
  list(scene = scene, geometry = velmora:::fitted_geometry(scene, region, measure_labels, 0.9))
}

# Whether the points (x, y) lie inside the shape of box v of `b`, widened by
# `margin`; whether the points `pt` lie on its boundary.
inside_shape <- function(b, v, x, y, margin = 0) {
  dx <- (x - b$x[v]) / (b$hw[v] + margin)
  dy <- (y - b$y[v]) / (b$hh[v] + margin)
  if (b$shape[v] == "ellipse") dx^2 + dy^2 < 1 else abs(dx) < 1 & abs(dy) < 1
}
on_boundary <- function(b, pt, v) {
  dx <- (pt[, 1] - b$x[v]) / b$hw[v]
  dy <- (pt[, 2] - b$y[v]) / b$hh[v]
  ifelse(b$shape[v] == "ellipse", abs(dx^2 + dy^2 - 1) < 1e-6,
         abs(abs(dx) - 1) < 1e-6 & abs(dy) <= 1 + 1e-6 | abs(abs(dy) - 1) < 1e-6 & abs(dx) <= 1 + 1e-6)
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
                    list("tree", c(9, 6)), list("mediation", c(7, 4.5)), list("confounded", c(7, 5)),
                    list("pd", c(12, 7.5)), list("pd", c(8, 5.5)), list("hs", c(8, 5.5)), list("growth", c(8, 5.5)))) {
    label <- paste(case[[1]], paste(case[[2]], collapse = "x"))
    at <- plot_geometry(case[[1]], case[[2]])
    g <- at$geometry
    e <- at$scene$edges
    b <- g$boxes
    directed <- which(e$type == "->")
    arcs <- which(e$type == "<->")
    expect_gt(length(arcs), 0L)
    # Every edge starts and ends on the boundary of its boxes.
    ends <- vapply(seq_len(nrow(e)), function(r) {
      on_boundary(b, g$p[r, , drop = FALSE], e$from[r]) && on_boundary(b, g$q[r, , drop = FALSE], e$to[r])
    }, TRUE)
    expect_true(all(ends), label = label)
    # No edge leaves the drawing or passes through a label, its own included
    # (but for its ends).
    curves <- edge_points(g, seq_len(nrow(e)))
    expect_false(any(velmora:::outside_limits(curves, g$layout$limits)), label = label)
    for (r in seq_len(nrow(e))) {
      inner <- 2:(nrow(curves$x) - 1L)
      inside <- vapply(seq_along(b$x), function(v) {
        shrink <- if (v %in% c(e$from[r], e$to[r])) -0.01 else 0
        any(inside_shape(b, v, curves$x[inner, r], curves$y[inner, r], shrink))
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
  # Without counts, so that the generic status "identified" is drawn too.
  withr::local_options(velmora.count_limit = 0)
  # status, type, colour, line type, legend label, and the word for pairs
  # (a model with latent variables says "covariance")
  styles <- list(
    list("one value", "->", "#1A7F3C", 1L, "one value"),
    list("two values", "->", "#2C6FBB", 1L, "two values"),
    list("3 values", "->", "#7B3FA0", 1L, "3 values"),
    list("4 values", "->", "#7B3FA0", 1L, "4 values"),
    list("identified", "->", "#00897B", 1L, "identified"),
    list("fixed", "->", "grey40", 1L, "fixed (value shown)"),
    list("not identified", "->", "#C62828", 1L, "not identified"),
    list("not identified", "<->", velmora:::lighter("#C62828"), 2L, "bidirected pair, not identified"),
    list("identified", "<->", velmora:::lighter("#00897B"), 2L, "bidirected pair, identified"),
    list(NA_character_, "->", "grey20", 1L, "directed edge"),
    list(NA_character_, "<->", "grey55", 2L, "bidirected pair"),
    list("identified", "<->", velmora:::lighter("#00897B"), 2L, "covariance, identified", "covariance"),
    list("fixed", "<->", velmora:::lighter("grey40"), 2L, "covariance, fixed (value shown)", "covariance"),
    list(NA_character_, "->", "grey20", 1L, "free", "covariance"),
    list(NA_character_, "<->", "grey55", 2L, "covariance, free", "covariance")
  )
  for (s in styles) {
    got <- velmora:::edge_style(s[[2]], s[[1]], if (length(s) > 5L) s[[6]] else "bidirected pair")
    expect_identical(unname(unlist(got[c("colour", "lty", "label")])), c(s[[3]], as.character(s[[4]]), s[[5]]),
                     label = paste(s[[1]], s[[2]]))
  }

  file <- tempfile(fileext = ".png")
  on.exit(unlink(file), add = TRUE)
  grDevices::png(file, width = 700, height = 500)
  # A tree result (its pairs identified), generic results with and without a
  # pair that is not identified (and the frame of a variance that is not), a
  # model, and models with latent variables.
  for (case in list(list("chain", c("two values", "residual covariance, identified")),
                    list("mediation", c("identified", "not identified", "residual covariance, not identified",
                                        "variance not identified")),
                    list("peer", c("identified", "residual covariance, identified")),
                    list("model", c("directed edge", "residual covariance")),
                    list("pd", c("identified", "fixed (value shown)", "covariance, identified")),
                    list("F =~ x1 + x2", c("not identified", "fixed (value shown)", "variance not identified")),
                    list("latent model", c("free", "fixed (value shown)", "covariance, free")))) {
    scene <- switch(case[[1]],
      model = velmora:::model_scene(velmora_model(plot_models$tree)),
      "latent model" = velmora:::model_scene(velmora_model(tutorial_syntax$hs)),
      "F =~ x1 + x2" = velmora:::result_scene(velmora(case[[1]], seed = "1", prime = test_prime)),
      velmora:::result_scene(plot_fit(case[[1]])))
    drawn <- velmora:::draw_scene(scene, TRUE)
    expect_identical(drawn$legend$label, case[[2]], label = case[[1]])
    used <- unique(c(paste(scene$edges$colour, scene$edges$lty), sprintf("%s 0", scene$nodes$frame[!is.na(scene$nodes$mark)])))
    expect_setequal(paste(drawn$legend$colour, drawn$legend$lty), used)
    expect_identical(nrow(velmora:::draw_scene(scene, FALSE)$legend), 0L)
  }
  grDevices::dev.off()
})

test_that("plot() draws results and models on any device and returns them", {
  fit <- velmora(plot_models$peer, seed = "1", prime = test_prime)
  model <- velmora_model(plot_models$tree)
  star <- velmora_model(paste(sprintf("outcome_%02d ~ exposure", 1:14), collapse = "\n"))
  pd <- plot_fit("pd")
  groups <- velmora_model(tutorial_syntax$hs, fun = "cfa", ngroups = 3, group.equal = "loadings")
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  for (size in list(c(900, 600), c(320, 240))) {
    grDevices::png(file, width = size[1], height = size[2])
    expect_identical(withVisible(plot(fit))$visible, FALSE)
    expect_identical(plot(fit), fit)
    expect_identical(plot(model, main = "the model", vertex.color = rep("lightyellow", 18)), model)
    expect_identical(plot(star, legend = FALSE), star)
    expect_identical(plot(pd, vertex.label.cex = 1.1), pd)
    expect_identical(plot(groups, main = "three groups"), groups)
    grDevices::dev.off()
    expect_gt(file.size(file), 3000)
  }
})

test_that("an ellipse holds its label, and its exits and ports lie on its curve", {
  # A long name and a short one: the short one is still wider than high.
  label <- list(width = c(0.6, 0.2), height = c(0.25, 0.25))
  box <- velmora:::shape_boxes(label, "ellipse")
  expect_gte(box$width[2], 1.5 * box$height[2])
  b <- list(x = c(1, -2), y = c(0.5, 0), hw = box$width / 2, hh = box$height / 2, shape = c("ellipse", "ellipse"))
  angle <- seq(0, 2 * pi, length.out = 17L)[-17L]
  for (v in 1:2) {
    corners <- cbind(b$x[v] + c(-1, 1, -1, 1) * label$width[v] / 2, b$y[v] + c(-1, -1, 1, 1) * label$height[v] / 2)
    expect_true(all(inside_shape(b, v, corners[, 1], corners[, 2], 1e-9)), label = paste("label", v))
    expect_identical(velmora:::inside_box(b, v, corners[, 1], corners[, 2], 1e-9), rep(TRUE, 4))
    # Rays in sixteen directions from a point off the centre leave where the
    # curve is, ahead of the point.
    from <- matrix(c(b$x[v] + 0.4 * b$hw[v], b$y[v] - 0.3 * b$hh[v]), 16L, 2L, byrow = TRUE)
    dir <- cbind(cos(angle), sin(angle))
    exit <- velmora:::box_exit(b, v, from, dir)
    expect_true(all(on_boundary(b, exit, v)), label = paste("exits", v))
    expect_true(all(rowSums((exit - from) * dir) > 0))
    # Ports on the curve, their directions pointing out of it.
    ports <- velmora:::box_ports(b, v)
    expect_true(all(on_boundary(b, ports[, 1:2], v)))
    expect_equal(sqrt(rowSums(ports[, 3:4]^2)), rep(1, nrow(ports)))
    step <- 0.01 * ports[, 3:4]
    expect_true(all(inside_shape(b, v, ports[, 1] - step[, 1], ports[, 2] - step[, 2])))
    expect_false(any(inside_shape(b, v, ports[, 1] + step[, 1], ports[, 2] + step[, 2])))
  }
})

test_that("a model with latent variables is drawn as a measurement model", {
  for (case in list(list("pd", c(12, 7.5)), list("pd", c(8, 5.5)), list("pd", c(5, 4)), list("hs", c(8, 5.5)),
                    list("mimic", c(8, 5.5)), list("growth", c(12, 7.5)), list("second", c(8, 5.5)))) {
    label <- paste(case[[1]], paste(case[[2]], collapse = "x"))
    # The second-order factor is meant: its warning is the reading's, not the drawing's.
    at <- withCallingHandlers(plot_geometry(case[[1]], case[[2]]),
                              velmora_latent_indicator = function(w) invokeRestart("muffleWarning"))
    scene <- at$scene
    g <- at$geometry
    b <- g$boxes
    lim <- g$layout$limits
    depth <- g$layout$depth
    e <- scene$edges
    latent <- scene$nodes$shape == "ellipse"
    expect_true(g$layout$fits, label = label)
    expect_true(all(b$x - b$hw >= lim[1, 1] & b$x + b$hw <= lim[2, 1] & b$y - b$hh >= lim[1, 2] & b$y + b$hh <= lim[2, 2]),
                label = label)
    apart <- outer(seq_along(b$x), seq_along(b$x), function(i, j) {
      i == j | abs(b$y[i] - b$y[j]) >= b$hh[i] + b$hh[j] | abs(b$x[i] - b$x[j]) >= b$hw[i] + b$hw[j]
    })
    expect_true(all(apart), label = label)
    # Each factor's indicators: in one row next to the factor's, above the
    # factor's middle on both sides, side by side with no other variable of
    # that row between them (growth's shared indicators aside).
    loading <- e[e$kind == "loading", ]
    for (f in unique(loading$from)) {
      items <- loading$to[loading$from == f]
      name <- paste(label, scene$nodes$name[f])
      expect_length(unique(depth[items]), 1L)
      expect_identical(abs(depth[items[1]] - depth[f]), 1L, label = name)
      expect_true(min(b$x[items]) <= b$x[f] && b$x[f] <= max(b$x[items]), label = name)
      row <- which(depth == depth[items[1]] & abs(b$y - b$y[items[1]]) < 1e-9)
      between <- row[b$x[row] > min(b$x[items]) & b$x[row] < max(b$x[items])]
      if (case[[1]] != "growth") expect_true(all(between %in% items), label = name)
    }
    # Covariates of a factor on the other side of it from its indicators;
    # covariates of indicators beyond them.
    regression <- e[e$kind == "regression" & !latent[e$from], ]
    for (r in seq_len(nrow(regression))) {
      from <- regression$from[r]
      to <- regression$to[r]
      if (latent[to]) {
        items <- loading$to[loading$from == to]
        expect_lt(sign(depth[from] - depth[to]) * sign(depth[items[1]] - depth[to]), 0)
      } else {
        factor <- loading$from[loading$to == to][1]
        expect_identical(sign(depth[from] - depth[to]), sign(depth[to] - depth[factor]))
      }
    }
  }
})

test_that("scenes draw loadings, regressions and covariances by status, fixed ones with their value", {
  withr::local_options(velmora.count_limit = 0)  # the generic status, uncounted
  edge <- function(scene, from, to, type = "->") {
    names <- scene$nodes$name
    scene$edges[scene$edges$from == match(from, names) & scene$edges$to == match(to, names) &
                  scene$edges$type == type, , drop = FALSE]
  }
  pd <- velmora:::result_scene(plot_fit("pd"))
  expect_identical(pd$nodes$shape[match(c("ind60", "dem60", "x1", "y8"), pd$nodes$name)],
                   c("ellipse", "ellipse", "rectangle", "rectangle"))
  expect_identical(as.vector(table(factor(pd$edges$kind, c("loading", "regression", "covariance", "weight")))),
                   c(11L, 3L, 6L, 0L))
  # The first loading of each factor fixed at 1, the others identified;
  # variances are not edges.
  for (f in list(c("ind60", "x1"), c("dem60", "y1"), c("dem65", "y5"))) {
    e <- edge(pd, f[1], f[2])
    expect_identical(c(e$kind, e$value, e$label), c("loading", "1", "fixed (value shown)"))
  }
  expect_identical(edge(pd, "dem60", "y2")$label, "identified")
  expect_identical(edge(pd, "y2", "y6", "<->")$label, "covariance, identified")
  expect_false(any(pd$edges$from == pd$edges$to))
  expect_true(all(is.na(pd$nodes$mark)) && all(pd$edges$drawn))
  # The covariates' covariances are the data's (fixed.x), not drawn.
  mimic <- velmora:::result_scene(plot_fit("mimic"))
  expect_identical(sum(mimic$edges$type == "<->"), 0L)
  # A fixed regression of observed variables has its value.
  fixed <- velmora:::result_scene(velmora("M ~ T\nY ~ M + 0.3*T\nT ~~ Y", seed = "1", prime = test_prime))
  expect_identical(edge(fixed, "T", "Y")$value, "0.3")
  # Where the model fails in the variances only, the frames show it.
  two <- velmora:::result_scene(velmora("F =~ x1 + x2", seed = "1", prime = test_prime))
  expect_identical(edge(two, "F", "x2")$label, "not identified")
  expect_setequal(two$nodes$name[!is.na(two$nodes$mark)], c("F", "x1", "x2"))
  expect_identical(unique(two$nodes$frame[!is.na(two$nodes$mark)]), "#C62828")
})

test_that("a model of several groups has a scene per group and panels in the grid the device suits", {
  # Scalar invariance with both latent means free fails only in the means
  # and intercepts, in both groups (uncounted, so that the generic status is
  # drawn).
  scalar <- withr::with_options(list(velmora.count_limit = 0),
                                velmora("F =~ x1 + x2 + x3\nF ~ NA*1", ngroups = 2,
                                        group.equal = c("loadings", "intercepts"), seed = "1", prime = test_prime))
  scenes <- velmora:::result_scenes(scalar)
  expect_length(scenes, 2L)
  expect_identical(vapply(scenes, `[[`, "", "title"), c("Group 1", "Group 2"))
  for (scene in scenes) {
    expect_setequal(scene$nodes$name[!is.na(scene$nodes$mark)], c("F", "x1", "x2", "x3"))
    expect_identical(unique(scene$nodes$mark[!is.na(scene$nodes$mark)]), "intercept or mean not identified")
    expect_true(all(scene$edges$label %in% c("identified", "fixed (value shown)")))
  }
  # A fitted model's groups are titled with their labels.
  lav <- suppressWarnings(lavaan::cfa(tutorial_syntax$hs, data = lavaan::HolzingerSwineford1939, group = "school"))
  expect_identical(vapply(velmora:::result_scenes(velmora(lav, seed = "1", prime = test_prime)), `[[`, "", "title"),
                   c("Group 1 [Pasteur]", "Group 2 [Grant-White]"))

  # x3 loads in the second group only: its loading is drawn there, and the
  # first group, with two indicators, is not identified.
  fit <- withr::with_options(list(velmora.count_limit = 0),
                             velmora("F =~ x1 + x2 + c(0, NA)*x3", ngroups = 2, seed = "1", prime = test_prime))
  scenes <- velmora:::result_scenes(fit)
  x3 <- lapply(scenes, function(s) s$edges[s$nodes$name[s$edges$to] == "x3" & s$edges$kind == "loading", ])
  expect_identical(vapply(x3, function(e) e$drawn, TRUE), c(FALSE, TRUE))
  expect_identical(scenes[[1]]$edges[, c("from", "to", "type")], scenes[[2]]$edges[, c("from", "to", "type")])
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  for (size in list(list(c(1600, 500), c(1L, 2L)), list(c(400, 1200), c(2L, 1L)))) {
    grDevices::png(file, width = size[[1]][1], height = size[[1]][2])
    drawn <- velmora:::draw_scenes(scenes, TRUE)
    grDevices::dev.off()
    expect_identical(drawn$grid, size[[2]])
    # One legend for both panels: each style once.
    expect_identical(drawn$legend$label, c("identified", "not identified", "fixed (value shown)", "variance not identified"))
  }
  grDevices::png(file, width = 900, height = 600)
  expect_identical(plot(fit, groups = 2), fit)
  expect_error(plot(fit, groups = 3), "`groups` must name groups of the model", class = "velmora_bad_argument")
  expect_error(plot(fit, groups = "Pasteur"), "by number \\(1 to 2\\) or label", class = "velmora_bad_argument")
  grDevices::dev.off()
})

test_that("the values of fixed edges are written on them, clear of the labels and of each other", {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  for (size in list(c(900, 600), c(600, 450))) {
    grDevices::png(file, width = size[1], height = size[2])
    scene <- velmora:::result_scene(plot_fit("growth"))
    drawn <- velmora:::draw_scene(scene, TRUE)
    grDevices::dev.off()
    labels <- drawn$labels
    shown <- scene$edges[scene$edges$drawn & !is.na(scene$edges$value), ]
    expect_identical(labels$text, shown$value)
    expect_identical(sort(labels$text), c("1", "1", "1", "1", "1", "2", "3"))
    b <- drawn$geometry$boxes
    lim <- drawn$geometry$layout$limits
    expect_true(all(labels$x - labels$w / 2 > lim[1, 1] & labels$x + labels$w / 2 < lim[2, 1]))
    for (i in seq_len(nrow(labels))) {
      corners <- cbind(labels$x[i] + c(-1, 1, -1, 1, 0) * labels$w[i] / 2, labels$y[i] + c(-1, -1, 1, 1, 0) * labels$h[i] / 2)
      expect_false(any(vapply(seq_along(b$x), function(v) any(inside_shape(b, v, corners[, 1], corners[, 2])), TRUE)))
      others <- setdiff(seq_len(nrow(labels)), i)
      expect_false(any(abs(labels$x[others] - labels$x[i]) < (labels$w[others] + labels$w[i]) / 2 &
                         abs(labels$y[others] - labels$y[i]) < (labels$h[others] + labels$h[i]) / 2))
    }
  }
})

# Large models, from edge lists: a chain, a random tree (each variable's
# parent drawn among the earlier ones) with n / 10 bidirected pairs, a
# ring of feedback and a CFA with all its factors correlated.
large_chain <- function(n) {
  velmora_model(data.frame(from = paste0("v", seq_len(n - 1L)), to = paste0("v", 2:n)))
}
large_tree <- function(n) {
  set.seed(9001 + n)
  parent <- vapply(2:n, function(i) sample.int(i - 1L, 1L), 1L)
  pairs <- unique(t(apply(matrix(sample.int(n, n %/% 5L), ncol = 2L), 1L, sort)))
  pairs <- pairs[pairs[, 1] != pairs[, 2], , drop = FALSE]
  velmora_model(data.frame(from = paste0("v", parent), to = paste0("v", 2:n)),
                cbind(paste0("v", pairs[, 1]), paste0("v", pairs[, 2])))
}
large_cfa <- function(k, m) {
  velmora_model(paste(sprintf("f%d =~ %s", seq_len(k), vapply(seq_len(k), function(i) {
    paste0("x", (i - 1L) * m + seq_len(m), collapse = " + ")
  }, "")), collapse = "\n"), fun = "cfa")
}
star_syntax <- function(p) paste0("y ~ ", paste0("x", seq_len(p), collapse = " + "))

# Draws the scenes of a model on a 900 x 600 PNG device.
drawn_on_png <- function(model, ..., size = c(900, 600)) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = size[1], height = size[2])
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  velmora:::draw_scenes(velmora:::model_scenes(model), TRUE, ...)
}

test_that("a deep chain is laid out and drawn without recursion", {
  model <- large_chain(3000L)
  directed <- as.matrix(model$directed[, c("from", "to")])
  at <- velmora:::tree_positions(3000L, directed, list(width = rep(0.4, 3000L)))
  expect_identical(at$depth[directed[, 2]], at$depth[directed[, 1]] + 1L)
  expect_identical(range(at$depth), c(0L, 2999L))
  expect_identical(length(unique(at$x)), 1L)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 900, height = 600)
  expect_identical(withVisible(plot(model))$visible, FALSE)
  grDevices::dev.off()
  expect_gt(file.size(file), 3000)
})

test_that("a large model is drawn as an overview with its note, the layout's invariants held", {
  for (case in list(list("tree", large_tree(1000L), "1,000 variables and 1,099 edges"),
                    list("chain", large_chain(700L), "700 variables and 699 edges"),
                    list("cfa", large_cfa(20L, 5L), "120 variables and 290 edges"))) {
    label <- case[[1]]
    drawn <- drawn_on_png(case[[2]])
    g <- drawn$geometry
    b <- g$boxes
    lim <- g$layout$limits
    scene <- velmora:::model_scene(case[[2]])
    e <- scene$edges
    expect_true(drawn$overview, label = label)
    expect_match(drawn$note, sprintf("^Overview of %s: [0-9,]+ labels shown where they fit; edges not routed around them[.]",
                                     case[[3]]), label = label)
    expect_identical(as.integer(gsub(",", "", sub(".*: ([0-9,]+) labels.*", "\\1", drawn$note))), sum(g$shown))
    # Every box inside the drawing; the labels shown apart from each other
    # and from the marks of their row.
    expect_true(all(b$x - b$hw >= lim[1, 1] & b$x + b$hw <= lim[2, 1] & b$y - b$hh >= lim[1, 2] & b$y + b$hh <= lim[2, 2]),
                label = label)
    shown <- which(g$shown)
    expect_gt(length(shown), 10L)
    apart <- outer(shown, shown, function(i, j) {
      i == j | abs(b$y[i] - b$y[j]) >= b$hh[i] + b$hh[j] | abs(b$x[i] - b$x[j]) >= b$hw[i] + b$hw[j]
    })
    expect_true(all(apart), label = label)
    row_marks <- outer(shown, seq_along(b$x), function(i, j) {
      i == j | abs(b$y[i] - b$y[j]) > 1e-9 | abs(b$x[i] - b$x[j]) >= b$hw[i] + b$hw[j]
    })
    expect_true(all(row_marks), label = label)
    # Every edge from the boundary of one box to that of the other.
    ends <- vapply(seq_len(nrow(e)), function(r) {
      on_boundary(b, g$p[r, , drop = FALSE], e$from[r]) && on_boundary(b, g$q[r, , drop = FALSE], e$to[r])
    }, TRUE)
    expect_true(all(ends), label = label)
    # Parents above children; a factor's indicators in the row next to its.
    d <- e[e$type == "->", ]
    if (label == "cfa") {
      expect_identical(abs(g$layout$depth[d$to] - g$layout$depth[d$from]), rep(1L, nrow(d)))
    } else {
      expect_true(all(b$y[d$to] < b$y[d$from]), label = label)
      expect_true(g$shown[1], label = label)
    }
  }
})

test_that("the size of a model, the room on the device and `overview` choose the overview", {
  tree <- large_tree(1000L)
  # name, model, device, overview, drawn as an overview
  cases <- list(
    list("200 variables", velmora_model(star_syntax(199L)), c(900, 600), NULL, FALSE),
    list("201 variables", velmora_model(star_syntax(200L)), c(900, 600), NULL, TRUE),
    list("201 variables in full", velmora_model(star_syntax(200L)), c(900, 600), FALSE, FALSE),
    list("a small model asked for", velmora_model(plot_models$mediation), c(900, 600), TRUE, TRUE),
    list("labels that would not fit", velmora_model(plot_models$tree), c(200, 150), NULL, TRUE)
  )
  for (case in cases) {
    drawn <- drawn_on_png(case[[2]], overview = case[[4]], size = case[[3]])
    expect_identical(drawn$overview, case[[5]], label = case[[1]])
    expect_identical(is.null(drawn$note), !case[[5]], label = case[[1]])
  }
  # Past 100 pairs or 400 directed edges, whatever the number of variables.
  sized <- function(variables, directed, pairs) {
    list(nodes = data.frame(name = paste0("v", seq_len(variables))),
         edges = data.frame(type = rep(c("->", "<->"), c(directed, pairs))))
  }
  expect_false(velmora:::too_large(sized(200, 400, 100)))
  expect_true(velmora:::too_large(sized(150, 400, 101)))
  expect_true(velmora:::too_large(sized(150, 401, 100)))
  expect_true(velmora:::too_large(velmora:::model_scene(tree)))
  grDevices::png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  for (bad in list("yes", NA, c(TRUE, FALSE), 1)) {
    expect_error(plot(tree, overview = bad), "`overview` must be NULL .*, TRUE or FALSE", class = "velmora_bad_argument")
  }
})

test_that("a long feedback loop lies in one row, in the order of the loop", {
  n <- 300L
  directed <- cbind(seq_len(n), c(2:n, 1L))
  at <- velmora:::layered_positions(n, directed, list(width = rep(0.3, n)))
  expect_identical(unique(at$depth), 0L)
  rank <- rank(at$x)
  expect_identical(sum(abs(rank[directed[, 1]] - rank[directed[, 2]]) == 1), n - 1L)
})

test_that("the grid finds what comparing every pair finds", {
  set.seed(4242)
  # Twenty boxes, rectangles and ellipses, and curves and segments across
  # and beside them, some long, some very short, some vertical.
  boxes <- list(x = runif(20, 0, 6), y = runif(20, -4, 0), hw = runif(20, 0.1, 0.4), hh = runif(20, 0.08, 0.2),
                shape = rep(c("rectangle", "ellipse"), 10))
  boxes$index <- velmora:::box_index(boxes, velmora:::box_reach)
  p <- cbind(runif(60, 0, 6), runif(60, -4, 0))
  q <- p + cbind(rnorm(60, 0, 1.5), rnorm(60, 0, 1.5))
  q[1:5, 1] <- p[1:5, 1]
  q[6:10, ] <- p[6:10, ] + 0.01
  curves <- velmora:::edge_curves(p, q, runif(60, -1, 1))
  segments <- rbind(cbind(p, q)[31:60, ], cbind(runif(30, 0, 6), runif(30, -4, 0), runif(30, 0, 6), runif(30, -4, 0)))
  segments[1:3, 3] <- segments[1:3, 1]
  ends <- cbind(sample(20, 60, TRUE), sample(20, 60, TRUE))

  # Box hits, each sample point against every box.
  every <- vapply(seq_len(60), function(j) {
    sum(vapply(seq_len(20), function(v) {
      own <- v %in% ends[j, ]
      sum(velmora:::inside_box(boxes, v, curves$x[, j], curves$y[, j], if (own) -0.005 else 0.04))
    }, 0))
  }, 0)
  expect_identical(velmora:::box_hits(curves, boxes, ends), every)
  expect_identical(velmora:::box_hits(curves, boxes, c(3L, 7L)),
                   velmora:::box_hits(curves, boxes, matrix(c(3L, 7L), 60, 2, byrow = TRUE)))
  # Points near segments, each point against every segment.
  near <- function(reach) {
    d <- matrix(velmora:::point_segment_distance(as.vector(curves$x), as.vector(curves$y), segments), nrow(curves$x))
    colSums(d < reach)
  }
  expect_identical(velmora:::points_near(curves, segments, c(0.15, 0.06)), cbind(near(0.15), near(0.06)))
  expect_identical(velmora:::near_segments(p[, 1], p[, 2], segments, 0.3),
                   velmora:::point_segment_distance(p[, 1], p[, 2], segments) < 0.3)
  # Crossings, each piece of every other sample point against every segment.
  pieces <- velmora:::curve_segments(curves, 2L)
  side <- function(a, b, c, d, x, y) (c - a) * (y - b) - (d - b) * (x - a)
  crossed <- vapply(seq_len(nrow(pieces)), function(i) {
    a <- pieces[i, ]
    sum(side(a[1], a[2], a[3], a[4], segments[, 1], segments[, 2]) * side(a[1], a[2], a[3], a[4], segments[, 3], segments[, 4]) < 0 &
          side(segments[, 1], segments[, 2], segments[, 3], segments[, 4], a[1], a[2]) *
          side(segments[, 1], segments[, 2], segments[, 3], segments[, 4], a[3], a[4]) < 0)
  }, 0)
  expect_identical(velmora:::crossings(curves, segments), as.vector(rowsum(crossed, rep(seq_len(60), each = nrow(pieces) / 60))))
  expect_gt(sum(crossed), 50)
})
