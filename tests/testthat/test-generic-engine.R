# The generic engine through ram_identify(): agreement with lavaan's own
# Jacobian on real models, the answer's shape and free directions, the
# fast path for mixed graphs, reproducibility, malformed models, and the
# run's control (memory limit, setTimeLimit, unlucky points) as the
# package's conditions.

prime <- "288230376151711813"
hs <- lavaan::HolzingerSwineford1939

political_democracy <- "
  ind60 =~ x1 + x2 + x3
  dem60 =~ y1 + y2 + y3 + y4
  dem65 =~ y5 + y6 + y7 + y8
  dem60 ~ ind60
  dem65 ~ ind60 + dem60
  y1 ~~ y5
  y2 ~~ y4 + y6
  y3 ~~ y7
  y4 ~~ y8
  y6 ~~ y8
"

test_that("rank and every verdict agree with lavaan's Jacobian at random values", {
  # label, the fit (not fitted), the arguments that rebuild it, identified
  cases <- list(
    list("one factor, two indicators", lavaan::cfa("f =~ x1 + x2", data = hs, do.fit = FALSE), list(data = hs),
         FALSE),
    list("one factor, three indicators", lavaan::cfa("f =~ x1 + x2 + x3", data = hs, do.fit = FALSE),
         list(data = hs), TRUE),
    list("two correlated factors", lavaan::cfa("f1 =~ x1 + x2\nf2 =~ x3 + x4", data = hs, do.fit = FALSE),
         list(data = hs), TRUE),
    list("two orthogonal factors",
         lavaan::cfa("f1 =~ x1 + x2\nf2 =~ x3 + x4", data = hs, orthogonal = TRUE, do.fit = FALSE),
         list(data = hs), FALSE),
    list("HolzingerSwineford1939, three factors",
         lavaan::cfa("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9", data = hs,
                     do.fit = FALSE), list(data = hs), TRUE),
    list("a MIMIC model with fixed.x covariates", lavaan::sem("f =~ x1 + x2 + x3\nf ~ ageyr + sex", data = hs,
                                                              do.fit = FALSE), list(data = hs), TRUE),
    list("PoliticalDemocracy", lavaan::sem(political_democracy, data = lavaan::PoliticalDemocracy, do.fit = FALSE),
         list(data = lavaan::PoliticalDemocracy), TRUE),
    list("two groups, equal loadings",
         lavaan::cfa("f1 =~ x1 + x2 + x3\nf2 =~ x4 + x5 + x6", data = hs, group = "school",
                     group.equal = "loadings", do.fit = FALSE), list(data = hs, group = "school"), TRUE),
    list("two groups, free latent means",
         lavaan::cfa("f =~ x1 + x2 + x3\nf ~ 1", data = hs, group = "school",
                     group.equal = c("loadings", "intercepts"), do.fit = FALSE), list(data = hs, group = "school"),
         FALSE)
  )
  for (case in cases) {
    lavaan_answer <- lavaan_verdicts(do.call(lavaan_at_random, c(list(case[[2]]), case[[3]])))
    ours <- ram_identify(ram_from_lavaan(case[[2]]), seed = "3", prime = prime)
    expect_identical(ours$rank, as.integer(lavaan_answer$rank), label = case[[1]])
    expect_identical(ours$identified, lavaan_answer$identified, label = case[[1]])
    expect_identical(ours$identified_model, case[[4]], label = case[[1]])
    expect_identical(ours$free_directions, ours$n_parameters - ours$rank, label = case[[1]])
  }
})

test_that("the answer has the agreed shape, with the free directions as groups of parameters", {
  # One factor with two indicators: loading (1), residual variances (2, 3)
  # and the factor's variance (4) all move together, and so does the
  # defined λ²φ, but not λφ, the covariance of the indicators.
  spec <- ram_from_lavaan(lavaan::cfa("f =~ x1 + x2", data = hs, do.fit = FALSE))
  spec$defined <- list(c("p1", "p4", "*"), c("p1", "p1", "*", "p4", "*"))
  result <- ram_identify(spec, seed = "1", prime = prime)
  # The bound of the general path, (q + d + 1)(r + 1)(3N + 2 + δ') / (p - 1):
  # 4 parameters, 2 defined ones, rank 3, 3 variables, and the gradient of
  # λ²φ of degree 3.
  expect_identical(result, list(identified = rep(FALSE, 4), defined = c(TRUE, FALSE), rank = 3L,
                                n_parameters = 4L, free_directions = 1L, identified_model = FALSE, moments = 3,
                                constraint_rank = 0L, directions = list(1:4),
                                error_bound = 7 * 4 * 14 / (as.numeric(prime) - 1), seed = "1", prime = prime))
  # Scalar invariance with both latent means free: the intercepts and the
  # latent means move together; fixing the first group's mean identifies all.
  fit <- lavaan::cfa("f =~ x1 + x2 + x3\nf ~ 1", data = hs, group = "school",
                     group.equal = c("loadings", "intercepts"), do.fit = FALSE)
  spec <- ram_from_lavaan(fit)
  pt <- lavaan::parTable(fit)
  free <- pt[pt$free > 0, ]
  moving <- ram_identify(spec, seed = "2", prime = prime)$directions
  expect_length(moving, 1L)
  expect_setequal(paste(free$lhs, free$op, free$group)[moving[[1]]],
                  c("x1 ~1 1", "x2 ~1 1", "x3 ~1 1", "f ~1 1", "x1 ~1 2", "x2 ~1 2", "x3 ~1 2", "f ~1 2"))
  first_mean <- free$free[free$op == "~1" & free$lhs == "f" & free$group == 1]
  spec$constraints <- c(spec$constraints,
                        list(list(program = c(paste0("p", first_mean), "0.5", "-"), linear = TRUE, target = NA)))
  expect_true(ram_identify(spec, seed = "2", prime = prime)$identified_model)
})

test_that("a mixed graph gets the answers of generic_identify, and a run repeats from its seed and prime", {
  # M ~ T; Y ~ M + T; T ~~ Y with T = 1, M = 2, Y = 3, parameters in the
  # order of generic_identify: paths, the covariance, the variances.
  spec <- list(groups = list(list(n = 3, observed = 1:3, means = FALSE)),
               entries = data.frame(group = 1, matrix = c("A", "A", "A", "S", "S", "S", "S"),
                                    row = c(2, 3, 3, 1, 1, 2, 3), col = c(1, 2, 1, 3, 1, 2, 3), kind = "free",
                                    param = 1:7, value = NA),
               n_parameters = 7, constraints = list(), defined = list())
  ours <- ram_identify(spec, seed = "11", prime = prime)
  today <- generic_identify(3, matrix(c(1, 2, 2, 3, 1, 3), ncol = 2, byrow = TRUE), matrix(c(1, 3), ncol = 2),
                            seed = "11", prime = prime)
  expect_identical(ours$identified, today$parameters$identified)
  expect_identical(ours$directions, list(c(3L, 4L, 7L)))
  expect_identical(ram_identify(spec, seed = "11", prime = prime), ours)
  skip_if_not_installed("gmp")
  searched <- ram_identify(spec, seed = "5")
  expect_true(as.logical(gmp::isprime(gmp::as.bigz(searched$prime))))
  expect_identical(ram_identify(spec, seed = searched$seed, prime = searched$prime), searched)
})

test_that("a malformed model fails with velmora_bad_argument and names what is wrong", {
  # The model layer builds the RAM form; the compiled bridge refuses what it
  # cannot read and the core checks the rest.
  good <- ram_from_lavaan(lavaan::cfa("f =~ x1 + x2 + x3", data = hs, do.fit = FALSE))
  change <- function(f) {
    spec <- good
    f(spec)
  }
  cases <- list(
    list(list(), "spec lacks its element groups"),
    list(change(function(s) { s$groups[[1]]$n <- 0; s }), "group 1 has no variables"),
    list(change(function(s) { s$groups[[1]]$means <- NA; s }), "group 1 of spec should say TRUE or FALSE for means"),
    list(change(function(s) { s$entries$kind[2] <- "frei"; s }),
         "row 2 of entries has the kind 'frei', not free, fixed or data"),
    list(change(function(s) { s$entries$matrix[3] <- "B"; s }), "row 3 of entries has the matrix 'B'"),
    list(change(function(s) { s$entries$param[2] <- NA; s }), "row 2 of entries is free but names no parameter"),
    list(change(function(s) { s$entries$col[1] <- NA; s }), "row 1 of entries names variable NA outside 1..4"),
    list(change(function(s) { s$constraints <- list(list(program = c("p1", "p9", "-"), linear = TRUE)); s }),
         "constraint 1: token 2 ('p9') names a parameter outside p1..p6"),
    list(change(function(s) { s$entries$row[2] <- 9; s }), "row 2 of entries names variable 9 outside 1..4 of group 1"),
    list(change(function(s) { s$entries$value[1] <- "one"; s }), "row 1 of entries has the value 'one'")
  )
  for (case in cases) {
    expect_error(ram_identify(case[[1]], seed = "1", prime = prime), case[[2]], fixed = TRUE,
                 class = "velmora_bad_argument")
  }
  expect_error(ram_identify(good, seed = "1", prime = "7"), "The prime should be between 2^58 and 2^59",
               fixed = TRUE, class = "velmora_bad_argument")
  # Ragged columns and a count of parameters that is no whole number are
  # refused, not read out of bounds.
  ragged <- good
  ragged$entries <- as.list(ragged$entries)
  ragged$entries$matrix <- ragged$entries$matrix[1]
  nan <- good
  nan$n_parameters <- NaN
  for (s in list(ragged, nan)) expect_error(velmora_ram_bridge(s, "1", prime), class = "std::invalid_argument")
})

test_that("an unlucky point is the package's condition and names the seed", {
  # A feedback loop of fixed paths 2 and 0.5: I - A is singular.
  spec <- list(groups = list(list(n = 2, observed = 1:2, means = FALSE)),
               entries = data.frame(group = 1, matrix = c("A", "A", "S", "S"), row = c(2, 1, 1, 2),
                                    col = c(1, 2, 1, 2), kind = c("fixed", "fixed", "free", "free"),
                                    param = c(NA, NA, 1, 2), value = c("2", "0.5", NA, NA)),
               n_parameters = 2)
  expect_error(ram_identify(spec, seed = "4", prime = prime),
               "I - A of group 1 is singular at the random point of this run (the paths along a directed cycle multiply out to 1, an unlucky draw): run again with another seed (this was seed 4",
               fixed = TRUE, class = "velmora_unlucky_draw")
})

test_that("the generic test is refused under a low velmora.max_memory and stopped by setTimeLimit", {
  old <- options(velmora.max_memory = 1e6)
  on.exit(options(old))
  # A complete acyclic graph on 70 variables: 2,415 directed edges, about
  # 93 MB, refused before anything is allocated.
  pairs <- t(combn(70, 2))
  expect_error(generic_identify(70, pairs, NULL, seed = "1", prime = prime),
               paste("The generic test of a model with 2415 directed edges, 0 bidirected edges and n = 70 variables",
                     "needs about"),
               fixed = TRUE, class = "velmora_insufficient_memory")
  # The same graph as a RAM form with means: the general path.
  spec <- list(groups = list(list(n = 70, observed = 1:70, means = TRUE)),
               entries = data.frame(group = 1, matrix = c(rep("A", 2415), rep("S", 70)),
                                    row = c(pairs[, 2], 1:70), col = c(pairs[, 1], 1:70), kind = "free",
                                    param = 1:2485, value = NA),
               n_parameters = 2485)
  expect_error(ram_identify(spec, seed = "1", prime = prime),
               "but only 1.0 MB is available (the limit is options(velmora.max_memory = ) when set",
               fixed = TRUE, class = "velmora_insufficient_memory")
  # A small need is never refused, whatever the limit.
  small <- t(combn(40, 2))
  expect_true(generic_identify(40, small, NULL, seed = "1", prime = prime)$identified_model)
  options(velmora.max_memory = NULL)

  # 2,016 directed edges take seconds; the time limit stops the run in the
  # elimination, with R's own error, and the next run is unaffected.
  pairs <- t(combn(64, 2))
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  expect_error(generic_identify(64, pairs, NULL, seed = "1", prime = prime), "reached elapsed time limit")
  setTimeLimit()
  spec <- list(groups = list(list(n = 700, observed = 1:700, means = TRUE)),
               entries = data.frame(group = 1, matrix = rep(c("S", "M"), each = 700), row = rep(1:700, 2),
                                    col = c(1:700, rep(NA, 700)), kind = "free", param = 1:1400, value = NA),
               n_parameters = 1400)
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  expect_error(ram_identify(spec, seed = "1", prime = prime), "reached elapsed time limit")
  setTimeLimit()
  expect_true(ram_identify(ram_from_lavaan(lavaan::cfa("f =~ x1 + x2 + x3", data = hs, do.fit = FALSE)),
                           seed = "1", prime = prime)$identified_model)
})

test_that("every failure of the compiled test reaches R as the package's condition", {
  # The conditions as Rcpp raises them: the C++ class first.
  cpp_error <- function(class, message) {
    structure(class = c(class, "C++Error", "error", "condition"), list(message = message, call = NULL))
  }
  cases <- list(
    list("velmora::InsufficientMemory", "velmora_insufficient_memory", "or raise the limit"),
    list("velmora::OutOfMemory", "velmora_out_of_memory", "failed"),
    list("std::invalid_argument", "velmora_bad_argument", "failed"),
    list("std::runtime_error", "velmora_unlucky_draw", "(this was seed 8;"),
    list("velmora::DivisionByZero", "velmora_unlucky_draw", "(this was seed 8;"),
    list("std::logic_error", "velmora_internal_error", "failed")
  )
  for (case in cases) {
    expect_error(core_call(stop(cpp_error(case[[1]], "failed")), "8"), case[[3]], fixed = TRUE,
                 class = case[[2]], label = case[[1]])
  }
  # generic_identify() leaves an unlucky point to its caller, which names
  # the seed of the model's run; R's own errors pass through.
  expect_error(core_call(stop(cpp_error("std::runtime_error", "failed")), "8", unlucky = FALSE),
               class = "std::runtime_error")
  expect_error(core_call(stop("plain"), "8"), "plain", class = "simpleError")
})
