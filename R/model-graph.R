# The mixed graph of a model, a view of its parameter table: the variables
# of the first group in velmora's internal order, the directed edges (paths
# and loadings, from cause to effect) and the bidirected pairs (covariances
# of two variables), and whether the exact tree algorithm decides the edges.

# The order of n variables (numbered in the written order) that puts every
# parent before its child and is closest to the written order; the written
# order itself when the directed edges hold a cycle.
variable_order <- function(n, from, to) {
  order <- closest_topological_order(n, from, to)
  if (length(order) < n) seq_len(n) else order
}

# The order of the variables that puts every parent before its child and is
# closest to the written order: repeatedly the earliest-written variable whose
# parents are all placed (Kahn's algorithm taking the smallest position).
# Shorter than n when the directed edges hold a cycle.
closest_topological_order <- function(n, from, to) {
  # Edges that all go forward in the written order leave it as it is: the
  # earliest variable not yet placed has only earlier parents.
  if (isTRUE(all(from < to))) return(seq_len(n))
  waiting <- tabulate(to, n)
  # The children of parent k: to[by_parent[start[k] + 0:(count[k] - 1)]].
  by_parent <- order(from)
  count <- tabulate(from, n)
  start <- cumsum(c(1L, count))
  ready <- waiting == 0L
  out <- integer(n)
  placed <- 0L
  while (any(ready)) {
    k <- which.max(ready)
    ready[k] <- FALSE
    placed <- placed + 1L
    out[placed] <- k
    if (count[k] == 0L) next
    children <- to[by_parent[start[k]:(start[k + 1L] - 1L)]]
    if (anyDuplicated(children)) {
      for (child in children) waiting[child] <- waiting[child] - 1L
    } else {
      waiting[children] <- waiting[children] - 1L
    }
    ready[children[waiting[children] == 0L]] <- TRUE
  }
  out[seq_len(placed)]
}

# A directed cycle among the variables left out of the topological order:
# each of them has a parent among them, so walking to parents must repeat.
find_cycle <- function(n, from, to, placed) {
  left <- setdiff(seq_len(n), placed)
  parent_in_left <- function(v) from[to == v & from %in% left][1]
  path <- left[1]
  repeat {
    p <- parent_in_left(path[length(path)])
    if (p %in% path) break
    path <- c(path, p)
  }
  cycle <- rev(c(path[match(p, path):length(path)]))
  c(cycle, cycle[1])
}

# The mixed graph of a block of the table (table_groups()): names and index
# in internal order, directed edges and bidirected pairs as integer matrices
# of internal numbers (directed ordered by child and parent, pairs from < to
# and sorted), and the sentence that says why the directed edges do not form
# a tree (NULL when they do). Covariances of exogenous covariates under
# fixed.x are known moments, not pairs of the model.
graph_view <- function(table, group) {
  vars <- group$written
  n <- length(vars)
  r <- which(table$op == "~~" & table$block == group$id & table$lhs != table$rhs & table$exo == 0L)
  r <- r[!fixed_at_zero(table, r)]
  # Each edge and each pair once (in the order of their first rows), by the
  # numbers of their variables in the written order.
  from <- match(group$edges$from, vars)
  to <- match(group$edges$to, vars)
  once <- !duplicated(from + (n + 1) * to)
  from <- from[once]
  to <- to[once]
  pair_a <- match(table$lhs[r], vars)
  pair_b <- match(table$rhs[r], vars)
  low <- pmin(pair_a, pair_b)
  high <- pmax(pair_a, pair_b)
  once <- !duplicated(low + (n + 1) * high)
  low <- low[once]
  high <- high[once]
  problem <- if (length(group$order) < n) {
    sprintf("the directed edges form a cycle (%s), a feedback loop, so they do not form a tree",
            paste(vars[find_cycle(n, from, to, group$order)], collapse = " -> "))
  } else {
    tree_problem(vars, from, to)
  }
  internal <- match(vars, group$names)
  d_from <- internal[from]
  d_to <- internal[to]
  # By child, then parent: one number per edge (the edges are distinct).
  rows <- order(d_to * (n + 1) + d_from)
  directed_matrix <- matrix(c(d_from[rows], d_to[rows]), ncol = 2L, dimnames = list(NULL, c("from", "to")))
  storage.mode(directed_matrix) <- "integer"
  b_a <- internal[low]
  b_b <- internal[high]
  b_from <- pmin(b_a, b_b)
  b_to <- pmax(b_a, b_b)
  rows <- order(b_from * (n + 1) + b_to)
  bidirected_matrix <- matrix(as.integer(c(b_from[rows], b_to[rows])), ncol = 2L,
                              dimnames = list(NULL, c("from", "to")))
  list(names = group$names, index = stats::setNames(seq_len(n), group$names), directed = directed_matrix,
       bidirected = bidirected_matrix, problem = problem)
}

# NULL when the directed edges (acyclic) form a tree, otherwise a sentence
# naming the variables that keep them from being one. velmora() then decides
# the model by the generic test, and print() shows the sentence.
tree_problem <- function(vars, from, to) {
  counts <- tabulate(to, length(vars))
  several <- which(counts > 1L)
  if (length(several) > 0L) {
    v <- several[1]
    parents <- vars[from[to == v]]
    return(sprintf("%s has %s parents (%s), so the directed edges do not form a tree",
                   vars[v], count_word(length(parents)), and_list(parents)))
  }
  roots <- which(counts == 0L)
  if (length(roots) > 1L) {
    isolated <- roots[!(roots %in% from)]
    if (length(isolated) > 0L && length(from) > 0L) {
      return(sprintf(paste0("no directed edge reaches %s, so the directed edges do not form a tree ",
                            "(in a tree every variable but the root has a parent)"), and_list(vars[isolated], "or")))
    }
    return(sprintf(paste0("more than one variable has no parent: %s (the directed edges do not form a tree, ",
                          "which has one root)"), paste(vars[roots], collapse = ", ")))
  }
  NULL
}

# Whether the exact tree algorithm decides the edges: one group of observed
# variables whose directed edges form a tree, every parameter free and its
# own (no fixed value but the zeros of missing pairs and the known moments
# of fixed.x, no shared label, no constraint). Otherwise the sentence that
# says why not, in the user's words.
tree_route <- function(table, graph, groups, latent, entries, spec, constraints, ordinal = NULL) {
  why <- function(text) list(tree = FALSE, problem = text)
  if (!is.null(ordinal)) {
    return(why(sprintf("the model has %s (%s), whose moments are thresholds and correlations",
                       if (length(ordinal$variables) == 1L) "an ordinal variable" else "ordinal variables",
                       shorten(ordinal$variables, 8L))))
  }
  if (length(latent) > 0L) {
    return(why(sprintf("the model has %s (%s)", if (length(latent) == 1L) "a latent variable" else "latent variables",
                       shorten(latent, 8L))))
  }
  if (any(vapply(groups, `[[`, 0L, "level") > 1L)) return(why("the model has two levels"))
  if (length(groups) > 1L) return(why(sprintf("the model has %d groups", length(groups))))
  if (!is.null(graph$problem)) return(why(graph$problem))
  shape <- "the directed edges form a tree, but"
  # A zero is an absent edge or pair, which the tree reads as such; a
  # variance fixed at zero is a restriction on the errors that it does not.
  r <- which(table$op == "~~" & table$lhs == table$rhs)
  zero <- r[fixed_at_zero(table, r)]
  if (length(zero) > 0L) {
    return(why(sprintf("%s %s (the exact tree algorithm takes every error variance as unknown)", shape,
                       and_list(sprintf("var(%s) is fixed at 0", utils::head(table$lhs[zero], 3L))))))
  }
  fixed <- which(entries$kind == "fixed")
  if (length(fixed) > 0L) {
    k <- entries$row_id[fixed]
    what <- sprintf("%s is fixed at %s", vapply(k, function(i) entry_words(table, i), ""), entries$value[fixed])
    return(why(sprintf("%s %s (the exact tree algorithm takes every parameter as unknown)", shape,
                       and_list(utils::head(what, 3L)))))
  }
  free <- entries[entries$kind == "free", , drop = FALSE]
  shared <- free$param[duplicated(free$param)]
  if (length(shared) > 0L) {
    k <- free$row_id[free$param == shared[1]]
    return(why(sprintf("%s %s are one parameter (a shared label or an equality)", shape,
                       and_list(vapply(k, function(i) entry_words(table, i), "")))))
  }
  if (length(spec$constraints) > 0L) {
    return(why(sprintf("%s the constraint %s ties its parameters", shape, constraints$equalities$text[1])))
  }
  list(tree = TRUE, problem = NULL)
}

# A row of the table as an edge in words: "T -> Y", "X <-> Y", "var(Y)",
# "the intercept of Y", "F =~ x2".
entry_words <- function(table, k) {
  lhs <- table$lhs[k]
  rhs <- table$rhs[k]
  switch(table$op[k],
    "~" = sprintf("%s -> %s", rhs, lhs),
    "<~" = sprintf("%s <~ %s", lhs, rhs),
    "=~" = sprintf("%s =~ %s", lhs, rhs),
    "~~" = if (lhs == rhs) sprintf("var(%s)", lhs) else sprintf("%s <-> %s", lhs, rhs),
    "~1" = sprintf("the intercept of %s", lhs),
    sprintf("%s %s %s", lhs, table$op[k], rhs))
}
