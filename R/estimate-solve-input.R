# The moments that the solutions are found at, as users give them: a
# covariance matrix or observations of one group, lists of the groups'
# moments as lavaan's sample.cov, sample.mean and sample.nobs take them, and
# lavaan's fit to them when the model is over-identified.

# The index of a group of the table (its number in lavaan's group column)
# among the model's groups.
group_of_row <- function(model, group) {
  ids <- vapply(model$spec$groups, function(g) if (is.null(g$group)) NA_integer_ else as.integer(g$group), 0L)
  if (anyNA(ids)) ids <- seq_along(model$spec$groups)
  match(group, ids)
}

# The moments of x for every group: S (a list of covariance matrices over
# each group's observed variables), mu (a list of mean vectors, or NULL
# without means) and the number of observations. x is a covariance matrix
# or a data frame (one group without means), a list of covariance matrices
# named by group as lavaan's sample.cov takes them, or a list with
# sample.cov, sample.mean and sample.nobs as lavaan's arguments of those
# names.
moment_input <- function(x, model, call) {
  spec <- model$spec
  G <- length(spec$groups)
  means <- any(vapply(spec$groups, function(g) isTRUE(g$means), TRUE))
  observed <- function(g) model$variables[[g]][spec$groups[[g]]$observed]
  expected <- if (G > 1L) {
    sprintf("a list of %d covariance matrices named by group (%s), as lavaan's sample.cov takes them%s, or a lavaan fit",
            G, and_list(sprintf("\"%s\"", model$groups)),
            if (means) ", with their means as list(sample.cov = , sample.mean = )" else "")
  } else {
    "list(sample.cov = S, sample.mean = m) with the means, or a lavaan fit"
  }
  if (is.data.frame(x) && G == 1L) {
    # Observations: their covariance matrix, and their means when the model
    # has means.
    input <- covariance_input(x, observed(1L), call)
    mu <- if (means) list(colMeans(input$data[, observed(1L), drop = FALSE])) else NULL
    return(list(S = list(input$S[observed(1L), observed(1L), drop = FALSE]), mu = mu, nobs = input$nobs,
                data = input$data))
  }
  if (!is.list(x) || is.data.frame(x)) {
    if (G > 1L || means) {
      velmora_stop(sprintf("x should be %s: %s holds %s", expected,
                           if (is.data.frame(x)) "a data frame" else "one covariance matrix",
                           if (G > 1L) sprintf("one group, and the model has %d", G) else "no means"),
                   "bad_argument", call)
    }
    input <- covariance_input(x, observed(1L), call)
    return(list(S = list(input$S[observed(1L), observed(1L), drop = FALSE]), mu = NULL, nobs = input$nobs,
                data = input$data))
  }
  covs <- if (!is.null(x$sample.cov)) x$sample.cov else x
  mus <- x$sample.mean
  nobs <- if (is.null(x$sample.nobs)) NA_integer_ else x$sample.nobs
  if (G == 1L && is.matrix(covs)) covs <- list(covs)
  if (G == 1L && !is.null(mus) && !is.list(mus)) mus <- list(mus)
  name_groups <- function(v, what) {
    if (G == 1L && length(v) == 1L) return(v)
    if (is.null(names(v)) && length(v) == G) {
      names(v) <- model$groups
      return(v)
    }
    missing <- setdiff(model$groups, names(v))
    if (length(missing)) {
      velmora_stop(sprintf("x should be %s; %s has no group %s", expected, what, and_list(sprintf("\"%s\"", missing))),
                   "bad_argument", call)
    }
    v[model$groups]
  }
  if (!is.list(covs) || !length(covs) || !all(vapply(covs, is.matrix, TRUE))) {
    velmora_stop(sprintf("x should be %s", expected), "bad_argument", call)
  }
  covs <- name_groups(covs, "its list of covariance matrices")
  S <- lapply(seq_len(G), function(g) {
    checked_covariance(covs[[g]], observed(g), sprintf("the covariance matrix of group \"%s\"", model$groups[g]), call)[
      observed(g), observed(g), drop = FALSE]
  })
  mu <- NULL
  if (means) {
    if (is.null(mus)) {
      velmora_stop(sprintf("x should be %s: the model has means, and x gives none", expected), "bad_argument", call)
    }
    mus <- name_groups(mus, "sample.mean")
    mu <- lapply(seq_len(G), function(g) {
      m <- mus[[g]]
      vars <- observed(g)
      if (!is.numeric(m) || is.null(names(m)) || !all(vars %in% names(m)) || anyNA(m[vars])) {
        velmora_stop(sprintf("the means of group \"%s\" should be a numeric vector named by its variables (%s)",
                             model$groups[g], and_list(vars)), "bad_argument", call)
      }
      m[vars]
    })
  }
  list(S = S, mu = mu, nobs = nobs, data = NULL)
}

# lavaan's maximum likelihood fit of the model's table to the moments of
# every group.
lavaan_fit_to <- function(model, input, call) {
  columns <- intersect(c("id", "lhs", "op", "rhs", "user", "block", "group", "free", "ustart", "exo", "label",
                         "plabel"), names(model$table))
  # Without a number of observations the matrices are moments to reproduce
  # as they are (lavaan would otherwise read them as unbiased estimates and
  # fit (n - 1) / n of them); with one, lavaan's reading of sample.cov.
  unknown <- all(is.na(input$nobs))
  nobs <- if (unknown) 1000L else input$nobs
  G <- length(input$S)
  S <- if (G == 1L) input$S[[1L]] else stats::setNames(input$S, model$groups)
  mu <- if (is.null(input$mu)) NULL else if (G == 1L) input$mu[[1L]] else stats::setNames(input$mu, model$groups)
  if (G > 1L && length(nobs) == 1L) nobs <- rep(nobs, G)
  lav <- tryCatch(
    suppressWarnings(lavaan::lavaan(model$table[, columns], sample.cov = S, sample.mean = mu, sample.nobs = nobs,
                                    sample.cov.rescale = !unknown)),
    error = function(e) {
      velmora_stop(sprintf("lavaan could not fit the model to x (%s): give a lavaan fit as x", conditionMessage(e)),
                   "no_solution", call)
    })
  if (!isTRUE(lavaan::lavInspect(lav, "converged"))) {
    velmora_stop(paste0("the model is over-identified, so its solutions are those of a fit, but lavaan did not ",
                        "converge on x: give a lavaan fit that converged as x"), "no_solution", call)
  }
  lav
}
