# Reading a model through lavaan's own parameter table. Syntax is parsed by
# lavaan::lavaanify() with the defaults that the function named by `fun`
# applies when it fits (sem(), cfa() and growth() add the scaling of each
# latent variable, residual variances, covariances of exogenous latent
# variables and of pure outcomes, fixed.x, ...); `fun = "lavaan"` reads the
# syntax as written, with every variance free. A fitted lavaan model or a
# parameter table brings its own model.

lavaan_functions <- c("sem", "cfa", "growth", "lavaan")

# What lavaan::sem(), cfa() and growth() pass to lavaan(), which passes them
# on to lavaanify() after resolving its own defaults (fixed.x is TRUE for
# maximum likelihood; growth models have means). cfa() is sem().
fitting_defaults <- list(
  meanstructure = FALSE, int.ov.free = TRUE, int.lv.free = FALSE, auto.fix.first = TRUE,
  auto.fix.single = TRUE, auto.var = TRUE, auto.cov.lv.x = TRUE, auto.cov.y = TRUE, auto.th = TRUE,
  auto.delta = TRUE, auto.efa = TRUE, fixed.x = TRUE
)

function_defaults <- function(fun) {
  switch(fun,
    sem = fitting_defaults,
    cfa = fitting_defaults,
    growth = utils::modifyList(fitting_defaults, list(meanstructure = TRUE, int.ov.free = FALSE, int.lv.free = TRUE)),
    # As written: the parameters written, and a free variance for every
    # variable (today's reading of observed-variable models).
    lavaan = list(auto.var = TRUE, fixed.x = FALSE)
  )
}

# The options of lavaanify() that shape the parameter table, and those of
# lavaan() that decide whether the model has a mean structure.
table_options <- c("meanstructure", "int.ov.free", "int.lv.free", "orthogonal", "orthogonal.x", "orthogonal.y",
                   "std.lv", "effect.coding", "conditional.x", "fixed.x", "parameterization", "auto.fix.first",
                   "auto.fix.single", "auto.var", "auto.cov.lv.x", "auto.cov.y", "auto.th", "auto.delta", "auto.efa",
                   "group.equal", "group.partial", "group.w.free", "ceq.simple", "correlation", "constraints")

# Arguments of lavaan's fitting functions that bring data, not model: velmora
# decides before there are data.
data_arguments <- c("data", "group", "sample.cov", "sample.mean", "sample.nobs", "sample.th", "cluster",
                    "sampling.weights", "WLS.V", "NACOV")

# The options passed in `...`, checked: every name a lavaan option (or
# ngroups); the options that do not shape the model are accepted and left
# aside. Returns the options as a list.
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
  unknown <- setdiff(keys, c(table_options, "ngroups"))
  if (length(unknown) > 0L) unknown <- setdiff(unknown, names(lavaan::lavOptions()))
  if (length(unknown) > 0L) {
    velmora_stop(sprintf(paste0("%s %s not %s of lavaan: pass lavaan's options such as std.lv, orthogonal, ",
                                "meanstructure, group.equal or fixed.x, and ngroups = k for a model of k groups"),
                         and_list(unknown), if (length(unknown) == 1L) "is" else "are",
                         if (length(unknown) == 1L) "an option" else "options"),
                 "bad_argument", call)
  }
  # sem(), cfa() and growth() set these themselves, whatever their caller
  # passes: the model they fit ignores the caller's value.
  forced <- intersect(keys, setdiff(names(fitting_defaults), c("meanstructure", "fixed.x")))
  if (length(forced) > 0L && fun %in% c("sem", "cfa", "growth")) {
    velmora_stop(sprintf(paste0("%s %s set by lavaan's %s() itself, which ignores the value passed; to choose ",
                                "%s, read the model with fun = \"lavaan\""),
                         and_list(forced), if (length(forced) == 1L) "is" else "are", fun,
                         if (length(forced) == 1L) "it" else "them"),
                 "bad_argument", call)
  }
  if (!is.null(options$ordered) && !identical(options$ordered, FALSE)) refuse_categorical("ordered = ", call)
  if (!is.null(options$ngroups)) {
    k <- options$ngroups
    if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 || k != round(k) || k > 1000) {
      velmora_stop(sprintf("ngroups should be a whole number of groups from 1, not %s", short_value(k)),
                   "bad_argument", call)
    }
  }
  options
}

# The lavaanify() arguments for `fun` and the user's options, resolved as
# lavaan() resolves them (lav_options_set): std.lv and effect coding of
# loadings replace the scaling by a first loading; growth models, missing =
# "ml", conditional.x, bootstrap standard errors, equal intercepts or means
# and several groups have a mean structure.
lavaanify_arguments <- function(fun, options) {
  args <- function_defaults(fun)
  shaping <- options[intersect(names(options), table_options)]
  args[names(shaping)] <- shaping
  ngroups <- if (is.null(options$ngroups)) 1L else as.integer(options$ngroups)
  # lavaan() writes group.partial without spaces ("visual=~x2") before it
  # reaches lavaanify().
  if (!is.null(args$group.partial)) args$group.partial <- gsub("[[:space:]]+", "", args$group.partial)
  if (isTRUE(args$std.lv) || "loadings" %in% args$effect.coding || isTRUE(args$effect.coding)) {
    args$auto.fix.first <- FALSE
  }
  if (isTRUE(args$conditional.x) && is.null(options$fixed.x)) args$fixed.x <- TRUE
  if (is.null(options$meanstructure)) {
    means <- ngroups > 1L || isTRUE(args$conditional.x) ||
      any(c("intercepts", "means") %in% args$group.equal) ||
      identical(options$missing, "ml") || identical(options$missing, "ml.x") ||
      identical(options$se, "bootstrap") || identical(tolower(as.character(options$estimator)), "pml")
    if (means) args$meanstructure <- TRUE
  }
  c(args, list(ngroups = ngroups))
}

# Syntax to a parameter table. Arrow strings ("T -> M") are no lavaan syntax
# and get their own message.
syntax_table <- function(x, fun, options, call) {
  if (length(x) == 0L || anyNA(x) || !any(nzchar(trimws(x)))) {
    velmora_stop("the model syntax is empty or NA: write it as, for example, \"M ~ T\\nY ~ M\"", "bad_argument", call)
  }
  text <- paste(x, collapse = "\n")
  check_arrow_strings(text, call)
  args <- lavaanify_arguments(fun, options)
  table <- tryCatch(
    suppressWarnings(do.call(lavaan::lavaanify, c(list(model = text, warn = FALSE), args))),
    error = function(e) {
      velmora_stop(sprintf("lavaan could not read the model syntax: %s",
                           trimws(sub("^lavaan ERROR: *", "", conditionMessage(e)))),
                   "bad_argument", call)
    })
  table <- as.data.frame(table, stringsAsFactors = FALSE)
  if (identical(fun, "lavaan") && is.null(options$fixed.x)) table <- drop_added_x_covariances(table)
  table
}

# As written, a model has the covariances it writes: lavaanify() with
# fixed.x = FALSE adds free covariances among the exogenous observed
# variables, which the syntax does not write; they are left out.
drop_added_x_covariances <- function(table) {
  dependent <- unique(c(table$lhs[table$op %in% c("~", "<~")], table$rhs[table$op == "=~"],
                        table$lhs[table$op == "=~"]))
  added <- table$user == 0L & table$op == "~~" & table$lhs != table$rhs &
    !(table$lhs %in% dependent) & !(table$rhs %in% dependent)
  if (!any(added)) return(table)
  table <- table[!added, , drop = FALSE]
  rownames(table) <- NULL
  table
}

# "T -> M" or "A <-> B" written as a model: say how lavaan writes it.
check_arrow_strings <- function(text, call) {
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

refuse_categorical <- function(what, call) {
  velmora_stop(sprintf(paste0("%s: thresholds and categorical indicators are not supported yet; velmora identifies ",
                              "models of continuous variables (their covariances and means)"), what),
               "unsupported", call)
}

# A fitted lavaan model: its own parameter table, group labels and options.
fitted_table <- function(fit, call) {
  table <- as.data.frame(lavaan::parTable(fit), stringsAsFactors = FALSE)
  labels <- tryCatch(lavaan::lavInspect(fit, "group.label"), error = function(e) character(0))
  attr(table, "group_labels") <- labels
  table
}

# A parameter table given by the user: the columns lavaan completes are
# filled in as lavaan does for a table it is given (every row free unless
# fixed, one group, no labels).
given_table <- function(x, call) {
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
  if (is.null(table$plabel)) table$plabel <- ifelse(table$op %in% c("==", "<", ">", ":="), "", sprintf(".p%d.", seq_len(n)))
  if (is.null(table$user)) table$user <- 1L
  table$label[is.na(table$label)] <- ""
  table
}
