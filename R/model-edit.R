# Editing the user's lavaan syntax to make a repair. A written parameter is
# changed where it is written: its value replaced (0.5*x2 becomes 1*x2) or
# the modifier put before its bare term (x2 becomes 1*x2). lavaan merges a
# term written twice in one formula (F =~ a*x2 + 1*x2 fixes the labelled
# loading) but refuses a formula written twice, so a labelled term gets its
# value as a second term of the same formula, a parameter that the defaults
# added gets a formula of its own, and a labelled one set equal to another
# a constraint on its label. The rest of the syntax, comments included, is
# kept as it is.

# The syntax with a list of changes made (NA when one of them cannot be
# written). A change fixes one or more parameters or sets one equal to
# another; each becomes edits of elements (a modifier for lhs op rhs) and
# lines to add (a constraint on a label). `context` holds what every edit of
# the model reads (edit_context()).
changes_syntax <- function(model, changes, context = edit_context(model)) {
  if (is.null(model$syntax)) return(NA_character_)
  edits <- list()
  labels <- character(0)
  for (change in changes) {
    if (change$type == "template") return(NA_character_)
    steps <- if (change$type == "equal") list(change) else {
      lapply(seq_along(change$parameter), function(i) list(type = "fix", parameter = change$parameter[i],
                                                             value = change$value[i]))
    }
    for (step in steps) {
      more <- tryCatch(step_edits(context, step, labels), error = function(e) NULL)
      if (is.null(more)) return(NA_character_)
      for (e in more) labels <- c(labels, e$label)
      edits[length(edits) + seq_along(more)] <- more
    }
  }
  edits <- merge_group_fixes(context, edits)
  if (is.null(edits)) return(NA_character_)
  tryCatch(apply_edits(context, edits), error = function(e) NA_character_)
}

# In a model of several groups one element holds a parameter per group, so
# a set may fix the same element in two groups: each fix writes the whole
# vector of the element's values (c(1, NA)*x6 and c(NA, 1)*x6), and the one
# written last would undo the other. The fixes of one element become one
# vector with every group's value (c(1, 1)*x6). Any other pair of edits of
# one element (a fix and an equality's labels) cannot be written as one
# modifier: NULL, and the set has no syntax.
merge_group_fixes <- function(context, edits) {
  at <- which(vapply(edits, function(e) !is.null(e$element), TRUE))
  if (length(at) < 2L) return(edits)
  # Syntax without blocks writes an element once for every group (its
  # rows' blocks are the groups); in blocks each is written in its own.
  key <- vapply(edits[at], function(e) {
    paste(e$element$lhs, e$element$op, e$element$rhs, if (context$blocks) paste(e$element$block, collapse = ","),
          sep = "\r")
  }, "")
  twice <- unique(key[duplicated(key)])
  if (length(twice) == 0L) return(edits)
  drop <- integer(0)
  for (k in twice) {
    same <- at[key == k]
    fixes <- lapply(edits[same], `[[`, "fixed")
    if (any(vapply(fixes, is.null, TRUE))) return(NULL)
    value_of <- function(g, row) {
      for (f in fixes) if (row %in% f$rows) return(f$value)
      NULL
    }
    edits[[same[1]]]$modifier <- group_modifier(context, edits[[same[1]]]$element, value_of)
    drop <- c(drop, same[-1])
  }
  edits[-drop]
}

repair_syntax <- function(model, change) changes_syntax(model, list(change))

# What the edits of one model read, computed once for it: the syntax as
# lines and its reading, whether it is written in blocks, the rows of the
# table bound to each parameter and its user label, the groups, the rows of
# each element (lhs op rhs) and the names a fresh label must avoid. The
# search edits one model many times, so the last context is kept and found
# again for the same model (its syntax, table and parameters unchanged).
edit_cache <- new.env(parent = emptyenv())

edit_context <- function(model) {
  kept <- edit_cache$context
  if (!is.null(kept) && identical(kept$syntax, model$syntax) && identical(kept$table, model$table) &&
      identical(kept$parameters, model$parameters)) {
    return(kept)
  }
  table <- model$table
  p <- model$parameters
  read <- parsed_statements(model$syntax)
  rows <- split(p$row_id, factor(p$parameter, levels = seq_len(max(0L, p$parameter, na.rm = TRUE))))
  written <- regmatches(model$syntax, gregexpr("eq[0-9]+", model$syntax))[[1]]
  element <- paste(table$lhs, table$op, table$rhs, sep = "\r")
  context <- list(
    syntax = model$syntax, table = table, parameters = p, read = read,
    lines = syntax_lines(model$syntax),
    blocks = any(vapply(read$statements, `[[`, FALSE, "header")),
    index_blocks = any(read$index$block > 0L),
    rows = rows, labels = vapply(rows, function(r) user_label(model, r), ""),
    elements = lapply(rows, function(r) table_element(table, r)),
    groups = sort(unique(table$group[table$op %in% variable_ops])),
    element_rows = split(seq_along(element), element),
    taken = unique(c(table$label, table$lhs, table$rhs, written)))
  edit_cache$context <- context
  context
}

# The user label of the rows of a parameter, if any.
user_label <- function(model, rows) {
  labels <- model$table$label[rows]
  labels <- labels[nzchar(labels) & !grepl("^\\.p[0-9]+\\.$", labels)]
  if (length(labels) > 0L) labels[1] else NA_character_
}

# The rows of the table that write an element (lhs, op, rhs), in every group.
element_rows <- function(context, element) {
  rows <- context$element_rows[[paste(element$lhs, element$op, element$rhs, sep = "\r")]]
  if (is.null(rows)) integer(0) else rows
}

# The edits of one step: a fix of parameter k at its value, or k equal to
# `other`; NULL when the step cannot be written. `taken` holds the labels
# that earlier steps chose.
step_edits <- function(context, step, taken = character(0)) {
  # In syntax of blocks (group: and level: headers) each block writes its
  # own formulas, so every row is edited in its block, with a plain value or
  # label: a label shared by rows of two blocks makes them equal, as lavaan
  # reads it.
  blocks <- context$blocks
  if (step$type == "fix") {
    rows <- context$rows[[step$parameter]]
    label <- context$labels[[step$parameter]]
    if (!is.na(label)) return(list(list(line = sprintf("%s == %s", label, step$value))))
    if (blocks) return(block_edits(context, rows, step$value))
    element <- context$elements[[step$parameter]]
    if (is.null(element)) return(NULL)
    modifier <- group_modifier(context, element, function(g, row) if (row %in% rows) step$value else NULL)
    return(list(list(element = element, modifier = modifier, fixed = list(rows = rows, value = step$value))))
  }
  a <- context$rows[[step$parameter]]
  b <- context$rows[[step$other]]
  la <- context$labels[[step$parameter]]
  lb <- context$labels[[step$other]]
  if (!is.na(la) && !is.na(lb)) return(list(list(line = sprintf("%s == %s", la, lb))))
  if (blocks) {
    label <- if (!is.na(la)) la else if (!is.na(lb)) lb else fresh_label(context, taken)
    rows <- c(if (is.na(la)) a, if (is.na(lb)) b)
    out <- block_edits(context, rows, label)
    return(lapply(out, function(e) c(e, list(label = label))))
  }
  if (length(a) != 1L || length(b) != 1L) return(NULL)
  if (length(context$groups) > 1L) return(group_equal_edits(context, a, b, la, lb, taken))
  label <- if (!is.na(la)) la else if (!is.na(lb)) lb else fresh_label(context, taken)
  out <- list()
  for (own in list(list(k = step$parameter, label = la), list(k = step$other, label = lb))) {
    if (!is.na(own$label)) next
    element <- context$elements[[own$k]]
    if (is.null(element)) return(NULL)
    out[[length(out) + 1L]] <- list(element = element, modifier = label, label = label)
  }
  out
}

# One edit per row of the table, each of its own block, with `modifier`.
block_edits <- function(context, rows, modifier) {
  lapply(rows, function(r) list(element = table_element(context$table, r), modifier = modifier))
}

# The equality of rows a and b (one each) of a model of several groups: a
# label must be given per group, so each element gets a vector of labels,
# the shared one in the group of its row and a fresh one in every other
# (lavaan reads one label as the same parameter in every group, and drops NA
# from a vector of labels). A fresh label changes nothing, but a label does
# not keep a value written for the term, so the element's rows in the other
# groups must be free: NULL otherwise, and when either row has a label of
# its own.
group_equal_edits <- function(context, a, b, la, lb, taken) {
  if (!is.na(la) || !is.na(lb)) return(NULL)
  table <- context$table
  groups <- context$groups
  shared <- fresh_label(context, taken)
  taken <- c(taken, shared)
  # One element for the same element in two groups, else one each; the
  # shared label goes to the groups of the rows that the element holds.
  rows <- if (same_element(table, a, b)) list(c(a, b)) else list(a, b)
  out <- list()
  for (own in rows) {
    element <- table_element(table, own[1])
    of_element <- element_rows(context, element)
    if (length(of_element) != length(groups) || any(table$free[of_element] == 0L)) return(NULL)
    fresh <- groups[!groups %in% table$group[own]]
    others <- character(0)
    for (g in fresh) others <- c(others, fresh_label(context, c(taken, others)))
    taken <- c(taken, others)
    labels <- rep(shared, length(groups))
    labels[match(fresh, groups)] <- others
    out[[length(out) + 1L]] <- list(element = element, modifier = sprintf("c(%s)", paste(labels, collapse = ", ")),
                                    label = unique(labels))
  }
  out
}

same_element <- function(table, a, b) {
  table$lhs[a] == table$lhs[b] && table$op[a] == table$op[b] && table$rhs[a] == table$rhs[b]
}

# The edits made on the syntax, kept as its lines (syntax_lines()) and
# joined once at the end. Those of elements are found in one reading of it.
# An element that is the only one edited in its formula is edited with the
# formula where the reading has it: the later formula first, so that the
# place of an earlier one stays where the reading has it; an element that no
# formula writes is added at the end, which moves nothing. The elements of a
# formula edited several times come next, formula by formula, in one pass
# over it: an edit of one term changes no other term's reading, so the
# reading of the formula serves every edit, and only its end moves (by the
# length that each edit adds to its last line). The lines come last.
apply_edits <- function(context, edits) {
  # One edit of an element that a formula writes, as most repairs are: that
  # formula edited, with none of the ordering below.
  if (length(edits) == 1L && !is.null(edits[[1]]$element)) {
    at <- element_statement(context$read$index, edits[[1]]$element)
    if (!is.na(at)) {
      text <- edit_statement(context$lines, context$read$statements[[at]], edits[[1]]$element, edits[[1]]$modifier)$text
      return(if (anyNA(text)) NA_character_ else paste(text, collapse = "\n"))
    }
  }
  constraint <- vapply(edits, function(e) is.null(e$element), TRUE)
  elements <- edits[!constraint]
  lines <- vapply(edits[constraint], `[[`, "", "line")
  read <- context$read
  blocks <- context$index_blocks
  at <- vapply(elements, function(e) element_statement(read$index, e$element), 0L)
  shared <- !is.na(at) & (duplicated(at) | duplicated(at, fromLast = TRUE))
  alone <- which(!shared)
  if (length(alone) > 1L) {
    line_of <- function(k) if (is.na(at[k])) Inf else read$statements[[at[k]]]$line
    start_of <- function(k) if (is.na(at[k])) 0 else read$statements[[at[k]]]$start
    alone <- alone[order(is.na(at[alone]), -vapply(alone, line_of, 0), -vapply(alone, start_of, 0), alone)]
  }
  text <- context$lines
  edited <- FALSE
  for (k in alone) {
    e <- elements[[k]]
    text <- if (!is.na(at[k])) {
      edit_statement(text, read$statements[[at[k]]], e$element, e$modifier)$text
    } else if (!blocks) {
      syntax_lines(append_statement(paste(text, collapse = "\n"), added_formula(e$element, e$modifier)))
    } else {
      # A formula added to a block is placed by a reading of the syntax as
      # edited so far.
      syntax_lines(edit_element(paste(text, collapse = "\n"), e$element, e$modifier))
    }
    if (anyNA(text)) return(NA_character_)
    edited <- TRUE
  }
  for (u in unique(at[shared])) {
    group <- which(shared & at == u)
    s <- read$statements[[u]]
    hits <- vapply(group, function(k) statement_hit(s$parsed, elements[[k]]$element), 0L)
    one_pass <- !anyDuplicated(hits) && length(unique(s$parsed$lhs)) == 1L
    if (one_pass && edited) s <- statement_moved(read, u, paste(text, collapse = "\n"))
    if (!one_pass || is.null(s)) {
      # A formula of several left-hand sides is split by its first edit, and
      # an element edited twice is read with its first edit: each edit on the
      # syntax read again.
      for (k in group) {
        text <- syntax_lines(edit_element(paste(text, collapse = "\n"), elements[[k]]$element, elements[[k]]$modifier))
        if (anyNA(text)) return(NA_character_)
      }
    } else {
      for (k in group) {
        step <- edit_statement(text, s, elements[[k]]$element, elements[[k]]$modifier)
        text <- step$text
        s$end <- step$end
      }
    }
    edited <- TRUE
  }
  syntax <- paste(text, collapse = "\n")
  for (line in lines) syntax <- append_statement(syntax, line)
  syntax
}

# The formula `u` of the reading `read`, where it is in `syntax`, an edit of
# other formulas: the same text in the same block, counted from the start
# (an edit of other formulas changes neither their number before it with
# that text nor this one's text), with the parse of the reading. NULL when it
# is not found.
statement_moved <- function(read, u, syntax) {
  original <- read$statements[[u]]
  same <- function(statements) {
    which(vapply(statements, function(s) identical(s$text, original$text) && s$block == original$block, TRUE))
  }
  rank <- match(u, same(read$statements))
  now <- syntax_statements(syntax)
  found <- same(now)
  if (length(found) < rank) return(NULL)
  s <- now[[found[rank]]]
  s$parsed <- original$parsed
  s
}

# The number of the formula that writes the element, NA when none does.
element_statement <- function(index, element) {
  same <- function(l, r) index$lhs == l & index$op == element$op & index$rhs == r
  hit <- same(element$lhs, element$rhs) | (element$op == "~~" & same(element$rhs, element$lhs))
  # In syntax of blocks, only the formulas of the element's own block.
  if (!is.null(element$block) && any(index$block > 0L)) hit <- hit & index$block == element$block
  hit <- which(hit)
  if (length(hit) == 0L) NA_integer_ else index$statement[hit[1]]
}

# The row of lavaan's parse of a formula that writes the element (either way
# round for a covariance).
statement_hit <- function(parsed, element) {
  hit <- (parsed$lhs == element$lhs & parsed$op == element$op & parsed$rhs == element$rhs) |
    (element$op == "~~" & parsed$lhs == element$rhs & parsed$op == element$op & parsed$rhs == element$lhs)
  which(hit)[1]
}

# The element (lhs, op, rhs) that the rows of the table write, as a list;
# NULL when they write several.
table_element <- function(table, rows) {
  lhs <- unique(table$lhs[rows])
  op <- unique(table$op[rows])
  rhs <- unique(table$rhs[rows])
  if (length(lhs) != 1L || length(op) != 1L || length(rhs) != 1L) return(NULL)
  block <- if (is.null(table$block)) integer(0) else unique(table$block[rows])
  list(lhs = lhs, op = op, rhs = rhs, block = if (length(block) == 1L) block else NULL)
}

# A label that names no variable, no other label and no label that an
# earlier edit wrote or chose (`chosen`).
fresh_label <- function(context, chosen = character(0)) {
  k <- 1L
  while (sprintf("eq%d", k) %in% context$taken || sprintf("eq%d", k) %in% chosen) k <- k + 1L
  sprintf("eq%d", k)
}

# "1" for one group; c(1, NA, ...) for several, each group keeping its own
# state (free as NA, fixed at its value) where `change(g, row)` is NULL.
group_modifier <- function(context, element, change) {
  table <- context$table
  of_element <- element_rows(context, element)
  values <- vapply(context$groups, function(g) {
    row <- of_element[table$group[of_element] == g]
    if (length(row) == 0L) return("NA")
    new <- change(g, row[1])
    if (!is.null(new)) return(new)
    if (table$free[row[1]] > 0L || is.na(table$ustart[row[1]])) "NA" else decimal_token(table$ustart[row[1]])
  }, "")
  if (length(values) == 1L) values else sprintf("c(%s)", paste(values, collapse = ", "))
}

# The formula that writes an element the defaults added.
added_formula <- function(element, modifier) {
  sprintf("%s %s %s*%s", element$lhs, if (element$op == "~1") "~" else element$op, modifier,
          if (element$op == "~1") "1" else element$rhs)
}

# The syntax with `modifier*rhs` added to the formula that holds the
# element, or the element written as a formula of its own when the defaults
# added it. `read` is a reading of the syntax whose formula of the element
# is where it says (parsed_statements() of the syntax when NULL).
edit_element <- function(syntax, element, modifier, read = NULL) {
  if (is.null(read)) read <- parsed_statements(syntax)
  at <- element_statement(read$index, element)
  if (is.na(at)) {
    line <- added_formula(element, modifier)
    if (!is.null(element$block) && any(read$index$block > 0L)) return(insert_in_block(read, syntax, element$block, line))
    return(append_statement(syntax, line))
  }
  edited <- edit_statement(syntax_lines(syntax), read$statements[[at]], element, modifier)$text
  if (anyNA(edited)) NA_character_ else paste(edited, collapse = "\n")
}

# The lines of the syntax with the element edited in formula `s` (of the
# reading of these lines), and where the formula now ends on its last line
# (`end`); text NA when it cannot be edited.
edit_statement <- function(text, s, element, modifier) {
  term <- sprintf("%s*%s", modifier, if (element$op == "~1") "1" else element$rhs)
  parsed <- s$parsed
  hit <- statement_hit(parsed, element)
  lhs <- parsed$lhs[hit]
  # A formula of several left-hand sides (y1 + y2 ~ x1 + x2) is split into
  # one formula per left-hand side, and the element edited in its own.
  # The formula of the element is edited on its own and put back.
  if (length(unique(parsed$lhs)) > 1L) {
    syntax <- paste(text, collapse = "\n")
    split <- split_statement(syntax, s, parsed)
    if (is.null(split)) return(list(text = NA_character_))
    k <- match(lhs, split$left)
    # The formula of one left-hand side reads as the rows of the whole with
    # that left-hand side: it is edited as such a formula, not read again.
    formula <- split$formulas[k]
    own <- list(text = formula, line = 1L, end = nchar(formula), first = 1L, start = 1L, header = FALSE, block = 0L,
                parsed = parsed[parsed$lhs == lhs, , drop = FALSE])
    edited <- edit_statement(syntax_lines(formula), own, element, modifier)$text
    edited <- if (anyNA(edited)) NA_character_ else paste(edited, collapse = "\n")
    if (is.na(edited) || grepl("\n", edited, fixed = TRUE)) return(list(text = NA_character_))
    split$formulas[k] <- edited
    return(list(text = syntax_lines(split$compose(split$formulas))))
  }
  if (element$op == "~~" && lhs != element$lhs) term <- sprintf("%s*%s", modifier, element$lhs)
  # A value written for the term (NA*x1, 0.5*x1, c(0, NA)*1) is replaced,
  # since lavaan keeps the first of two values written for one term; a
  # bare term (x2) gets the modifier in front (1*x2). A term written with
  # a label keeps it, and the value follows as a term of its own, which
  # lavaan merges with it.
  variable <- if (element$op == "~1") "1" else sub("^.*\\*", "", term)
  text <- text_lines(text)
  replaced <- replace_value(text, s, variable, modifier, written = nzchar(parsed$fixed[hit]))
  if (!is.null(replaced)) return(replaced)
  insert_after(text, s, paste0(" + ", term))
}

# The syntax as lines, every line kept (a syntax that ends with a newline
# ends with an empty line), so that pasting them with newlines gives it back.
syntax_lines <- function(syntax) {
  if (is.na(syntax)) return(NA_character_)
  strsplit(paste0(syntax, "\n"), "\n", fixed = TRUE)[[1]]
}

# The lines that an edit reads and writes: those of strsplit(), which drops
# the empty line after a final newline (so every edit takes one newline off
# the end of a syntax that has more).
text_lines <- function(text) {
  n <- length(text)
  if (n > 0L && text[n] == "") text[-n] else text
}

statement_cache <- new.env(parent = emptyenv())
syntax_cache <- new.env(parent = emptyenv())

# The formulas of the syntax, each with lavaan's parse of its text, and an
# index of the elements they write (lhs, op, rhs and the formula's number),
# so that an edit finds its formula at once. The repairs of one model edit
# the same syntax many times: its reading is kept (the last syntax read),
# and the parses by the text of each formula, so that an edited syntax
# re-parses only the formula it changed. The cache of formulas is emptied
# when it grows large, so that a long session keeps no more than a few
# models' formulas.
parsed_statements <- function(syntax) {
  for (entry in syntax_cache$entries) if (identical(entry$syntax, syntax)) return(entry$read)
  if (length(statement_cache) > 2000L) rm(list = ls(statement_cache, all.names = TRUE), envir = statement_cache)
  statements <- lapply(syntax_statements(syntax), function(s) {
    if (s$header) return(s)
    parsed <- statement_cache[[s$text]]
    if (is.null(parsed)) {
      parsed <- tryCatch(lavaan::lavParseModelString(s$text, as.data.frame. = TRUE, warn = FALSE),
                         error = function(e) FALSE)
      assign(s$text, parsed, envir = statement_cache)
    }
    s$parsed <- if (isFALSE(parsed) || nrow(parsed) == 0L) NULL else parsed
    s
  })
  column <- function(name) unlist(lapply(statements, function(s) s$parsed[[name]]))
  counts <- vapply(statements, function(s) NROW(s$parsed), 0L)
  index <- list(lhs = column("lhs"), op = column("op"), rhs = column("rhs"),
                statement = rep(seq_along(statements), counts),
                block = rep(vapply(statements, `[[`, 0L, "block"), counts))
  read <- list(statements = statements, index = index)
  # The last few syntaxes of several formulas read: the user's, and those its
  # edits made (one formula, edited on its own, is read again at no cost).
  if (length(statements) > 1L) {
    syntax_cache$entries <- c(list(list(syntax = syntax, read = read)), utils::head(syntax_cache$entries, 7L))
  }
  read
}

# The syntax with `line` after the last formula of block `block`, at that
# formula's indentation (after the block's header where it has none).
insert_in_block <- function(read, syntax, block, line) {
  of_block <- Filter(function(s) s$block == block, read$statements)
  if (length(of_block) == 0L) return(NA_character_)
  last <- of_block[[length(of_block)]]
  lines <- strsplit(syntax, "\n", fixed = TRUE)[[1]]
  lead <- if (isTRUE(last$header)) " " else sub("^(\\s*).*$", "\\1", lines[last$first])
  paste(append(lines, paste0(lead, line), after = last$line), collapse = "\n")
}

append_statement <- function(syntax, line) {
  paste0(sub("\\s*$", "", syntax), "\n", line)
}

# The formulas of the syntax, as lavaan splits them: lines and semicolons,
# comments (# and !) left out, a line without an operator continuing the
# formula before it. Each with the line and column where it ends.
syntax_statements <- function(syntax) {
  lines <- strsplit(syntax, "\n", fixed = TRUE)[[1]]
  # The pieces of every line between semicolons, with their line, their
  # first column and their text without the spaces that end it; blank
  # pieces are no formula.
  pieces <- strsplit(sub("[#!].*$", "", lines), ";", fixed = TRUE)
  line <- rep(seq_along(lines), lengths(pieces))
  piece <- unlist(pieces, use.names = FALSE)
  if (length(piece) == 0L) return(list())
  width <- nchar(piece) + 1L
  start <- cumsum(width) - width + 1L
  start <- start - c(0L, cumsum(width))[match(line, line)]
  trimmed <- sub("\\s+$", "", piece)
  keep <- nzchar(trimws(trimmed))
  line <- line[keep]
  start <- start[keep]
  trimmed <- trimmed[keep]
  if (length(trimmed) == 0L) return(list())
  end <- start + nchar(trimmed) - 1L
  # The blocks of lavaan's table, in the order written: one per level:
  # header where the syntax has them, else one per group: header; 0 before
  # the first (and in syntax without blocks).
  counted <- if (any(grepl("^\\s*level\\s*:", sub("[#!].*$", "", lines)))) "level" else "group"
  header <- grepl("^\\s*(group|level|class)\\s*:", trimmed) & !grepl("[~=<>|]", trimmed)
  block <- cumsum(header & grepl(sprintf("^\\s*%s\\s*:", counted), trimmed))
  # A piece with an operator (or a header, or the first piece) begins a
  # formula; any other continues the one before it.
  begins <- header | grepl("[~=<>:|]", trimmed)
  begins[1] <- TRUE
  of <- cumsum(begins)
  first <- which(begins)
  last <- c(first[-1] - 1L, length(trimmed))
  text <- if (all(begins)) trimmed else vapply(split(trimmed, of), paste, "", collapse = " ")
  lapply(seq_along(first), function(k) {
    list(text = text[[k]], line = line[last[k]], end = end[last[k]], first = line[first[k]], start = start[first[k]],
         header = header[first[k]], block = block[first[k]])
  })
}

# The lines with `text` put after the end of formula `statement`, and the
# formula's new end.
insert_after <- function(lines, statement, text) {
  line <- lines[statement$line]
  lines[statement$line] <- paste0(substr(line, 1L, statement$end), text,
                                  substr(line, statement$end + 1L, nchar(line)))
  list(text = lines, end = statement$end + nchar(text))
}

# The lines with the value written before `variable` in the formula
# `statement` (a number, NA or c(...) and a *) replaced by `modifier`, or,
# when `written` is FALSE, the bare `variable` on the right of the operator
# prefixed by it, and the formula's new end; NULL when no such term is
# found.
replace_value <- function(lines, statement, variable, modifier, written = TRUE) {
  value <- "(NA|[-+]?[0-9.]+([eE][-+]?[0-9]+)?|c\\([^)]*\\))"
  escaped <- gsub("([.|()\\^{}+$*?\\[\\]\\\\])", "\\\\\\1", variable)
  for (i in statement$first:statement$line) {
    # A bare term follows the operator or a +; on a continuation line it may
    # also begin the line (the formula's left-hand side begins only the
    # first).
    start <- if (written) "(^|[~+]\\s*)" else if (i == statement$first) "([~+]\\s*)" else "(^\\s*|[~+]\\s*)"
    pattern <- sprintf("%s%s%s(?=\\s*([+#!;]|$))", start, if (written) paste0(value, "\\s*\\*\\s*") else "",
                       escaped)
    # Only the formula's own part of the line: another formula may share it
    # after a semicolon.
    from <- if (i == statement$first) statement$start else 1L
    to <- if (i == statement$line) statement$end else nchar(sub("[#!].*$", "", lines[i]))
    code <- substr(lines[i], from, to)
    if (grepl(pattern, code, perl = TRUE)) {
      edited <- sub(pattern, sprintf("\\1%s*%s", modifier, variable), code, perl = TRUE)
      lines[i] <- paste0(substr(lines[i], 1L, from - 1L), edited, substr(lines[i], to + 1L, nchar(lines[i])))
      end <- if (i == statement$line) statement$end + nchar(edited) - nchar(code) else statement$end
      return(list(text = lines, end = end))
    }
  }
  NULL
}

# The formula `statement`, of several left-hand sides, as one formula per
# left-hand side with the same right-hand side: `left`, `formulas`, and
# `compose(formulas)`, the syntax with them on lines of their own at the
# formula's indentation (or after semicolons where another formula shares its
# line), its comment kept after the last. NULL when the formula does not read
# so.
split_statement <- function(syntax, statement, parsed) {
  op <- parsed$op[1]
  text <- statement$text
  at <- regexpr(sprintf("(?<![=~<])%s(?![~*])", op), text, perl = TRUE)
  if (at < 0L) return(NULL)
  left <- trimws(strsplit(substr(text, 1L, at - 1L), "+", fixed = TRUE)[[1]])
  right <- trimws(substring(text, at + nchar(op)))
  if (!identical(left, unique(parsed$lhs)) || !nzchar(right)) return(NULL)
  lines <- strsplit(syntax, "\n", fixed = TRUE)[[1]]
  before <- substr(lines[statement$first], 1L, statement$start - 1L)
  after <- substring(lines[statement$line], statement$end + 1L)
  lead <- sub("^(\\s*).*$", "\\1", text)
  compose <- function(formulas) {
    joined <- paste0(lead, paste(formulas, collapse = if (nzchar(trimws(before))) "; " else paste0("\n", lead)))
    paste(c(lines[seq_len(statement$first - 1L)], paste0(before, joined, after),
            lines[seq_along(lines) > statement$line]), collapse = "\n")
  }
  list(left = left, formulas = sprintf("%s %s %s", left, op, right), compose = compose)
}
