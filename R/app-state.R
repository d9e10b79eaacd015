# The state of the page's model: the syntax, the lavaan function and options
# it is read with, and the run's seed and prime. The editor's inputs, a
# bookmarked link and an applied repair all pass through app_state(), so a
# hand-edited or truncated link gives a usable state rather than an error.

app_funs <- c("sem", "cfa", "growth", "lavaan")

# Seed and prime the page starts from: a fixed run, so that every edit is
# answered by the same draw and the snippet repeats it.
app_default_seed <- "1"
app_default_prime <- "288230376151711813"

# The largest number of groups the page offers; more is no use for trying
# out a model and would only make the drawing unreadable.
app_max_groups <- 10L

# lavaan's group.equal choices that the page offers; thresholds come with
# ordinal models.
app_group_equal <- c("loadings", "intercepts", "means", "regressions", "residuals", "residual.covariances",
                     "lv.variances", "lv.covariances")

# lavaan's parameterizations of ordinal models, its default first.
app_parameterizations <- c("delta", "theta")

# Options that are lavaan's default unless set: "default", "TRUE" or "FALSE".
app_three_way <- c("meanstructure", "int_ov_free", "fixed_x")

#' @noRd
app_state <- function(syntax = "", fun = "sem", std_lv = FALSE, ngroups = 1L,
                      seed = app_default_seed, prime = app_default_prime, group_equal = character(0),
                      group_partial = "", orthogonal = FALSE, meanstructure = "default", int_ov_free = "default",
                      fixed_x = "default", ordered = "", categories = "", parameterization = "delta") {
  # Whatever a client sends (a number, a list, a vector, NULL) becomes one
  # of the values the page offers, or the default.
  scalar <- function(x) if (is.atomic(x) && length(x) == 1L && !is.na(x)) x else NULL
  text <- function(x, default, limit = 100L) {
    x <- scalar(x)
    if (is.null(x) || !is.character(x) && !is.numeric(x)) return(default)
    x <- trimws(as.character(x))
    if (nchar(x) > limit) default else x
  }
  flag <- function(x) {
    x <- scalar(x)
    isTRUE(if (is.logical(x)) x else if (is.character(x)) tolower(x) == "true" else FALSE)
  }
  syntax <- scalar(syntax)
  syntax <- if (is.character(syntax)) syntax else ""
  fun <- text(fun, "sem")
  if (!fun %in% app_funs) fun <- "sem"
  ngroups <- scalar(ngroups)
  ngroups <- if (is.numeric(ngroups) || is.character(ngroups)) suppressWarnings(as.numeric(ngroups)) else NA
  ngroups <- if (is.na(ngroups) || !is.finite(ngroups)) 1L else as.integer(min(max(round(ngroups), 1), app_max_groups))
  # Seed and prime are decimal strings of at most 20 digits; anything else
  # leaves the page's default, and an empty field leaves velmora() to draw
  # or search one.
  seed <- text(seed, app_default_seed, 20L)
  prime <- text(prime, app_default_prime, 20L)
  if (!grepl("^[0-9]*$", seed)) seed <- app_default_seed
  if (!grepl("^[0-9]*$", prime)) prime <- app_default_prime
  group_equal <- if (is.character(group_equal)) intersect(app_group_equal, group_equal) else character(0)
  group_partial <- text(group_partial, "", 5000L)
  three <- function(x) {
    x <- text(x, "default")
    if (x %in% c("default", "TRUE", "FALSE")) x else "default"
  }
  # ordered and categories stay text, bounded here and read into names and
  # numbers by app_ordinal_options(), which checks the names against the
  # model's variables; a logical TRUE (an option repair's, or a restored
  # value) reads as the text "TRUE".
  if (isTRUE(ordered)) ordered <- "TRUE"
  ordered <- text(ordered, "", 5000L)
  categories <- text(categories, "", 5000L)
  parameterization <- text(parameterization, "delta")
  if (!parameterization %in% app_parameterizations) parameterization <- "delta"
  list(syntax = syntax, fun = fun, std_lv = flag(std_lv), ngroups = ngroups, seed = seed, prime = prime,
       group_equal = group_equal, group_partial = group_partial, orthogonal = flag(orthogonal),
       meanstructure = three(meanstructure), int_ov_free = three(int_ov_free), fixed_x = three(fixed_x),
       ordered = ordered, categories = categories, parameterization = parameterization)
}

# The editor's inputs that a bookmarked link carries (the model module's ids);
# everything else on the page is left out of the link.
app_bookmarked_inputs <- c("syntax", "fun", "std_lv", "ngroups", "seed", "prime", "group_equal", "group_partial",
                           "orthogonal", "meanstructure", "int_ov_free", "fixed_x", "ordered", "categories",
                           "parameterization")

# The options of a state that velmora() is given: those it accepts, and only
# where they differ from lavaan's defaults. `accepted` is the names of
# velmora()'s arguments; `syntax`, the canonical syntax, against whose
# variables the ordinal options' names are checked (NULL: not checked). A
# group.partial or an ordinal option that does not read gives `error`.
app_options <- function(state, accepted = names(formals(velmora)), syntax = NULL) {
  options <- list()
  if ("fun" %in% accepted && state$fun != "sem") options$fun <- state$fun
  if (!"..." %in% accepted) return(options)
  if (isTRUE(state$std_lv)) options$std.lv <- TRUE
  if (isTRUE(state$orthogonal)) options$orthogonal <- TRUE
  for (name in app_three_way) {
    value <- state[[name]]
    if (!is.null(value) && value %in% c("TRUE", "FALSE")) options[[gsub("_", ".", name)]] <- as.logical(value)
  }
  if (state$ngroups > 1L) options$ngroups <- state$ngroups
  if (length(state$group_equal)) options$group.equal <- state$group_equal
  partial <- app_read_partial(state$group_partial)
  if (!partial$ok) return(list(error = partial$error))
  if (length(partial$value)) options$group.partial <- partial$value
  ordinal <- app_ordinal_options(state, syntax)
  if (!is.null(ordinal$error)) return(list(error = ordinal$error))
  c(options, ordinal)
}

# The options set on the page that this version of velmora() cannot take.
app_unread_options <- function(state, accepted = names(formals(velmora))) {
  set <- c(fun = state$fun != "sem", std.lv = isTRUE(state$std_lv), ngroups = state$ngroups > 1L)
  taken <- names(app_options(state, accepted))
  setdiff(names(set)[set], taken)
}

# A reproducible R snippet of the analysis: the canonical syntax that the
# page gave velmora(), as one R string (encodeString() escapes every quote
# and backslash, so nothing in it can end the string), the options velmora()
# was given, each value written by deparse(), and the seed and prime of the
# run. The canonical syntax holds lavaan's modifiers of literals only, so
# running the snippet runs no code of the visitor's.
app_snippet <- function(syntax, options, seed, prime) {
  literal <- encodeString(syntax, quote = "\"")
  option_args <- vapply(names(options), function(n) {
    if (!grepl("^[A-Za-z][A-Za-z0-9.]*$", n)) return("")
    value <- options[[n]]
    paste0(n, " = ", if (is.numeric(value) && length(value) == 1L) format(value, digits = 15L) else
      paste(deparse(value, control = c("keepNA", "niceNames")), collapse = ""))
  }, "")
  option_args <- option_args[nzchar(option_args)]
  digits <- function(x) if (is.character(x) && length(x) == 1L && grepl("^[0-9]+$", x)) x else ""
  args <- c("model", option_args, sprintf("seed = \"%s\"", digits(seed)), sprintf("prime = \"%s\"", digits(prime)))
  paste0("library(velmora)\n",
         "model <- ", literal, "\n",
         "fit <- velmora(", paste(args, collapse = ", "), ")\n",
         "fit\n",
         "plot(fit)\n")
}
