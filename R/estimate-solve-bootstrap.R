# The bootstrap of every joint solution: resamples of the rows (within each
# group), each solved at the moments of lavaan's fit to the resample (or at
# its own moments when the model is just-identified), its solutions matched
# to those of the sample, so that every parameter of every solution gets a
# standard error and a percentile interval.

# The observations of x by group (matrices with the observed variables as
# columns), or NULL when x holds none.
solution_observations <- function(x, model) {
  spec <- model$spec
  observed <- function(g) model$variables[[g]][spec$groups[[g]]$observed]
  if (inherits(x, "lavaan")) {
    data <- tryCatch(lavaan::lavInspect(x, "data"), error = function(e) NULL)
    if (is.null(data) || (is.list(data) && !length(data))) return(NULL)
    if (!is.list(data)) data <- list(data)
    if (length(data) != length(spec$groups)) return(NULL)
    return(lapply(seq_along(data), function(g) data[[g]][, observed(g), drop = FALSE]))
  }
  if (is.data.frame(x) && length(spec$groups) == 1L) {
    return(list(as.matrix(x[, observed(1L), drop = FALSE])))
  }
  NULL
}

# The bootstrap values: one row per row of est$parameters (parameter within
# solution) and one column per resample, NA where the resample gave no real
# value to that solution (no fit, no match, or a complex one).
bootstrap_solutions <- function(est, fit, observations, B, point, call) {
  model <- fit$model
  spec <- model$spec
  q <- spec$n_parameters
  k <- nrow(est$solutions)
  reference <- matrix(complex(real = est$parameters$est, imaginary = est$parameters$im), q, k)
  means <- vapply(spec$groups, function(g) isTRUE(g$means), TRUE)
  expected <- expected_solutions(fit)
  progress <- progressr::progressor(steps = B)
  draws <- future.apply::future_lapply(seq_len(B), function(b) {
    progress()
    resampled <- lapply(observations, function(d) d[sample.int(nrow(d), nrow(d), replace = TRUE), , drop = FALSE])
    input <- list(S = lapply(resampled, stats::cov), nobs = vapply(resampled, nrow, 0),
                  mu = if (any(means)) lapply(resampled, colMeans) else NULL)
    raw <- tryCatch(resample_solutions(model, point, input, call, expected), error = function(e) NULL)
    if (is.null(raw) || !identical(raw$status, "solved") || !nrow(raw$re)) return(rep(NA_real_, q * k))
    values <- matrix(complex(real = t(raw$re), imaginary = t(raw$im)), q)
    as.vector(match_joint_solutions(values, reference))
  }, future.seed = TRUE)
  matrix(unlist(draws, use.names = FALSE), q * k)
}

# The solutions of one resample: at lavaan's fit to its moments, or at the
# moments themselves for a just-identified model.
resample_solutions <- function(model, point, input, call, expected) {
  spec <- model$spec
  table <- model$table
  data_rows <- model$entry_rows[spec$entries$kind == "data"]
  if (identical(point$source, "sample")) {
    sigma <- lapply(seq_along(input$S), function(g) as.vector(t(input$S[[g]])))
    mu <- lapply(seq_along(input$S), function(g) {
      if (isTRUE(spec$groups[[g]]$means)) unname(input$mu[[g]]) else numeric(0)
    })
    data <- vapply(data_rows, function(r) {
      g <- group_of_row(model, table$group[r])
      if (table$op[r] == "~1") input$mu[[g]][[table$lhs[r]]] else input$S[[g]][table$lhs[r], table$rhs[r]]
    }, 0)
    return(velmora_solve_bridge(spec, NULL, sigma, mu, data, solve_max_primes, expected))
  }
  lav <- lavaan_fit_to(model, input, call)
  pt <- lavaan::parTable(lav)
  key <- function(t, rows) paste(t$lhs[rows], t$op[rows], ifelse(t$op[rows] == "~1", "", t$rhs[rows]), t$group[rows])
  params <- model$parameters
  first_row <- params$row_id[match(seq_len(spec$n_parameters), params$parameter)]
  theta <- pt$est[match(key(table, first_row), key(pt, seq_len(nrow(pt))))]
  data <- pt$est[match(key(table, data_rows), key(pt, seq_len(nrow(pt))))]
  velmora_solve_bridge(spec, theta, NULL, NULL, data, solve_max_primes, expected)
}

# The resample's solutions (columns of values) matched to the sample's
# (columns of reference): pairs taken in increasing relative distance, each
# solution once; real values only, NA for a sample solution left unmatched
# or matched to a complex one.
match_joint_solutions <- function(values, reference) {
  q <- nrow(reference)
  k <- ncol(reference)
  out <- matrix(NA_real_, q, k)
  scale <- matrix(pmax(1, Mod(reference)), q)
  d <- outer(seq_len(k), seq_len(ncol(values)), Vectorize(function(s, t) max(Mod(values[, t] - reference[, s]) / scale[, s])))
  while (any(is.finite(d))) {
    at <- which(d == min(d), arr.ind = TRUE)[1L, ]
    v <- values[, at[2L]]
    if (all(Im(v) == 0)) out[, at[1L]] <- Re(v)
    d[at[1L], ] <- Inf
    d[, at[2L]] <- Inf
  }
  out
}

# The standard errors and percentile intervals of every parameter of every
# solution, added to est$parameters.
add_solution_intervals <- function(est, boot, B, level) {
  alpha <- (1 - level) / 2
  p <- est$parameters
  p$se <- apply(boot, 1L, function(b) if (sum(!is.na(b)) > 1L) stats::sd(b, na.rm = TRUE) else NA_real_)
  ends <- apply(boot, 1L, function(b) {
    if (all(is.na(b))) c(NA_real_, NA_real_) else stats::quantile(b, c(alpha, 1 - alpha), na.rm = TRUE, names = FALSE)
  })
  p$lower <- ends[1L, ]
  p$upper <- ends[2L, ]
  p$resamples <- rowSums(!is.na(boot))
  est$parameters <- p
  est$B <- as.integer(B)
  est$level <- level
  est$boot <- boot
  est
}
