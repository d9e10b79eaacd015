# Ordinal models on the page: lavaan's ordered = and parameterization =, and
# velmora's categories = (velmora decides before there are data, so the
# number of categories of each ordinal variable comes from the model). The
# editor's two text fields are read here into the values velmora() takes;
# the names they hold must be observed variables of the model, which is
# known only once the grammar has read it, so app_ordinal_options() checks
# them against the canonical syntax.

# The most categories the page takes for one variable: 30 is more than any
# rating scale has, and bounds the thresholds a visitor can ask for (one
# fewer than the categories, per variable and group).
app_max_categories <- 30L

# The most ordinal variables a field may name.
app_max_ordinal <- 500L

app_name_pattern <- "^([A-Za-z][A-Za-z0-9._]*|\\.[A-Za-z_][A-Za-z0-9._]*)$"

# The field's text split at commas, semicolons and white space.
app_words <- function(text) {
  words <- strsplit(trimws(text), "[[:space:],;]+")[[1L]]
  words[nzchar(words)]
}

app_is_name <- function(x) grepl(app_name_pattern, x) & nchar(x) <= app_syntax_limits$name & !x %in% app_reserved

# ordered as typed: "" or FALSE for none, TRUE for every observed variable
# that is not an exogenous covariate (as lavaan takes it), or names such as
# "u1, u2, u3". Returns list(ok, value) with value character(0), TRUE or the
# names; or list(ok = FALSE, error).
app_read_ordered <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(list(ok = TRUE, value = character(0)))
  text <- trimws(text)
  if (!nzchar(text) || toupper(text) == "FALSE") return(list(ok = TRUE, value = character(0)))
  if (toupper(text) == "TRUE") return(list(ok = TRUE, value = TRUE))
  words <- app_words(text)
  bad <- words[!app_is_name(words)]
  if (length(bad)) {
    return(list(ok = FALSE, error = sprintf(paste(
      "ordered: \"%s\" is no variable name; give TRUE (every observed variable that is not an exogenous",
      "covariate) or the names of the ordinal variables, such as u1, u2, u3"), app_clip(bad[1L]))))
  }
  if (length(words) > app_max_ordinal) {
    return(list(ok = FALSE, error = sprintf("ordered: give at most %d variables.", app_max_ordinal)))
  }
  list(ok = TRUE, value = unique(words))
}

# categories as typed: "" for none, one whole number for every ordinal
# variable ("4"), or one per variable ("u1 = 4, u2 = 2"). Returns list(ok,
# value) with value NULL, a number or a named numeric vector; or list(ok =
# FALSE, error).
app_read_categories <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text) || !nzchar(trimws(text))) {
    return(list(ok = TRUE, value = NULL))
  }
  range <- sprintf("a whole number from 2 to %d", app_max_categories)
  count <- function(x) {
    n <- suppressWarnings(as.numeric(x))
    if (grepl("^[0-9]+$", x) && !is.na(n) && n >= 2 && n <= app_max_categories) n else NA_real_
  }
  text <- trimws(text)
  if (!grepl("=", text, fixed = TRUE)) {
    n <- count(text)
    if (is.na(n)) {
      return(list(ok = FALSE, error = sprintf(paste(
        "categories: \"%s\" is no number of categories; give %s for every ordinal variable, or one per",
        "variable such as u1 = 4, u2 = 2"), app_clip(text), range)))
    }
    return(list(ok = TRUE, value = n))
  }
  entries <- trimws(strsplit(text, "[,;\n]+")[[1L]])
  entries <- entries[nzchar(entries)]
  if (length(entries) > app_max_ordinal) {
    return(list(ok = FALSE, error = sprintf("categories: give at most %d variables.", app_max_ordinal)))
  }
  parts <- strsplit(entries, "=", fixed = TRUE)
  names <- vapply(parts, function(p) if (length(p) == 2L) trimws(p[1L]) else "", "")
  values <- vapply(parts, function(p) if (length(p) == 2L) count(trimws(p[2L])) else NA_real_, 0)
  bad <- which(!app_is_name(names) | is.na(values))
  if (length(bad)) {
    return(list(ok = FALSE, error = sprintf(paste(
      "categories: \"%s\" is not a variable and its number of categories; write entries such as u1 = 4,",
      "u2 = 2, each number %s"), app_clip(entries[bad[1L]]), range)))
  }
  twice <- names[duplicated(names)]
  if (length(twice)) {
    return(list(ok = FALSE, error = sprintf("categories: %s is given twice; give each variable once.", twice[1L])))
  }
  list(ok = TRUE, value = stats::setNames(values, names))
}

# At most 40 characters of what a visitor typed, for a message.
app_clip <- function(x) if (nchar(x) > 40L) paste0(substr(x, 1L, 37L), "...") else x

# The ordinal options of a state for velmora(): ordered, categories and the
# parameterization where they are set, each name checked against the
# observed variables of the canonical syntax (NULL: not checked). Returns a
# list of options, or list(error = ...) in words.
app_ordinal_options <- function(state, syntax = NULL) {
  ordered <- app_read_ordered(state$ordered)
  if (!ordered$ok) return(list(error = ordered$error))
  categories <- app_read_categories(state$categories)
  if (!categories$ok) return(list(error = categories$error))
  named <- c(if (is.character(ordered$value)) ordered$value, names(categories$value))
  if (length(named) && !is.null(syntax)) {
    observed <- app_observed(syntax)
    unknown <- setdiff(named, observed)
    if (length(observed) && length(unknown)) {
      field <- if (unknown[1L] %in% ordered$value) "ordered" else "categories"
      return(list(error = sprintf("%s: %s %s not an observed variable of the model (its variables are %s).", field,
                                  and_list(unknown), if (length(unknown) == 1L) "is" else "are",
                                  shorten(observed, 12L))))
    }
  }
  options <- list()
  if (!identical(ordered$value, character(0))) options$ordered <- ordered$value
  if (!is.null(categories$value)) options$categories <- categories$value
  if (identical(state$parameterization, "theta")) options$parameterization <- "theta"
  options
}

# The observed variables of canonical syntax, as lavaan's reading of it
# names them (empty when lavaan cannot read it: velmora() then says why).
app_observed <- function(syntax) {
  flat <- tryCatch(lavaan::lavParseModelString(syntax, as.data.frame. = TRUE), error = function(e) NULL)
  if (is.null(flat)) return(character(0))
  tryCatch(lavaan::lavNames(flat, "ov"), error = function(e) character(0))
}
