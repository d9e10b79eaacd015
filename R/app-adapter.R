# The one place where the page reads velmora's results. Everything the
# panels show comes from app_analyse(): the verdict, the table, the groups of
# parameters that move together and the repairs, each in the package's own
# words. Results of other shapes need changes here only.

#' @noRd
app_analyse <- function(state, accepted = names(formals(velmora))) {
  options <- app_options(state, accepted)
  out <- list(ok = FALSE, state = state, options = options, fit = NULL, error = NULL,
              notes = app_unread_notes(app_unread_options(state, accepted)))
  if (!nzchar(trimws(state$syntax))) {
    out$error <- "The model is empty: write it in lavaan syntax, for example \"M ~ T\", or pick an example."
    return(out)
  }
  # lavaan and velmora() read only the canonical text that the grammar
  # wrote of what it accepted (app-syntax.R).
  read <- app_read_syntax(state$syntax)
  if (!read$ok) {
    out$error <- read$error
    return(out)
  }
  # The ordinal options name variables, checked against what the grammar read.
  options <- app_options(state, accepted, read$syntax)
  out$options <- options
  if (!is.null(options$error)) {
    out$error <- options$error
    return(out)
  }
  args <- c(list(model = read$syntax), options,
            list(seed = if (nzchar(state$seed)) state$seed, prime = if (nzchar(state$prime)) state$prime))
  warnings <- character(0)
  fit <- tryCatch(
    withCallingHandlers(do.call(velmora, args), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) e)
  if (inherits(fit, "error")) {
    out$error <- conditionMessage(fit)
    return(out)
  }
  summary <- summary(fit)
  c(utils::modifyList(out, list(ok = TRUE, fit = fit, notes = c(out$notes, warnings), syntax = read$syntax)),
    app_reading(fit, summary, read$syntax), list(ordinal = as.character(fit$model$ordinal$variables)))
}

# How print() says the model was read, one sentence a line: what the
# defaults of the lavaan function added or fixed, the values written that
# are known, the mean structure, the equalities across groups, the ordinal
# variables and their parameterization, the levels. These are the lines
# between print()'s first line and its verdict that are neither a heading
# ("Group 1:") nor indented (the counts of each kind of parameter).
app_defaults_added <- function(fit) {
  old <- options(width = 10000L)
  on.exit(options(old))
  lines <- utils::capture.output(print(fit))
  end <- grep("^(The model is|Counts)", lines)[1L]
  if (is.na(end)) end <- length(lines) + 1L
  body <- lines[seq_len(end - 1L)][-1L]
  trimws(body[nzchar(trimws(body)) & !grepl("^\\s", body) & !grepl(":$", body)])
}

app_unread_notes <- function(unread) {
  if (!length(unread)) return(character(0))
  sprintf("This version of velmora() reads syntax as written and takes no %s; the option%s shown %s not used.",
          and_list(unread), if (length(unread) > 1L) "s" else "", if (length(unread) > 1L) "are" else "is")
}

# What the panels show of a result of the model written as `syntax`.
app_reading <- function(fit, summary, syntax) {
  identified <- app_identified(summary)
  list(identified = identified,
       verdict = app_verdict(fit, summary),
       method = sprintf("Decided by the %s; seed %s, prime %s.",
                        if (fit$method %in% names(method_words)) method_words[[fit$method]] else fit$method,
                        fit$seed, fit$prime),
       counts = app_counts(summary),
       added = app_defaults_added(fit),
       size = app_model_size(fit),
       table = app_table(fit),
       moves = app_moves(fit, summary),
       repairs = app_repairs(fit, summary, syntax))
}

# The first of its arguments that is not NULL.
app_first <- function(...) {
  for (x in list(...)) if (!is.null(x)) return(x)
  NULL
}

# Whether the whole model is identified: a logical, or a list whose
# `identified` element is one.
app_identified <- function(summary) {
  id <- summary$identified
  if (is.list(id)) id <- id$identified
  isTRUE(id)
}

# The verdict as a sentence: the result's own words for it ("not
# identified: 1 free direction") with the parameters that are not
# identified.
app_verdict <- function(fit, summary) {
  words <- summary$verdict
  text <- sprintf("The model is %s.", sub("[.]$", "", words))
  lost <- summary$not_identified
  if (!isTRUE(summary$identified) && length(lost)) {
    text <- sprintf("%s Not identified: %s.", text, shorten(lost, 8L))
  }
  text
}

# The count users take for identification: moments, free parameters and
# degrees of freedom, where the result gives them.
app_counts <- function(summary) {
  id <- summary$identified
  src <- if (is.list(id)) id else summary
  parts <- c(moments = "moments", parameters = "free parameters", df = "df")
  have <- names(parts)[vapply(names(parts), function(n) is.numeric(src[[n]]) && length(src[[n]]) == 1L, TRUE)]
  if (!length(have)) return(NULL)
  paste(sprintf("%s %s", parts[have], vapply(have, function(n) format(src[[n]]), "")), collapse = ", ")
}

# The per-parameter table as the page shows it: lavaan's columns where the
# result has them (then the edge's from, type and to say nothing more), the
# group and label only where they tell parameters apart, then the verdict,
# values, route and witness.
app_table_columns <- c("lhs", "op", "rhs", "group", "level", "label", "from", "type", "to",
                       "status", "values", "route", "witness")

app_table <- function(fit) {
  table <- as.data.frame(fit)
  keep <- intersect(app_table_columns, names(table))
  if (all(c("lhs", "op", "rhs") %in% keep)) keep <- setdiff(keep, c("from", "type", "to"))
  table <- table[, keep, drop = FALSE]
  said <- vapply(table, function(col) any(!is.na(col) & nzchar(as.character(col))), TRUE)
  said[intersect(c("status", "values"), names(said))] <- TRUE
  for (col in intersect(c("group", "level"), names(table))) said[[col]] <- length(unique(table[[col]])) > 1L
  table[, said, drop = FALSE]
}

# The groups of parameters that move together: a list of character vectors
# of parameter names, one per free direction; empty when the result names
# none.
app_moves <- function(fit, summary) {
  id <- summary$identified
  moves <- if (is.list(id)) app_first(id$directions, id$moves) else summary$directions
  if (is.null(moves)) return(list())
  if (is.data.frame(moves)) {
    col <- intersect(c("parameters", "parameter", "names"), names(moves))[1L]
    key <- intersect(c("direction", "group"), names(moves))[1L]
    if (is.na(col)) return(list())
    if (is.na(key)) return(lapply(moves[[col]], as.character))
    return(unname(split(as.character(moves[[col]]), moves[[key]])))
  }
  lapply(moves, as.character)
}

# The verified repairs, in the result's order (ranked by what modellers
# do): a list of lists, each with `text` (the change in words), `reason`
# (why a modeller makes it), `left` (the free directions it leaves),
# `edit` (what changes in the syntax, as shown) and what
# app_apply_repair() applies: `syntax` (the whole edited syntax) or `option`
# (a list such as list(std.lv = TRUE)). A repair that gives neither is shown
# without a button (`apply` FALSE).
app_repairs <- function(fit, summary, syntax) {
  id <- summary$identified
  repairs <- if (is.list(id)) id$repairs else summary$repairs
  if (is.null(repairs) || !NROW(repairs)) return(list())
  if (is.data.frame(repairs)) {
    repairs <- lapply(seq_len(nrow(repairs)), function(r) as.list(repairs[r, , drop = FALSE]))
  }
  given <- function(x) if (length(x) == 1L && !is.na(x) && nzchar(x)) x else NULL
  lapply(repairs, function(r) {
    out <- list(text = as.character(app_first(given(r$text), given(r$repair), given(r$change), "")),
                reason = as.character(app_first(given(r$reason), "")),
                left = if (is.numeric(r$free_directions) && length(r$free_directions) == 1L &&
                           !is.na(r$free_directions)) as.integer(r$free_directions) else 0L)
    edited <- given(r$syntax)
    options <- given(r$options)
    if (!is.null(options)) {
      out$option <- app_parse_options(options)
      out$edit <- options
    } else if (!is.null(edited) && !identical(edited, syntax)) {
      out$syntax <- edited
      out$edit <- app_changed_lines(syntax, edited)
    }
    out$apply <- !is.null(out$option) || !is.null(out$syntax)
    out$edit <- app_first(given(r$edit), out$edit, "")
    out
  })
}

# The repairs the page lists, as print() chooses them: at most `shown`,
# those that identify the model first, then, when fewer than two do, those
# that remove a free direction. Returns the positions of each kind in
# `repairs` and the number left out.
app_repairs_shown <- function(repairs, shown = 5L) {
  left <- vapply(repairs, function(r) r$left %||% 0L, 0L)
  full <- utils::head(which(left == 0L), shown)
  partial <- if (length(which(left == 0L)) < 2L) utils::head(which(left > 0L), shown - length(full)) else integer(0)
  list(full = full, partial = partial, more = length(repairs) - length(full) - length(partial))
}

# "std.lv = TRUE, orthogonal = FALSE" or 'group.equal = c("loadings",
# "intercepts")' as a list of values. The text is the package's own, but it
# is read by R's parser and walked, never evaluated: each value must be TRUE,
# FALSE, a number, a string or c() of strings, or the text gives nothing.
app_parse_options <- function(text) {
  call <- tryCatch(str2lang(sprintf("list(%s)", text)), error = function(e) NULL)
  if (!is.call(call) || length(call) < 2L || is.null(names(call)) || any(!nzchar(names(call)[-1L]))) return(list())
  constant <- function(v) (is.logical(v) || is.numeric(v) || is.character(v)) && length(v) == 1L && !is.na(v)
  values <- lapply(as.list(call)[-1L], function(v) {
    if (constant(v)) return(v)
    if (is.call(v) && identical(v[[1L]], as.name("c")) && length(v) > 1L &&
        all(vapply(as.list(v)[-1L], function(e) is.character(e) && constant(e), TRUE))) {
      return(vapply(as.list(v)[-1L], identity, ""))
    }
    NULL
  })
  if (any(vapply(values, is.null, TRUE))) return(list())
  values
}

# The lines of `after` that `before` does not have, as the edit to show.
app_changed_lines <- function(before, after) {
  old <- trimws(strsplit(before, "\n", fixed = TRUE)[[1L]])
  new <- strsplit(after, "\n", fixed = TRUE)[[1L]]
  paste(trimws(new[!trimws(new) %in% old]), collapse = "\n")
}

# The size of a model's drawing: its variables (observed and latent) and its
# parameters.
app_model_size <- function(fit) {
  table <- as.data.frame(fit)
  variables <- if (all(c("lhs", "op", "rhs") %in% names(table))) {
    drawn <- table$op %in% c("=~", "~", "~~", "<~")
    unique(c(table$lhs[drawn], table$rhs[drawn]))
  } else {
    unique(c(table$from, table$to))
  }
  list(variables = length(variables[!is.na(variables) & nzchar(variables)]), parameters = nrow(table))
}
