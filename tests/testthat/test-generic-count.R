# The number of values of every parameter: hand models with known counts,
# models that are not identified, agreement with the tree algorithm (golden,
# the small models of every class, random trees) and with Singular's counts
# of small models (fixtures/count-truths.json, made by tools/count_truths.R),
# CFAs whose factors flip sign, the joint solutions of trees,
# reproducibility, the count limit, memory and interruption.

prime <- "288230376151711813"
edges <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)

with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  force(code)
}

# A tree's counts of its directed edges, in the order of the parent vector.
tree_counts <- function(parents, bidirected, seed = "1") {
  n <- length(parents) + 1L
  directed <- if (n > 1L) cbind(parents, 2:n) else NULL
  if (!is.null(bidirected) && nrow(bidirected) > 0L) {
    bidirected <- unique(t(apply(bidirected, 1, sort)))
  } else {
    bidirected <- NULL
  }
  counts <- count_values(n, directed, bidirected, seed = seed, prime = prime)
  counts$parameters$values[seq_len(n - 1L)]
}

tree_identifiability <- function(parents, bidirected) {
  result <- velmora_identify(bidirected, parents, "1", prime)
  vapply(result$identification, function(e) e$identifiability, integer(1))[-1]
}

test_that("hand models get their counts, one row per parameter in the generic order", {
  # Nodes: the two models of several values as written (1..5, 1..6); Z = 1,
  # X = 2, Y = 3 | T = 1, M = 2, Y = 3 | Z1 = 1, Z2 = 2, X = 3, Y = 4.
  cases <- list(
    list("every edge two values", 5, edges(1, 2, 1, 3, 2, 4, 5, 2),
         edges(1, 2, 1, 3, 1, 4, 1, 5, 3, 5, 4, 5), c(rep(2L, 4), c(2L, 2L, 2L, 1L, 2L, 2L), c(1L, 2L, 2L, 2L, 1L)), 2),
    list("every edge four values", 6, edges(1, 3, 1, 6, 2, 6, 3, 2, 5, 3, 5, 4, 5, 6, 6, 4),
         edges(1, 2, 1, 3, 1, 4, 2, 5, 3, 5, 5, 6), c(rep(4L, 8), rep(4L, 6), c(1L, 4L, 4L, 4L, 1L, 4L)), 4),
    list("mediation", 3, edges(1, 2, 2, 3, 1, 3), NULL, rep(1L, 6), 1),
    list("instrument", 3, edges(1, 2, 2, 3), edges(2, 3), rep(1L, 6), 1),
    # X -> Y -> X with X <-> Y and instruments Z1 -> X, Z2 -> Y. The error of
    # Y is uncorrelated with Z1 and Z2: sigma(Z, Y) - l_XY sigma(Z, X) -
    # l_Z2Y sigma(Z, Z2) = 0 for Z = Z1, Z2, two linear equations in
    # (l_XY, l_Z2Y) with one solution; the same for X. Every parameter has one
    # value, and there is one solution.
    list("feedback loop, two instruments", 4, edges(1, 3, 2, 4, 3, 4, 4, 3), edges(3, 4), rep(1L, 9), 1),
    # A free direction: only the variance of X (sigma_XX) is identified.
    list("X -> Y, X <-> Y", 2, edges(1, 2), edges(1, 2), c(0L, 0L, 1L, 0L), Inf),
    list("mediation, T <-> Y", 3, edges(1, 2, 2, 3, 1, 3), edges(1, 3), c(1L, 1L, 0L, 0L, 1L, 1L, 0L), Inf)
  )
  for (case in cases) {
    counts <- count_values(case[[2]], case[[3]], case[[4]], seed = "11", prime = prime)
    generic <- generic_identify(case[[2]], case[[3]], case[[4]], seed = "11", prime = prime)
    expect_identical(counts$parameters[c("type", "from", "to")], generic$parameters[c("type", "from", "to")],
                     label = case[[1]])
    expect_identical(counts$parameters$values, case[[5]], label = case[[1]])
    expect_identical(counts$parameters$values > 0L, generic$parameters$identified, label = case[[1]])
    expect_identical(counts$solutions, case[[6]], label = case[[1]])
    expect_true(counts$determined, label = case[[1]])
    expect_null(counts$reason, label = case[[1]])
  }
})

test_that("a tree's counts are the tree algorithm's values on every golden model", {
  models <- read_json_lines(golden_file("models.jsonl"))
  with_options(list(velmora.count_limit = Inf), {
    for (k in seq_along(models)) {
      args <- golden_model_args(models[[k]])
      expect_identical(tree_counts(args$directed, args$bidirected),
                       tree_identifiability(args$directed, args$bidirected), label = paste("golden model", k))
    }
  })
})

test_that("a tree's counts are the values of every model of at most four nodes and of random trees", {
  classes <- read_json_lines(golden_file("classes_n1-4.jsonl"))
  for (k in seq_along(classes)) {
    args <- golden_model_args(classes[[k]])
    expected <- vapply(classes[[k]]$classes[-1], as.integer, integer(1))
    expect_identical(tree_counts(args$directed, args$bidirected), expected, label = paste("class model", k))
  }
  set.seed(3)
  for (k in 1:40) {
    n <- sample(3:9, 1)
    parents <- vapply(2:n, function(v) sample.int(v - 1L, 1L), integer(1))
    pairs <- t(combn(n, 2))
    bidirected <- pairs[runif(nrow(pairs)) < runif(1, 0.2, 0.8), , drop = FALSE]
    expect_identical(tree_counts(parents, bidirected, seed = as.character(k)),
                     tree_identifiability(parents, bidirected), label = paste("random tree", k))
  }
})

test_that("a run repeats from its seed and prime, and reports its counting primes", {
  directed <- edges(1, 2, 1, 3, 2, 4, 5, 2)
  bidirected <- edges(1, 2, 1, 3, 1, 4, 1, 5, 3, 5, 4, 5)
  first <- count_values(5, directed, bidirected, seed = "5", prime = prime)
  expect_identical(count_values(5, directed, bidirected, seed = "5", prime = prime), first)
  expect_identical(first[c("seed", "prime")], list(seed = "5", prime = prime))
  primes <- as.numeric(first$counting_primes)
  expect_length(primes, 2)
  expect_true(all(primes >= 2^15 & primes < 2^16))
  other <- count_values(5, directed, bidirected, seed = "6", prime = prime)
  expect_false(identical(other$counting_primes, first$counting_primes))
  expect_identical(other$parameters, first$parameters)
  # Without a prime the run's prime is searched, as for the generic test.
  skip_if_not_installed("gmp")
  searched <- count_values(5, directed, bidirected, seed = "5")
  expect_identical(searched$prime, generic_identify(5, directed, bidirected, seed = "5")$prime)
})

test_that("models beyond options(velmora.count_limit) or at an unlucky point are not counted, with the reason", {
  directed <- edges(1, 2, 1, 3, 2, 4, 5, 2)
  bidirected <- edges(1, 2, 1, 3, 1, 4, 1, 5, 3, 5, 4, 5)
  with_options(list(velmora.count_limit = 3), {
    counts <- count_values(5, directed, bidirected, seed = "1", prime = prime)
  })
  expect_identical(counts$parameters$values, rep(NA_integer_, 15))
  expect_identical(counts$solutions, NA_real_)
  expect_false(counts$determined)
  expect_identical(counts$reason, paste("The values were not counted: the model has 4 directed edges, more than",
                                        "the limit of 3 set by options(velmora.count_limit = )."))
  expect_length(counts$counting_primes, 0)
  # print() of the result names the limit that left the values uncounted.
  with_options(list(velmora.count_limit = 3), {
    fit <- velmora(velmora_model(matrix(c(1, 2, 1, 3, 2, 4, 5, 2), ncol = 2, byrow = TRUE), bidirected),
                   seed = "1", prime = prime)
  })
  expect_match(gsub("\\s+", " ", paste(capture.output(print(fit)), collapse = " ")),
               "not counted (the model has 4 directed edges, more than the limit of 3 for acyclic models set by",
               fixed = TRUE)
  # Parameters that are not identified are 0 all the same.
  with_options(list(velmora.count_limit = 0), {
    expect_identical(count_values(2, edges(1, 2), edges(1, 2), seed = "1", prime = prime)$parameters$values,
                     c(0L, 0L, NA, 0L))
  })
  # An unlucky counting point (I - Lambda singular) is reported as such.
  unlucky <- count_values(4, edges(1, 3, 2, 4, 3, 4, 4, 3), edges(3, 4), seed = "36462", prime = prime)
  expect_identical(unlucky$parameters$values, rep(NA_integer_, 9))
  expect_match(unlucky$reason, "I - Lambda is singular at a random point of this run (an unlucky draw)", fixed = TRUE)
  for (bad in list(-1, 2.5, "20", NA_real_, c(10, 20), c(a = 1, b = 2, c = 3))) {
    with_options(list(velmora.count_limit = bad), {
      expect_error(count_values(2, edges(1, 2), NULL, seed = "1", prime = prime),
                   "The option velmora.count_limit should be a single whole number of unknowns",
                   fixed = TRUE, class = "velmora_bad_argument")
    })
  }
  # A model with latent variables meets the limit of its own, and print()
  # says how many unknowns its equations have.
  with_options(list(velmora.count_limit = c(acyclic = 40, cyclic = 25, latent = 5)), {
    cfa <- velmora("F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6", fun = "cfa", seed = "1", prime = prime)
  })
  expect_identical(as.data.frame(cfa)$status, rep("identified", 13))
  expect_match(gsub("\\s+", " ", paste(capture.output(print(cfa)), collapse = " ")),
               paste("not counted (the model has 7 unknowns in its equations after the elimination of the variances,",
                     "covariances and intercepts, more than the limit of 5 for latent-variable models set by"),
               fixed = TRUE)
  expect_identical(with_options(list(velmora.count_limit = 7), count_limit()),
                   c(acyclic = 7, cyclic = 7, latent = 7))
})

test_that("a count past options(velmora.count_seconds) stops and leaves the verdict as it is", {
  # The oblique bifactor of three specific factors: its count takes about
  # half a second on a fast machine; the verdict and repairs a few ms.
  bifactor <- paste("g =~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9", "f1 =~ x1 + x2 + x3",
                    "f2 =~ x4 + x5 + x6", "f3 =~ x7 + x8 + x9", sep = "\n")
  stopped <- with_options(list(velmora.count_seconds = 0.001),
                          velmora(bifactor, fun = "cfa", seed = "1", prime = prime))
  full <- velmora(bifactor, fun = "cfa", seed = "1", prime = prime)
  expect_match(stopped$count$reason, "the count took longer than its limit of 0.001 s (options(velmora.count_seconds = )",
               fixed = TRUE)
  expect_true(all(is.na(stopped$count$values[as.logical(stopped$engine$identified)])))
  expect_identical(stopped$engine, full$engine)
  expect_identical(stopped$repairs, full$repairs)
  expect_false(anyNA(full$count$values))
})

test_that("invalid graphs fail as for the generic test", {
  expect_error(count_values(0, NULL, NULL), "`n` should be a single positive whole number",
               fixed = TRUE, class = "velmora_bad_argument")
  expect_error(count_values(3, edges(1, 4), NULL, seed = "1", prime = prime),
               "row 1 of directed names a node outside 1..n", fixed = TRUE, class = "velmora_bad_argument")
  expect_error(count_values(3, NULL, edges(1, 2, 2, 1), seed = "1", prime = prime),
               "row 2 of bidirected repeats row 1", fixed = TRUE, class = "velmora_bad_argument")
})

test_that("a count that would not fit in memory is refused, and setTimeLimit stops a long one", {
  # The generic test that comes first is measured as generic_identify()
  # measures it (the matrices of the count, in the C++ tests): a complete
  # acyclic graph on 70 variables needs about 93 MB.
  with_options(list(velmora.max_memory = 1e6), {
    expect_error(count_values(70, t(combn(70, 2)), NULL, seed = "1", prime = prime),
                 "The generic test of a model with 2415 directed edges", class = "velmora_insufficient_memory")
  })
  # 30 directed edges and 71 solutions: about half a second of Gröbner bases
  # on a fast machine, so a limit of a tenth of that stops it inside the
  # basis, whose callbacks check the limit.
  directed <- edges(1, 5, 6, 9, 2, 6, 2, 9, 1, 10, 8, 9, 5, 9, 7, 8, 5, 8, 1, 12, 5, 10, 5, 6, 7, 10, 10, 12,
                    9, 12, 3, 7, 3, 5, 2, 5, 6, 10, 2, 11, 8, 12, 1, 11, 1, 6, 2, 12, 3, 9, 4, 7, 1, 3, 6, 11,
                    9, 11, 5, 11)
  bidirected <- edges(1, 2, 8, 3, 3, 7, 10, 6, 5, 2, 6, 1, 4, 6, 9, 2, 1, 12, 8, 5, 5, 6, 11, 3, 6, 9, 2, 11,
                      2, 10, 7, 5, 5, 4, 6, 7, 5, 9, 12, 3, 1, 7, 8, 4, 12, 4, 7, 2, 6, 3, 10, 1, 5, 3, 3, 1,
                      3, 2, 2, 4, 7, 9, 2, 8, 1, 4, 8, 9, 7, 12, 4, 10)
  with_options(list(velmora.count_limit = Inf), {
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    on.exit(setTimeLimit())
    expect_error(count_values(12, directed, bidirected, seed = "1", prime = prime), "reached elapsed time limit")
    setTimeLimit()
  })
  expect_identical(count_values(3, edges(1, 2, 2, 3), edges(2, 3), seed = "1", prime = prime)$solutions, 1)
})

test_that("velmora() counts as Singular does, on small models of every kind, ordinal and two-level ones too", {
  truths <- jsonlite::read_json(test_path("fixtures", "count-truths.json"))
  for (truth in truths) {
    options <- truth$options
    for (o in c("group.equal", "ordered")) if (!is.null(options[[o]])) options[[o]] <- unlist(options[[o]])
    # Categories per ordinal variable come as a list in the order of ordered.
    if (length(options$categories) > 1L) options$categories <- stats::setNames(unlist(options$categories), options$ordered)
    fit <- do.call(velmora, c(list(truth$syntax, seed = "1", prime = prime, fun = truth$fun), options))
    table <- as.data.frame(fit)
    level <- if (is.null(table$level)) "" else table$level
    key <- vapply(truth$parameters, function(p) paste(p$lhs, p$op, p$rhs, p$group, if (is.null(p$level)) "" else p$level), "")
    expected <- vapply(truth$parameters, function(p) as.integer(p$values), 1L)
    expect_identical(table$values[match(key, paste(table$lhs, table$op, table$rhs, table$group, level))], expected,
                     label = truth$name)
    expect_identical(solution_count(fit), if (is.null(truth$solutions)) NA_real_ else as.numeric(truth$solutions),
                     label = truth$name)
  }
})

test_that("a model that is not identified counts the same values on a slice of its fibre as by eliminants", {
  # Sign flips (std.lv), free scales, random effects, means, groups,
  # constraints and a defined parameter.
  cases <- list(
    list("g =~ x1 + x2 + x3 + x4 + x5 + x6\ns1 =~ x1 + x2 + x3\ns2 =~ x4 + x5 + x6", fun = "cfa"),
    list("g =~ x1 + x2 + x3 + x4 + x5 + x6\ns1 =~ x1 + x2 + x3\ns2 =~ x4 + x5 + x6", fun = "cfa", std.lv = TRUE),
    list("F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5\nF2 ~~ 0*F1\nx4 ~~ x5", fun = "cfa"),
    list("i =~ 1*y1 + 1*y2 + 1*y3\ns =~ 0*y1 + 1*y2 + 2*y3\nq =~ 0*y1 + 1*y2 + 4*y3", fun = "growth"),
    list("F =~ x1 + x2 + x3\nF ~ NA*1", fun = "cfa", meanstructure = TRUE),
    list("F =~ x1 + x2 + c(l, l)*x3\nx3 ~~ x2", fun = "cfa", ngroups = 2),
    list("F =~ x1 + b*x2 + c*x3 + d*x4\nb == c*d\nx1 ~~ x2 + x3 + x4\nx2 ~~ x3\nr := b*c", fun = "cfa",
         meanstructure = TRUE))
  for (case in cases) {
    fit <- suppressWarnings(do.call(velmora, c(case, list(seed = "1", prime = prime))))
    engine <- fit$engine
    expect_gt(engine$free_directions, 0L, label = case[[1]])
    counts <- lapply(c(0L, engine$free_directions), function(d) {
      velmora_count_ram_bridge(fit$model$spec, as.logical(engine$identified), as.logical(engine$defined), "1", prime,
                               c(40, 25, 150), d)
    })
    expect_true(any(!is.na(counts[[2]]$values) & counts[[2]]$values > 0L), label = case[[1]])
    for (part in c("values", "values_modulo", "defined_values", "stop")) {
      expect_identical(counts[[2]][[part]], counts[[1]][[part]], label = paste(case[[1]], part))
    }
  }
})

test_that("a CFA scaled by its factors' variances has 2^k solutions that differ in sign; with markers, one", {
  for (k in 1:3) {
    syntax <- paste(sprintf("F%d =~ x%d + x%d + x%d", 1:k, 3 * (1:k) - 2, 3 * (1:k) - 1, 3 * (1:k)), collapse = "\n")
    fit <- velmora(syntax, fun = "cfa", std.lv = TRUE, seed = "2", prime = prime)
    table <- as.data.frame(fit)
    loading <- table$op == "=~"
    expect_identical(table$status[loading], sprintf("two values (the sign of %s)", table$lhs[loading]))
    expect_identical(table$values[loading], rep(2L, 3 * k))
    expect_identical(unique(table$status[table$op == "~~" & table$lhs == table$rhs]), "one value")
    if (k >= 2) expect_identical(table$status[table$lhs == "F1" & table$rhs == "F2"], "two values (the sign of F1 or F2)")
    expect_identical(fit$count$solutions, 2^k)
    expect_identical(fit$count$solutions_modulo, 1)
    text <- gsub("\\s+", " ", paste(capture.output(print(fit)), collapse = " "))
    expect_match(text, sprintf("identified, with %s solutions (one up to the %s of %s)", c("two", "four", "eight")[k],
                               if (k == 1) "sign" else "signs", and_list(sprintf("F%d", 1:k))), fixed = TRUE)
    expect_match(text, "two values (the sign of F): two values which differ in the sign of the latent variable F",
                 fixed = TRUE)
    marker <- velmora(syntax, fun = "cfa", seed = "2", prime = prime)
    expect_identical(unique(as.data.frame(marker)$status), "one value")
    expect_identical(marker$count$solutions, 1)
    expect_length(marker$count$flips, 0)
  }
  # summary() counts the statuses of the flips after two values.
  status <- summary(fit)$status
  expect_identical(names(status)[1:2], c("one value", "two values"))
  expect_identical(status[["two values (the sign of F1)"]], 3L)
  expect_identical(status[["two values (the sign of F1 or F2)"]], 1L)
  expect_identical(utils::tail(names(status), 2), c("identified", "not identified"))
})

test_that("a tree's joint solutions are the product over its cycles, as its Gröbner basis counts them", {
  set.seed(8)
  checked <- 0L
  for (k in 1:300) {
    n <- sample(3:7, 1)
    parents <- vapply(2:n, function(v) sample.int(v - 1L, 1L), integer(1))
    pairs <- t(combn(n, 2))
    bidirected <- pairs[runif(nrow(pairs)) < runif(1, 0.3, 0.7), , drop = FALSE]
    model <- velmora_model(cbind(parents, 2:n), bidirected)
    fit <- velmora(model, seed = as.character(k), prime = prime)
    if (!identical(fit$method, "tree") || is.null(fit$count)) next
    directed <- model$directed
    counted <- count_values(n, directed, model$bidirected, seed = as.character(k), prime = prime)
    expect_identical(fit$count$solutions, counted$solutions, label = paste("random tree", k))
    expect_identical(fit$count$values, counted$parameters$values, label = paste("random tree", k))
    checked <- checked + 1L
  }
  expect_gt(checked, 50L)
})

test_that("defined parameters that are polynomials are counted, with the signs that change them", {
  med <- as.data.frame(velmora("M ~ a*X\nY ~ b*M + c*X\nab := a*b\nr := a/b", seed = "1", prime = prime))
  expect_identical(med$status[med$op == ":="], c("one value", "identified"))
  sem <- as.data.frame(velmora("F1 =~ x1 + l*x2 + x3\nF2 =~ x4 + x5 + x6\nF2 ~ b*F1\nd := l*b\nsq := b^2",
                               std.lv = TRUE, seed = "1", prime = prime))
  expect_identical(sem$status[sem$op == ":="], c("two values (the sign of F2)", "one value"))
  expect_identical(sem$values[sem$op == ":="], c(2L, 1L))
})

test_that("velmora() repeats its counts from its seed and prime", {
  for (syntax in c("F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6\nF2 ~ F1", "X ~ Z + Y\nY ~ X\nX ~~ Y")) {
    a <- velmora(syntax, std.lv = TRUE, seed = "9", prime = prime)
    expect_identical(velmora(syntax, std.lv = TRUE, seed = "9", prime = prime), a)
    expect_length(a$count$counting_primes, 2)
    expect_false(identical(velmora(syntax, std.lv = TRUE, seed = "10", prime = prime)$count$counting_primes,
                           a$count$counting_primes))
  }
})

test_that("count_status() names each count", {
  expect_identical(count_status(c(0L, 1L, 2L, 7L, NA)),
                   c("not identified", "one value", "two values", "7 values",
                     "identified (number of values not determined)"))
})
