# Each golden model, run with its seed and prime, must return exactly the
# list that an independent implementation returned for it.
check_golden_models <- function(with_prime) {
  models <- read_json_lines(golden_file("models.jsonl"))
  expected <- read_json_lines(golden_file("expected.jsonl"))
  expect_length(expected, length(models))
  for (k in seq_along(models)) {
    if (is.null(models[[k]]$prime) == with_prime) next
    expect_true(isTRUE(expected[[k]]$ok), label = paste("expected.jsonl line", k, "is ok"))
    args <- golden_model_args(models[[k]])
    actual <- do.call(velmora_identify, args)
    expect_identical(actual, golden_result(expected[[k]]$result),
                     label = paste0("models.jsonl line ", k, " (", models[[k]]$regime, ")"))
  }
}

test_that("golden models with a given prime give exactly the expected lists", {
  check_golden_models(with_prime = TRUE)
})

test_that("golden models without a prime find the expected prime and list", {
  skip_if_not_installed("gmp")
  check_golden_models(with_prime = FALSE)
})

test_that("every small model gets the identifiability of the exact computation", {
  models <- read_json_lines(golden_file("classes_n1-4.jsonl"))
  for (model in models) {
    args <- golden_model_args(c(model, list(seed = NULL, prime = NULL)))
    classes <- model$classes
    expect_null(classes[[1]])
    want <- as.integer(unlist(classes[-1]))
    for (seed in c("1", "2", "3")) {
      result <- velmora_identify(args$bidirected, args$directed, seed, "288230376151711813")
      got <- vapply(result$identification, function(e) e$identifiability, 0L)
      expect_identical(got, c(0L, want),
                       label = sprintf("directed = c(%s), bidirected = %s, seed %s",
                                       toString(args$directed),
                                       deparse(unname(split(args$bidirected, row(args$bidirected)))),
                                       seed))
    }
  }
})
