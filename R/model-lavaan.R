# Reading a model through lavaan's own parameter table. Syntax becomes the
# table that the lavaan function named by `fun` builds when it fits the model
# to a data frame (with a grouping variable when ngroups = k > 1): lavaan's
# parser, lavaan's resolution of the options (lav_options_set(), after the
# steps that lavaan() takes before it) and lavaanify() with the arguments
# that lavaan() passes it. Nothing is added by velmora. A fitted lavaan model
# or a parameter table brings its own model.

lavaan_functions <- c("sem", "cfa", "growth", "lavaan")

# What lavaan::sem(), cfa() and growth() set before they call lavaan(),
# whatever their caller passes; lavaan() itself takes lavaan's defaults
# (every auto.* option FALSE, no free intercepts).
function_settings <- function(fun) {
  automatic <- list(auto.fix.first = TRUE, auto.fix.single = TRUE, auto.var = TRUE, auto.cov.lv.x = TRUE,
                    auto.cov.y = TRUE, auto.th = TRUE, auto.delta = TRUE, auto.efa = TRUE)
  switch(fun,
    sem = c(list(model.type = "sem", int.ov.free = TRUE, int.lv.free = FALSE), automatic),
    cfa = c(list(model.type = "cfa", int.ov.free = TRUE, int.lv.free = FALSE), automatic),
    growth = c(list(model.type = "growth", int.ov.free = FALSE, int.lv.free = TRUE), automatic),
    lavaan = list()
  )
}

# lavaan's own option functions, which it does not export: its defaults and
# the resolution of "default" values and of options that imply others.
lavaan_internal <- function(name) utils::getFromNamespace(name, "lavaan")

# lavaan's default options, the same in every call: built once per session
# (lavaan takes about 3 ms to build them).
lavaan_defaults <- function() {
  if (is.null(session_cache$lavaan_defaults)) session_cache$lavaan_defaults <- lavaan_internal("lav_options_default")()
  session_cache$lavaan_defaults
}

# lav_options_set() of an option list, remembered for the last eight lists
# resolved: it is a function of its argument alone (it reads no global
# option), a session reads many models with the same options, and it takes
# about a quarter of a millisecond. Only resolutions that succeed are kept;
# a refusal is lavaan's error again on the next call.
resolved_options <- function(opt) {
  known <- session_cache$resolved_options
  for (k in known) if (identical(k$opt, opt)) return(k$resolved)
  resolved <- suppressWarnings(lavaan_internal("lav_options_set")(opt))
  session_cache$resolved_options <- c(list(list(opt = opt, resolved = resolved)), utils::head(known, 7L))
  resolved
}

# lavaan's name lists of a flat table (lavNames(flat, type)), each computed
# once: the reading asks for the observed variables and the exogenous
# covariates in several places, and each list costs lavaan a pass over the
# table.
flat_names <- function(flat) {
  known <- new.env(parent = emptyenv())
  function(type) {
    if (!exists(type, envir = known, inherits = FALSE)) assign(type, lavaan::lavNames(flat, type), envir = known)
    get(type, envir = known, inherits = FALSE)
  }
}

# Arguments of lavaan's fitting functions that bring data, not model: velmora
# decides before there are data.
data_arguments <- c("data", "group", "sample.cov", "sample.mean", "sample.nobs", "sample.th", "sampling.weights",
                    "WLS.V", "NACOV")

# The options passed in `...`, checked: every name an option of lavaan()
# (or ngroups, or constraints as lavaan() takes them). Returns them as a list.
check_lavaan_options <- function(options, call, fun = "lavaan") {
  if (length(options) == 0L) return(list())
  keys <- names(options)
  if (is.null(keys) || any(!nzchar(keys))) {
    velmora_stop(paste0("every option in ... should be named as in lavaan, for example std.lv = TRUE or ",
                        "group.equal = \"loadings\""), "bad_argument", call)
  }
  data <- intersect(keys, data_arguments)
  if (length(data) > 0L) {
    velmora_stop(sprintf(paste0("%s %s data, which velmora does not need: it decides identification from the ",
                                "model alone. For a model of several groups pass ngroups = k (and group.equal ",
                                "as in lavaan), or give the fitted lavaan model itself"),
                         and_list(data), if (length(data) == 1L) "brings" else "bring"),
                 c("misplaced_argument", "bad_argument"), call)
  }
  options$cluster <- check_cluster(options$cluster, call)
  unknown <- setdiff(keys, c(names(lavaan_defaults()), "ngroups", "constraints", "cluster", "ordered", "categories"))
  if (length(unknown) > 0L) {
    velmora_stop(sprintf(paste0("%s %s not %s of lavaan: pass lavaan's options such as std.lv, orthogonal, ",
                                "meanstructure, group.equal or fixed.x, and ngroups = k for a model of k groups"),
                         and_list(unknown), if (length(unknown) == 1L) "is" else "are",
                         if (length(unknown) == 1L) "an option" else "options"),
                 "bad_argument", call)
  }
  # sem(), cfa() and growth() set these themselves, whatever their caller
  # passes: the model they fit ignores the caller's value.
  forced <- intersect(keys, setdiff(names(function_settings("sem")), "model.type"))
  if (length(forced) > 0L && fun %in% c("sem", "cfa", "growth")) {
    velmora_stop(sprintf(paste0("%s %s set by lavaan's %s() itself, which ignores the value passed; to choose ",
                                "%s, read the model with fun = \"lavaan\""),
                         and_list(forced), if (length(forced) == 1L) "is" else "are", fun,
                         if (length(forced) == 1L) "it" else "them"),
                 "bad_argument", call)
  }
  if (!is.null(options$ngroups)) {
    k <- options$ngroups
    if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 || k != round(k) || k > 1000) {
      velmora_stop(sprintf("ngroups should be a whole number of groups from 1, not %s", short_value(k)),
                   "bad_argument", call)
    }
  }
  options
}

# The options of lavaanify() for `fun` and the user's options, resolved as
# lavaan() resolves them for a data frame: the function's own settings over
# the user's options over lavaan's defaults; a mean structure when the syntax
# writes an intercept and, for several groups, as lavaan() gives one with a
# grouping variable unless meanstructure is passed; fixed.x and conditional.x
# off without exogenous covariates (unless fixed.x = TRUE is passed); then
# lav_options_set(). Returns the arguments and how the mean structure was
# decided.
lavaan_arguments <- function(fun, options, flat, call, thresholds = integer(0),
                             lavaan_names = flat_names(flat)) {
  # The groups of group: blocks in the syntax, as lavaan() reads them.
  levels <- syntax_levels(flat)
  ngroups <- if (is.null(options$ngroups)) max(1L, levels$groups) else as.integer(options$ngroups)
  user <- options[setdiff(names(options), c("ngroups", "constraints", "cluster", "ordered", "categories"))]
  user <- user[!vapply(user, is.null, TRUE)]
  opt <- utils::modifyList(lavaan_defaults(), c(user, function_settings(fun)))
  # Ordinal variables make lavaan's model one of ordinal data (its
  # estimator, a mean structure, conditional.x with covariates).
  opt$.categorical <- length(thresholds) > 0L
  # A model of two levels is fitted to clustered data: lavaan then takes a
  # mean structure.
  opt$.multilevel <- length(levels$levels) > 1L
  opt$.clustered <- opt$.multilevel || !is.null(options$cluster)
  means <- if (!is.null(user$meanstructure)) "option" else if (any(flat$op == "~1")) "syntax" else "default"
  if (any(flat$op == "~1")) opt$meanstructure <- TRUE
  if (ngroups > 1L && is.null(user$meanstructure)) {
    opt$meanstructure <- TRUE
    means <- "groups"
  }
  # lavaan's exogenous covariates are predictors of regressions (~, <~),
  # in a flat table that holds no exo column: without either there are none.
  regressions <- any(flat$op %in% c("~", "<~")) || !is.null(flat$exo)
  if (!regressions || length(lavaan_names("ov.x")) == 0L) {
    opt$conditional.x <- FALSE
    if (!isTRUE(user$fixed.x)) opt$fixed.x <- FALSE
  }
  resolved <- tryCatch(resolved_options(opt), error = function(e) {
    velmora_stop(sprintf("lavaan refuses the options: %s", lavaan_message(e)), "bad_argument", call)
  })
  if (means == "default" && isTRUE(resolved$meanstructure)) means <- if (opt$.multilevel) "levels" else "implied"
  args <- list(meanstructure = resolved$meanstructure, int.ov.free = resolved$int.ov.free,
               int.lv.free = resolved$int.lv.free, orthogonal = resolved$orthogonal,
               orthogonal.x = resolved$orthogonal.x, orthogonal.y = resolved$orthogonal.y,
               orthogonal.efa = resolved$rotation.args$orthogonal, conditional.x = resolved$conditional.x,
               fixed.x = resolved$fixed.x, std.lv = resolved$std.lv, correlation = resolved$correlation,
               effect.coding = resolved$effect.coding, ceq.simple = resolved$ceq.simple,
               parameterization = resolved$parameterization, auto.fix.first = resolved$auto.fix.first,
               auto.fix.single = resolved$auto.fix.single, auto.var = resolved$auto.var,
               auto.cov.lv.x = resolved$auto.cov.lv.x, auto.cov.y = resolved$auto.cov.y,
               auto.th = resolved$auto.th, auto.delta = resolved$auto.delta, auto.efa = resolved$auto.efa,
               group.equal = resolved$group.equal, group.partial = resolved$group.partial,
               group.w.free = resolved$group.w.free, ngroups = ngroups,
               constraints = if (is.null(options$constraints)) "" else options$constraints)
  if (length(thresholds) > 0L) args$nthresholds <- thresholds
  ordinal <- if (length(thresholds) > 0L) {
    list(parameterization = resolved$parameterization, conditional = isTRUE(resolved$conditional.x),
         source = "options")
  }
  list(args = args, means = list(taken = isTRUE(resolved$meanstructure), why = means, groups = ngroups),
       ordinal = ordinal)
}

# lavaan's message without its "lavaan ERROR:" prefix.
lavaan_message <- function(e) trimws(sub("^lavaan ERROR: *", "", conditionMessage(e)))

# Syntax to the reading of a model: lavaan's table, with how it was read.
# Arrow strings ("T -> M") are no lavaan syntax and get their own message.
syntax_reading <- function(x, fun, options, call) {
  if (length(x) == 0L || anyNA(x) || !any(nzchar(trimws(x)))) {
    velmora_stop("the model syntax is empty or NA: write it as, for example, \"M ~ T\\nY ~ M\"", "bad_argument", call)
  }
  text <- paste(x, collapse = "\n")
  check_arrow_strings(text, call)
  read_error <- function(e) {
    velmora_stop(sprintf("lavaan could not read the model syntax: %s", lavaan_message(e)), "bad_argument", call)
  }
  # warn = FALSE does not silence every warning of lavaan's parser (one
  # level: block); velmora says what it refuses itself.
  flat <- tryCatch(suppressWarnings(lavaan::lavParseModelString(text, warn = FALSE)), error = read_error)
  check_syntax_levels(syntax_levels(flat), options, call)
  lavaan_names <- flat_names(flat)
  thresholds <- ordinal_variables(flat, options, call, lavaan_names)
  resolved <- lavaan_arguments(fun, options, flat, call, thresholds, lavaan_names)
  refuse_large_tables(flat, resolved$args, call, lavaan_names)
  # lavaanify()'s own list of columns, made a data frame here as lavaan's
  # as.data.frame() makes it, without its checks of every column (its
  # column names are lavaan's, which as.data.frame() would keep).
  table <- tryCatch(suppressWarnings(do.call(lavaan::lavaanify, c(list(model = flat, warn = FALSE,
                                                                        as.data.frame. = FALSE), resolved$args))),
                    error = read_error)
  table <- if (identical(make.names(names(table), unique = TRUE), names(table))) {
    column_frame(table)
  } else as.data.frame(table, stringsAsFactors = FALSE)
  # lavaan's table of a two-level model of one group has no group column.
  if (is.null(table$group)) table$group <- ifelse(table$op %in% constraint_ops, 0L, 1L)
  warn_surprises(text, table, call)
  list(table = table, source = "lavaan", syntax = text, fun = fun, options = options,
       reading = list(fun = fun, means = resolved$means), ordinal = resolved$ordinal)
}

# Under fixed.x, lavaan() makes every variance and covariance of the
# exogenous covariates a row of the model: k covariates give k(k + 1) / 2
# rows in each group, which R holds several times over (the parameter table,
# the RAM form, the engine's entries) before the engine can measure them.
# Such a model is measured here, before lavaanify() builds it, against the
# memory a run may use.
refuse_large_tables <- function(flat, args, call, lavaan_names = flat_names(flat)) {
  if (!isTRUE(args$fixed.x)) return(invisible())
  k <- length(lavaan_names("ov.x"))
  rows <- args$ngroups * (k * (k + 1) / 2 + length(flat$lhs) + 2 * length(lavaan_names("ov")))
  # About 1 kB per row at the peak of a run (0.86 kB measured on
  # y ~ x1 + ... + x1000, half a million rows).
  needed <- rows * 1000
  # Below the core's floor (64 MB) no need is refused, and the limit is not
  # read.
  if (needed < 64 * 2^20) return(invisible())
  memory <- core_call(velmora_memory_bridge(), NULL)
  if (needed < memory[2] || needed <= memory[1]) return(invisible())
  velmora_stop(sprintf(paste0("the model has %s exogenous covariates, whose %s variances and covariances lavaan makes ",
                              "rows of the model under fixed.x: it needs about %s of memory, but only %s is ",
                              "available (the limit is options(velmora.max_memory = ) when set, otherwise the ",
                              "memory the machine has available): pass fixed.x = FALSE, identify a smaller model, ",
                              "or raise the limit"),
                       format(k, big.mark = ","), format(k * (k + 1) / 2, big.mark = ",", scientific = FALSE),
                       format_bytes(needed), format_bytes(memory[1])),
               "insufficient_memory", call)
}

# "T -> M" or "A <-> B" written as a model: say how lavaan writes it.
check_arrow_strings <- function(text, call) {
  if (!grepl("->", text, fixed = TRUE) && !grepl("<-", text, fixed = TRUE)) return(invisible())
  lines <- trimws(unlist(strsplit(text, "[\n;]")))
  lines <- sub("[#!].*$", "", lines)
  arrow <- grep("^[^~=]*(<->|->|<-)[^~]*$", lines, value = TRUE)
  arrow <- arrow[nzchar(arrow)]
  if (length(arrow) == 0L) return(invisible())
  first <- arrow[1]
  parts <- trimws(strsplit(first, "<->|->|<-")[[1]])
  example <- if (grepl("<->", first)) {
    sprintf("%s ~~ %s", parts[1], parts[2])
  } else if (grepl("->", first)) {
    sprintf("%s ~ %s", parts[2], parts[1])
  } else {
    sprintf("%s ~ %s", parts[1], parts[2])
  }
  velmora_stop(sprintf(paste0("arrow strings are not lavaan syntax: for \"%s\" write `%s` (a regression Y ~ X ",
                              "for X -> Y, a covariance X ~~ Y for X <-> Y), or give the edges as a two-column ",
                              "data frame (from, to)"), first, example),
               c("misplaced_argument", "bad_argument"), call)
}

# What lavaan reads otherwise than it is written, said as a warning: two
# names with only a space between them, which lavaan's parser joins into one
# variable (it removes every space of a formula), and a name that is a latent
# variable and an indicator of another one (a second-order factor; or a
# variable meant as observed that a line of =~ made latent).
warn_surprises <- function(text, table, call) {
  if (may_fuse_names(text)) warn_fused_names(text, table, call)
  warn_latent_indicators(table, call)
}

# Whether a formula of the syntax may hold two names with only spaces
# between them: some line (comments left out) holds such a pair, or a
# formula goes on over a line or a segment without an operator (which
# syntax_statements() joins to it with a space). Most syntax holds neither,
# and is then not split into formulas.
may_fuse_names <- function(text) {
  lines <- sub("[#!].*$", "", strsplit(text, "\n", fixed = TRUE)[[1]])
  if (any(grepl("[[:alnum:]_.][[:space:]]+[[:alnum:]_.]", lines))) return(TRUE)
  segments <- unlist(strsplit(lines, ";", fixed = TRUE))
  segments <- segments[grepl("[^ \t\r\n]", segments)]
  any(!grepl("[~=<>:|]", segments[-1L]))
}

warn_fused_names <- function(text, table, call) {
  variables <- unique(c(table$lhs[table$op %in% variable_ops], table$rhs[table$op %in% variable_ops]))
  for (s in syntax_statements(text)) {
    code <- gsub("\"[^\"]*\"|'[^']*'", "\"\"", s$text)
    pairs <- regmatches(code, gregexpr("[[:alnum:]_.]+[[:space:]]+[[:alnum:]_.]+", code))[[1]]
    for (pair in pairs) {
      words <- strsplit(pair, "[[:space:]]+")[[1]]
      fused <- paste(words, collapse = "")
      if (!(fused %in% variables)) next
      velmora_warn(sprintf(paste0("in \"%s\", lavaan reads %s as one variable, %s (it removes the spaces of a ",
                                  "formula): write %s for %d variables"),
                           s$text, pair, fused, paste(words, collapse = " + "), length(words)),
                   "fused_names", call)
    }
  }
}

warn_latent_indicators <- function(table, call) {
  loading <- table$op == "=~"
  if (!any(loading)) return(invisible())
  loading <- loading & table$group %in% utils::head(sort(unique(table$group[loading])), 1L)
  both <- intersect(unique(table$lhs[loading]), table$rhs[loading])
  if (length(both) == 0L) return(invisible())
  of <- unique(table$lhs[loading & table$rhs %in% both])
  one <- length(both) == 1L
  velmora_warn(sprintf(paste0("%s %s (%s) and %s of %s: lavaan reads %s as %s of the %s %s (a second-order ",
                              "factor); if %s meant as an observed variable, give %s another name"),
                       and_list(both), if (one) "is a latent variable" else "are latent variables",
                       paste(sprintf("%s =~ ...", both), collapse = ", "), if (one) "an indicator" else "indicators",
                       and_list(of), and_list(of), if (length(of) == 1L) "a factor" else "factors",
                       if (one) "factor" else "factors", and_list(both),
                       if (one) sprintf("%s was", both) else "one of them was",
                       if (one) "the factor" else "that factor"),
               "latent_indicator", call)
}

# A fitted lavaan model: its own parameter table, group labels and options.
fitted_reading <- function(fit, call) {
  table <- as.data.frame(lavaan::parTable(fit), stringsAsFactors = FALSE)
  labels <- tryCatch(lavaan::lavInspect(fit, "group.label"), error = function(e) character(0))
  attr(table, "group_labels") <- labels
  cluster <- tryCatch(lavaan::lavInspect(fit, "cluster"), error = function(e) character(0))
  if (length(cluster) > 0L) attr(table, "cluster") <- cluster
  options <- lavaan::lavInspect(fit, "options")
  ordinal <- list(parameterization = options$parameterization, conditional = isTRUE(options$conditional.x),
                  source = "fit")
  list(table = table, source = "lavaan", syntax = NULL, fun = NA_character_, options = list(), reading = NULL,
       fitted = TRUE, ordinal = ordinal)
}

# A parameter table given by the user: the columns lavaan completes are
# filled in as lavaan does for a table it is given (every row free unless
# fixed, one group, no labels).
given_reading <- function(x, call, parameterization = NULL) {
  table <- as.data.frame(x, stringsAsFactors = FALSE)
  for (column in c("lhs", "op", "rhs")) table[[column]] <- as.character(table[[column]])
  n <- nrow(table)
  if (is.null(table$group)) table$group <- ifelse(table$op %in% c("==", "<", ">", ":="), 0L, 1L)
  if (is.null(table$block)) table$block <- table$group
  if (is.null(table$ustart)) table$ustart <- NA_real_
  if (is.null(table$free)) {
    table$free <- ifelse(table$op %in% c("==", "<", ">", ":=") | !is.na(table$ustart), 0L, 1L)
    table$free[table$free > 0L] <- seq_len(sum(table$free > 0L))
  }
  if (is.null(table$exo)) table$exo <- 0L
  if (is.null(table$label)) table$label <- ""
  if (is.null(table$plabel)) {
    table$plabel <- ifelse(table$op %in% c("==", "<", ">", ":="), "", sprintf(".p%d.", seq_len(n)))
  }
  if (is.null(table$user)) table$user <- 1L
  table$label[is.na(table$label)] <- ""
  # A table holds no options: the parameterization is the one passed, or
  # read from the rows it frees (ordinal_part()), and the scale of the
  # latent responses is that given the exogenous covariates, as lavaan()
  # fits ordinal data.
  list(table = table, source = "lavaan", syntax = NULL, fun = NA_character_, options = list(), reading = NULL,
       ordinal = list(parameterization = parameterization, conditional = TRUE, source = "table"))
}
