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

#' @noRd
app_state <- function(syntax = "", fun = "sem", std_lv = FALSE, ngroups = 1L,
                      seed = app_default_seed, prime = app_default_prime) {
  first <- function(x) if (length(x)) x[[1L]] else NULL
  text <- function(x, default) {
    x <- first(x)
    if (is.null(x) || is.na(x)) default else trimws(as.character(x))
  }
  syntax <- first(syntax)
  syntax <- if (is.null(syntax) || is.na(syntax)) "" else as.character(syntax)
  fun <- text(fun, "sem")
  if (!fun %in% app_funs) fun <- "sem"
  std_lv <- first(std_lv)
  std_lv <- isTRUE(as.logical(std_lv))
  ngroups <- suppressWarnings(as.numeric(first(ngroups)))
  ngroups <- if (length(ngroups) != 1L || is.na(ngroups)) 1L else
    as.integer(min(max(round(ngroups), 1), app_max_groups))
  # Seed and prime are decimal strings; anything else leaves the page's
  # default, and an empty field leaves velmora() to draw or search one.
  seed <- text(seed, app_default_seed)
  prime <- text(prime, app_default_prime)
  if (!grepl("^[0-9]*$", seed)) seed <- app_default_seed
  if (!grepl("^[0-9]*$", prime)) prime <- app_default_prime
  list(syntax = syntax, fun = fun, std_lv = std_lv, ngroups = ngroups, seed = seed, prime = prime)
}

# The editor's inputs that a bookmarked link carries (the model module's ids);
# everything else on the page is left out of the link.
app_bookmarked_inputs <- c("syntax", "fun", "std_lv", "ngroups", "seed", "prime")

# The options of a state that velmora() is given: those it accepts, and only
# where they differ from lavaan's defaults. `accepted` is the names of
# velmora()'s arguments.
app_options <- function(state, accepted = names(formals(velmora))) {
  options <- list()
  if ("fun" %in% accepted && state$fun != "sem") options$fun <- state$fun
  dots <- "..." %in% accepted
  if (dots && state$std_lv) options$std.lv <- TRUE
  if (dots && state$ngroups > 1L) options$ngroups <- state$ngroups
  options
}

# The options set on the page that this version of velmora() cannot take.
app_unread_options <- function(state, accepted = names(formals(velmora))) {
  set <- c(fun = state$fun != "sem", std.lv = state$std_lv, ngroups = state$ngroups > 1L)
  taken <- names(app_options(state, accepted))
  setdiff(names(set)[set], taken)
}

# A reproducible R snippet of the analysis: the model exactly as written,
# the options velmora() was given and the seed and prime of the run.
app_snippet <- function(syntax, options, seed, prime) {
  literal <- if (grepl("[\"\\\\]", syntax)) encodeString(syntax, quote = "\"") else paste0("\"", syntax, "\"")
  option_args <- vapply(names(options), function(n) {
    value <- options[[n]]
    paste0(n, " = ", if (is.numeric(value)) format(value) else paste(deparse(value), collapse = ""))
  }, "")
  args <- c("model", option_args,
            sprintf("seed = \"%s\"", seed), sprintf("prime = \"%s\"", prime))
  paste0("library(velmora)\n",
         "model <- ", literal, "\n",
         "fit <- velmora(", paste(args, collapse = ", "), ")\n",
         "fit\n",
         "plot(fit)\n")
}
