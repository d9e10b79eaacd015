# Models shared by the tests of the model layer.

test_prime <- "288230376151711813"

# The eight-variable example of the README in names: root Z; every kind of
# answer but a single-valued cycle appears (not identified, instrument,
# two-valued cycle, paths to it).
example_syntax <- "
  A ~ Z
  B ~ A
  C ~ A
  D ~ Z
  E ~ D
  F ~ C
  G ~ Z
  Z ~~ A + C + F + G
  A ~~ C + F + G
  B ~~ F
  D ~~ F
"

# The per-edge answers of a result, keyed by edge in names and sorted, so
# that results of the same model numbered differently can be compared.
edge_answers <- function(fit) {
  table <- as.data.frame(fit)
  table <- table[!is.na(table$type), , drop = FALSE]
  pair <- table$type == "<->"
  first <- ifelse(pair, pmin(table$from, table$to), table$from)
  table$to <- ifelse(pair, pmax(table$from, table$to), table$to)
  table$from <- first
  table <- table[order(table$from, table$to, table$type), c("from", "to", "type", "status", "values")]
  rownames(table) <- NULL
  table
}

# The directed edges and bidirected pairs of a model in names, sorted.
named_edges <- function(model) {
  pair <- function(m, sep, sorted) {
    a <- model$names[m[, 1]]
    b <- model$names[m[, 2]]
    if (sorted) {
      lo <- pmin(a, b)
      b <- pmax(a, b)
      a <- lo
    }
    sort(paste0(a, sep, b))
  }
  list(directed = pair(model$directed, " -> ", FALSE), bidirected = pair(model$bidirected, " <-> ", TRUE))
}

# A model is in the form the routine reads: root first, every parent before
# its child, pairs from < to and sorted.
expect_internal_form <- function(model) {
  n <- length(model$names)
  expect_identical(model$index, stats::setNames(seq_len(n), model$names))
  if (model$tree) {
    expect_true(all(model$parents < seq_len(n)[-1]))
    expect_identical(unname(model$directed), unname(cbind(model$parents, 2:n)))
  }
  b <- model$bidirected
  expect_type(b, "integer")
  expect_true(all(b[, 1] < b[, 2]))
  expect_identical(b, b[order(b[, 1], b[, 2]), , drop = FALSE])
}
