prime <- "288230376151711813"

test_that("the table has one typed row per node and describes each kind of entry", {
  # Root, fraction and a path to it.
  fraction <- velmora_table(velmora_identify(rbind(c(1L, 3L)), c(1L, 2L), "1", prime))
  expect_identical(fraction, data.frame(
    node = 1:3,
    identifiability = c(0L, 1L, 1L),
    type = c("root", "fraction", "path"),
    details = c("", "sigma[1,2] / sigma[1,1]", "3 -> 2"),
    stringsAsFactors = FALSE
  ))

  # Cycles: two-identifiable, one root fitting a missing edge, linear.
  # label, bidirected, directed, row of node 2, row of the last node
  cases <- list(
    list("two roots", rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L)), c(1L, 1L, 1L),
         list(2L, "cycle", "2-3-4-2"), list(2L, "path", "4 -> 2")),
    list("one option", rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(1L, 5L)), c(1L, 1L, 2L, 3L),
         list(1L, "cycle", "2-3-4-2 (one root fits missing edge {3, 5})"), list(1L, "path", "5 -> 2")),
    list("a is zero", rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(1L, 5L), c(2L, 5L), c(3L, 4L)), c(1L, 1L, 1L, 3L),
         list(1L, "cycle", "2-3-5-4-2 (linear: a = 0 for lambda[1,3])"), list(1L, "path", "5 -> 3 -> 2"))
  )
  for (case in cases) {
    table <- velmora_table(velmora_identify(case[[2]], case[[3]], "1", prime))
    last <- nrow(table)
    expect_identical(as.list(table[2, -1]),
                     list(identifiability = case[[4]][[1]], type = case[[4]][[2]], details = case[[4]][[3]]),
                     label = case[[1]])
    expect_identical(as.list(table[last, -1]),
                     list(identifiability = case[[5]][[1]], type = case[[5]][[2]], details = case[[5]][[3]]),
                     label = case[[1]])
  }
})

test_that("an unidentified node and a double root read plainly", {
  none <- velmora_table(velmora_identify(rbind(c(1L, 2L)), 1L, "1", prime))
  expect_identical(none$identifiability, c(0L, 0L))
  expect_identical(none$type, c("root", "none"))
  expect_identical(none$details, c("", ""))

  # A zero discriminant does not turn up at random points of small models, so
  # this entry is written by hand in the form the routine returns.
  double_root <- list(
    identification = list(
      list(identifiability = 0L),
      list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 2L), reason = "discriminant_is_zero"),
      list(identifiability = 1L, type = "path", nodes = c(3L, 2L))
    ),
    seed = "1", prime = prime
  )
  expect_identical(velmora_table(double_root)$details, c("", "2-3-2 (double root)", "3 -> 2"))
})

test_that("anything but a result of velmora_identify() is refused", {
  for (x in list(1, "fit", NULL, list(), list(identification = 1:3))) {
    expect_error(velmora_table(x), "x should be a list returned by velmora_identify()", fixed = TRUE,
                 class = "velmora_bad_argument")
  }
})
