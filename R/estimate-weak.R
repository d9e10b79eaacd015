# Weak identification at a fit's estimates.
#
# A model that is identified in general can be barely identified by the data
# at hand: the estimates sit near a point where the model is not identified
# (a loading near zero leaves a two-indicator factor's variance free, a
# path near zero makes an instrument useless), the data cannot rule that
# point out, and lavaan's standard errors, tests and intervals, all built on
# the curvature at the estimates, no longer describe the estimates' spread.
#
# The measure. Let Delta be lavaan's Jacobian of the moments in the free
# parameters (every group stacked) and W the normal-theory weight of the
# moments (lavaan's "h1.information" of each group, times its share n_g / N
# of the cases), so that I = Delta' W Delta is lavaan's expected information
# per case. Equality constraints restrict the parameters to the null space
# of their Jacobian, spanned by the orthonormal columns of K. Scaling K'I K
# to unit diagonal (R = B K'I K B, B diagonal) gives the information in
# correlation form: the square roots s_k of its eigenvalues are the singular
# values of the whitened, column-scaled Jacobian W^(1/2) Delta K B, and
# sqrt(diag(R^-1)) is each parameter's standard error over the one it would
# have were the others known (the square root of its variance inflation
# factor). An eigenvector v_k with a small s_k is a direction the data
# barely see; it inflates the standard error of parameter j by
# |v_kj| / s_k.
#
# Small is not enough: a model with strongly related parameters measured on
# many cases is precisely estimated. What matters is whether the data rule
# out s_k = 0, where the model is not identified. The identification
# strength of direction k is s_k over its standard error, by the delta
# method from lavaan's vcov(). With x = K B v_k the direction in the
# parameters, s_k(theta) = |u' W^(1/2) Delta(theta) x| for the left
# singular vector u = W^(1/2) Delta x / s_k, so its gradient is
# M' W Delta x / s_k with M = d/dt Delta(theta + t x) at t = 0 (the second
# derivatives of the moments are symmetric, so one directional derivative
# of the Jacobian gives the whole gradient): two more evaluations of
# lavaan's Jacobian, by central differences. Near a point where a parameter
# b makes the model singular, s_k is proportional to |b|, and the strength
# follows b's z statistic (the first-stage t of an instrument, whose square
# is the first-stage F of the weak-instrument literature; the z of a
# near-zero loading): in the calibration's models it is 0.7 to 1.5 times
# that z, the other parameters' uncertainty reaching s_k too. Where the
# moments are linear in the parameters along x (a growth model's
# variances), the Jacobian does not change, no value leaves the model
# unidentified, and the strength is infinite.
#
# A direction is weak when its strength is below `strength` standard errors
# and it inflates some standard error at least `inflation` times; the
# defaults come from bench/weak_bench.R. Each weak direction is one problem;
# directions that share parameters are one.

# The weak directions of a converged lavaan fit, as a list: `strength` (the
# smallest singular direction's strength), `singular_value` (its singular
# value in correlation form), `table` (one row per parameter of a weak
# direction: problem, lhs, op, rhs, group, est, se, inflation, strength) and
# `problems` (one row per weak direction: problem, strength,
# singular_value) and `directions` (every direction measured, with its
# singular value, strength and largest inflation). NULL when lavaan gives
# no Jacobian or no standard errors at the estimates.
weak_identification <- function(lavaan_fit, strength = 3, inflation = 2) {
  parts <- weak_information(lavaan_fit)
  if (is.null(parts)) return(NULL)
  K <- parts$K
  IK <- crossprod(K, parts$information %*% K)
  b <- 1 / sqrt(diag(IK))
  if (any(!is.finite(b))) return(NULL)
  e <- eigen(b * t(b * IK), symmetric = TRUE)
  if (e$values[length(e$values)] <= 0) return(NULL)
  d <- sqrt(e$values)
  V <- weak_vcov(lavaan_fit, parts$information, K)
  if (is.null(V)) return(NULL)
  theta <- lavaan::lav_model_get_parameters(lavaan_fit@Model)
  p <- length(d)
  # Only directions that inflate some standard error `inflation` times can
  # be weak: |v_kj| <= 1, so s_k < 1 / inflation. The smallest is always
  # measured, for print(); the others from the smallest up.
  screened <- sort(unique(c(p, which(d < 1 / inflation))), decreasing = TRUE)
  involvement <- function(k) abs(drop(K %*% (b * e$vectors[, k]))) * parts$norms / d[k]
  measured <- data.frame(singular_value = d[screened], strength = NA_real_,
                         inflation = vapply(screened, function(k) max(involvement(k)), 0))
  held <- NULL
  for (i in seq_along(screened)) {
    k <- screened[i]
    x <- drop(K %*% (b * e$vectors[, k]))
    g <- weak_gradient(lavaan_fit, theta, x, drop(parts$weight %*% (parts$delta %*% x)) / d[k])
    # The data's uncertainty along the directions of smaller singular
    # values is held fixed (V conditioned on their coordinates), so that one
    # poorly determined direction, whose huge variance reaches every
    # singular value that depends on its parameters, is reported once.
    Vk <- if (is.null(held)) V else conditional_vcov(V, held)
    se <- sqrt(max(0, drop(crossprod(g, Vk %*% g))))
    measured$strength[i] <- if (is.na(se)) NA_real_ else if (se > 0) d[k] / se else Inf
    # The coordinate of direction k: theta - theta_hat = K B sum_j z_j v_j,
    # so z_k = v_k' B^-1 K' (theta - theta_hat).
    held <- cbind(held, drop(K %*% (e$vectors[, k] / b)))
  }
  weak <- which(measured$strength < strength & measured$inflation >= inflation)
  # The parameters whose standard errors a weak direction inflates at
  # least `inflation` times; directions that share parameters are one
  # problem.
  problems <- list()
  for (i in weak) {
    moved <- involvement(screened[i])
    # In lavaan's order, as summary() of the fit lists them.
    rows <- which(moved >= inflation)
    joined <- which(vapply(problems, function(x) any(rows %in% x$rows), TRUE))
    if (length(joined)) {
      first <- joined[1L]
      merged <- problems[joined]
      problems[[first]] <- list(rows = sort(unique(c(unlist(lapply(merged, `[[`, "rows")), rows))),
                                strength = min(vapply(merged, `[[`, 0, "strength"), measured$strength[i]),
                                singular_value = min(vapply(merged, `[[`, 0, "singular_value"), d[screened[i]]))
      problems[joined[-1L]] <- NULL
    } else {
      problems[[length(problems) + 1L]] <- list(rows = rows, strength = measured$strength[i],
                                                 singular_value = d[screened[i]])
    }
  }
  problems <- problems[order(vapply(problems, `[[`, 0, "strength"))]
  inflated <- weak_inflation(parts$information, K)
  se <- sqrt(pmax(0, diag(V)))
  table <- do.call(rbind, lapply(seq_along(problems), function(i) {
    r <- problems[[i]]$rows
    data.frame(problem = i, lhs = parts$table$lhs[r], op = parts$table$op[r], rhs = parts$table$rhs[r],
               group = parts$table$group[r], est = unname(theta[r]), se = unname(se[r]),
               inflation = unname(inflated[r]), strength = problems[[i]]$strength, stringsAsFactors = FALSE)
  }))
  if (is.null(table)) table <- empty_weak_table()
  rownames(table) <- NULL
  summary <- data.frame(problem = seq_along(problems), strength = vapply(problems, `[[`, 0, "strength"),
                        singular_value = vapply(problems, `[[`, 0, "singular_value"))
  list(strength = measured$strength[1L], singular_value = d[p], table = table, problems = summary,
       directions = measured)
}

# V conditioned on the linear functions a_j' theta (the columns of `held`):
# V - V H (H'V H)^-1 H'V, the Schur complement.
conditional_vcov <- function(V, held) {
  VH <- V %*% held
  middle <- crossprod(held, VH)
  e <- eigen(middle, symmetric = TRUE)
  keep <- e$values > max(e$values) * 1e-12
  if (!any(keep)) return(V)
  inverse <- e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
  out <- V - VH %*% inverse %*% t(VH)
  (out + t(out)) / 2
}

# lavaan's Jacobian Delta of a fit, the weight W of its moments, the
# information I = Delta' W Delta, its diagonal's square roots (the lengths
# of the whitened Jacobian's columns), the basis K of the parameters that
# satisfy the constraints, and the free parameters.
weak_information <- function(lavaan_fit) {
  delta <- weak_delta(lavaan_fit)
  if (is.null(delta)) return(NULL)
  blocks <- attr(delta, "blocks")
  W <- tryCatch(lavaan::lavInspect(lavaan_fit, "h1.information"), error = function(e) NULL)
  if (!is.null(W) && !is.list(W)) W <- list(W)
  nobs <- tryCatch(as.numeric(lavaan::lavInspect(lavaan_fit, "nobs")), error = function(e) NULL)
  share <- if (length(nobs) == length(blocks) && all(nobs > 0)) nobs / sum(nobs) else
    rep(1 / length(blocks), length(blocks))
  weights <- lapply(seq_along(blocks), function(g) {
    w <- NULL
    if (length(W) == length(blocks) && identical(dim(W[[g]]), c(blocks[g], blocks[g]))) w <- unclass(W[[g]])
    # Without a weight (an estimator that gives none), the moments count alike.
    if (is.null(w) || any(!is.finite(w))) w <- diag(blocks[g])
    share[g] * w
  })
  weight <- as.matrix(Matrix::bdiag(weights))
  information <- crossprod(delta, weight %*% delta)
  if (any(!is.finite(information)) || any(diag(information) <= 0)) return(NULL)
  p <- ncol(delta)
  constraints <- tryCatch(lavaan_fit@Model@con.jac, error = function(e) NULL)
  K <- diag(p)
  if (!is.null(constraints) && length(constraints) > 0L && ncol(constraints) == p) {
    K <- lavaan::lav_matrix_orthogonal_complement(t(unclass(constraints)))
    if (ncol(K) == 0L) return(NULL)
  }
  list(delta = delta, weight = weight, information = information, norms = sqrt(diag(information)), K = K,
       table = free_parameters(lavaan_fit, p))
}

# lavaan's Jacobian of the moments, every group stacked, with the row count
# of each group in attribute "blocks".
weak_delta <- function(lavaan_fit) {
  delta <- tryCatch(lavaan::lavInspect(lavaan_fit, "delta"), error = function(e) NULL)
  if (is.null(delta)) return(NULL)
  if (!is.list(delta)) delta <- list(delta)
  out <- unclass(do.call(rbind, lapply(delta, unclass)))
  if (ncol(out) == 0L || any(!is.finite(out))) return(NULL)
  attr(out, "blocks") <- unname(vapply(delta, nrow, 0L))
  out
}

# lavaan's covariance matrix of the estimates (robust or not, as the fit
# asked), else the normal-theory one, K (K'I K)^-1 K' / N.
weak_vcov <- function(lavaan_fit, information, K) {
  p <- ncol(information)
  V <- tryCatch(unclass(lavaan::lavInspect(lavaan_fit, "vcov")), error = function(e) NULL)
  if (!is.null(V) && identical(dim(V), c(p, p)) && all(is.finite(V))) return(V)
  N <- tryCatch(sum(lavaan::lavInspect(lavaan_fit, "nobs")), error = function(e) NA_real_)
  inverse <- tryCatch(solve(crossprod(K, information %*% K)), error = function(e) NULL)
  if (is.null(inverse) || !is.finite(N) || N <= 0) return(NULL)
  K %*% inverse %*% t(K) / N
}

# Each parameter's standard error over the one it would have were the
# other parameters known: sqrt([K (K'I K)^-1 K']_jj I_jj), the square root
# of its variance inflation factor.
weak_inflation <- function(information, K) {
  inverse <- tryCatch(solve(crossprod(K, information %*% K)), error = function(e) NULL)
  if (is.null(inverse)) return(rep(Inf, ncol(information)))
  sqrt(pmax(0, rowSums((K %*% inverse) * K) * diag(information)))
}

# The gradient in the parameters of left' Delta(theta) x at lavaan's
# estimates: M' left with M = d/dt Delta(theta + t x), by central
# differences of lavaan's Jacobian at theta +- h x (a step of 1e-5 of the
# largest estimate, the error of the difference then far below the
# sampling error it is compared with).
weak_gradient <- function(lavaan_fit, theta, x, left) {
  h <- 1e-5 * max(1, abs(theta)) / max(abs(x))
  at <- function(t) {
    moved <- lavaan_fit
    moved@Model <- lavaan::lav_model_set_parameters(lavaan_fit@Model, t)
    weak_delta(moved)
  }
  plus <- at(theta + h * x)
  minus <- at(theta - h * x)
  if (is.null(plus) || is.null(minus)) return(rep(NA_real_, length(theta)))
  drop(crossprod((plus - minus) / (2 * h), left))
}

# The free parameters of a fit (lhs, op, rhs, group) in the order of
# lavaan's Jacobian columns.
free_parameters <- function(lavaan_fit, p) {
  table <- lavaan::parTable(lavaan_fit)
  rows <- match(seq_len(p), table$free)
  data.frame(lhs = table$lhs[rows], op = table$op[rows], rhs = table$rhs[rows],
             group = if (is.null(table$group)) rep(1L, length(rows)) else as.integer(table$group[rows]),
             stringsAsFactors = FALSE)
}

empty_weak_table <- function() {
  data.frame(problem = integer(0), lhs = character(0), op = character(0), rhs = character(0), group = integer(0),
             est = numeric(0), se = numeric(0), inflation = numeric(0), strength = numeric(0),
             stringsAsFactors = FALSE)
}

# The parameters of one weak direction (rows of the table) in lavaan's
# words, with the group in a model of several (`model`: the velmora
# result's model).
weak_row_names <- function(rows, model) {
  out <- ifelse(rows$op == "~1", paste(rows$lhs, "~ 1"), paste(rows$lhs, rows$op, rows$rhs))
  if (length(model$groups) > 1L) out <- sprintf("%s (%s)", out, group_name(model, rows$group))
  out
}

# "17 times", "4.1 to 17 times".
times_words <- function(x) {
  shown <- unique(vapply(range(x), function(v) format(signif(v, 2L)), ""))
  paste(paste(shown, collapse = " to "), "times")
}

# The warning of one weak direction: its parameters, their standard
# errors' inflation, its strength and the threshold.
weak_words <- function(names, inflation, strength, threshold) {
  one <- length(names) == 1L
  sprintf(paste0("%s %s weakly identified at these estimates: the data put %s only %s standard errors from values ",
                 "at which %s not identified (below %s is weak), and %s standard %s %s %s what %s would be were ",
                 "the other parameters known; lavaan's standard errors, tests and intervals for %s are unreliable"),
          and_list(names), if (one) "is" else "are", if (one) "it" else "them", format(signif(strength, 2L)),
          if (one) "it is" else "they are", format(threshold), if (one) "its" else "their",
          if (one) "error" else "errors", if (one) "is" else "are", times_words(inflation),
          if (one) "it" else "they", if (one) "it" else "them")
}

# The strength of the weakest direction, for print(): nothing when it was
# not measured.
strength_words <- function(strength) {
  if (is.null(strength) || is.na(strength)) return("")
  if (is.infinite(strength)) {
    return("; identification strength unbounded (the Jacobian is constant along its weakest direction)")
  }
  sprintf("; identification strength %s standard errors", format(signif(strength, 2L)))
}

# The line of print() for one weak direction.
weak_line <- function(names, inflation, strength) {
  one <- length(names) == 1L
  sprintf(paste("Weakly identified at these estimates: %s, only %s standard errors from values at which %s not",
                "identified; %s standard %s %s %s those with the other parameters known."),
          and_list(names), format(signif(strength, 2L)), if (one) "it is" else "they are",
          if (one) "its" else "their", if (one) "error" else "errors", if (one) "is" else "are",
          times_words(inflation))
}
