test_that("summary counts by status and route and judges the whole model", {
  # label, model, status counts, route counts, identified, solutions, verdict
  cases <- list(
    list("not identified", example_syntax, c(3L, 3L, 1L), c(3L, 1L, 2L, 1L), FALSE, Inf,
         "The model is not identified: the parameter of Z -> A cannot be recovered"),
    list("unique", "X ~ Z\nY ~ X\nX ~~ Y", c(2L, 0L, 0L), c(2L, 0L, 0L, 0L), TRUE, 1,
         "The model is identified: every edge parameter has one value"),
    list("two solutions", "A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", c(0L, 3L, 0L), c(0L, 1L, 2L, 0L), TRUE, 2,
         "The model is identified up to 2 solutions: 1 cycle with two admissible values"),
    list("four solutions", "A ~ R\nB ~ R\nC ~ R\nD ~ R\nE ~ R\nF ~ R\nR ~~ A + B + C + D + E + F\nA ~~ D + E + F\nB ~~ D + E + F\nC ~~ D + E + F",
         c(0L, 6L, 0L), c(0L, 2L, 4L, 0L), TRUE, 4, "up to 4 solutions: 2 cycles")
  )
  for (case in cases) {
    s <- summary(velmora(case[[2]], seed = "1", prime = test_prime))
    expect_s3_class(s, "summary.velmora")
    expect_identical(unname(s$status), append(case[[3]], 0L, 2L), label = case[[1]])
    expect_identical(names(s$status), c("one value", "two values", "identified (number of values not determined)",
                                        "not identified"))
    expect_identical(unname(s$route), append(case[[4]], 0L, 3L), label = case[[1]])
    expect_identical(names(s$route), c("instrument", "cycle", "path", "generic", "none"))
    expect_identical(s$method, "tree")
    expect_identical(s$free_directions, if (case[[5]]) 0L else NA_integer_)
    expect_identical(s$identified, case[[5]], label = case[[1]])
    expect_identical(s$solutions, case[[6]], label = case[[1]])
    out <- capture.output(printed <- print(s))
    expect_identical(printed, s)
    expect_true(any(grepl(case[[7]], out, fixed = TRUE)), label = paste(c(case[[1]], out), collapse = "\n"))
  }
})
