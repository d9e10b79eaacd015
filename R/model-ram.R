# The RAM form of a model, a view of its parameter table and the input of
# the generic engine. In each group, A holds the regressions, loadings and
# composite weights (A[y, x] is the coefficient of x in the equation of y), S
# the variances and covariances, m the intercepts, and F selects the observed
# variables: Sigma = F (I - A)^-1 S (I - A)^-T F' and mu = F (I - A)^-1 m.
# Every free row of the table is an entry bound to a parameter; rows that
# share a free number or are equated by a simple equality (a shared label,
# group.equal) bind one parameter. Fixed rows are known constants, exogenous
# covariates under fixed.x are known moments ("data"), rows fixed at zero are
# absent.

# The RAM form of the engine from the groups, the entries with their
# parameters, and the constraints.
ram_view <- function(groups, entries, params, constraints) {
  list(
    groups = lapply(groups, function(g) {
      list(n = length(g$names), observed = match(g$observed, g$names), means = g$means, level = g$level)
    }),
    levels = level_pairs(groups),
    entries = data.frame(group = entries$group, matrix = entries$matrix, row = entries$row, col = entries$col,
                         kind = entries$kind, param = ifelse(entries$kind == "free", entries$param, NA_integer_),
                         value = entries$value, stringsAsFactors = FALSE),
    n_parameters = params$count,
    constraints = constraints$programs,
    defined = constraints$defined_programs
  )
}

# One entry of the RAM matrices per row that is free, fixed at a value other
# than zero, or fixed by the data.
table_entries <- function(table, rows, groups) {
  rows <- rows[!fixed_at_zero(table, rows)]
  g <- match(table$block[rows], vapply(groups, `[[`, 0L, "id"))
  op <- table$op[rows]
  lhs <- rhs <- integer(length(rows))
  for (k in seq_along(groups)) {
    in_group <- g == k
    lhs[in_group] <- match(table$lhs[rows[in_group]], groups[[k]]$names)
    rhs[in_group] <- match(table$rhs[rows[in_group]], groups[[k]]$names)
  }
  rhs[op == "~1"] <- NA_integer_
  matrix <- ifelse(op == "~~", "S", ifelse(op == "~1", "M", "A"))
  row <- ifelse(op == "=~", rhs, ifelse(op == "~~", pmin(lhs, rhs), lhs))
  col <- ifelse(op == "=~", lhs, ifelse(op == "~~", pmax(lhs, rhs), rhs))
  free <- table$free[rows] > 0L
  known <- !free & !is.na(table$ustart[rows]) & table$exo[rows] == 0L
  kind <- ifelse(free, "free", ifelse(known, "fixed", "data"))
  value <- rep(NA_character_, length(rows))
  value[kind == "fixed"] <- vapply(table$ustart[rows][kind == "fixed"], decimal_token, "")
  # Draw order of the parameters: the directed entries by child and parent,
  # the covariances by pair, the variances, the intercepts (for a graph of
  # observed variables, the order of the mixed-graph test).
  rank <- ifelse(matrix == "A", 1L, ifelse(matrix == "M", 4L, ifelse(row == col, 3L, 2L)))
  o <- order(g, rank, row, col)
  data.frame(row_id = rows, group = g, matrix = matrix, row = as.integer(row), col = as.integer(col),
             kind = kind, value = value, order = order(o), stringsAsFactors = FALSE)
}

# The free parameters: free rows joined by a shared free number or by a
# simple equality of two labels; numbered in draw order (the matrices by
# group: A, covariances, variances, intercepts). Returns list(count, of_row
# (parameter of each row of the table, NA for rows not free), table (one row
# per free row of the table in lavaan's words), merged (rows of the table
# that were simple equalities)).
bind_parameters <- function(table, entries) {
  n <- nrow(table)
  parent <- seq_len(n)
  find <- function(i) {
    while (parent[i] != i) i <- parent[i]
    i
  }
  join <- function(i, j) {
    a <- find(i)
    b <- find(j)
    if (a != b) parent[max(a, b)] <<- min(a, b)
  }
  free <- which(table$free > 0L)
  by_number <- split(free, table$free[free])
  for (set in by_number) for (i in set[-1]) join(set[1], i)
  name_row <- label_rows(table)
  simple <- integer(0)
  for (k in which(table$op == "==")) {
    a <- name_row[[trimws(table$lhs[k])]]
    b <- name_row[[trimws(table$rhs[k])]]
    if (length(a) == 1L && length(b) == 1L && table$free[a] > 0L && table$free[b] > 0L) {
      join(a, b)
      simple <- c(simple, k)
    }
  }
  # Rows with one label are one parameter too (lavaan equates them with ==
  # rows; a table with ceq.simple shares the free number).
  roots <- vapply(seq_len(n), find, 0L)
  free_entries <- entries[entries$kind == "free", , drop = FALSE]
  first <- tapply(free_entries$order, roots[free_entries$row_id], min)
  numbering <- stats::setNames(rank(first, ties.method = "first"), names(first))
  of_row <- rep(NA_integer_, n)
  of_row[free] <- as.integer(numbering[as.character(roots[free])])
  rows <- sort(free)
  params <- data.frame(
    row_id = rows, lhs = table$lhs[rows], op = table$op[rows], rhs = table$rhs[rows],
    group = table$group[rows], label = table$label[rows], parameter = of_row[rows],
    user = table$user[rows] %in% c(1L), stringsAsFactors = FALSE)
  list(count = length(first), of_row = of_row, table = params, merged = simple, name_row = name_row)
}

# The row of the table that each label and plabel names (first free row of a
# user label shared by several rows: they are one parameter). A label of a
# fixed row names that row, whose value a constraint then reads.
label_rows <- function(table) {
  free <- table$free > 0L
  element <- table$op %in% c(variable_ops, ordinal_ops)
  p <- which(nzchar(table$plabel) & element)
  p <- p[!duplicated(table$plabel[p])]
  out <- stats::setNames(p, table$plabel[p])
  l <- which(nzchar(table$label) & element)
  first <- l[!duplicated(table$label[l])]
  chosen <- stats::setNames(first, table$label[first])
  l_free <- l[free[l]]
  l_free <- l_free[!duplicated(table$label[l_free])]
  chosen[table$label[l_free]] <- l_free
  # A label that is also a plabel names the plabel's row, unless that row is
  # fixed and the label's is free.
  clash <- intersect(names(chosen), names(out))
  keep <- clash[free[out[clash]] | !free[chosen[clash]]]
  out[setdiff(names(chosen), keep)] <- chosen[setdiff(names(chosen), keep)]
  as.list(out)
}

