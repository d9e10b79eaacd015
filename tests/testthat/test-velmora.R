test_that("a result holds the model, the routine's exact list, the seed and the prime", {
  fit <- velmora(example_syntax, seed = "2026", prime = test_prime)
  expect_s3_class(fit, "velmora")
  expect_identical(fit$model, velmora_model(example_syntax))
  expect_identical(fit$raw, velmora_identify(fit$model$bidirected, fit$model$parents, "2026", test_prime))
  expect_identical(fit[c("seed", "prime", "method")], list(seed = "2026", prime = test_prime, method = "tree"))
})

test_that("set.seed() reproduces a run without a seed; a seed and prime repeat it", {
  set.seed(1)
  first <- velmora(example_syntax)
  set.seed(1)
  second <- velmora(example_syntax)
  expect_identical(first, second)
  expect_match(first$seed, "^[0-9]+$")
  # The seed uses all 64 bits: it is not confined to R's 32-bit integers.
  set.seed(2)
  seeds <- vapply(1:20, function(k) velmora("y ~ x", prime = test_prime)$seed, "")
  expect_true(any(gmp::as.bigz(seeds) > gmp::as.bigz(2)^53))
  expect_identical(velmora(example_syntax, seed = first$seed, prime = first$prime), first)
  # A whole number is a seed too.
  expect_identical(velmora(example_syntax, seed = 42, prime = test_prime),
                   velmora(example_syntax, seed = "42", prime = test_prime))
})

test_that("a list of models gives the results of one call per model, whatever the plan", {
  skip_if_not_installed("future")
  models <- list(chain = "X ~ Z\nY ~ X\nX ~~ Y", example = example_syntax,
                 simplex = velmora_model("y2 ~ y1\ny3 ~ y2\ny4 ~ y3\ny1 ~~ y3\ny2 ~~ y4"))
  set.seed(3)
  singles <- lapply(models, velmora, prime = test_prime)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(3)
  sequential <- velmora(models, prime = test_prime)
  expect_identical(sequential, singles)
  future::plan(future::multisession, workers = 2)
  set.seed(3)
  expect_identical(progressr::with_progress(velmora(models, prime = test_prime),
                                            handlers = progressr::handler_void()), singles)
  expect_identical(velmora(list()), stats::setNames(list(), NULL))
  # The package's options reach workers in other R processes.
  previous <- options(velmora.count_limit = 0)
  on.exit(options(previous), add = TRUE)
  counted <- velmora(list("M ~ X\nY ~ M + X"), seed = "1", prime = test_prime)[[1]]
  expect_identical(unique(as.data.frame(counted)$status), "identified")
})

test_that("a list reports one step of progress per model", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  # progressr reports only in interactive sessions unless told otherwise.
  previous <- options(progressr.enable = TRUE)
  on.exit(options(previous), add = TRUE)
  steps <- 0L
  progressr::with_progress(
    withCallingHandlers(velmora(list("y ~ x", "y ~ x", "z ~ y\ny ~ x"), prime = test_prime),
                        progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount),
    handlers = progressr::handler_void()
  )
  expect_identical(as.integer(steps), 3L)
})

test_that("a list takes one seed and prime per model, or one for all", {
  models <- list("X ~ Z\nY ~ X", "X ~ Z\nY ~ X\nX ~~ Y")
  fits <- velmora(models, seed = c("5", "6"), prime = test_prime)
  expect_identical(vapply(fits, `[[`, "", "seed"), c("5", "6"))
  expect_identical(fits[[2]], velmora(models[[2]], seed = "6", prime = test_prime))
  expect_identical(vapply(velmora(models, seed = "9", prime = test_prime), `[[`, "", "seed"), c("9", "9"))
})

test_that("bad arguments of velmora() are refused with classed conditions naming them", {
  # label, expression, kind, text
  cases <- list(
    list("seed text", quote(velmora("y ~ x", seed = "4 2")), "bad_argument", "seed should be NULL or a decimal string"),
    list("seed negative", quote(velmora("y ~ x", seed = -1)), "bad_argument", "not -1"),
    list("seed two", quote(velmora("y ~ x", seed = c("1", "2"))), "bad_argument", "seed should be NULL or a decimal string"),
    list("seed 2^64", quote(velmora("y ~ x", seed = "18446744073709551616")), "bad_argument", "seed 18446744073709551616 is too large"),
    list("prime number", quote(velmora("y ~ x", prime = 288230376151711813)), "bad_argument", "prime should be NULL or a decimal string"),
    list("prime not prime", quote(velmora("y ~ x", prime = "288230376151711815")), "bad_argument",
         "prime 288230376151711815 should be a prime between 2^58 and 2^59"),
    list("prime too small", quote(velmora("y ~ x", prime = "7")), "bad_argument", "prime 7 should be a prime between"),
    list("list seeds", quote(velmora(list("y ~ x", "y ~ x", "y ~ x"), seed = c("1", "2"))), "bad_argument",
         "seed should be NULL or 1 or 3 decimal strings"),
    list("list position", quote(velmora(list(a = "y ~ x", b = "y ~ x\nx | t1"))), "unsupported",
         "model 2 (b) of the list: \"x | t1\" writes thresholds of x, an exogenous covariate"),
    list("unknown option", quote(velmora("F =~ y1 + y2 + y3", std_lv = TRUE)), "bad_argument",
         "std_lv is not an option of lavaan"),
    list("no model", quote(velmora()), "bad_argument", "model is missing")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[2]]), error = identity)
    expect_identical(class(condition)[1:2], c(paste0("velmora_", case[[3]]), "velmora_error"), label = case[[1]])
    expect_true(grepl(case[[4]], conditionMessage(condition), fixed = TRUE),
                label = paste0(case[[1]], ": ", conditionMessage(condition)))
    expect_identical(conditionCall(condition)[[1]], quote(velmora), label = case[[1]])
  }
})
