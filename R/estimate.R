#' Estimate the edge parameters of an identified model
#'
#' Computes the values of every directed edge from a covariance matrix along
#' the identification's witness (see \code{\link{velmora_identifier}}), and for
#' every complete joint solution the error covariance matrix
#' \eqn{\Omega = (I - \Lambda)^T S (I - \Lambda)}{Omega = (I - Lambda)' S (I - Lambda)},
#' its residuals on the missing bidirected pairs and whether it is
#' \emph{admissible}: positive error variances and \eqn{\Omega}{Omega}
#' positive definite on the model's pattern (zero on the missing pairs). An
#' edge with two values whose other solution is inadmissible is thereby
#' settled by the data; the summary says so. When some edges are not
#' identified, the rows and columns of their children are unknown, and these
#' checks apply to the rest of \eqn{\Omega}{Omega} (a necessary condition).
#' With the population covariance matrix every exact solution is admissible
#' (\eqn{\Omega}{Omega} is then congruent to S); inadmissible solutions come
#' with sample data.
#'
#' With observations (a data frame, or a lavaan fit that holds its data) and
#' \code{B > 0}, standard errors and percentile intervals come from a
#' nonparametric bootstrap: \code{B} resamples of the rows, the joint
#' solutions of every resample matched to those of the sample (the pairing of
#' the two solutions that lies closer). The resamples run through
#' \code{future.apply::future_lapply()} with \code{future.seed = TRUE}: the
#' plan chosen with \code{future::plan()} spreads them over cores or machines,
#' and \code{set.seed()} reproduces the result whatever the plan. Progress is
#' reported through \pkg{progressr} (wrap the call in
#' \code{progressr::with_progress()} to see it).
#'
#' For every other identified model (any paths, latent variables, fixed
#' values, labels and linear constraints, means, several groups), the result
#' is every joint solution of the moment equations, of class
#' \code{c("velmora_solutions", "velmora_estimate")}: at the sample
#' covariance matrix of a just-identified model, and otherwise at the moments
#' implied by a fit (lavaan's when \code{x} is a lavaan fit, else one made
#' with lavaan), computed exactly from the fit's doubles, so that the fit is
#' one of the solutions and the others fit exactly as well (feedback loops
#' among latent variables included). They are found exactly at a nearby
#' point of small height (the moments, or the fit's parameters, rounded; a
#' rational univariate representation modulo many primes, its roots isolated
#' with certified error bounds), and each is carried to these moments by
#' Newton's method on their own equations; when one does not converge, or
#' two reach the same solution, a closer point is solved, and last the
#' moments themselves. As many distinct solutions as the model's exact count
#' of solutions at generic moments (\code{fit$count}) are all of them: the
#' header says when the count certifies the solutions so.
#'
#' For several groups, or with means, \code{x} is a lavaan fit, or a list
#' of the moments as lavaan's arguments of those names take them:
#' \code{list(sample.cov = , sample.mean = , sample.nobs = )}, with one
#' covariance matrix (and one mean vector) per group, named by the groups'
#' labels (\code{fit$model$groups}); without means a plain list of
#' covariance matrices named by group will do.
#'
#' A two-level model is solved at the estimates of a lavaan fit of its
#' clustered data (\code{x = lavaan::sem(model, data = , cluster = )}): the
#' within and between moments it implies, a variable of both levels having
#' one mean; it takes no bootstrap. A model with ordinal variables is
#' refused: \code{velmora()} counts its solutions, and lavaan estimates it.
#'
#' Up to 500 variables the covariance matrix is checked to be positive
#' definite; above, where that check would cost more than the estimation, only
#' its diagonal is.
#'
#' @param fit A \code{"velmora"} result of \code{\link{velmora}}.
#' @param x A covariance matrix whose row and column names include the model's
#'   variables, a data frame of observations with a numeric column for every
#'   variable (its sample covariance is used), a fitted lavaan model (its
#'   sample covariance is used, and its data for the bootstrap), or, for a
#'   model of several groups or with means that is not a tree, a list of the
#'   groups' moments as lavaan's \code{sample.cov}, \code{sample.mean} and
#'   \code{sample.nobs} take them (see Details).
#' @param B Number of bootstrap resamples, a whole number from 0 (none) to
#'   100000. Needs observations. A percentile interval needs at least
#'   \eqn{2 / (1 - level)}{2 / (1 - level)} resamples with a real value (40 for
#'   95\%); with fewer, a warning of class \code{velmora_few_resamples} says
#'   so. When \code{options(velmora.max_memory = )} is set, a bootstrap whose
#'   table of values (16 bytes per edge and resample) exceeds it is refused
#'   with an error of class \code{velmora_insufficient_memory}.
#' @param level Confidence level of the bootstrap intervals.
#' @param residuals Whether to compute the largest residual on the missing
#'   pairs for every complete joint solution; this reads all of the n x n
#'   matrix. \code{NULL} (the default) computes it for models of up to 500
#'   variables.
#' @return An object of class \code{"velmora_estimate"}, a list with:
#' \describe{
#'   \item{edges}{A data frame with one row per directed edge and solution:
#'     \code{from}, \code{to}, \code{status}, \code{group}, \code{solution},
#'     \code{estimate}, \code{complex}, \code{note} as from
#'     \code{\link{velmora_identifier}}, then \code{admissible} (whether the
#'     value is part of an admissible complete solution; \code{NA} when not
#'     identified) and, after a bootstrap, \code{se}, \code{lower},
#'     \code{upper} and \code{resamples} (the resamples with a real value).
#'     An edge whose witness divides by zero in these data has \code{NA} as
#'     its estimate, \code{admissible} \code{FALSE} and the reason in
#'     \code{note} (see \code{\link{velmora_identifier}}).}
#'   \item{groups}{A data frame with one row per group of edges with two
#'     values: \code{group}, \code{cycle} (the edge of its cycle),
#'     \code{edges} (how many edges), \code{admissible1},
#'     \code{admissible2}, \code{complex}, and \code{settled}: the only
#'     admissible solution (1 or 2), or \code{NA}.}
#'   \item{joint}{A data frame with one row per complete joint solution (one
#'     choice per group; \code{NULL} beyond six groups): \code{joint}, one
#'     column \code{group<g>} per group with its solution, \code{complex},
#'     \code{admissible} and \code{max_residual}, the largest residual
#'     \eqn{|\omega_{ij}| / \sqrt{\omega_{ii} \omega_{jj}}}{|omega_ij| / sqrt(omega_ii omega_jj)}
#'     on the missing pairs (0 for an exact fit).}
#'   \item{admissible}{Whether some complete solution is admissible;
#'     \code{FALSE} when an identified edge has no value in these data.}
#'   \item{S}{The covariance matrix used, in the model's internal order.}
#'   \item{nobs}{The number of observations, \code{NA} for a matrix.}
#'   \item{B, level}{The bootstrap settings (\code{B} is 0 without one).}
#'   \item{usable}{The resamples that gave a real value to every edge that
#'     has one in the sample (\code{NA} without a bootstrap).}
#'   \item{boot}{The bootstrap values: a matrix with one row per row of
#'     \code{edges} and one column per resample, or \code{NULL}.}
#'   \item{model}{The model.}
#'   \item{plan, values}{Internal: what the estimator computes from S, and
#'     the n x 2 complex matrix of values by internal node (row 1, the root,
#'     \code{NA}).}
#' }
#' @seealso \code{\link{velmora_omega}} for the error covariance matrix of a
#'   joint solution, \code{\link{velmora_check}} to compare a lavaan fit with
#'   the solutions.
#' @section Solutions of models that are not trees:
#' A \code{"velmora_solutions"} result is a list with \code{status}
#' (\code{"solved"}, \code{"empty"}: no solution, \code{"infinite"} or
#' \code{"prime_limit"}), \code{solutions} (one row per joint solution:
#' \code{solution}, \code{real}, \code{admissible}: real, every variance
#' positive and every group's covariance matrix of errors and latent
#' variables positive definite, \code{lavaan}: whether it is lavaan's,
#' \code{multiplicity}, \code{note}: why it is not admissible),
#' \code{parameters} (one row per free parameter and solution, lavaan's
#' columns \code{lhs}, \code{op}, \code{rhs}, \code{group}, \code{label},
#' then \code{solution}, \code{est} and \code{im}, its real and imaginary
#' parts, and \code{lavaan}, lavaan's estimate), \code{found} (the number of
#' distinct solutions), \code{degree} (with multiplicity), \code{count} (the
#' model's count at generic moments, when counted), \code{source}
#' (\code{"lavaan"}, \code{"fit"} or \code{"sample"}), \code{primes} and
#' \code{bits} (the primes used and the bits of the largest reconstructed
#' coefficient), \code{nearby_bits} (the bits of the nearby point solved
#' exactly, 0 when the moments themselves were) and \code{defined} (one row
#' per defined parameter and solution: \code{lhs}, \code{op}, \code{rhs},
#' \code{solution}, \code{est}, \code{im} and lavaan's value
#' \code{lavaan}, or \code{NULL}). With \code{B > 0} (which needs
#' observations: a data frame, or a lavaan fit that holds its data),
#' \code{parameters} gains \code{se}, \code{lower}, \code{upper} and
#' \code{resamples}: each resample of the rows (within each group) is solved
#' at lavaan's fit to it (at its own moments for a just-identified model),
#' its solutions are matched to the sample's in increasing distance, and a
#' solution that is complex in a resample, or has no counterpart, counts as
#' missing there; \code{boot} holds the values, one row per row of
#' \code{parameters} and one column per resample.
#' @examples
#' fit <- velmora("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4",
#'                seed = "1", prime = "288230376151711813")
#' L <- matrix(0, 4, 4)
#' L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
#' O <- diag(4)
#' O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
#' A <- solve(diag(4) - L)
#' S <- t(A) %*% O %*% A
#' dimnames(S) <- list(paste0("X", 1:4), paste0("X", 1:4))
#' est <- velmora_estimate(fit, S)
#' est
#' summary(est)
#'
#' # From data, with bootstrap standard errors
#' set.seed(1)
#' X <- matrix(rnorm(400 * 4), 400) %*% chol(S)
#' colnames(X) <- paste0("X", 1:4)
#' est <- velmora_estimate(fit, as.data.frame(X), B = 50)
#' as.data.frame(est)
#' @export
velmora_estimate <- function(fit, x, B = 0L, level = 0.95, residuals = NULL) {
  call <- sys.call()
  if (inherits(fit, "velmora") && !identical(fit$method, "tree")) {
    # Every other model: all joint solutions of its moment equations.
    if (missing(x)) {
      velmora_stop("x is missing: give a covariance matrix, a data frame or a fitted lavaan model",
                   "bad_argument", call)
    }
    check_bootstrap_arguments(B, level, call)
    return(estimate_solutions(fit, x, call, B = B, level = level))
  }
  check_velmora_result(fit, "velmora_estimate()", call)
  if (missing(x)) {
    velmora_stop("x is missing: give a covariance matrix, a data frame or a fitted lavaan model",
                 "bad_argument", call)
  }
  check_bootstrap_arguments(B, level, call)
  model <- fit$model
  if (is.null(residuals)) residuals <- length(model$names) <= 500L
  if (!is.logical(residuals) || length(residuals) != 1L || is.na(residuals)) {
    velmora_stop("residuals should be TRUE, FALSE or NULL", "bad_argument", call)
  }
  input <- covariance_input(x, model$names, call)
  if (B > 0 && is.null(input$data)) {
    velmora_stop("a bootstrap (B > 0) needs observations: give a data frame, or a lavaan fit that holds its data",
                 "bad_argument", call)
  }
  plan <- identifier_plan(fit$raw, model$parents, model$bidirected)
  if (B > 0) refuse_large_bootstrap(B, plan, call)
  estimate_from_plan(plan, model, input, B, level, residuals, call)
}

check_bootstrap_arguments <- function(B, level, call) {
  if (!is.numeric(B) || length(B) != 1L || is.na(B) || B < 0 || B > max_resamples || B != round(B)) {
    velmora_stop(sprintf(paste0("B should be a whole number of resamples from 0 (none) to %s, not %s: ",
                                "a few thousand resamples give stable intervals"),
                         format_number(max_resamples), short_value(B)), "bad_argument", call)
  }
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    velmora_stop("level should be a single number between 0 and 1, such as 0.95", "bad_argument", call)
  }
}

# The largest number of bootstrap resamples: beyond it a run takes hours and
# its table of resampled values gigabytes, while intervals stopped improving
# thousands of resamples earlier.
max_resamples <- 1e5

# The bootstrap keeps every resample's values twice (as the resamples return
# them and as one matrix): 16 bytes per value. Refused when that exceeds
# options(velmora.max_memory = ), if set.
refuse_large_bootstrap <- function(B, plan, call) {
  limit <- memory_option(getOption("velmora.max_memory"), call)
  rows <- (plan$n - 1) + sum(plan$group > 0L)
  need <- 16 * B * rows
  if (!is.null(limit) && need > limit) {
    velmora_stop(sprintf(paste0("a bootstrap of B = %s resamples of %s values needs about %s of memory, but ",
                                "options(velmora.max_memory = ) allows %s: lower B, or raise the limit"),
                         format_number(B), format_number(rows), format_bytes(need), format_bytes(limit)),
                 "insufficient_memory", call)
  }
}

estimate_from_plan <- function(plan, model, input, B, level, residuals, call = NULL) {
  S <- input$S
  ev <- identifier_evaluate(plan, S)
  sol <- solution_core(plan, ev, S, model$bidirected, residuals = residuals)
  edges <- edge_table(plan, ev, model, sol$node_admissible)
  boot <- NULL
  if (B > 0) {
    boot <- bootstrap_values(plan, input$data, B, ev$values)
    edges$se <- apply(boot, 1L, stats::sd, na.rm = TRUE)
    alpha <- (1 - level) / 2
    q <- apply(boot, 1L, function(b) {
      if (all(is.na(b))) c(NA_real_, NA_real_) else stats::quantile(b, c(alpha, 1 - alpha), na.rm = TRUE, names = FALSE)
    })
    edges$lower <- q[1L, ]
    edges$upper <- q[2L, ]
    edges$resamples <- rowSums(!is.na(boot))
    edges$se[plan$level[edges$to_node] == 0L] <- NA_real_
    usable <- usable_resamples(edges, boot)
    warn_few_resamples(edges, B, usable, level, call)
  }
  structure(list(edges = edges, groups = group_table(plan, ev, sol, model), joint = sol$joint,
                 admissible = admissible_overall(plan, sol), S = S, nobs = input$nobs,
                 B = as.integer(B), usable = if (B > 0) usable else NA_integer_, level = level,
                 boot = boot, model = model,
                 plan = plan, values = ev$values),
            class = "velmora_estimate")
}

# Resamples that give a real value to every edge that has one in the sample.
usable_resamples <- function(edges, boot) {
  has <- !is.na(edges$estimate)
  if (!any(has)) return(ncol(boot))
  sum(colSums(is.na(boot[has, , drop = FALSE])) == 0L)
}

# A percentile interval needs a resample beyond each end: 2 / (1 - level) of
# them (40 for 95%). Fewer, and its ends are the extreme resamples or
# interpolate between them; the warning says so, naming the edges concerned.
warn_few_resamples <- function(edges, B, usable, level, call) {
  needed <- ceiling(2 / (1 - level) - 1e-9)
  few <- which(!is.na(edges$estimate) & edges$resamples < needed)
  if (!length(few)) return(invisible())
  label <- paste(edges$from, "->", edges$to)
  two <- edges$status == "two values"
  label[two] <- sprintf("%s (solution %d)", label[two], edges$solution[two])
  which_edges <- if (length(few) == 1L) label[few] else {
    sprintf("%s and %d more edge%s", label[few[1L]], length(few) - 1L, if (length(few) > 2L) "s" else "")
  }
  message <- if (B < needed) {
    sprintf(paste0("B = %d resamples are too few for a %g%% interval, which needs at least %d ",
                   "(its ends would be the extreme resamples): raise B"), B, 100 * level, needed)
  } else {
    sprintf(paste0("only %d of %d resamples gave a real value for %s (%d of %d gave real values for every ",
                   "edge): too few for a %g%% interval, which needs at least %d; raise B, or read these ",
                   "intervals as rough"), edges$resamples[few[1L]], B, which_edges, usable, B, 100 * level, needed)
  }
  velmora_warn(message, "few_resamples", call)
}

admissible_overall <- function(plan, sol) {
  if (!isTRUE(sol$fixed_admissible)) return(FALSE)
  if (!plan$groups) return(TRUE)
  all(apply(sol$group_admissible, 1L, any))
}

group_table <- function(plan, ev, sol, model) {
  G <- plan$groups
  if (!G) {
    return(data.frame(group = integer(0), cycle = character(0), edges = integer(0),
                      admissible1 = logical(0), admissible2 = logical(0), complex = logical(0),
                      settled = integer(0)))
  }
  two <- vapply(plan$cycles, function(cy) if (cy$level == 2L) cy$node else NA_integer_, 0L)
  two <- two[!is.na(two)]
  adm <- sol$group_admissible
  settled <- ifelse(adm[, 1L] & !adm[, 2L], 1L, ifelse(adm[, 2L] & !adm[, 1L], 2L, NA_integer_))
  data.frame(group = seq_len(G),
             cycle = paste(model$names[plan$par[two]], "->", model$names[two]),
             edges = tabulate(plan$group[plan$group > 0L], G),
             admissible1 = adm[, 1L], admissible2 = adm[, 2L], complex = ev$complex,
             settled = settled, stringsAsFactors = FALSE)
}
