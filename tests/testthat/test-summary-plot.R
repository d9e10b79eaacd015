test_that("summary counts by status and route and judges the whole model in print()'s words", {
  # label, model read as written, status counts (one value, two values,
  # identified, not identified: every free parameter), route counts (edges
  # and pairs of observed variables), identified, free directions,
  # solutions, verdict
  cases <- list(
    list("not identified", example_syntax, c(3L, 3L, 12L, 6L), c(3L, 1L, 2L, 5L, 5L), FALSE, 1L, Inf,
         "not identified: 1 free direction"),
    list("unique", "X ~ Z\nY ~ X\nX ~~ Y", c(6L, 0L, 0L, 0L), c(2L, 0L, 0L, 1L, 0L), TRUE, 0L, 1,
         "identified, with one solution"),
    list("two solutions", "A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", c(0L, 3L, 7L, 0L), c(0L, 1L, 2L, 3L, 0L), TRUE, 0L,
         2, "identified, with two solutions"),
    list("four solutions", "A ~ R\nB ~ R\nC ~ R\nD ~ R\nE ~ R\nF ~ R\nR ~~ A + B + C + D + E + F\nA ~~ D + E + F\nB ~~ D + E + F\nC ~~ D + E + F",
         c(0L, 6L, 22L, 0L), c(0L, 2L, 4L, 15L, 0L), TRUE, 0L, 4, "identified, with four solutions")
  )
  for (case in cases) {
    fit <- velmora(case[[2]], seed = "1", prime = test_prime, fun = "lavaan")
    s <- summary(fit)
    expect_s3_class(s, "summary.velmora")
    expect_identical(unname(s$status), case[[3]], label = case[[1]])
    expect_identical(names(s$status), c("one value", "two values", "identified", "not identified"))
    expect_identical(unname(s$route), case[[4]], label = case[[1]])
    expect_identical(names(s$route), c("instrument", "cycle", "path", "generic", "none"))
    expect_identical(s$method, "tree")
    expect_identical(s$identified, case[[5]], label = case[[1]])
    expect_identical(s$free_directions, case[[6]], label = case[[1]])
    expect_identical(s$solutions, case[[7]], label = case[[1]])
    expect_identical(s$verdict, case[[8]], label = case[[1]])
    out <- capture.output(printed <- print(s))
    expect_identical(printed, s)
    verdict <- sprintf("The model is %s.", case[[8]])
    expect_true(verdict %in% out, label = paste(c(case[[1]], out), collapse = "\n"))
    expect_true(any(startsWith(capture.output(print(fit)), verdict)), label = case[[1]])
  }
})

test_that("summary gives the free directions in names, verified repairs and the counts", {
  s <- summary(velmora("F =~ x1 + x2", seed = "1", prime = test_prime))
  expect_length(s$directions, 1L)
  expect_setequal(s$directions[[1]], c("F =~ x2", "x1 ~~ x1", "x2 ~~ x2", "F ~~ F"))
  expect_identical(c(s$moments, s$parameters, s$df), c(3L, 4L, -1L))
  expect_true(all(c("fix F =~ x2 at 1", "fix F ~~ F at 1", "set x1 ~~ x1 equal to x2 ~~ x2") %in% s$repairs$repair))
  expect_true(all(s$repairs$free_directions == 0L))
})

test_that("plot() draws a result and a model with igraph, tree from the root downwards", {
  skip_if_not_installed("igraph")
  vars <- c("wave1", "wave2", "wave3", "wave4", "attitude", "intention", "behaviour", "peer_norms",
            "habit", "self_efficacy", "x1", "x2", "motivation", "y", "outcome_final")
  parent <- c("wave1", "wave2", "wave3", "wave1", "attitude", "intention", "wave1", "peer_norms",
              "peer_norms", "wave2", "wave2", "wave3", "motivation", "wave4")
  model <- velmora_model(data.frame(from = parent, to = vars[-1]),
                         rbind(c("wave1", "wave2"), c("wave1", "attitude"), c("attitude", "intention"),
                               c("intention", "self_efficacy"), c("habit", "y"), c("wave2", "wave4")))
  # Every child below its parent, and no two labels overlapping, on a wide
  # device and on one too narrow for a level of fourteen labels side by side.
  star <- velmora_model(paste(sprintf("outcome_%02d ~ exposure", 1:14), collapse = "\n"))
  # Two chains under one root, labels of unequal width at the two sides.
  chains <- velmora_model("y2 ~ y1\ny3 ~ y2\ny4 ~ y3\nx ~ y1\nz ~ x")
  for (case in list(list(model, c(8, 5)), list(model, c(5, 4)), list(star, c(5, 3.5)), list(chains, c(8, 5.6)))) {
    m <- case[[1]]
    box <- list(width = 0.09 * nchar(m$names) + 0.16, height = rep(0.3, length(m$names)))
    layout <- velmora:::tree_layout(m, box, case[[2]])
    xy <- layout$xy
    expect_true(all(xy[m$directed[, "to"], 2] < xy[m$directed[, "from"], 2]))
    # Every label lies inside the drawing.
    expect_true(all(xy[, 1] - box$width / 2 >= layout$limits[1, 1] & xy[, 1] + box$width / 2 <= layout$limits[2, 1]))
    apart <- outer(seq_along(m$names), seq_along(m$names), function(i, j) {
      i == j | abs(xy[i, 2] - xy[j, 2]) >= box$height[i] | abs(xy[i, 1] - xy[j, 1]) >= (box$width[i] + box$width[j]) / 2
    })
    overlap <- which(!apart, arr.ind = TRUE)
    expect_identical(m$names[overlap[seq_len(min(1L, nrow(overlap))), ]], character(0))
  }
  fit <- velmora(model, seed = "1", prime = test_prime)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 900, height = 600)
  expect_identical(plot(fit), fit)
  expect_identical(plot(model, main = "the model"), model)
  # Nothing for the legend to show.
  expect_identical(plot(star), star)
  grDevices::dev.off()
  expect_gt(file.size(file), 10000)
})
