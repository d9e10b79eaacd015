prime <- "288230376151711813"

sigma <- function(i, j) list(what = "sigma", i = i, j = j)

test_that("each kind of entry has its elements in order, with their names and R types", {
  # Small models and the exact identification each returns with seed "1":
  # i and j are doubles, identifiability and node vectors integers, and the
  # per-node list has no names. A cycle walks back to its start; a path runs
  # to the node whose fraction or cycle identifies it and reports that
  # source's identifiability.
  cases <- list(
    list(label = "n = 1",
         bidirected = matrix(integer(0), ncol = 2), directed = integer(0),
         identification = list(list(identifiability = 0L))),
    list(label = "two nodes, no bidirected edge",
         bidirected = matrix(integer(0), ncol = 2), directed = 1L,
         identification = list(
           list(identifiability = 0L),
           list(identifiability = 1L, type = "fraction", numerator = sigma(1, 2), denominator = sigma(1, 1)))),
    list(label = "a path to a fraction",
         bidirected = rbind(c(1L, 3L)), directed = c(1L, 2L),
         identification = list(
           list(identifiability = 0L),
           list(identifiability = 1L, type = "fraction", numerator = sigma(1, 2), denominator = sigma(1, 1)),
           list(identifiability = 1L, type = "path", nodes = c(3L, 2L)))),
    list(label = "a two-identifiable cycle and paths to it",
         bidirected = rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L)), directed = c(1L, 1L, 1L),
         identification = list(
           list(identifiability = 0L),
           list(identifiability = 2L, type = "cycle", nodes = c(2L, 3L, 4L, 2L)),
           list(identifiability = 2L, type = "path", nodes = c(3L, 2L)),
           list(identifiability = 2L, type = "path", nodes = c(4L, 2L)))),
    list(label = "a cycle with one root fitting a missing edge",
         bidirected = rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(1L, 5L)), directed = c(1L, 1L, 2L, 3L),
         identification = list(
           list(identifiability = 0L),
           list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 4L, 2L), reason = "only_one_option",
                reason_edge = list(what = "missing_bidirected", i = 3, j = 5)),
           list(identifiability = 1L, type = "path", nodes = c(3L, 2L)),
           list(identifiability = 1L, type = "path", nodes = c(4L, 2L)),
           list(identifiability = 1L, type = "path", nodes = c(5L, 2L)))),
    list(label = "a cycle whose equation is linear for one root",
         bidirected = rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(1L, 5L), c(2L, 5L), c(3L, 4L)),
         directed = c(1L, 1L, 1L, 3L),
         identification = list(
           list(identifiability = 0L),
           list(identifiability = 1L, type = "cycle", nodes = c(2L, 3L, 5L, 4L, 2L), reason = "a_is_zero",
                reason_edge = list(what = "lambda", i = 1, j = 3)),
           list(identifiability = 1L, type = "path", nodes = c(3L, 2L)),
           list(identifiability = 1L, type = "path", nodes = c(4L, 2L)),
           list(identifiability = 1L, type = "path", nodes = c(5L, 3L, 2L))))
  )
  for (case in cases) {
    expect_identical(velmora_identify(case$bidirected, case$directed, "1", prime),
                     list(identification = case$identification, seed = "1", prime = prime),
                     label = case$label)
  }
})

test_that("the prime comes back in decimal as given, even 2^58 itself", {
  result <- velmora_identify(matrix(integer(0), ncol = 2), integer(0), "0", "288230376151711744")
  expect_identical(result, list(identification = list(list(identifiability = 0L)),
                                seed = "0", prime = "288230376151711744"))
})

test_that("a run is repeated exactly from its seed and prime", {
  bidirected <- rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(2L, 5L))
  directed <- c(1L, 1L, 2L, 3L)
  first <- velmora_identify(bidirected, directed, "18446744073709551615", prime)
  expect_identical(first$seed, "18446744073709551615")
  expect_identical(velmora_identify(bidirected, directed, first$seed, first$prime), first)
})

test_that("without a seed a fresh one is returned and repeats the run", {
  bidirected <- rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L))
  fresh <- velmora_identify(bidirected, c(1L, 1L, 1L), prime = prime)
  expect_match(fresh$seed, "^(0|[1-9][0-9]*)$")
  expect_identical(velmora_identify(bidirected, c(1L, 1L, 1L), fresh$seed, prime), fresh)
})
