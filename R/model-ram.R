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
    entries = column_frame(list(group = entries$group, matrix = entries$matrix, row = entries$row, col = entries$col,
                                kind = entries$kind, param = entry_parameters(entries), value = entries$value)),
    n_parameters = params$count,
    constraints = constraints$programs,
    defined = constraints$defined_programs
  )
}

# The parameter of each free entry, NA for the others.
entry_parameters <- function(entries) {
  # (A table without entries keeps the logical column it always had.)
  if (length(entries$kind) == 0L) return(logical(0))
  param <- entries$param
  param[!(entries$kind %in% "free")] <- NA_integer_
  param
}

# One entry of the RAM matrices per row that is free, fixed at a value other
# than zero, or fixed by the data.
table_entries <- function(table, rows, groups) {
  rows <- rows[!fixed_at_zero(table, rows)]
  n <- length(rows)
  g <- match(table$block[rows], vapply(groups, `[[`, 0L, "id"))
  op <- table$op[rows]
  lhs <- rhs <- integer(n)
  for (k in seq_along(groups)) {
    in_group <- g == k
    lhs[in_group] <- match(table$lhs[rows[in_group]], groups[[k]]$names)
    rhs[in_group] <- match(table$rhs[rows[in_group]], groups[[k]]$names)
  }
  loading <- op == "=~"
  covariance <- op == "~~"
  intercept <- op == "~1"
  rhs[intercept] <- NA_integer_
  # A: regressions (row the effect), loadings (row the indicator), weights;
  # S: the upper triangle of the covariances; M: the intercepts.
  matrix <- rep("A", n)
  matrix[covariance] <- "S"
  matrix[intercept] <- "M"
  row <- lhs
  row[loading] <- rhs[loading]
  row[covariance] <- pmin(lhs[covariance], rhs[covariance])
  col <- rhs
  col[loading] <- lhs[loading]
  col[covariance] <- pmax(lhs[covariance], rhs[covariance])
  free <- table$free[rows] > 0L
  known <- !free & !is.na(table$ustart[rows]) & table$exo[rows] == 0L
  kind <- rep("data", n)
  kind[known] <- "fixed"
  kind[free] <- "free"
  kind[is.na(free) | is.na(known)] <- NA_character_
  # (No rows make the logical columns they always made.)
  if (n == 0L) matrix <- kind <- logical(0)
  value <- rep(NA_character_, n)
  value[kind == "fixed"] <- decimal_tokens(table$ustart[rows][kind == "fixed"])
  # Draw order of the parameters: the directed entries by child and parent,
  # the covariances by pair, the variances, the intercepts (for a graph of
  # observed variables, the order of the mixed-graph test).
  rank <- rep(1L, n)
  rank[covariance] <- c(2L, 3L)[(row[covariance] == col[covariance]) + 1L]
  rank[intercept] <- 4L
  o <- order_entries(g, rank, row, col)
  column_frame(list(row_id = rows, group = g, matrix = matrix, row = as.integer(row), col = as.integer(col),
                    kind = kind, value = value, order = order(o)))
}

# order(group, rank, row, col) of the entries, by one number per entry
# (an intercept has no column: its row alone tells it apart), or by the
# four columns when that number would not be exact.
order_entries <- function(group, rank, row, col) {
  m <- max(0L, row, col, na.rm = TRUE) + 1
  if (length(group) == 0L || max(group) * 5 * m * m >= 2^52) return(order(group, rank, row, col))
  col[is.na(col)] <- 0L
  order(((group * 5 + rank) * m + row) * m + col)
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
  # Rows of one free number are one parameter: each row points to the first
  # row of its number, the root of its set (a root is the first row of its
  # set throughout).
  parent[free] <- free[match(table$free[free], table$free[free])]
  # The rows that labels name, for the equalities here and the constraints
  # and definitions of read_constraints(), which only they read.
  name_row <- if (any(table$op %in% c("==", ":="))) label_rows(table) else list()
  # An equality of two labels of free rows joins them (group.equal writes
  # one per equated row: hundreds for the thresholds of ordinal items).
  equal <- which(table$op == "==")
  named <- unlist(name_row)
  if (is.null(named)) named <- stats::setNames(integer(0), character(0))
  a <- named[trimws(table$lhs[equal])]
  b <- named[trimws(table$rhs[equal])]
  joined <- !is.na(a) & !is.na(b)
  joined[joined] <- table$free[a[joined]] > 0L & table$free[b[joined]] > 0L
  for (i in which(joined)) join(a[[i]], b[[i]])
  simple <- equal[joined]
  # Rows with one label are one parameter too (lavaan equates them with ==
  # rows; a table with ceq.simple shares the free number). The root of
  # every row: pointers followed until each points at a root.
  roots <- parent
  repeat {
    up <- roots[roots]
    if (identical(up, roots)) break
    roots <- up
  }
  # The parameters are numbered in the draw order of their first entries.
  free_entries <- which(entries$kind == "free")
  drawn <- roots[entries$row_id[free_entries][order(entries$order[free_entries])]]
  first <- unique(drawn)
  numbering <- rep(NA_integer_, n)
  numbering[first] <- seq_along(first)
  of_row <- rep(NA_integer_, n)
  of_row[free] <- numbering[roots[free]]
  rows <- sort(free)
  params <- column_frame(list(
    row_id = rows, lhs = table$lhs[rows], op = table$op[rows], rhs = table$rhs[rows],
    group = table$group[rows], label = table$label[rows], parameter = of_row[rows],
    user = table$user[rows] %in% c(1L)))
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

