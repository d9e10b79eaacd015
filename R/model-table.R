# lavaan's parameter table, the one representation of a model: one row per
# element (lhs, op, rhs, group, free, ustart, exo, label, plabel, user), from
# which every view is derived (the RAM form, the mixed graph, the parameters
# of a result). Here: the refusals of tables that velmora cannot read, in the
# user's words, and the variables of every group.

variable_ops <- c("=~", "~", "<~", "~~", "~1")
constraint_ops <- c("==", "<", ">", ":=")

# A data frame of a list of columns with distinct syntactic names (which
# data.frame() keeps as they are), the same object that data.frame(...,
# stringsAsFactors = FALSE) and as.data.frame() make of it (compact row
# names 1..n), without their checks and conversions of every column: the
# reading builds its tables from vectors it made itself, many times per
# model. Columns of unequal lengths and columns that are not plain vectors
# (factors, lists, named vectors, whose names would become row names) take
# as.data.frame()'s own way.
column_frame <- function(columns) {
  n <- length(columns[[1L]])
  keys <- names(columns)
  plain <- length(columns) > 0L && all(lengths(columns) == n) && !is.null(keys) &&
    all(vapply(columns, is.atomic, NA)) && is.null(unlist(lapply(columns, attributes)))
  if (!plain) return(as.data.frame(columns, stringsAsFactors = FALSE))
  attributes(columns) <- list(names = keys, class = "data.frame", row.names = .set_row_names(n))
  columns
}

# The table with the columns every later step reads in their types, or a
# refusal that names what the user wrote (or, for rows that lavaan added, what
# they stand for). `syntax` is the user's syntax, NULL for other forms.
check_table <- function(table, syntax, call) {
  op <- table$op
  unknown <- which(!(op %in% c(variable_ops, ordinal_ops, constraint_ops)))
  if (length(unknown) > 0L) {
    k <- unknown[1]
    velmora_stop(sprintf("the operator %s (in %s %s %s) is not supported", op[k], table$lhs[k], op[k], table$rhs[k]),
                 "unsupported", call)
  }
  if (!any(op %in% variable_ops)) {
    velmora_stop("the model has no variables: write at least one regression, loading or covariance",
                 "bad_argument", call)
  }
  # The columns are set on the list beneath the data frame, whose own `$<-`
  # checks every assignment.
  frame <- class(table)
  table <- unclass(table)
  table$label[is.na(table$label)] <- ""
  table$plabel[is.na(table$plabel)] <- ""
  # lavaan's table of a two-level model of one group has no group column.
  if (is.null(table$group)) table$group <- ifelse(op %in% constraint_ops, 0L, 1L)
  table$group <- as.integer(table$group)
  # The blocks of the moments: one per group in a model of one level.
  table$block <- if (is.null(table$block)) table$group else as.integer(ifelse(is.na(table$block), table$group,
                                                                               table$block))
  table$free <- as.integer(table$free)
  table$exo <- as.integer(table$exo)
  table$user <- as.integer(table$user)
  class(table) <- frame
  check_rows(table, call)
  table
}

# The rows of a table given by hand: names present, no loop, every element
# once, and the groups numbered 1 to G, each row in the block of its group.
check_rows <- function(table, call) {
  r <- which(table$op %in% variable_ops)
  op <- table$op[r]
  lhs <- table$lhs[r]
  rhs <- table$rhs[r]
  intercept <- op == "~1"
  rhs[intercept] <- lhs[intercept]
  missing <- which(is.na(lhs) | !nzchar(lhs) | is.na(rhs) | !nzchar(rhs))
  if (length(missing) > 0L) {
    velmora_stop(sprintf("row %d of the parameter table names no variable: give every row its lhs and rhs",
                         r[missing[1]]), "bad_argument", call)
  }
  loop <- which(op %in% c("~", "=~", "<~") & lhs == rhs)
  if (length(loop) > 0L) {
    v <- lhs[loop[1]]
    velmora_stop(sprintf(paste0("the directed edge %s -> %s is a loop: an edge joins two different variables ",
                                "(a variable's effect on itself is not a parameter velmora can identify); ",
                                "leave it out"), v, v),
                 "unsupported", call)
  }
  if (anyNA(table$group[r])) {
    velmora_stop(sprintf("row %d (%s) of the parameter table has no group: number the groups from 1",
                         r[which(is.na(table$group[r]))[1]], row_text(table, r[which(is.na(table$group[r]))[1]])),
                 "bad_argument", call)
  }
  groups <- sort(unique(table$group[r]))
  if (!identical(groups, seq_along(groups))) {
    velmora_stop(sprintf(paste0("the groups of the parameter table are %s: lavaan numbers the groups of a model ",
                                "from 1 to their number, %d here"), and_list(groups), length(groups)),
                 "bad_argument", call)
  }
  if (!is_multilevel(table)) {
    moved <- which(table$block[r] != table$group[r])
    if (length(moved) > 0L) {
      k <- r[moved[1]]
      velmora_stop(sprintf(paste0("row %d (%s) of the parameter table is in group %d but in block %d: in a model ",
                                  "of one level every group is one block, numbered alike; put the row back in its ",
                                  "group, or change its block with it"),
                           k, row_text(table, k), table$group[k], table$block[k]),
                   "bad_argument", call)
    }
  }
  labels <- attr(table, "group_labels")
  if (length(labels) > 0L && length(labels) != length(groups)) {
    velmora_stop(sprintf("the parameter table has %d groups, but the model names %d (%s)", length(groups),
                         length(labels), and_list(labels)), "bad_argument", call)
  }
  # An element is its block, operator and two variables, a covariance the
  # same element written either way round: one number per element, from
  # the variables' numbers in order of appearance.
  symmetric <- op == "~~"
  variables <- unique(c(lhs, rhs))
  first <- match(lhs, variables)
  second <- match(rhs, variables)
  swap <- symmetric & first > second
  first[swap] <- second[swap]
  second[swap] <- match(lhs[swap], variables)
  m <- length(variables) + 1
  key <- ((table$block[r] * 8 + match(op, variable_ops)) * m + first) * m + second
  if (max(table$block[r]) * 8 * m * m >= 2^52) key <- paste(table$block[r], op, first, second)
  twice <- which(duplicated(key))
  if (length(twice) > 0L) {
    k <- r[twice[1]]
    first <- r[match(key[twice[1]], key)]
    velmora_stop(sprintf(paste0("the parameter table lists %s%s twice (rows %d and %d): each element of a model ",
                                "has one row; remove one of them"),
                         row_text(table, k), if (length(groups) > 1L) sprintf(" in group %d", table$group[k]) else "",
                         first, k),
                 "bad_argument", call)
  }
}

# The variables of every block of the table, the set of moments of one group
# (of one level): in the order written (for Y ~ X: Y, then X; a mixed graph
# gives its own order), and in velmora's internal order, every parent before
# its child where the directed edges allow it; the observed ones; the
# directed edges (path_rows()); and whether the block has a mean structure.
# `id` is the block, `group` its group, `level` its level (1, or 2 for the
# between level of a two-level model).
table_groups <- function(table, order = NULL) {
  op <- table$op
  rows <- which(op %in% variable_ops)
  level <- table_levels(table)
  latent <- unique(table$lhs[rows][op[rows] %in% c("=~", "<~")])
  lapply(sort(unique(table$block[rows])), function(b) {
    r <- rows[table$block[rows] == b]
    vars <- if (!is.null(order)) order else {
      ends <- table$rhs[r]
      intercept <- op[r] == "~1"
      ends[intercept] <- table$lhs[r][intercept]
      unique(as.vector(rbind(table$lhs[r], ends)))
    }
    edges <- path_rows(table, r)
    placed <- closest_topological_order(length(vars), match(edges$from, vars), match(edges$to, vars))
    names <- if (length(placed) < length(vars)) vars else vars[placed]
    list(id = b, group = table$group[r[1]], level = level[r[1]], written = vars, order = placed, names = names,
         observed = names[!(names %in% latent)], edges = edges, means = any(op[r] == "~1"))
  })
}

# The directed paths of the rows `r`, from cause to effect.
path_rows <- function(table, r) {
  op <- table$op[r]
  loading <- op == "=~"
  path <- op %in% c("~", "<~")
  zero <- fixed_at_zero(table, r)
  keep <- (loading | path) & !zero
  lhs <- table$lhs[r][keep]
  rhs <- table$rhs[r][keep]
  loading <- loading[keep]
  from <- rhs
  from[loading] <- lhs[loading]
  to <- lhs
  to[loading] <- rhs[loading]
  column_frame(list(from = from, to = to, row_id = r[keep]))
}

fixed_at_zero <- function(table, r) {
  table$free[r] == 0L & !is.na(table$ustart[r]) & table$ustart[r] == 0 & table$exo[r] == 0L
}

# A row of the table as lavaan writes it: "F1 =~ x2", "x1 ~ 1".
row_text <- function(table, k) {
  if (table$op[k] == "~1") return(sprintf("%s ~ 1", table$lhs[k]))
  sprintf("%s %s %s", table$lhs[k], table$op[k], table$rhs[k])
}

# Texts of the table in the user's words: lavaan's plabels (.p2.) become the
# label of their row, or the row itself. Each plabel is looked up once for
# all the texts.
user_words <- function(text, table) {
  found <- regmatches(text, gregexpr("\\.p[0-9]+\\.", text))
  plabels <- unique(unlist(found))
  rows <- match(plabels, table$plabel)
  lhs <- table$lhs[rows]
  op <- table$op[rows]
  label <- table$label[rows]
  # row_text() of each row
  words <- sprintf("(%s %s %s)", lhs, op, table$rhs[rows])
  intercept <- op %in% "~1"
  words[intercept] <- sprintf("(%s ~ 1)", lhs[intercept])
  words[nzchar(label)] <- label[nzchar(label)]
  words[is.na(rows)] <- NA_character_
  # The plabels of text i are every[first[i]:last[i]], with their words.
  every <- unlist(found)
  replacement <- words[match(every, plabels)]
  last <- cumsum(lengths(found))
  first <- last - lengths(found) + 1L
  for (i in which(lengths(found) > 0L)) {
    at <- first[i]:last[i]
    for (j in at[!duplicated(every[at]) & !is.na(replacement[at])]) {
      text[i] <- gsub(every[j], replacement[j], text[i], fixed = TRUE)
    }
  }
  text
}

# The formulas of the syntax that lavaan read as `squeezed` (their texts
# without spaces, as lavaan's table keeps constraints), as the user wrote
# them; NA for each that the syntax has not. The statements of the last
# syntax are kept: a model of several groups asks for every equality that
# group.equal adds (hundreds for the thresholds of ordinal items).
statement_text <- function(syntax, squeezed) {
  if (is.null(syntax)) return(rep(NA_character_, length(squeezed)))
  if (!identical(session_cache$statements_of, syntax)) {
    texts <- vapply(syntax_statements(syntax), function(s) trimws(s$text), "")
    session_cache$statements <- list(texts = texts, keys = gsub("[[:space:]]+", "", texts))
    session_cache$statements_of <- syntax
  }
  known <- session_cache$statements
  known$texts[match(gsub("[[:space:]]+", "", squeezed), known$keys)]
}
