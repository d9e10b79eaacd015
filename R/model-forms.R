# Reading the forms in which velmora_model() accepts a model. Every form
# becomes a reading: lavaan's parameter table of the model, the form it came
# from, and for lavaan syntax the syntax, the function and the options it was
# read with. The mixed graphs (edge lists, adjacency matrices, igraph graphs,
# parent vectors) are read as written: their variables in the order the user
# wrote them, and one free row per directed edge, bidirected pair and
# variance (graph_reading()).

read_model_form <- function(x, bidirected, fun, options, call) {
  own_pairs <- function(form) {
    if (!is.null(bidirected)) {
      velmora_stop(sprintf("bidirected should be NULL when x is %s, which holds its bidirected pairs itself", form),
                   "bad_argument", call)
    }
  }
  if (is.character(x) && is.null(dim(x))) {
    own_pairs("lavaan model syntax (write the pairs as X ~~ Y)")
    return(syntax_reading(x, fun, options, call))
  }
  if (inherits(x, "lavaan")) {
    own_pairs("a fitted lavaan model")
    return(fitted_reading(x, call))
  }
  if (inherits(x, "igraph")) {
    own_pairs("an igraph graph (mark bidirected edges with the edge attribute type)")
    return(read_igraph(x, call))
  }
  if (is.data.frame(x) && all(c("lhs", "op", "rhs") %in% names(x))) {
    own_pairs("a lavaan parameter table")
    return(given_reading(x, call, options$parameterization))
  }
  if (is.matrix(x) && is_adjacency(x)) return(read_adjacency(x, bidirected, call))
  if (is.matrix(x) && adjacency_attempt(x)) refuse_adjacency_values(x, call)
  if (is.data.frame(x) || is.matrix(x)) return(read_edge_lists(x, bidirected, call))
  if (is.numeric(x) && is.null(dim(x))) return(read_parents(x, bidirected, call))
  velmora_stop(paste0("x should be lavaan model syntax, a fitted lavaan model, a two-column edge list, ",
                      "an adjacency matrix, an igraph graph or a parent vector, not ", describe_value(x)),
               "bad_argument", call)
}

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  shape <- if (!is.null(dim(x))) paste(dim(x), collapse = " x ") else paste("length", length(x))
  sprintf("an object of class %s (%s)", paste(class(x), collapse = "/"), shape)
}

form <- function(vars, directed, bidirected, source, call) graph_reading(vars, directed, bidirected, source, call)

no_pairs <- function() matrix(character(0), ncol = 2L)

# --- edge lists --------------------------------------------------------------

read_edge_lists <- function(x, bidirected, call) {
  directed <- edge_columns(x, "x", call)
  pairs <- if (is.null(bidirected)) NULL else edge_columns(bidirected, "bidirected", call, parent_hint = TRUE)
  name_columns(directed, "x", call)
  if (!is.null(pairs)) name_columns(pairs, "bidirected", call)
  numeric_d <- is.numeric(directed[[1]]) && is.numeric(directed[[2]])
  if (numeric_d) check_numbers(c(directed[[1]], directed[[2]]), "x", call)
  if (!is.null(pairs) && is.numeric(pairs[[1]]) && is.numeric(pairs[[2]])) {
    check_numbers(c(pairs[[1]], pairs[[2]]), "bidirected", call)
  }
  as_names <- function(v) if (is.numeric(v)) format_number(v) else as.character(v)
  d <- matrix(c(as_names(directed[[1]]), as_names(directed[[2]])), ncol = 2L)
  b <- if (is.null(pairs)) no_pairs() else matrix(c(as_names(pairs[[1]]), as_names(pairs[[2]])), ncol = 2L)
  vars <- if (numeric_d) {
    format_number(sort(unique(c(directed[[1]], directed[[2]]))))
  } else {
    unique(as.vector(t(d)))
  }
  form(vars, d, b, "edges", call)
}

# The two columns (from, to) of an edge list as a list of two vectors.
edge_columns <- function(x, argument, call, parent_hint = FALSE) {
  hint <- if (parent_hint && is.null(dim(x)) && is.numeric(x)) {
    paste0(" (velmora_model() takes the parent vector first and the bidirected matrix second, ",
           "the other way round from velmora_identify())")
  } else ""
  if (!is.data.frame(x) && !is.matrix(x)) {
    velmora_stop(sprintf("%s should be a two-column data frame or matrix of pairs (from, to), not %s%s",
                         argument, describe_value(x), hint), "bad_argument", call)
  }
  columns <- if (is.data.frame(x) && all(c("from", "to") %in% names(x))) c("from", "to") else 1:2
  if (ncol(x) != 2L && !identical(columns, c("from", "to"))) {
    velmora_stop(sprintf("%s should have two columns (from, to), or columns named from and to; it has %d",
                         argument, ncol(x)), "bad_argument", call)
  }
  if (is.matrix(x)) return(list(x[, 1], x[, 2]))
  lapply(columns, function(j) {
    v <- x[[j]]
    if (is.factor(v)) as.character(v) else v
  })
}

# Only names (character or factor) and whole numbers name variables: TRUE
# or a date would otherwise become a variable called "TRUE" or "19000".
name_columns <- function(columns, argument, call) {
  for (j in 1:2) {
    v <- columns[[j]]
    if (is.character(v) || (is.numeric(v) && !inherits(v, c("Date", "POSIXt", "difftime")))) next
    kind <- if (is.logical(v)) "logical values (TRUE, FALSE)" else describe_value(v)
    velmora_stop(sprintf(paste0("the %s column of %s holds %s: only character names or whole numbers are taken ",
                                "as variables; write the edges by name, such as data.frame(from = \"T\", ",
                                "to = \"M\"), or by number"),
                         c("first (from)", "second (to)")[j], argument, kind),
                 "bad_argument", call)
  }
}

check_numbers <- function(v, argument, call) {
  bad <- which(is.na(v) | !is.finite(v) | v < 1 | v != round(v) | v > .Machine$integer.max)
  if (length(bad) > 0L) {
    velmora_stop(sprintf("%s holds %s, which is not a variable number: give whole numbers from 1, or names",
                         argument, format(v[bad[1]])), "bad_argument", call)
  }
}

format_number <- function(v) format(v, scientific = FALSE, trim = TRUE)

# --- adjacency matrices ------------------------------------------------------

# A square matrix of zeros and ones (or logical values) is an adjacency
# matrix; no two-column edge list of variable numbers can be one, since its
# rows would be loops 1 -> 1 or hold a variable 0.
is_adjacency <- function(x) {
  nrow(x) == ncol(x) && nrow(x) > 0L && (is.logical(x) || is.numeric(x)) &&
    all(is.na(x) | x == 0 | x == 1) && !identical(colnames(x), c("from", "to"))
}

# A square numeric or logical matrix that is not of zeros and ones was meant
# as an adjacency matrix when it cannot be an edge list: when it has other
# than two columns, or two columns with a zero diagonal (an adjacency matrix
# has no loops; an edge list would hold variable 0 twice) or naming the same
# variables as its rows.
adjacency_attempt <- function(x) {
  if (nrow(x) != ncol(x) || nrow(x) == 0L || !(is.logical(x) || is.numeric(x))) return(FALSE)
  if (identical(colnames(x), c("from", "to"))) return(FALSE)
  ncol(x) != 2L || all(diag(x) %in% 0) || (!is.null(rownames(x)) && identical(rownames(x), colnames(x)))
}

refuse_adjacency_values <- function(x, call) {
  bad <- which(!is.na(x) & x != 0 & x != 1, arr.ind = TRUE)[1L, ]
  vars <- dimnames(x)
  at <- if (is.null(vars[[1L]]) || is.null(vars[[2L]])) bad else c(vars[[1L]][bad[1L]], vars[[2L]][bad[2L]])
  velmora_stop(sprintf(paste0("x is read as an adjacency matrix (square, %d x %d), but x[%s, %s] is %s: an ",
                              "adjacency matrix holds 1 for an edge from its row to its column and 0 elsewhere ",
                              "(edge weights are not read); write 1 there, or give the edges as a two-column ",
                              "list (from, to)"),
                       nrow(x), ncol(x), at[1L], at[2L], format(x[bad[1L], bad[2L]])),
               "bad_argument", call)
}

read_adjacency <- function(L, O, call) {
  vars <- adjacency_names(L, "x", call)
  if (anyNA(L)) velmora_stop("the adjacency matrix x holds NA: use 0 and 1", "bad_argument", call)
  directed <- which(L != 0, arr.ind = TRUE)
  directed <- directed[order(directed[, 1], directed[, 2]), , drop = FALSE]
  d <- matrix(vars[c(directed[, 1], directed[, 2])], ncol = 2L)
  if (is.null(O)) return(form(vars, d, no_pairs(), "adjacency", call))
  if (!is.matrix(O) || nrow(O) != ncol(O) || !(is.logical(O) || is.numeric(O)) ||
      any(!is.na(O) & O != 0 & O != 1)) {
    velmora_stop(sprintf(paste0("bidirected should be a square 0/1 matrix of bidirected pairs when x is an ",
                                "adjacency matrix, not %s"), describe_value(O)), "bad_argument", call)
  }
  if (anyNA(O)) velmora_stop("the adjacency matrix bidirected holds NA: use 0 and 1", "bad_argument", call)
  o_vars <- if (is.null(dimnames(O))) {
    if (nrow(O) != length(vars)) {
      velmora_stop(sprintf("bidirected is %d x %d but x is %d x %d: give both matrices the same variables",
                           nrow(O), ncol(O), length(vars), length(vars)), "bad_argument", call)
    }
    vars
  } else adjacency_names(O, "bidirected", call)
  unknown <- setdiff(o_vars, vars)
  if (length(unknown) > 0L) {
    velmora_stop(sprintf("bidirected names %s, which %s not a variable of x: give both matrices the same variables",
                         and_list(unknown), if (length(unknown) == 1L) "is" else "are"), "unknown_variable", call)
  }
  O <- O != 0
  asymmetric <- which(O & !t(O), arr.ind = TRUE)
  if (nrow(asymmetric) > 0L) {
    i <- asymmetric[1, 1]
    j <- asymmetric[1, 2]
    velmora_stop(sprintf("bidirected should be symmetric: the entry [%s, %s] is %d but [%s, %s] is %d",
                         o_vars[i], o_vars[j], O[i, j], o_vars[j], o_vars[i], O[j, i]), "bad_argument", call)
  }
  pairs <- which(O & upper.tri(O), arr.ind = TRUE)
  b <- matrix(o_vars[c(pairs[, 1], pairs[, 2])], ncol = 2L)
  form(vars, d, b, "adjacency", call)
}

adjacency_names <- function(m, argument, call) {
  rows <- rownames(m)
  columns <- colnames(m)
  if (is.null(rows) && is.null(columns)) return(as.character(seq_len(nrow(m))))
  if (is.null(rows)) rows <- columns
  if (is.null(columns)) columns <- rows
  if (!identical(rows, columns)) {
    velmora_stop(sprintf("the row and column names of %s differ: an adjacency matrix names the same variables in both",
                         argument), "bad_argument", call)
  }
  if (anyDuplicated(rows)) {
    velmora_stop(sprintf("%s names the variable %s twice", argument, rows[anyDuplicated(rows)]), "bad_argument", call)
  }
  rows
}

# --- igraph ------------------------------------------------------------------

read_igraph <- function(g, call) {
  if (!igraph::is_directed(g)) {
    velmora_stop(paste0("x is an undirected igraph graph: give a directed graph whose edge attribute type ",
                        "marks the bidirected edges"), "bad_argument", call)
  }
  vars <- igraph::V(g)$name
  if (is.null(vars)) vars <- as.character(seq_len(igraph::vcount(g)))
  ends <- igraph::ends(g, igraph::E(g), names = FALSE)
  type <- igraph::edge_attr(g, "type")
  if (is.null(type)) type <- rep("directed", nrow(ends))
  type <- as.character(type)
  kinds <- c("directed" = "directed", "->" = "directed", "bidirected" = "bidirected", "<->" = "bidirected")
  bad <- which(is.na(type) | !(type %in% names(kinds)))
  if (length(bad) > 0L) {
    velmora_stop(sprintf("edge %d of x has type %s: the edge attribute type should be \"directed\" or \"bidirected\"",
                         bad[1], encodeString(type[bad[1]], quote = "\"")), "bad_argument", call)
  }
  bi <- kinds[type] == "bidirected"
  form(vars,
       matrix(vars[ends[!bi, , drop = FALSE]], ncol = 2L),
       matrix(vars[ends[bi, , drop = FALSE]], ncol = 2L),
       "igraph", call)
}

# --- parent vector -----------------------------------------------------------

read_parents <- function(parents, bidirected, call) {
  n <- length(parents) + 1L
  k <- seq_len(n - 1L) + 1L
  bad <- which(is.na(parents) | parents != round(parents) | parents < 1 | parents >= k)
  if (length(bad) > 0L) {
    j <- bad[1]
    velmora_stop(sprintf(paste0("x[%d], the parent of node %d, is %s: a parent vector c(p_2, ..., p_n) needs ",
                                "whole numbers with 1 <= p_k < k (number the root 1 and every parent before ",
                                "its child, or give the model as an edge list)"), j, j + 1L, format(parents[j])),
                 "bad_argument", call)
  }
  vars <- as.character(seq_len(n))
  d <- matrix(vars[c(parents, k)], ncol = 2L)
  if (is.null(bidirected)) return(form(vars, d, no_pairs(), "parents", call))
  pairs <- edge_columns(bidirected, "bidirected", call)
  numbers <- c(pairs[[1]], pairs[[2]])
  if (!is.numeric(numbers)) {
    velmora_stop("bidirected should hold node numbers when x is a parent vector", "bad_argument", call)
  }
  check_numbers(numbers, "bidirected", call)
  if (any(numbers > n)) {
    velmora_stop(sprintf("bidirected names node %s, but the parent vector has %d nodes", format(max(numbers)), n),
                 "unknown_variable", call)
  }
  form(vars, d, matrix(vars[numbers], ncol = 2L), "parents", call)
}

# --- the table of a mixed graph ----------------------------------------------

# A mixed graph of observed variables as lavaan's parameter table: the
# variables in the order the user wrote them (`vars`), two-column character
# matrices of directed edges (from, to) and bidirected pairs, checked and
# each kept once; every edge coefficient, pair covariance and variance a
# free row of its own. The rows come in the order of the mixed-graph test,
# by the variables' internal numbers: the directed edges by child and
# parent, the pairs, the variances.
graph_reading <- function(vars, directed, bidirected, source, call) {
  vars <- unique(vars)
  if (length(vars) == 0L) velmora_stop("the model has no variables: give at least one edge", "bad_argument", call)
  check_edge_variables(vars, directed, bidirected, call)
  check_loops(directed, bidirected, call)
  directed <- unique(directed)
  if (nrow(bidirected) > 0L) {
    bidirected <- unique(cbind(pmin(bidirected[, 1], bidirected[, 2]), pmax(bidirected[, 1], bidirected[, 2])))
  }
  n <- length(vars)
  from <- match(directed[, 1], vars)
  to <- match(directed[, 2], vars)
  internal <- match(seq_len(n), variable_order(n, from, to))
  d <- order(internal[to], internal[from])
  a <- internal[match(bidirected[, 1], vars)]
  b <- internal[match(bidirected[, 2], vars)]
  pair_from <- ifelse(a < b, bidirected[, 1], bidirected[, 2])
  pair_to <- ifelse(a < b, bidirected[, 2], bidirected[, 1])
  p <- order(pmin(a, b), pmax(a, b))
  v <- vars[order(internal)]
  rows <- length(d) + length(p) + n
  table <- data.frame(
    id = seq_len(rows),
    lhs = c(directed[d, 2], pair_from[p], v),
    op = rep(c("~", "~~", "~~"), c(length(d), length(p), n)),
    rhs = c(directed[d, 1], pair_to[p], v),
    user = 1L, block = 1L, group = 1L, free = seq_len(rows), ustart = NA_real_, exo = 0L,
    label = "", plabel = sprintf(".p%d.", seq_len(rows)), stringsAsFactors = FALSE)
  list(table = table, source = source, syntax = NULL, fun = NA_character_, options = list(), reading = NULL,
       order = vars)
}

check_edge_variables <- function(vars, directed, bidirected, call) {
  bad <- function(x) is.na(x) | !nzchar(x)
  if (any(bad(vars)) || any(bad(directed)) || any(bad(bidirected))) {
    velmora_stop("a variable name is missing or empty: give every variable a name", "bad_argument", call)
  }
  for (part in list(list("directed edge", directed, " -> "), list("bidirected pair", bidirected, " <-> "))) {
    rows <- part[[2]]
    unknown <- !(rows[, 1] %in% vars) | !(rows[, 2] %in% vars)
    if (any(unknown)) {
      k <- which(unknown)[1]
      name <- if (rows[k, 1] %in% vars) rows[k, 2] else rows[k, 1]
      velmora_stop(sprintf("%s %d (%s%s%s) names %s, which is not a variable of the model; known variables: %s",
                           part[[1]], k, rows[k, 1], part[[3]], rows[k, 2], name, shorten(vars, 10)),
                   "unknown_variable", call)
    }
  }
}

check_loops <- function(directed, bidirected, call) {
  loop <- which(directed[, 1] == directed[, 2])
  if (length(loop) > 0L) {
    v <- directed[loop[1], 1]
    velmora_stop(sprintf(paste0("the directed edge %s -> %s is a loop: an edge joins two different variables ",
                                "(a variable's effect on itself is not a parameter velmora can identify); ",
                                "leave it out"), v, v),
                 "unsupported", call)
  }
  self <- which(bidirected[, 1] == bidirected[, 2])
  if (length(self) > 0L) {
    v <- bidirected[self[1], 1]
    velmora_stop(sprintf(paste0("the bidirected pair %s <-> %s joins %s with itself: a pair joins the errors ",
                                "of two different variables (a variance is not a pair); leave it out"), v, v, v),
                 "bad_argument", call)
  }
}
