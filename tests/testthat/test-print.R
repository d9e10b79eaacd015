test_that("a result prints its totals, one line per edge in names, and the run", {
  fit <- velmora(example_syntax, seed = "2026", prime = test_prime)
  expect_identical(capture.output(result <- print(fit)), c(
    "velmora: 8 variables, root Z, 9 bidirected pairs",
    "7 edges: 3 with one value, 3 with two values, 1 not identified",
    "  Z -> A  not identified",
    "  A -> B  one value       instrument Z: cov(Z, B) / cov(Z, A)",
    "  A -> C  two values      cycle C - F - G - C",
    "  Z -> D  one value       instrument Z: cov(Z, D) / var(Z)",
    "  D -> E  one value       instrument Z: cov(Z, E) / cov(Z, D)",
    "  C -> F  two values      path via A -> C, along F - C",
    "  Z -> G  two values      path via A -> C, along G - C",
    "The model is not identified (decided by the exact tree algorithm).",
    "seed 2026, prime 288230376151711813"
  ))
  expect_identical(result, fit)
  cut <- capture.output(print(fit, max = 2))
  expect_identical(cut[5], "  ... and 5 more edges (as.data.frame() lists them all)")
})

test_that("each reason for a single value reads in words and names", {
  # label, model, the line of the cycle's edge
  cases <- list(
    list("only one option", "A ~ R\nB ~ R\nC ~ A\nD ~ B\nR ~~ A + B + C + D",
         "  R -> A  one value  cycle A - B - C - A: only one root satisfies the missing correlation between e_B and e_D"),
    list("a carried value", "A ~ R\nB ~ R\nC ~ R\nD ~ B\nR ~~ A + B + C + D\nA ~~ D\nB ~~ C",
         paste("  R -> A  one value  cycle A - B - D - C - A: only one root gives R -> B a finite value",
               "(the other makes its denominator zero)"))
  )
  for (case in cases) {
    lines <- capture.output(print(velmora(case[[2]], seed = "1", prime = test_prime)))
    expect_identical(lines[3], case[[3]], label = case[[1]])
  }
  # A double root and a linear quadratic do not turn up at random points of
  # small models: these entries are written in the form the routine returns.
  fit <- velmora("A ~ R\nB ~ R\nR ~~ A + B", seed = "1", prime = test_prime)
  fit$raw$identification[[2]] <- list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 2L),
                                      reason = "discriminant_is_zero")
  expect_match(capture.output(print(fit))[3], "cycle A - B - A: double root$")
  fit$raw$identification[[2]] <- list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 2L),
                                      reason = "a_is_zero", reason_edge = list(what = "lambda", i = 1, j = 2))
  expect_match(capture.output(print(fit))[3], "cycle A - B - A: the quadratic is linear because")
  expect_identical(as.data.frame(fit)$witness[1],
                   "A - B - A; the quadratic is linear because its squared term vanishes, so it has one root")
})

test_that("the data frame has the columns of the contract, ready for write.csv", {
  fit <- velmora("X ~ Z\nY ~ X\nZ ~~ X", seed = "1", prime = test_prime)
  table <- as.data.frame(fit)
  expect_identical(table, data.frame(
    from = c("Z", "X"), to = c("X", "Y"), type = c("->", "->"), status = c("not identified", "one value"),
    identified = c(FALSE, TRUE), values = c(0L, 1L),
    route = c("none", "instrument"), witness = c(NA, "cov(Z, Y) / cov(Z, X)"), from_node = 1:2, to_node = 2:3,
    stringsAsFactors = FALSE
  ))
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(table, file, row.names = FALSE)
  expect_identical(utils::read.csv(file, stringsAsFactors = FALSE)$witness, c(NA, "cov(Z, Y) / cov(Z, X)"))
})
