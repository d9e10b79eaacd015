# Arguments in the wrong place get a message that says what to do instead, and
# every error of the exported functions is a condition of the package.

chain_est <- function() {
  fit <- local_velmora(chain_model$parents, chain_model$bidirected, seed = "1")
  S <- named(model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega), paste0("X", 1:4))
  list(fit = fit, est = velmora_estimate(fit, S))
}

test_that("each misplaced argument is answered with what to write instead", {
  ch <- chain_est()
  pairs <- matrix(c("T", "Y"), 1L)
  # label, call, class, words of the message
  cases <- list(
    list("pairs where the seed goes", quote(velmora("M ~ T\nY ~ M", pairs)),
         "velmora_misplaced_argument", "give the pairs to velmora_model(edges, pairs)"),
    list("pairs as a data frame where the seed goes",
         quote(velmora(data.frame(from = "T", to = "M"), data.frame(from = "T", to = "M"))),
         "velmora_misplaced_argument", "looks like the bidirected pairs of the model"),
    list("arrow strings for a model", quote(velmora(c("T -> M", "M -> Y"))), "velmora_misplaced_argument",
         "arrow strings are not lavaan syntax: for \"T -> M\" write `M ~ T`"),
    list("data and a grouping variable, as for a fit",
         quote(velmora("f =~ x1 + x2 + x3", data = lavaan::HolzingerSwineford1939, group = "school")),
         "velmora_misplaced_argument", "data and group bring data, which velmora does not need"),
    list("a result of velmora() given to velmora_table()", quote(velmora_table(ch$fit)),
         "velmora_misplaced_argument", "x is a result of velmora(): use as.data.frame(x)"),
    list("an estimate given to velmora_table()", quote(velmora_table(ch$est)),
         "velmora_misplaced_argument", "use as.data.frame(x)"),
    list("a joint solution as a string", quote(velmora_omega(ch$est, "1")), "velmora_bad_argument",
         "joint should be the number of a joint solution, 1 to 2 (the rows of estimate$joint), or 1 solution (1 or 2)"),
    list("a joint solution that does not exist", quote(velmora_omega(ch$est, 3)), "velmora_bad_argument",
         "not 3"),
    list("logical values as variables", quote(velmora(data.frame(from = TRUE, to = FALSE))), "velmora_bad_argument",
         "holds logical values (TRUE, FALSE): only character names or whole numbers are taken as variables"),
    list("logical bidirected pairs", quote(velmora_model(data.frame(from = "a", to = "b"),
                                                         data.frame(from = TRUE, to = FALSE))),
         "velmora_bad_argument", "the first (from) column of bidirected holds logical values"),
    list("dates as variables", quote(velmora(data.frame(from = Sys.Date(), to = Sys.Date() + 1))),
         "velmora_bad_argument", "only character names or whole numbers"),
    list("an adjacency matrix holding a 2", quote(velmora(matrix(c(0, 2, 1, 0), 2L))), "velmora_bad_argument",
         "x is read as an adjacency matrix (square, 2 x 2), but x[2, 1] is 2"),
    list("a named adjacency matrix holding a weight",
         quote(velmora(matrix(c(0, 0, 0, 0.5, 0, 0, 0, 1, 0), 3L, dimnames = rep(list(c("Z", "X", "Y")), 2L)))),
         "velmora_bad_argument", "x[Z, X] is 0.5: an adjacency matrix holds 1 for an edge"),
    list("print digits as a string", quote(print(ch$est, digits = "3")), "velmora_bad_argument",
         "digits should be a whole number from 1 to 22")
  )
  for (case in cases) {
    condition <- tryCatch({
      utils::capture.output(eval(case[[2]]))
      NULL
    }, error = identity)
    expect_s3_class(condition, c(case[[3]], "velmora_error"))
    expect_match(conditionMessage(condition), case[[4]], fixed = TRUE, label = case[[1]])
  }
  # An edge list by number that starts at 0 is still answered as one.
  expect_error(velmora(rbind(c(0, 1), c(1, 2))), "x holds 0, which is not a variable number", fixed = TRUE,
               class = "velmora_bad_argument")
})

test_that("the joint solution is chosen by number or by one solution per group", {
  ch <- chain_est()
  expect_identical(velmora_omega(ch$est, 2), velmora_omega(ch$est, 2L))
  none <- velmora_estimate(velmora("Y ~ X", seed = "1", prime = test_prime),
                           matrix(c(1, 0.5, 0.5, 1), 2L, dimnames = rep(list(c("X", "Y")), 2L)))
  expect_identical(dim(velmora_omega(none, 1)), c(2L, 2L))
  expect_error(velmora_omega(none, 2), "joint should be the number of a joint solution, 1 (the rows",
               fixed = TRUE, class = "velmora_bad_argument")
})

test_that("every error of the exported functions is a condition of the package", {
  ch <- chain_est()
  S <- ch$est$S
  odd <- list(NULL, NA, Inf, -1, 1.5, "a", TRUE, list(), character(0), matrix(1:4, 2L), matrix("a", 2L, 2L),
              data.frame(a = 1), factor("a"), function() 1, complex(real = 1, imaginary = 1),
              data.frame(from = c(1, 2), to = c(2, NA)), ch$fit, ch$est)
  calls <- list(
    velmora = function(v) velmora(v), seed = function(v) velmora("Y ~ X", v),
    prime = function(v) velmora("Y ~ X", "1", v), velmora_model = function(v) velmora_model(v),
    bidirected = function(v) velmora_model(data.frame(from = "a", to = "b"), v),
    fit = function(v) velmora_estimate(v, S), x = function(v) velmora_estimate(ch$fit, v),
    B = function(v) velmora_estimate(ch$fit, S, B = v), level = function(v) velmora_estimate(ch$fit, S, level = v),
    residuals = function(v) velmora_estimate(ch$fit, S, residuals = v),
    identifier = function(v) velmora_identifier(v), S = function(v) velmora_identifier(ch$fit)(v),
    estimate = function(v) velmora_omega(v), joint = function(v) velmora_omega(ch$est, v),
    table = function(v) velmora_table(v), check = function(v) velmora_check(v),
    digits = function(v) print(ch$est, digits = v), max = function(v) print(ch$est, max = v)
  )
  for (name in names(calls)) {
    for (k in seq_along(odd)) {
      condition <- tryCatch({
        utils::capture.output(suppressWarnings(calls[[name]](odd[[k]])))
        NULL
      }, error = identity)
      if (!is.null(condition)) {
        expect(inherits(condition, "velmora_error"),
               sprintf("%s with odd value %d: unclassed error: %s", name, k, conditionMessage(condition)))
      }
    }
  }
})
