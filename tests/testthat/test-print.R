test_that("a result prints the model, each edge with its route, the parameters by kind and the run", {
  fit <- velmora(example_syntax, seed = "2026", prime = test_prime, fun = "lavaan", auto.var = TRUE, fixed.x = FALSE)
  out <- capture.output(result <- print(fit))
  expect_identical(out[1:10], c(
    "velmora: 8 observed variables, root Z, 7 regressions, 9 residual covariances;",
    "read as lavaan::lavaan() reads it",
    "  A ~ Z  not identified",
    "  B ~ A  one value       instrument Z: cov(Z, B) / cov(Z, A)",
    "  C ~ A  two values      cycle C - F - G - C",
    "  D ~ Z  one value       instrument Z: cov(Z, D) / var(Z)",
    "  E ~ D  one value       instrument Z: cov(Z, E) / cov(Z, D)",
    "  F ~ C  two values      path via C ~ A, along F - C",
    "  G ~ Z  two values      path via C ~ A, along G - C",
    "  variances and covariances: 6 with one value; 6 with two values: C ~~ Z,"
  ))
  expect_true("The model is not identified: 1 free direction." %in% out)
  expect_true("  A ~ Z, A ~~ Z, A ~~ C, A ~~ F, A ~~ G and A ~~ A move together." %in% out)
  expect_match(paste(out, collapse = " "), "Counts, which do not decide identification: 24 free parameters, 36 moments, df 12")
  expect_true(any(grepl("^seed 2026, prime 288230376151711813; a wrong answer needs an unlucky draw", out)))
  expect_identical(result, fit)
  cut <- capture.output(print(fit, max = 2))
  expect_identical(cut[5], "  ... and 5 more edges (as.data.frame() lists them all)")
  # print() and summary() say the verdict in the same words.
  two <- velmora("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", fun = "lavaan", auto.var = TRUE, fixed.x = FALSE, seed = "1", prime = test_prime)
  expect_match(paste(capture.output(print(two)), collapse = " "), "The model is identified, with two solutions.")
  expect_true("The model is identified, with two solutions." %in% capture.output(print(summary(two))))
})

test_that("printed lines wrap at the console width", {
  fits <- list(velmora(example_syntax, seed = "2026", prime = test_prime, fun = "lavaan", auto.var = TRUE, fixed.x = FALSE),
               velmora("F =~ x1 + x2", seed = "1", prime = test_prime),
               velmora(tutorial_syntax$pd, seed = "1", prime = test_prime))
  for (width in c(50L, 80L)) {
    old <- options(width = width)
    for (fit in fits) {
      for (out in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
        expect_lte(max(nchar(out)), width)
        # A line never breaks inside a parameter's name (edu ~~ sat).
        expect_false(any(grepl("(=~|~~|~|<~)$", out) | grepl("^\\s*(=~|~~|~|<~) ", out)))
      }
    }
    options(old)
  }
})

test_that("each reason for a single value reads in words and names", {
  # label, model, the line of the cycle's edge
  cases <- list(
    list("only one option", "A ~ R\nB ~ R\nC ~ A\nD ~ B\nR ~~ A + B + C + D",
         "  A ~ R  one value  cycle A - B - C - A: only one root satisfies the missing correlation between e_B and e_D"),
    list("a carried value", "A ~ R\nB ~ R\nC ~ R\nD ~ B\nR ~~ A + B + C + D\nA ~~ D\nB ~~ C",
         paste("  A ~ R  one value  cycle A - B - D - C - A: only one root gives B ~ R a finite value",
               "(the other makes its denominator zero)"))
  )
  old <- options(width = 200)
  on.exit(options(old))
  for (case in cases) {
    lines <- capture.output(print(velmora(case[[2]], seed = "1", prime = test_prime, fun = "lavaan", auto.var = TRUE, fixed.x = FALSE)))
    expect_identical(grep("^  A ~ R", lines, value = TRUE), case[[3]], label = case[[1]])
  }
  # A double root and a linear quadratic do not turn up at random points of
  # small models: these entries are written in the form the routine returns.
  fit <- velmora("A ~ R\nB ~ R\nR ~~ A + B", seed = "1", prime = test_prime, fun = "lavaan", auto.var = TRUE, fixed.x = FALSE)
  fit$raw$identification[[2]] <- list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 2L),
                                      reason = "discriminant_is_zero")
  edge_line <- function(fit) grep("^  A ~ R  ", capture.output(print(fit)), value = TRUE)
  expect_match(edge_line(fit), "cycle A - B - A: double root$")
  fit$raw$identification[[2]] <- list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 2L),
                                      reason = "a_is_zero", reason_edge = list(what = "lambda", i = 1, j = 2))
  expect_match(edge_line(fit), "cycle A - B - A: the quadratic is linear because")
  expect_identical(as.data.frame(fit)$witness[1],
                   "A - B - A; the quadratic is linear because its squared term vanishes, so it has one root")
})

test_that("the data frame has lavaan's columns first, one row per free parameter, ready for write.csv", {
  fit <- velmora("X ~ Z\nY ~ X\nZ ~~ X", seed = "1", prime = test_prime)
  table <- as.data.frame(fit)
  expect_identical(names(table), c("lhs", "op", "rhs", "group", "label", "identified", "status", "values", "from",
                                   "to", "type", "route", "witness", "from_node", "to_node", "parameter"))
  edges <- table[table$type %in% "->", c("from", "to", "type", "status", "identified", "values", "route", "witness")]
  rownames(edges) <- NULL
  expect_identical(edges, data.frame(
    from = c("Z", "X"), to = c("X", "Y"), type = c("->", "->"), status = c("not identified", "one value"),
    identified = c(FALSE, TRUE), values = c(0L, 1L),
    route = c("none", "instrument"), witness = c(NA, "cov(Z, Y) / cov(Z, X)"), stringsAsFactors = FALSE))
  # The covariance and the variances: lavaan's words, no edge columns for a
  # variance.
  expect_setequal(paste(table$lhs, table$op, table$rhs)[is.na(table$type)], c("X ~~ X", "Y ~~ Y", "Z ~~ Z"))
  expect_identical(table$status[table$type %in% "<->"], "not identified")
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(table, file, row.names = FALSE)
  expect_identical(utils::read.csv(file, stringsAsFactors = FALSE)$witness[1:2], c(NA, "cov(Z, Y) / cov(Z, X)"))
})

# The wording of print() on a few models, as a user reads it: a committed
# fixture (tests/testthat/fixtures/print-golden.txt). After a change of
# wording that is meant, write it again with
# VELMORA_WRITE_PRINT_GOLDEN=1 and read the difference.
test_that("the print of a few models reads as the committed fixture", {
  models <- list(
    "a tree with two solutions" = list("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", fun = "lavaan", auto.var = TRUE,
                                       fixed.x = FALSE),
    "mediation with defined effects" = list("M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nab := a*b\ntotal := c + a*b"),
    "3-wave quadratic growth" = list("i =~ 1*y1 + 1*y2 + 1*y3\ns =~ 0*y1 + 1*y2 + 2*y3\nq =~ 0*y1 + 1*y2 + 4*y3",
                                     fun = "growth"),
    "oblique bifactor" = list(paste("g =~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9", "f1 =~ x1 + x2 + x3",
                                    "f2 =~ x4 + x5 + x6", "f3 =~ x7 + x8 + x9", sep = "\n"), fun = "cfa"),
    "reciprocal model on a shorthand line" = list("y1 + y2 ~ x1 + x2\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2"))
  old <- options(width = 80)
  on.exit(options(old))
  text <- unlist(lapply(names(models), function(name) {
    fit <- do.call(velmora, c(models[[name]], seed = "1", prime = test_prime))
    c(paste("##", name), capture.output(print(fit)), "")
  }))
  path <- test_path("fixtures", "print-golden.txt")
  if (identical(Sys.getenv("VELMORA_WRITE_PRINT_GOLDEN"), "1")) writeLines(text, path)
  expect_identical(text, readLines(path))
  expect_false(any(grepl("\\bNA\\b|Groebner|Jacobian|bidirected|not a tree", text)))
})
