# Applying a repair to the model in the editor. A repair is one change:
# fixing a parameter at a value, giving parameters one label (an equality),
# an option (std.lv = TRUE), lines to add, or a whole new syntax. The user's
# text is edited in place, term by term, so that comments, layout and the
# other modifiers survive; lavaan refuses a parameter written twice, so a
# parameter is changed where it is written and added only where it is not.

#' @noRd
app_apply_repair <- function(state, repair) {
  syntax <- state$syntax
  if (!is.null(repair$syntax)) syntax <- repair$syntax
  if (!is.null(repair$fix)) {
    f <- repair$fix
    syntax <- app_edit_term(syntax, f$lhs, f$op, f$rhs, function(old) app_fixed_modifier(f$value, f$group, state$ngroups, old))
  }
  if (!is.null(repair$label)) {
    for (p in repair$label$parameters) {
      syntax <- app_edit_term(syntax, p$lhs, p$op, p$rhs, repair$label$name)
    }
  }
  if (length(repair$add)) {
    syntax <- paste0(sub("\n*$", "", syntax), "\n", paste(repair$add, collapse = "\n"), "\n")
  }
  # An option repair (std.lv = TRUE, orthogonal = FALSE) sets the page's
  # option of that name; app_state() keeps only values the page offers.
  new <- state
  new$syntax <- syntax
  for (name in names(repair$option)) {
    key <- gsub(".", "_", name, fixed = TRUE)
    if (!key %in% names(formals(app_state)) || key == "syntax") next
    value <- repair$option[[name]]
    new[[key]] <- if (key %in% app_three_way && is.logical(value)) as.character(value) else value
  }
  do.call(app_state, new[intersect(names(new), names(formals(app_state)))])
}

# The modifier that fixes a parameter at `value`, in all groups or, with
# `group`, in that group alone. The other groups keep what the old modifier
# `old` gave them: its element of a c(...) of one per group, its number, or
# else NA (free).
app_fixed_modifier <- function(value, group = NULL, ngroups = 1L, old = "") {
  v <- format(value, digits = 15L)
  if (is.null(group) || is.na(group) || ngroups <= 1L) return(v)
  values <- rep("NA", ngroups)
  old <- trimws(old)
  if (grepl("^c\\(.*\\)$", old)) {
    inner <- trimws(strsplit(sub("^c\\((.*)\\)$", "\\1", old), ",", fixed = TRUE)[[1L]])
    if (length(inner) == ngroups) values <- inner
  } else if (!is.na(suppressWarnings(as.numeric(old)))) {
    values <- rep(old, ngroups)
  }
  values[group] <- v
  sprintf("c(%s)", paste(values, collapse = ", "))
}

# lavaan's operators, longest first so that "~~" is not read as "~".
app_operators <- c("=~", "<~", "~~", "~*~", ":=", "==", "~", "<", ">", "|")

# Set the modifier of the parameter `lhs op rhs` (lavaan's parameter table
# notation; an intercept is `x ~1` with an empty rhs) to `modifier` (a
# string, or a function of the modifier written before, "" for none), where
# it is written; add it as a line of its own where it is not.
app_edit_term <- function(syntax, lhs, op, rhs, modifier) {
  if (identical(op, "~1")) {
    op <- "~"
    rhs <- "1"
  }
  # A covariance may be written either way round.
  pairs <- list(c(lhs, rhs))
  if (op == "~~" && lhs != rhs) pairs <- c(pairs, list(c(rhs, lhs)))
  for (pair in pairs) {
    edited <- app_edit_written(syntax, pair[1L], op, pair[2L], modifier)
    if (!is.null(edited)) return(edited)
  }
  if (is.function(modifier)) modifier <- modifier("")
  body <- sub("\n*$", "", syntax)
  paste0(body, if (nzchar(body)) "\n", sprintf("%s %s %s*%s", lhs, op, modifier, rhs), "\n")
}

# The syntax with the parameter's modifier set where it is written; NULL
# when it is not written.
app_edit_written <- function(syntax, lhs, op, rhs, modifier) {
  lines <- strsplit(syntax, "\n", fixed = TRUE)[[1L]]
  current <- NULL                          # lhs and op of a statement going on over lines
  for (i in seq_along(lines)) {
    code <- app_code_part(lines[i])
    comment <- substring(lines[i], nchar(code) + 1L)
    statements <- strsplit(code, ";", fixed = TRUE)[[1L]]
    if (!length(statements)) statements <- ""
    for (s in seq_along(statements)) {
      edited <- app_edit_statement(statements[s], lhs, op, rhs, modifier, current)
      current <- edited$current
      if (edited$done) {
        statements[s] <- edited$text
        lines[i] <- paste0(paste(statements, collapse = ";"), comment)
        return(paste0(paste(lines, collapse = "\n"), if (grepl("\n$", syntax)) "\n"))
      }
    }
  }
  NULL
}

# The line without its comment (lavaan's comments start with # or !).
app_code_part <- function(line) {
  at <- regexpr("[#!]", line)
  if (at > 0L) substr(line, 1L, at - 1L) else line
}

# One statement, or the continuation of the statement `current` (a line that
# has no operator of its own, after a line that ended with "+"). Returns the
# text, whether the parameter was found and changed, and the statement that
# goes on to the next line.
app_edit_statement <- function(text, lhs, op, rhs, modifier, current) {
  found <- app_find_operator(text)
  if (is.null(found)) {
    if (is.null(current) || !nzchar(trimws(text))) {
      return(list(text = text, done = FALSE, current = if (nzchar(trimws(text))) NULL else current))
    }
    left <- current$lhs
    this_op <- current$op
    right_start <- 1L
  } else {
    left <- trimws(strsplit(substr(text, 1L, found$at - 1L), "+", fixed = TRUE)[[1L]])
    this_op <- found$op
    right_start <- found$at + nchar(found$op)
  }
  right <- substring(text, right_start)
  goes_on <- grepl("\\+\\s*$", right)
  current <- if (goes_on) list(lhs = left, op = this_op) else NULL
  if (this_op != op || !lhs %in% left) return(list(text = text, done = FALSE, current = current))
  terms <- app_split_terms(right)
  names <- vapply(terms, function(t) trimws(sub("^.*\\*", "", t)), "")
  k <- match(rhs, names)
  if (is.na(k)) return(list(text = text, done = FALSE, current = current))
  pad <- regmatches(terms[k], regexec("^(\\s*).*?(\\s*)$", terms[k]))[[1L]]
  if (is.function(modifier)) {
    old <- trimws(terms[k])
    modifier <- modifier(if (grepl("*", old, fixed = TRUE)) sub("\\*[^*]*$", "", old) else "")
  }
  new_terms <- terms
  new_terms[k] <- paste0(pad[2L], modifier, "*", rhs, pad[3L])
  edited <- paste(new_terms, collapse = "+")
  if (length(left) > 1L && is.null(found)) {
    # A continuation of a statement with several left-hand sides: the others
    # keep the term as it was.
    return(list(text = text, done = FALSE, current = current))
  }
  if (length(left) > 1L) {
    others <- paste(setdiff(left, lhs), collapse = " + ")
    text <- paste0(others, " ", this_op, right, "; ", lhs, " ", this_op, edited)
  } else {
    text <- paste0(substr(text, 1L, right_start - 1L), edited)
  }
  list(text = text, done = TRUE, current = current)
}

# The first operator of a statement outside parentheses and quotes.
app_find_operator <- function(text) {
  depth <- 0L
  quoted <- FALSE
  chars <- strsplit(text, "")[[1L]]
  for (i in seq_along(chars)) {
    ch <- chars[i]
    if (ch == "\"") quoted <- !quoted
    if (quoted) next
    if (ch == "(") depth <- depth + 1L
    if (ch == ")") depth <- depth - 1L
    if (depth > 0L) next
    for (op in app_operators) {
      if (substr(text, i, i + nchar(op) - 1L) == op) return(list(op = op, at = i))
    }
  }
  NULL
}

# The terms of a right-hand side, split at "+" outside parentheses.
app_split_terms <- function(right) {
  chars <- strsplit(right, "")[[1L]]
  depth <- cumsum((chars == "(") - (chars == ")"))
  cut <- which(chars == "+" & depth == 0L)
  starts <- c(1L, cut + 1L)
  ends <- c(cut - 1L, length(chars))
  substring(right, starts, ends)
}
