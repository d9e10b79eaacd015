# Every golden model, written as an edge list in names that are not its node
# numbers, must give the routine's exact list, and the witnesses read back
# from the names must be the raw list's covariance entries and variables.
test_that("witnesses in names match the raw list for every golden model", {
  models <- read_json_lines(golden_file("models.jsonl"))
  expected <- read_json_lines(golden_file("expected.jsonl"))
  for (k in seq_along(models)) {
    args <- golden_model_args(models[[k]])
    n <- length(args$directed) + 1L
    labels <- sprintf("v%d_%d", sample(n), seq_len(n))
    edges <- data.frame(from = labels[args$directed], to = labels[seq_len(n)[-1]])
    pairs <- matrix(labels[args$bidirected], ncol = 2)
    model <- if (n == 1L) velmora_model(args$directed) else velmora_model(edges, pairs)
    if (n > 1L) expect_identical(model$names, labels)
    fit <- velmora(model, seed = args$seed, prime = args$prime)
    label <- paste("models.jsonl line", k)
    expect_identical(fit$raw, golden_result(expected[[k]]$result), label = label)

    table <- as.data.frame(fit)
    table <- table[table$type %in% "->", , drop = FALSE]
    expect_identical(table$to_node, seq_len(n)[-1], label = label)
    expect_identical(table$from, model$names[args$directed], label = label)
    # Each witness read back into node numbers, next to the raw entry's.
    numbers <- function(text) unname(model$index[text])
    read_back <- function(route, witness, values) {
      switch(route,
        none = list(NULL),
        instrument = {
          # cov(a, b) / cov(c, d), where var(a) stands for cov(a, a).
          sides <- strsplit(witness, " / ", fixed = TRUE)[[1]]
          cells <- lapply(sides, function(side) {
            inner <- strsplit(sub("^(cov|var)\\((.*)\\)$", "\\2", side), ", ", fixed = TRUE)[[1]]
            as.double(numbers(rep_len(inner, 2)))
          })
          list(cells[[1]], cells[[2]])
        },
        cycle = list(numbers(strsplit(sub(";.*$", "", witness), " - ", fixed = TRUE)[[1]]),
                     grepl(";", witness, fixed = TRUE)),
        path = list(numbers(strsplit(witness, " - ", fixed = TRUE)[[1]]))
      )
    }
    from_raw <- function(entry) {
      if (is.null(entry$type)) return(list(NULL))
      switch(entry$type,
        fraction = list(c(entry$numerator$i, entry$numerator$j), c(entry$denominator$i, entry$denominator$j)),
        cycle = list(entry$nodes, entry$identifiability == 1L),
        path = list(entry$nodes))
    }
    entries <- fit$raw$identification[-1]
    expect_identical(table$values, vapply(entries, function(e) e$identifiability, 0L), label = label)
    expect_identical(is.na(table$witness), table$route == "none", label = label)
    expect_identical(unname(Map(read_back, table$route, table$witness)), lapply(entries, from_raw),
                     label = label)
  }
})

# The covariance matrix of a model with known coefficients: with B[i, j] the
# coefficient of i -> j and Omega the error covariances,
# Sigma = (I - B)^-T Omega (I - B)^-1.
model_covariance <- function(names, edges, coefficients, pairs, pair_covariances) {
  n <- length(names)
  B <- matrix(0, n, n, dimnames = list(names, names))
  B[edges] <- coefficients
  Omega <- diag(n)
  dimnames(Omega) <- list(names, names)
  Omega[pairs] <- pair_covariances
  Omega[pairs[, 2:1]] <- pair_covariances
  inverse <- solve(diag(n) - B)
  t(inverse) %*% Omega %*% inverse
}

test_that("an instrument's witness, read in names, gives the coefficient from the covariance matrix", {
  # The example with its variables written in a scrambled order: the fraction
  # must name the variables, not their positions.
  table <- lavaan::lavaanify(example_syntax)
  edges <- as.matrix(table[table$op == "~", c("rhs", "lhs")])
  pairs <- as.matrix(table[table$op == "~~" & table$lhs != table$rhs, c("lhs", "rhs")])
  set.seed(8)
  edges <- edges[sample(nrow(edges)), ]
  coefficients <- round(runif(nrow(edges), 0.3, 0.9), 2)
  sigma <- model_covariance(unique(c(edges)), edges, coefficients, pairs, rep(0.2, nrow(pairs)))
  fit <- velmora(velmora_model(edges, pairs), seed = "1", prime = test_prime)
  rows <- as.data.frame(fit)
  rows <- rows[rows$route %in% "instrument", ]
  expect_gt(nrow(rows), 1)
  cov <- function(a, b) sigma[a, b]
  var <- function(a) sigma[a, a]
  for (r in seq_len(nrow(rows))) {
    value <- eval(str2lang(gsub("([A-Za-z_][A-Za-z0-9_]*)(?=[,)])", "'\\1'", rows$witness[r], perl = TRUE)))
    truth <- coefficients[edges[, 1] == rows$from[r] & edges[, 2] == rows$to[r]]
    expect_equal(value, truth, label = rows$witness[r])
  }
})

test_that("golden trees written as syntax and read as written give the routine's list and the same edges", {
  models <- read_json_lines(golden_file("models.jsonl"))
  expected <- read_json_lines(golden_file("expected.jsonl"))
  small <- which(vapply(models, function(m) length(m$directed) >= 1L && length(m$bidirected) <= 150L, TRUE))
  columns <- c("from", "to", "status", "values", "route", "witness")
  for (k in small[seq(1, length(small), length.out = min(25L, length(small)))]) {
    args <- golden_model_args(models[[k]])
    n <- length(args$directed) + 1L
    names <- sprintf("v%d", seq_len(n))
    # lavaan refuses a pair written twice; the edge lists keep it once.
    b <- unique(cbind(pmin(args$bidirected[, 1], args$bidirected[, 2]), pmax(args$bidirected[, 1], args$bidirected[, 2])))
    syntax <- c(sprintf("%s ~ %s", names[-1], names[args$directed]),
                if (nrow(b)) sprintf("%s ~~ %s", names[b[, 1]], names[b[, 2]]))
    label <- paste("models.jsonl line", k)
    fit <- velmora(syntax, fun = "lavaan", auto.var = TRUE, seed = args$seed, prime = args$prime)
    expect_identical(fit$model$names, names, label = label)
    expect_identical(fit$raw, golden_result(expected[[k]]$result), label = label)
    edges <- velmora(velmora_model(data.frame(from = names[args$directed], to = names[-1]),
                                   if (nrow(args$bidirected)) matrix(names[args$bidirected], ncol = 2)),
                     seed = args$seed, prime = args$prime)
    rows <- function(f) {
      t <- as.data.frame(f)
      t <- t[t$type %in% "->", columns]
      rownames(t) <- NULL
      t
    }
    expect_identical(rows(fit), rows(edges), label = label)
  }
})
