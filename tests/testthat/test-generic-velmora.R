# velmora() on models that are not trees: routing to the generic test, the
# answers of the hand examples in lavaan syntax, agreement with the exact
# tree algorithm on trees, the shape of the result, and the refusal helper
# for the functions that need a tree.

test_that("hand examples in lavaan syntax get their known answers, one row per edge and pair", {
  # label, syntax, method, identified by row ("from type to"), model identified
  cases <- list(
    list("instrument", "X ~ Z\nY ~ X\nX ~~ Y", "tree",
         c("Z -> X" = TRUE, "X -> Y" = TRUE, "X <-> Y" = TRUE), TRUE),
    list("confounded pair", "Y ~ X\nX ~~ Y", "tree", c("X -> Y" = FALSE, "X <-> Y" = FALSE), FALSE),
    list("mediation", "M ~ T\nY ~ M + T", "generic",
         c("T -> M" = TRUE, "T -> Y" = TRUE, "M -> Y" = TRUE), TRUE),
    list("mediation, T <-> Y", "M ~ T\nY ~ M + T\nT ~~ Y", "generic",
         c("T -> M" = TRUE, "T -> Y" = FALSE, "M -> Y" = TRUE, "T <-> Y" = FALSE), FALSE),
    list("feedback loop, two instruments", "X ~ Y + Z1\nY ~ X + Z2\nX ~~ Y\nZ1 ~~ 0*Z2", "generic",
         c("Y -> X" = TRUE, "Z1 -> X" = TRUE, "X -> Y" = TRUE, "Z2 -> Y" = TRUE, "X <-> Y" = TRUE), TRUE),
    list("feedback loop, one instrument", "X ~ Y + Z1\nY ~ X\nX ~~ Y", "generic",
         c("Y -> X" = FALSE, "Z1 -> X" = FALSE, "X -> Y" = TRUE, "X <-> Y" = FALSE), FALSE)
  )
  for (case in cases) {
    fit <- velmora(case[[2]], seed = "1", prime = test_prime, fun = "lavaan", auto.var = TRUE)
    table <- as.data.frame(fit)
    table <- table[!is.na(table$type), ]
    expect_identical(fit$method, case[[3]], label = case[[1]])
    verdicts <- stats::setNames(table$identified, paste(table$from, table$type, table$to))
    expect_identical(verdicts[sort(names(verdicts))], case[[4]][sort(names(case[[4]]))], label = case[[1]])
    expect_identical(summary(fit)$identified, case[[5]], label = case[[1]])
    expect_identical(table$values %in% 0L, !table$identified, label = case[[1]])
  }
})

test_that("a generic result keeps the test's answer, prints its verdict and repeats from its seed", {
  fit <- velmora("M ~ T\nY ~ M + T\nT ~~ Y", seed = "7", prime = test_prime)
  expect_s3_class(fit, "velmora")
  expect_null(fit$raw)
  expect_identical(fit[c("seed", "prime", "method")], list(seed = "7", prime = test_prime, method = "generic"))
  expect_identical(fit$engine[c("rank", "n_parameters", "free_directions", "identified_model")],
                   list(rank = 6L, n_parameters = 7L, free_directions = 1L, identified_model = FALSE))
  expect_identical(velmora(fit$model, seed = fit$seed, prime = fit$prime), fit)
  # A list mixes trees and other models.
  fits <- velmora(list(tree = "X ~ Z\nY ~ X", other = fit$model), seed = c("1", "7"), prime = test_prime)
  expect_identical(fits$other, fit)
  expect_identical(fits$tree$method, "tree")
  out <- capture.output(printed <- print(fit))
  expect_identical(out[1:4], c(
    "velmora: 3 observed variables, 3 regressions, 1 residual covariance; read as",
    "lavaan::sem() reads it",
    "  regressions: 2 with one value; 1 not identified: Y ~ T",
    "  variances and covariances: 2 with one value; 2 not identified: Y ~~ T, Y ~~ Y"))
  # Why it is no tree is said by summary(), not by print().
  expect_identical(summary(fit)$problem, "Y has two parents (M and T), so the directed edges do not form a tree")
  expect_true("  regressions: 2 with one value; 1 not identified: Y ~ T" %in% out)
  expect_true("The model is not identified: 1 free direction." %in% out)
  expect_identical(printed, fit)
  s <- summary(fit)
  expect_identical(s[c("method", "identified", "free_directions", "solutions")],
                   list(method = "generic", identified = FALSE, free_directions = 1L, solutions = Inf))
  expect_setequal(s$not_identified, c("Y ~ T", "Y ~~ T", "Y ~~ Y"))
  expect_identical(unname(s$status), c(4L, 0L, 0L, 3L))
  out <- capture.output(print(s))
  expect_true("Decided by the generic rank test of the Jacobian at a random point." %in% out)
  # An identified mixed graph of observed variables has its values counted.
  identified <- summary(velmora("M ~ T\nY ~ M + T", seed = "1", prime = test_prime))
  expect_identical(identified[c("identified", "free_directions", "solutions", "verdict")],
                   list(identified = TRUE, free_directions = 0L, solutions = 1, verdict = "identified, with one solution"))
})

test_that("the data frame of a generic result has the documented columns and types", {
  fit <- velmora("x2 ~ x1 + y1\ny2 ~ x1 + y1\nx1 ~~ y1\nx2 ~~ y2", seed = "1", prime = test_prime, fun = "lavaan",
                 auto.var = TRUE)
  table <- as.data.frame(fit)
  expect_identical(vapply(table, class, ""),
                   c(lhs = "character", op = "character", rhs = "character", group = "integer", label = "character",
                     identified = "logical", status = "character", values = "integer", from = "character",
                     to = "character", type = "character", route = "character", witness = "character",
                     from_node = "integer", to_node = "integer", parameter = "integer"))
  expect_identical(names(as.data.frame(velmora("Y ~ X", seed = "1", prime = test_prime))), names(table))
  edges <- table[!is.na(table$type), ]
  expect_identical(sort(edges$type), c(rep("->", 4), "<->", "<->"))
  expect_identical(fit$model$names[edges$from_node], edges$from)
  # Everything here is identified, with one value each (counted); no witness.
  expect_true(all(table$identified))
  expect_identical(table$values, rep(1L, nrow(table)))
  expect_identical(unique(table$status), "one value")
  expect_identical(unique(edges$route), "generic")
  expect_true(all(is.na(table$witness)))
  # Without the count, the generic test's verdict: identified, values NA.
  old <- options(velmora.count_limit = 0)
  on.exit(options(old))
  uncounted <- as.data.frame(velmora("x2 ~ x1 + y1\ny2 ~ x1 + y1\nx1 ~~ y1\nx2 ~~ y2", seed = "1", prime = test_prime,
                                     fun = "lavaan", auto.var = TRUE))
  expect_identical(uncounted$values, rep(NA_integer_, nrow(table)))
  expect_identical(unique(uncounted$status), "identified")
})

test_that("on trees the generic test and the exact algorithm agree edge by edge", {
  # Random trees through velmora_model's parent-vector form, then golden
  # models; the generic test decides the same tree at its own random point.
  set.seed(8)
  random_tree <- function(n, pairs) {
    all_pairs <- t(utils::combn(n, 2))
    velmora_model(vapply(2:n, function(k) sample.int(k - 1L, 1L), 1L),
                  all_pairs[sample(nrow(all_pairs), min(pairs, nrow(all_pairs))), , drop = FALSE])
  }
  models <- lapply(list(c(3, 2), c(5, 4), c(6, 9), c(8, 10), c(9, 20), c(12, 30)), function(s) random_tree(s[1], s[2]))
  golden <- read_json_lines(golden_file("models.jsonl"))
  small <- Filter(function(m) length(m$directed) < 40L, golden)
  models <- c(models, lapply(small[seq(1, length(small), length.out = 12)], function(m) {
    args <- golden_model_args(m)
    velmora_model(args$directed, if (nrow(args$bidirected) > 0L) args$bidirected)
  }))
  seen <- c(identified = 0, not = 0)
  for (model in models) {
    exact <- as.data.frame(velmora(model, seed = "3", prime = test_prime))
    exact <- exact[exact$type %in% "->", ]
    generic <- generic_identify(length(model$names), model$directed, model$bidirected, seed = "3", prime = test_prime)
    lambda <- generic$parameters[generic$parameters$type == "->", ]
    expect_identical(lambda$to, exact$to_node)
    expect_identical(lambda$identified, exact$values > 0L,
                     label = paste(deparse(model$parents), deparse(unname(model$bidirected))))
    # An identified tree model has all its parameters identified.
    expect_identical(generic$identified_model, all(exact$identified))
    seen <- seen + c(sum(exact$identified), sum(!exact$identified))
  }
  expect_true(all(seen > 10))
})

test_that("require_tree_fit() lets tree results through and refuses others, saying what to use", {
  tree <- velmora("X ~ Z\nY ~ X", seed = "1", prime = test_prime)
  expect_identical(require_tree_fit(tree, "velmora_estimate()"), tree)
  mediation <- velmora("M ~ T\nY ~ M + T", seed = "1", prime = test_prime)
  caller <- function(fit) require_tree_fit(fit, "velmora_estimate()", sys.call())
  condition <- tryCatch(caller(mediation), error = identity)
  expect_identical(class(condition)[1:2], c("velmora_not_a_tree", "velmora_error"))
  expect_identical(conditionCall(condition), quote(caller(mediation)))
  for (text in c("velmora_estimate() needs a model whose directed edges form a tree",
                 "Y has two parents (M and T)", "generic rank test", "lavaan::sem()")) {
    expect_true(grepl(text, conditionMessage(condition), fixed = TRUE), label = text)
  }
})

test_that("a singular I - Lambda at the random point becomes a classed error with advice", {
  # The core reports an unlucky draw as std::runtime_error; velmora() turns
  # it into a velmora condition that names the seed and says what to do.
  singular <- function(...) {
    stop(structure(class = c("std::runtime_error", "C++Error", "error", "condition"),
                   list(message = "I - Lambda is singular at the random point of this run: run again with another seed",
                        call = NULL)))
  }
  condition <- tryCatch(engine_run(velmora_model("X ~ Y\nY ~ X"), "5", test_prime, engine = singular),
                        error = identity)
  expect_identical(class(condition)[1:2], c("velmora_unlucky_draw", "velmora_error"))
  expect_match(conditionMessage(condition), "I - Lambda is singular at the random point of this run: run again with another seed (this was seed 5", fixed = TRUE)
})

test_that("an identified mixed graph that is no tree has the values of its parameters counted", {
  fit <- velmora("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C\nD ~ E", fun = "lavaan", auto.var = TRUE, seed = "1", prime = test_prime)
  table <- as.data.frame(fit)
  expect_identical(fit$method, "generic")
  two <- paste(table$lhs, table$op, table$rhs)[table$status == "two values"]
  expect_setequal(two, c("A ~ R", "B ~ R", "C ~ R", "A ~~ R", "B ~~ R", "C ~~ R"))
  expect_true(all(table$values[table$status == "one value"] == 1L))
  expect_identical(summary(fit)$verdict, "identified, with two solutions")
  # A fixed value is counted through the equations of the RAM form.
  fixed <- as.data.frame(velmora("M ~ T\nY ~ M + 0.3*T\nT ~~ Y", seed = "1", prime = test_prime))
  expect_identical(unique(fixed$status), "one value")
})
