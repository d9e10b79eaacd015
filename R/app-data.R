# Data on the page: an uploaded CSV file of observations or a pasted
# covariance matrix, turned into what velmora_estimate() and lavaan take.
# Errors are velmora's conditions, so the page shows them like any other.

#' @noRd
app_read_csv <- function(path, name = basename(path)) {
  data <- tryCatch(utils::read.csv(path, check.names = FALSE, stringsAsFactors = FALSE),
                   error = function(e) {
                     velmora_stop(sprintf("%s could not be read as a CSV file: %s", name, conditionMessage(e)),
                                  "bad_data", call = NULL)
                   })
  if (!nrow(data) || !ncol(data)) {
    velmora_stop(sprintf("%s holds no data: give a header line of variable names and one row per observation",
                         name), "bad_data", call = NULL)
  }
  data
}

# A covariance matrix pasted as text: a first line of variable names, then
# either the full matrix or its lower triangle (with the diagonal), one row
# per line; each row may start with its variable's name. Numbers are
# separated by spaces, tabs, commas or semicolons.
app_parse_covariance <- function(text) {
  lines <- trimws(strsplit(text, "\n", fixed = TRUE)[[1L]])
  lines <- lines[nzchar(lines)]
  if (length(lines) < 2L) {
    velmora_stop(paste("the covariance matrix needs a first line of variable names and one line per row,",
                       "for example \"X Y\\n1.0\\n0.5 2.0\""), "bad_covariance", call = NULL)
  }
  tokens <- lapply(strsplit(lines, "[[:space:],;]+"), function(t) t[nzchar(t)])
  names <- tokens[[1L]]
  numbers <- suppressWarnings(!is.na(as.numeric(names)))
  if (any(numbers)) {
    velmora_stop(sprintf("the first line should name the variables, but it holds the number %s",
                         names[which(numbers)[1L]]), "bad_covariance", call = NULL)
  }
  k <- length(names)
  rows <- tokens[-1L]
  if (length(rows) != k) {
    velmora_stop(sprintf("the covariance matrix names %d variables but has %d rows", k, length(rows)),
                 "bad_covariance", call = NULL)
  }
  values <- lapply(seq_len(k), function(i) {
    row <- rows[[i]]
    if (length(row) && is.na(suppressWarnings(as.numeric(row[1L])))) {
      if (row[1L] != names[i]) {
        velmora_stop(sprintf("row %d of the covariance matrix is named %s, but the variable %d is %s",
                             i, row[1L], i, names[i]), "bad_covariance", call = NULL)
      }
      row <- row[-1L]
    }
    v <- suppressWarnings(as.numeric(row))
    if (anyNA(v)) {
      velmora_stop(sprintf("row %d (%s) of the covariance matrix holds %s, which is not a number", i, names[i],
                           row[which(is.na(v))[1L]]), "bad_covariance", call = NULL)
    }
    v
  })
  # A lower triangle has i numbers in row i, a full matrix k in every row;
  # the first row tells which.
  lower <- length(values[[1L]]) < k
  wanted <- if (lower) seq_len(k) else rep(k, k)
  bad <- which(lengths(values) != wanted)
  if (length(bad)) {
    i <- bad[1L]
    velmora_stop(sprintf(paste("row %d (%s) of the covariance matrix has %d numbers: give %d in every row",
                               "(the full matrix) or %d in row %d (the lower triangle)"),
                         i, names[i], length(values[[i]]), k, i, i), "bad_covariance", call = NULL)
  }
  S <- matrix(0, k, k, dimnames = list(names, names))
  if (lower) {
    S[upper.tri(S, diag = TRUE)] <- unlist(values)
    S[lower.tri(S)] <- t(S)[lower.tri(S)]
  } else {
    S[] <- do.call(rbind, values)
  }
  S
}

# Estimates of an identification from data (a data frame) or a covariance
# matrix, with a bootstrap of B resamples when B > 0.
app_estimate <- function(fit, x, B = 0L) {
  warnings <- character(0)
  est <- withCallingHandlers(velmora_estimate(fit, x, B = B), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, velmora_error = function(e) {
    # The page has no argument x: its messages speak of the data.
    e$message <- sub("^x ", "The data ", sub("^x lacks ", "The data lack ", conditionMessage(e)))
    stop(e)
  })
  if (inherits(est, "velmora_solutions")) {
    # Every joint solution of a model the generic test decided: one row per
    # parameter and solution, and a row per solution with its admissibility.
    # They come without a bootstrap.
    return(list(estimate = est, edges = app_solution_table(est),
                joint = app_yes_no(est$solutions[, c("solution", "real", "admissible", "lavaan", "note")]),
                notes = c(solutions_header(est), solutions_notes(est), warnings), resample = FALSE))
  }
  list(estimate = est,
       edges = app_estimate_table(est),
       joint = app_yes_no(est$joint),
       notes = c(estimate_header(est), group_notes(est), warnings), resample = TRUE)
}

# The solutions' table as the page shows it: lavaan's columns, the group
# only where there are several, the imaginary parts only where one is not 0.
app_solution_table <- function(est) {
  e <- as.data.frame(est)
  keep <- c("lhs", "op", "rhs", if (length(unique(e$group)) > 1L) "group", if (any(nzchar(e$label))) "label",
            "solution", "est", if (any(e$im != 0)) "im", if (!all(is.na(e$lavaan))) "lavaan")
  names(e)[names(e) == "est"] <- "estimate"
  keep[keep == "est"] <- "estimate"
  app_yes_no(e[, keep, drop = FALSE])
}

app_estimate_table <- function(est) {
  e <- as.data.frame(est)
  keep <- intersect(c("from", "to", "status", "solution", "estimate", "admissible", "se", "lower", "upper"),
                    names(e))
  app_yes_no(e[, keep, drop = FALSE])
}

# Logical columns read as yes and no on the page.
app_yes_no <- function(table) {
  if (is.null(table)) return(NULL)
  for (col in names(table)) {
    if (is.logical(table[[col]])) table[[col]] <- ifelse(is.na(table[[col]]), "", ifelse(table[[col]], "yes", "no"))
  }
  table
}

# velmora_check() of a lavaan fit of the page's model to the data, with the
# warnings it gives (one per problem) kept as findings.
# The page's groups come to lavaan as the data's column `group` ("" for
# none), which must hold as many groups as the model has: else lavaan would
# fit, and velmora_check() judge, a model other than the one shown.
app_check <- function(state, x, nobs = NULL, group = "") {
  read <- app_read_syntax(state$syntax)
  if (!read$ok) velmora_stop(read$error, "bad_argument", call = NULL)
  # Called by name: lavaan reads its own call.
  fitter <- if (state$fun %in% app_funs) state$fun else "sem"
  options <- app_options(state, syntax = read$syntax)
  if (!is.null(options$error)) velmora_stop(options$error, "bad_argument", call = NULL)
  # categories is velmora's own: lavaan counts the categories in the data.
  args <- c(list(model = read$syntax), options[setdiff(names(options), c("fun", "ngroups", "categories"))])
  if (!is.null(options$ordered) && !is.data.frame(x)) {
    velmora_stop(paste("The model has ordinal variables, which lavaan fits from the observations themselves",
                       "(their thresholds and polychoric correlations), not from a covariance matrix: upload a",
                       "CSV file of the observations."), "bad_data", call = NULL)
  }
  grouped <- length(group) == 1L && !is.na(group) && nzchar(group)
  if (!is.data.frame(x) && state$ngroups > 1L) {
    velmora_stop(sprintf(paste("The model has %d groups, and a pasted covariance matrix is one: upload a CSV file",
                               "with a column that names each observation's group, or set Groups to 1."),
                         state$ngroups), "bad_data", call = NULL)
  }
  if (is.data.frame(x) && !grouped && state$ngroups > 1L) {
    velmora_stop(sprintf(paste("The model has %d groups: choose the column of the data that names each",
                               "observation's group, or set Groups to 1."), state$ngroups), "bad_data", call = NULL)
  }
  if (is.data.frame(x) && grouped) {
    if (!group %in% names(x)) {
      velmora_stop(sprintf("The data have no column %s to take the groups from.", group), "bad_data", call = NULL)
    }
    k <- length(unique(x[[group]][!is.na(x[[group]])]))
    if (k != state$ngroups) {
      velmora_stop(sprintf("The column %s holds %d group%s, and the model has %d: set Groups to %d%s.", group, k,
                           if (k == 1L) "" else "s", state$ngroups, k,
                           if (state$ngroups == 1L) "" else ", or choose another column"), "bad_data", call = NULL)
    }
    args$group <- group
  }
  if (is.data.frame(x)) {
    # lavaan reads a column of text as ordinal categories and fits that
    # silently; on the page such a column is a typing slip in the file.
    observed <- lavaan::lavNames(lavaan::lavaanify(read$syntax), "ov")
    text <- observed[observed %in% names(x) & !vapply(observed, function(v) is.numeric(x[[v]]), TRUE)]
    if (length(text)) {
      velmora_stop(sprintf("The column %s of the data holds text, not numbers: correct the file.", text[1L]),
                   "bad_data", call = NULL)
    }
    args$data <- x
  } else {
    args$sample.cov <- x
    args$sample.nobs <- nobs
  }
  findings <- character(0)
  note <- function(prefix) function(w) {
    findings <<- c(findings, paste0(prefix, conditionMessage(w)))
    invokeRestart("muffleWarning")
  }
  lav <- withCallingHandlers(do.call(fitter, args, envir = asNamespace("lavaan")), warning = note("lavaan: "))
  check <- withCallingHandlers(velmora_check(lav, seed = if (nzchar(state$seed)) state$seed,
                                            prime = if (nzchar(state$prime)) state$prime),
                               warning = note(""))
  list(check = check, table = app_check_table(check, lav), findings = unique(findings))
}

# The check's table with lavaan's estimates and standard errors beside each
# parameter, as parameterEstimates() gives them.
app_check_table <- function(check, lav) {
  table <- app_yes_no(as.data.frame(check))
  keys <- intersect(c("lhs", "op", "rhs", "group"), names(table))
  if (!all(c("lhs", "op", "rhs") %in% keys)) return(table)
  est <- tryCatch(lavaan::parameterEstimates(lav, ci = FALSE, zstat = FALSE, pvalue = FALSE),
                  error = function(e) NULL)
  if (is.null(est) || !nrow(est)) return(table)
  if (!"group" %in% names(est)) est$group <- 1L
  key <- function(d) paste(d$lhs, d$op, d$rhs, if ("group" %in% keys) d$group else 1L, sep = "\r")
  at <- match(key(table), key(est))
  table$estimate <- est$est[at]
  table$se <- est$se[at]
  drop <- c("from", "to", "type", "from_node", "to_node", "parameter", "identified", "route", "witness")
  said <- vapply(table, function(col) any(!is.na(col) & nzchar(as.character(col))), TRUE)
  if ("group" %in% names(table)) said[["group"]] <- length(unique(table$group)) > 1L
  table[, said & !names(table) %in% drop | names(table) %in% c("status", "estimate"), drop = FALSE]
}

# A table made safe for the spreadsheets that open a CSV file: a cell that
# begins with =, +, - or @ (or a tab or carriage return) would be read as a
# formula, so such a text cell gets a leading apostrophe, as spreadsheets
# themselves mark text. Numbers stay numbers.
app_csv_safe <- function(table) {
  for (col in names(table)) {
    v <- table[[col]]
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v)) {
      risky <- !is.na(v) & grepl("^[-=+@\t\r]", v)
      v[risky] <- paste0("'", v[risky])
      table[[col]] <- v
    }
  }
  names(table) <- ifelse(grepl("^[-=+@\t\r]", names(table)), paste0("'", names(table)), names(table))
  table
}
