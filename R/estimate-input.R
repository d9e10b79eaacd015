# The covariance input of the estimation functions: a covariance matrix named
# like the model's variables, a data frame of observations, or a fitted lavaan
# model. Everything comes back in the model's internal order, with the data
# (when there are data) for the bootstrap.

# Up to this many variables, positive definiteness is checked by a Cholesky
# factorisation; above, where that would cost far more than the estimation,
# on the diagonal only. Symmetry and finiteness are checked in full for every
# size.
full_check_limit <- 500L

#' @noRd
covariance_input <- function(x, names, call = sys.call(-1L)) {
  if (inherits(x, "lavaan")) return(lavaan_input(x, names, call))
  if (is.data.frame(x)) return(data_input(x, names, call))
  if (is.matrix(x)) {
    return(list(S = checked_covariance(x, names, "x", call), data = NULL, nobs = NA_integer_))
  }
  velmora_stop(sprintf(paste("x should be a covariance matrix named like the model's variables,",
                             "a data frame of observations or a fitted lavaan model, not %s"),
                       class(x)[1L]), "bad_argument", call)
}

asymmetric <- function(S, at, what, call) {
  names <- rownames(S)
  velmora_stop(sprintf("%s should be symmetric, but S[%s, %s] = %s and S[%s, %s] = %s", what,
                       names[at[1L]], names[at[2L]], format(S[at[1L], at[2L]]),
                       names[at[2L]], names[at[1L]], format(S[at[2L], at[1L]])),
               "bad_covariance", call)
}

# A named covariance matrix, checked and reordered to `names`.
checked_covariance <- function(S, names, what, call) {
  if (!is.numeric(S) || length(dim(S)) != 2L) {
    velmora_stop(sprintf("%s should be a numeric matrix", what), "bad_covariance", call)
  }
  if (nrow(S) != ncol(S)) {
    velmora_stop(sprintf("%s should be square, but has %d rows and %d columns", what, nrow(S), ncol(S)),
                 "bad_covariance", call)
  }
  rn <- rownames(S)
  cn <- colnames(S)
  if (is.null(rn) && is.null(cn)) {
    velmora_stop(sprintf("%s has no row or column names: name them by the model's variables (%s)",
                         what, shorten_names(names)), "bad_covariance", call)
  }
  if (is.null(rn)) rn <- cn
  if (is.null(cn)) cn <- rn
  # A name given twice leaves it open which row is the variable's.
  for (side in list(list(rn, "row"), list(cn, "column"))) {
    twice <- unique(side[[1L]][duplicated(side[[1L]]) & side[[1L]] %in% names])
    if (length(twice)) {
      velmora_stop(sprintf("%s has two %ss named %s: give every variable one row and one column",
                           what, side[[2L]], shorten_names(twice)), "bad_covariance", call)
    }
  }
  if (!identical(rn, cn)) {
    velmora_stop(sprintf("%s should have the same names for its rows and columns", what),
                 "bad_covariance", call)
  }
  lacking <- setdiff(names, rn)
  if (length(lacking)) {
    velmora_stop(sprintf("%s lacks the variable%s %s of the model", what,
                         if (length(lacking) > 1L) "s" else "", shorten_names(lacking)),
                 "bad_covariance", call)
  }
  k <- match(names, rn)
  if (!identical(k, seq_len(nrow(S)))) S <- S[k, k, drop = FALSE]
  # Renaming copies the matrix; skip it when the names are right already.
  if (!identical(dimnames(S), list(names, names))) dimnames(S) <- list(names, names)
  if (!is.double(S)) storage.mode(S) <- "double"
  # One pass over S (compiled): finite entries, the largest entry, and the
  # largest asymmetry with its place. Differences below 1e-8 of the largest
  # entry are rounding (a covariance computed in two orders) and are
  # averaged away; larger ones are a mistake.
  check <- velmora_symmetry_check(S)
  if (check[[1L]] == 0) {
    velmora_stop(sprintf("%s has missing or infinite entries", what), "bad_covariance", call)
  }
  if (check[[4L]] > 1e-8 * check[[5L]]) asymmetric(S, check[2:3], what, call)
  if (check[[4L]] > 0) S <- (S + t(S)) / 2
  bad_diag <- which(diag(S) <= 0)
  pd <- if (length(bad_diag)) FALSE else if (length(names) <= full_check_limit) {
    tryCatch({ chol(S); TRUE }, error = function(e) FALSE)
  } else TRUE
  if (!pd) {
    velmora_stop(sprintf("%s should be positive definite over the model's variables%s", what,
                         if (length(bad_diag)) sprintf(", but the variance of %s is not positive",
                                                       names[bad_diag[1L]]) else ""),
                 "bad_covariance", call)
  }
  S
}

# Observations: the model's variables as numeric columns, complete, more rows
# than variables. Returns the data in internal order and their covariance.
checked_data <- function(x, names, what, call) {
  twice <- unique(colnames(x)[duplicated(colnames(x)) & colnames(x) %in% names])
  if (length(twice)) {
    velmora_stop(sprintf("%s has two columns named %s: give every variable one column", what, shorten_names(twice)),
                 "bad_data", call)
  }
  lacking <- setdiff(names, colnames(x))
  if (length(lacking)) {
    velmora_stop(sprintf("%s lacks the column%s %s of the model's variables", what,
                         if (length(lacking) > 1L) "s" else "", shorten_names(lacking)),
                 "bad_data", call)
  }
  x <- x[, names, drop = FALSE]
  numeric <- vapply(x, function(col) is.numeric(col) && !is.factor(col), TRUE)
  if (!all(numeric)) {
    bad <- names[!numeric]
    velmora_stop(sprintf("%s should hold numbers, but the column%s %s %s not numeric", what,
                         if (length(bad) > 1L) "s" else "", shorten_names(bad),
                         if (length(bad) > 1L) "are" else "is"), "bad_data", call)
  }
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  if (anyNA(x)) {
    velmora_stop(sprintf("%s has missing values in %d rows: remove or impute them first", what,
                         sum(!stats::complete.cases(x))), "bad_data", call)
  }
  if (nrow(x) <= length(names)) {
    velmora_stop(sprintf("%s has %d rows; a covariance matrix of %d variables needs more rows than variables",
                         what, nrow(x), length(names)), "bad_data", call)
  }
  x
}

data_input <- function(x, names, call) {
  x <- checked_data(x, names, "x", call)
  S <- checked_covariance(stats::cov(x), names, "the sample covariance of x", call)
  list(S = S, data = x, nobs = nrow(x))
}

lavaan_input <- function(x, names, call) {
  if (!requireNamespace("lavaan", quietly = TRUE)) {
    velmora_stop("reading a lavaan fit needs the lavaan package", "bad_argument", call)
  }
  if (lavaan::lavInspect(x, "ngroups") != 1L) {
    velmora_stop("the lavaan fit has several groups; fit one group at a time", "unsupported", call)
  }
  stats <- lavaan::lavInspect(x, "sampstat")
  S <- checked_covariance(stats$cov, names, "the sample covariance of the lavaan fit", call)
  data <- tryCatch(lavaan::lavInspect(x, "data"), error = function(e) NULL)
  if (is.matrix(data) && nrow(data) > length(names) && !anyNA(data)) {
    colnames(data) <- lavaan::lavNames(x, "ov")
    data <- data[, names, drop = FALSE]
  } else {
    data <- NULL
  }
  list(S = S, data = data, nobs = lavaan::lavInspect(x, "nobs"))
}

shorten_names <- function(x, max = 8L) {
  if (length(x) > max) x <- c(x[seq_len(max)], sprintf("... (%d more)", length(x) - max))
  paste(x, collapse = ", ")
}
