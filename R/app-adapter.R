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
  args <- c(list(model = state$syntax), options,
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
  c(utils::modifyList(out, list(ok = TRUE, fit = fit, notes = c(out$notes, warnings))),
    app_reading(fit, summary))
}

app_unread_notes <- function(unread) {
  if (!length(unread)) return(character(0))
  sprintf("This version of velmora() reads syntax as written and takes no %s; the option%s shown %s not used.",
          and_list(unread), if (length(unread) > 1L) "s" else "", if (length(unread) > 1L) "are" else "is")
}

# What the panels show of a result.
app_reading <- function(fit, summary) {
  identified <- app_identified(summary)
  list(identified = identified,
       verdict = app_verdict(fit, summary),
       method = sprintf("Decided by the %s; seed %s, prime %s.",
                        if (fit$method %in% names(method_words)) method_words[[fit$method]] else fit$method,
                        fit$seed, fit$prime),
       counts = app_counts(summary),
       table = app_table(fit),
       details = app_details(fit, summary),
       moves = app_moves(fit, summary),
       repairs = app_repairs(fit, summary))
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

app_verdict <- function(fit, summary) {
  id <- summary$identified
  if (is.list(id) && is.character(id$verdict)) return(id$verdict[1L])
  verdict(summary)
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
# result has them, then the verdict, values and witness.
app_table_columns <- c("lhs", "op", "rhs", "group", "label", "from", "type", "to",
                       "status", "values", "route", "witness")

app_table <- function(fit) {
  table <- as.data.frame(fit)
  keep <- intersect(app_table_columns, names(table))
  # Edges between latent variables have no route or witness; drop columns
  # that are empty throughout.
  table <- table[, keep, drop = FALSE]
  empty <- vapply(table, function(col) all(is.na(col)), TRUE)
  empty[c("status", "values")] <- FALSE
  table[, !empty[names(table)] | names(table) %in% c("status", "values"), drop = FALSE]
}

# Further lines of the result: the error variances that the table leaves out.
app_details <- function(fit, summary) {
  if (!is.null(summary$variances)) variances_line(summary$variances) else character(0)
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

# The verified repairs: a list of lists, each with `text` (the change in
# words), `edit` (the lavaan syntax edit, as shown) and what
# app_apply_repair() applies (`syntax`, `fix`, `label`, `option` or `add`).
app_repairs <- function(fit, summary) {
  id <- summary$identified
  repairs <- if (is.list(id)) id$repairs else summary$repairs
  if (is.null(repairs)) return(list())
  if (is.data.frame(repairs)) {
    repairs <- lapply(seq_len(nrow(repairs)), function(r) as.list(repairs[r, , drop = FALSE]))
  }
  lapply(repairs, function(r) {
    r$text <- as.character(app_first(r$text, r$change, r$repair, r$edit, ""))
    r$edit <- as.character(app_first(r$edit, r$syntax_edit, ""))
    r
  })
}
