test_that("summary counts by status and route and judges the whole model in print()'s words", {
  # label, model read as written, status counts (one value, two values,
  # identified, not identified: every free parameter, the parameters other
  # than the edges counted as functions of them), route counts (edges
  # and pairs of observed variables), identified, free directions,
  # solutions, verdict
  cases <- list(
    list("not identified", example_syntax, c(9L, 9L, 0L, 6L), c(3L, 1L, 2L, 5L, 5L), FALSE, 1L, Inf,
         "not identified: 1 free direction"),
    list("unique", "X ~ Z\nY ~ X\nX ~~ Y", c(6L, 0L, 0L, 0L), c(2L, 0L, 0L, 1L, 0L), TRUE, 0L, 1,
         "identified, with one solution"),
    list("two solutions", "A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", c(4L, 6L, 0L, 0L), c(0L, 1L, 2L, 3L, 0L), TRUE, 0L,
         2, "identified, with two solutions"),
    list("four solutions", "A ~ R\nB ~ R\nC ~ R\nD ~ R\nE ~ R\nF ~ R\nR ~~ A + B + C + D + E + F\nA ~~ D + E + F\nB ~~ D + E + F\nC ~~ D + E + F",
         c(7L, 21L, 0L, 0L), c(0L, 2L, 4L, 15L, 0L), TRUE, 0L, 4, "identified, with four solutions")
  )
  for (case in cases) {
    fit <- velmora(case[[2]], seed = "1", prime = test_prime, fun = "lavaan", auto.var = TRUE, fixed.x = FALSE)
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
  # A unit variance is no repair of a factor that a marker already scales.
  expect_true(all(c("fix F =~ x2 at 1", "set x1 ~~ x1 equal to x2 ~~ x2") %in% s$repairs$repair))
  expect_false("fix F ~~ F at 1" %in% s$repairs$repair)
  expect_true(all(s$repairs$free_directions == 0L))
})

test_that("the degrees of freedom are lavaan's: the moments of fixed.x covariates are the data's own", {
  set.seed(3)
  data <- as.data.frame(matrix(rnorm(200 * 6), 200, 6, dimnames = list(NULL, c("y1", "y2", "x1", "x2", "x3", "g"))))
  data$g <- rep(c("a", "b"), 100)
  # syntax, options of both
  cases <- list(
    list("y1 ~ x1 + x2", list()),
    list("y1 ~ x1 + x2\ny2 ~ y1", list(meanstructure = TRUE)),
    list("y1 ~ x1 + x2\ny2 ~ y1", list(fixed.x = FALSE)),
    list("y1 ~ x1 + x2 + x3\ny2 ~ y1 + x3", list(group = "g")),
    list("F =~ y1 + y2 + x1\nF ~ x2 + x3", list()))
  for (case in cases) {
    options <- case[[2]]
    ours <- do.call(velmora, c(list(case[[1]], seed = "1", prime = test_prime), options[names(options) != "group"],
                               if (!is.null(options$group)) list(ngroups = 2L)))
    theirs <- suppressWarnings(do.call("sem", c(list(case[[1]], data = data), options), envir = asNamespace("lavaan")))
    expect_identical(summary(ours)$df, as.integer(lavaan::fitMeasures(theirs, "df")), label = case[[1]])
  }
})
