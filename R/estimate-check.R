#' Check a lavaan fit: identification, convergence, solutions
#'
#' Takes any fitted lavaan model and says what its numbers are worth:
#' \itemize{
#'   \item the generic verdict for the fit's model (\code{\link{velmora}} of
#'     the fit: its options, groups and labels), with the parameters that are
#'     not identified in any data;
#'   \item whether lavaan converged;
#'   \item the empirical check at lavaan's estimates: the Jacobian of the
#'     moments in the parameters (\code{lavaan::lavInspect(fit, "delta")},
#'     with the Jacobian of the equality constraints stacked under it), in
#'     floating point. A model that is generically identified but whose
#'     Jacobian is nearly singular at these estimates (smallest singular value
#'     below \code{singular} times the largest) is empirically
#'     under-identified: the data sit near a point where the parameters
#'     involved are not identified;
#'   \item weak identification at lavaan's estimates: a model that is
#'     identified, whose Jacobian is not nearly singular and which lavaan
#'     fits without complaint, but whose estimates the data barely separate
#'     from values at which it is not identified (see the section below);
#'   \item for a model whose edges the exact tree algorithm decides, every
#'     solution computed from lavaan's sample covariance matrix (see
#'     \code{\link{velmora_estimate}}) and which of them lavaan found, matched
#'     only within \code{tolerance};
#'   \item for every other identified model, every joint solution of the
#'     moment equations at lavaan's estimates (the moments they imply,
#'     exactly): lavaan's is one of them, and the others fit exactly as well;
#'     each with its admissibility.
#' }
#' Each problem gives one warning of class \code{"velmora_warning"} and a
#' class of its kind: \code{"velmora_not_identified"},
#' \code{"velmora_not_converged"}, \code{"velmora_nearly_singular"},
#' \code{"velmora_weakly_identified"} (one per weak direction, naming its
#' parameters),
#' \code{"velmora_other_solution"} (the edges with two values, lavaan's
#' estimates and the other solution's), \code{"velmora_no_solution"}
#' (lavaan's estimates near neither solution) and
#' \code{"velmora_complex_roots"} (the data give complex roots, so no real
#' solution). lavaan itself reports one solution of two without a word,
#' whichever its start values led to.
#'
#' @section Weak identification:
#' A model can be identified and still be barely identified by the data:
#' its estimates lie near values at which it is not (a loading near zero
#' leaves the variance of a factor with two indicators free; a path near zero
#' leaves an instrument without use), and lavaan's standard errors, tests
#' and intervals, built on the curvature at the estimates, no longer describe
#' how the estimates vary.
#'
#' velmora weights lavaan's Jacobian by the moments' normal-theory weight
#' (\code{lavaan::lavInspect(fit, "h1.information")}), keeps to the
#' parameters that satisfy the equality constraints and scales each
#' parameter's column to unit length, so that the Jacobian's cross-product
#' is the information matrix in correlation form. Each right singular vector,
#' of singular value \eqn{s}, is a direction of the parameters. Its
#' \emph{inflation} of a parameter's standard error is the parameter's part
#' of the direction over \eqn{s}; the \code{inflation} reported for a
#' parameter is its standard error over the one it would have were the
#' other parameters known (the square root of its variance inflation
#' factor). Its \emph{identification strength} is \eqn{s} over its
#' standard error, by the delta method from \code{vcov(fit)} with the
#' directions of smaller singular values held fixed: how many standard
#' errors the data put between the estimates and values at which the model
#' is not identified. Near a loading or path \eqn{b} whose zero leaves the
#' model unidentified, the strength follows \eqn{b}'s z statistic (for an
#' instrument, the first-stage t statistic, whose square is the first-stage
#' F of the weak-instrument literature): in the calibration's models it is
#' 0.7 to 1.5 times that z.
#'
#' \strong{Definition.} A fit is weakly identified at its estimates when some
#' direction has identification strength below \code{weak} standard errors
#' (3 by default) and inflates some parameter's standard error at least
#' twice. The parameters it inflates so are named, one warning per
#' direction (directions that share parameters are one). A direction along
#' which the model's moments are linear (a growth model with fixed loadings)
#' has unbounded strength: no values leave it unidentified, however large the
#' standard errors.
#'
#' \strong{Calibration} (\code{bench/weak_bench.R}, where the figures are
#' explained): 27,350 converged lavaan fits of simulated normal data, 300 per
#' setting, of two factors whose \code{F2 =~ b2} runs from 0.8 down to 0.02, a
#' factor of three indicators whose third loading does the same, a weak
#' instrument (path 0.5 down to 0.02) and a well-identified model of three
#' factors, each at n = 100, 250, 500, 1000 and 5000. A setting counts as
#' weakly identified when the parameter on which its identification rests
#' (\code{F2 =~ b2}, the third loading, the instrument's path) is less than
#' \eqn{\sqrt{10} = 3.16}{sqrt(10) = 3.16} of its standard errors at that n
#' from zero: for an instrument, a concentration parameter below 10, the usual
#' rule for weak instruments. The check flags 98\% of the fits where that z is
#' below 1, 95\% between 1 and 2, 85\% between 2 and 3.16, 41\% between 3.16
#' and 5, 3.6\% between 5 and 8 and none above 8. False alarms: 12.8\% of
#' the fits of well-identified settings, 1.3\% where z is 5 or more, 0.1\%
#' for the three-factor model; misses: 6.0\% of the fits of weakly
#' identified settings, 3.2\% where z is 2 or less. Near the threshold one
#' sample's estimate of the strength falls on either side, as for any test.
#'
#' @param lavaan_fit A fitted lavaan model.
#' @param seed,prime Passed to \code{\link{velmora}}.
#' @param tolerance The largest difference, relative to the value (or
#'   absolute below 1), between lavaan's estimate of an edge and a solution's
#'   for lavaan to have found that solution.
#' @param singular The smallest singular value of the Jacobian at lavaan's
#'   estimates, relative to the largest, below which a generically
#'   identified model is reported as nearly singular.
#' @param weak The identification strength, in standard errors, below
#'   which a direction of the parameters that inflates some standard error
#'   at least twice is reported as weakly identified (see the section
#'   below); 0 turns the check off.
#' @return An object of class \code{"velmora_check"}, a list with
#' \describe{
#'   \item{identified}{The generic verdict of the model (logical).}
#'   \item{converged}{Whether lavaan converged.}
#'   \item{not_identified}{The parameters that are not identified in any
#'     data, in lavaan's words.}
#'   \item{empirical}{The check at lavaan's estimates: a list with
#'     \code{singular_value} (the smallest singular value, relative to the
#'     largest), \code{rank} (the numerical rank), \code{parameters} (the
#'     free parameters), \code{nearly_singular} (logical) and
#'     \code{involved} (the parameters that the smallest singular direction
#'     moves, in lavaan's words), \code{strength} (the identification
#'     strength of the smallest singular direction, in standard errors;
#'     \code{Inf} when the Jacobian is constant along it, \code{NA} when not
#'     measured: a model not identified, nearly singular or not converged, or
#'     \code{weak = 0}) and \code{weakly_identified} (logical); \code{NULL}
#'     when lavaan gives no Jacobian.}
#'   \item{weak}{The weakly identified parameters: a data frame with one row
#'     per parameter of each weak direction, \code{problem} (the number of
#'     the direction, one per warning), \code{lhs}, \code{op}, \code{rhs},
#'     \code{group}, \code{est} and \code{se} (lavaan's), \code{inflation}
#'     (the standard error over the one with the other parameters known) and
#'     \code{strength} (the direction's); no rows when none.}
#'   \item{edges}{For a model decided by the tree algorithm, a data frame with
#'     one row per directed edge: \code{from}, \code{to}, \code{status},
#'     \code{lavaan} (lavaan's estimate), \code{solution} (the solution lavaan
#'     found; 1 for an edge with one value; \code{NA} when not identified or
#'     when lavaan's estimate is near no solution), \code{velmora} (that
#'     solution's value), \code{difference} (lavaan's minus velmora's),
#'     \code{other} (the other solution's value) and
#'     \code{other_admissible}; \code{NULL} otherwise.}
#'   \item{found}{The row of the complete joint solutions
#'     (\code{estimate$joint}) that lavaan found, \code{NA} when none.}
#'   \item{notes}{The sentences of the estimate about the data (complex
#'     roots, admissibility).}
#'   \item{problems}{The warnings given, as sentences.}
#'   \item{solutions}{For a model decided by the generic test, one row per
#'     joint solution at lavaan's estimates (see
#'     \code{\link{velmora_estimate}}): \code{solution}, \code{real},
#'     \code{admissible}, \code{lavaan} (whether it is lavaan's),
#'     \code{multiplicity}, \code{note}; \code{NULL} otherwise.}
#'   \item{estimate}{The \code{\link{velmora_estimate}} from lavaan's sample
#'     covariance (tree algorithm) or of lavaan's estimates (generic test:
#'     all joint solutions), \code{NULL} when neither applies.}
#'   \item{fit}{The \code{\link{velmora}} identification.}
#' }
#' @examples
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   L <- matrix(0, 4, 4)
#'   L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
#'   O <- diag(4)
#'   O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
#'   A <- solve(diag(4) - L)
#'   S <- t(A) %*% O %*% A
#'   dimnames(S) <- list(paste0("X", 1:4), paste0("X", 1:4))
#'   model <- "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"
#'   lav <- lavaan::sem(model, sample.cov = S, sample.nobs = 500, fixed.x = FALSE)
#'   check <- withCallingHandlers(
#'     velmora_check(lav, seed = "1", prime = "288230376151711813"),
#'     velmora_other_solution = function(w) invokeRestart("muffleWarning"))
#'   check
#'
#'   # Two factors whose data barely identify the second: its second loading
#'   # is 0.02, so b1 ~~ b1 and F2 ~~ F2 are nearly free.
#'   L2 <- cbind(c(1, 0.8, 0.7, 0, 0), c(0, 0, 0, 1, 0.02))
#'   S2 <- L2 %*% matrix(c(1, 0.5, 0.5, 1), 2) %*% t(L2) + diag(0.5, 5)
#'   set.seed(3)
#'   d <- as.data.frame(matrix(rnorm(2500), 500) %*% chol(S2))
#'   names(d) <- c("a1", "a2", "a3", "b1", "b2")
#'   weak <- lavaan::cfa("F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2", data = d)
#'   weak_check <- withCallingHandlers(
#'     velmora_check(weak, seed = "1", prime = "288230376151711813"),
#'     velmora_weakly_identified = function(w) invokeRestart("muffleWarning"))
#'   weak_check
#'   weak_check$weak
#' }
#' @export
velmora_check <- function(lavaan_fit, seed = NULL, prime = NULL, tolerance = 0.01, singular = 1e-6, weak = 3) {
  call <- sys.call()
  if (!inherits(lavaan_fit, "lavaan")) {
    velmora_stop(sprintf("lavaan_fit should be a fitted lavaan model, not %s", class(lavaan_fit)[1L]),
                 "bad_argument", call)
  }
  for (arg in list(list("tolerance", tolerance), list("singular", singular))) {
    v <- arg[[2]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0 || !is.finite(v)) {
      velmora_stop(sprintf("%s should be a single positive number, not %s", arg[[1]], short_value(v)),
                   "bad_argument", call)
    }
  }
  if (!is.numeric(weak) || length(weak) != 1L || is.na(weak) || weak < 0 || !is.finite(weak)) {
    velmora_stop(sprintf(paste("weak should be a single number of standard errors, at least 0 (0 turns the check",
                               "of weak identification off), not %s"), short_value(weak)), "bad_argument", call)
  }
  fit <- tryCatch(velmora(lavaan_fit, seed = seed, prime = prime), velmora_error = function(e) {
    e$call <- call
    stop(e)
  })
  problems <- character(0)
  warn <- function(text, kind) {
    problems <<- c(problems, text)
    velmora_warn(text, kind, call)
  }
  identified <- summary_identified(fit)
  table <- fit$parameters
  words <- unique(ifelse(table$op == "~1", paste(table$lhs, "~ 1"), paste(table$lhs, table$op, table$rhs))[
    table$identified %in% FALSE & table$op != ":="])
  converged <- isTRUE(tryCatch(lavaan::lavInspect(lavaan_fit, "converged"), error = function(e) FALSE))
  if (!identified) {
    free <- free_direction_count(fit)
    warn(sprintf(paste0("the model is not identified%s: %s %s not identified in any data, so lavaan's estimates of ",
                        "%s are one point of a curve of values that fit equally well"),
                 if (is.na(free)) "" else sprintf(" (%d free %s)", free, plural(free, "direction")),
                 if (length(words) > 8L) shorten(words, 8L) else and_list(words),
                 if (length(words) == 1L) "is" else "are",
                 if (length(words) == 1L) "it" else "them"),
         "not_identified")
  }
  if (!converged) {
    warn("lavaan did not converge: its estimates are no solution of the model's equations", "not_converged")
  }
  empirical <- empirical_check(lavaan_fit, fit, singular)
  if (identified && isTRUE(empirical$nearly_singular)) {
    warn(sprintf(paste0("the model is generically identified, but nearly singular at these estimates: smallest ",
                        "singular value %s of the largest, parameters involved: %s"),
                 format(signif(empirical$singular_value, 2L)), shorten(empirical$involved, 8L)),
         "nearly_singular")
  }
  weakness <- NULL
  if (identified && converged && !is.null(empirical) && !isTRUE(empirical$nearly_singular) && weak > 0) {
    weakness <- weak_identification(lavaan_fit, strength = weak)
  }
  if (!is.null(empirical)) {
    empirical$strength <- if (is.null(weakness)) NA_real_ else weakness$strength
    empirical$weakly_identified <- !is.null(weakness) && nrow(weakness$problems) > 0L
  }
  if (!is.null(weakness)) {
    for (i in seq_len(nrow(weakness$problems))) {
      rows <- weakness$table[weakness$table$problem == i, , drop = FALSE]
      warn(weak_words(weak_row_names(rows, fit$model), rows$inflation, rows$strength[1L], weak), "weakly_identified")
    }
  }
  out <- list(identified = identified, converged = converged, not_identified = words, empirical = empirical,
              weak = if (is.null(weakness)) empty_weak_table() else weakness$table,
              edges = NULL, solutions = NULL, found = NA_integer_, notes = character(0), problems = character(0),
              estimate = NULL, fit = fit)
  if (identical(fit$method, "tree")) {
    est <- velmora_estimate(fit, lavaan_fit)
    matched <- lavaan_solution(est, lavaan_fit, tolerance)
    out$edges <- matched$edges
    out$found <- matched$found
    out$estimate <- est
    out$notes <- group_notes(est)
    complex <- any(est$groups$complex %in% TRUE)
    if (complex) {
      warn(paste("these data give complex roots:", paste(grep("complex roots", out$notes, value = TRUE),
                                                         collapse = " ")), "complex_roots")
    }
    e <- out$edges
    two <- which(e$status == "two values" & !is.na(e$other))
    if (length(two) > 0L && !any(is.na(e$solution[two]))) {
      warn(sprintf(paste("%s %s two values: lavaan's estimates (%s) are solution %s; the other solution (%s)",
                         "fits the same covariance equations and is %s"),
                   and_list(paste(e$from[two], "->", e$to[two])), if (length(two) == 1L) "has" else "have",
                   numbers(e$lavaan[two]), paste(unique(e$solution[two]), collapse = "/"), numbers(e$other[two]),
                   if (all(e$other_admissible[two] %in% TRUE)) "admissible" else "not admissible"),
           "other_solution")
    }
    settled <- which(e$status != "not identified" & !is.na(e$lavaan))
    if (!complex && length(settled) > 0L && anyNA(e$solution[settled])) {
      warn(sprintf("lavaan's estimates are %s (tolerance %s): %s", no_solution_words(e), format(tolerance),
                   and_list(paste(e$from, "->", e$to)[settled][is.na(e$solution[settled])])),
           "no_solution")
    }
  } else if (identified) {
    out <- check_solutions(out, lavaan_fit, warn, call)
  }
  out$problems <- problems
  structure(out, class = "velmora_check")
}

# "near neither solution" of a model with two, "not near the solution" of a
# model with one.
no_solution_words <- function(edges) {
  if (any(edges$status == "two values")) "near neither solution" else "not near the solution"
}

numbers <- function(v) paste(vapply(v, function(x) format(signif(x, 5L)), ""), collapse = ", ")

# The Jacobian of the moments at lavaan's estimates (lavaan's delta, every
# group stacked, and its constraint Jacobian under it), its numerical rank
# and smallest singular value, and the parameters that the direction of
# that singular value moves.
empirical_check <- function(lavaan_fit, fit, singular) {
  delta <- tryCatch(lavaan::lavInspect(lavaan_fit, "delta"), error = function(e) NULL)
  if (is.null(delta)) return(NULL)
  if (is.list(delta)) delta <- do.call(rbind, delta)
  constraints <- tryCatch(lavaan_fit@Model@con.jac, error = function(e) NULL)
  J <- delta
  if (!is.null(constraints) && length(constraints) > 0L && ncol(constraints) == ncol(delta)) {
    J <- rbind(J, constraints)
  }
  J <- unclass(J)
  if (ncol(J) == 0L || any(!is.finite(J))) return(NULL)
  s <- svd(J, nu = 0L, nv = ncol(J))
  # Fewer moment and constraint rows than parameters: the missing singular
  # values are zero.
  d <- c(s$d, rep(0, ncol(J) - length(s$d)))
  relative <- if (d[1] > 0) d / d[1] else d
  smallest <- relative[length(relative)]
  v <- s$v[, ncol(s$v)]
  table <- lavaan::parTable(lavaan_fit)
  free_rows <- match(seq_len(ncol(J)), table$free)
  names <- ifelse(table$op[free_rows] == "~1", paste(table$lhs[free_rows], "~ 1"),
                  paste(table$lhs[free_rows], table$op[free_rows], table$rhs[free_rows]))
  if (length(unique(table$group[table$op %in% variable_ops])) > 1L) {
    names <- sprintf("%s (group %d)", names, table$group[free_rows])
  }
  involved <- unique(names[abs(v) > 0.1 * max(abs(v))])
  list(singular_value = smallest, rank = sum(relative > singular), parameters = ncol(J),
       nearly_singular = smallest < singular, involved = involved)
}

# Which solution lavaan found: per group of edges hanging on a two-valued
# cycle, the solution whose values lie within the tolerance of lavaan's.
lavaan_solution <- function(est, lavaan_fit, tolerance) {
  pt <- lavaan::parameterTable(lavaan_fit)
  reg <- pt[pt$op == "~" & pt$group %in% c(0L, 1L), , drop = FALSE]
  edges <- est$edges
  edges$lavaan <- reg$est[match(paste(edges$from, edges$to), paste(reg$rhs, reg$lhs))]
  close <- function(a, b) !is.na(a) & !is.na(b) & abs(a - b) <= tolerance * pmax(1, abs(b))
  G <- est$plan$groups
  found <- vapply(seq_len(G), function(g) {
    ok <- vapply(1:2, function(s) {
      r <- edges$group %in% g & edges$solution == s
      any(r) && all(close(edges$lavaan[r], edges$estimate[r]))
    }, TRUE)
    if (any(ok)) which(ok)[1] else NA_integer_
  }, 0L)
  rows <- lapply(unique(edges$to_node), function(k) {
    r <- edges[edges$to_node == k, , drop = FALSE]
    g <- r$group[1L]
    if (is.na(g)) {
      hit <- r$status != "not identified" && close(r$lavaan, r$estimate)
      data.frame(from = r$from, to = r$to, status = r$status, lavaan = r$lavaan,
                 solution = if (hit) 1L else NA_integer_, velmora = r$estimate, other = NA_real_,
                 other_admissible = NA, stringsAsFactors = FALSE)
    } else {
      s <- found[g]
      o <- if (is.na(s)) NA_integer_ else 3L - s
      data.frame(from = r$from[1L], to = r$to[1L], status = r$status[1L], lavaan = r$lavaan[1L],
                 solution = s, velmora = if (is.na(s)) NA_real_ else r$estimate[s],
                 other = if (is.na(o)) NA_real_ else r$estimate[o],
                 other_admissible = if (is.na(o)) NA else r$admissible[o],
                 stringsAsFactors = FALSE)
    }
  })
  out <- do.call(rbind, rows)
  out$difference <- out$lavaan - out$velmora
  out <- out[, c("from", "to", "status", "lavaan", "solution", "velmora", "difference", "other",
                 "other_admissible")]
  joint_found <- NA_integer_
  if (!is.null(est$joint) && G > 0L && !anyNA(found)) {
    cols <- as.matrix(est$joint[, paste0("group", seq_len(G)), drop = FALSE])
    joint_found <- which(apply(cols, 1L, function(x) all(x == found)))
  } else if (!is.null(est$joint) && G == 0L) {
    joint_found <- 1L
  }
  list(edges = out, found = joint_found)
}

#' @exportS3Method print velmora_check
print.velmora_check <- function(x, digits = 4L, ...) {
  print_count(digits, "digits", 15, sys.call())
  say(sprintf("velmora check of a lavaan fit: the model is %s; lavaan %s%s.", verdict_words(x$fit),
              if (x$converged) "converged" else "did not converge",
              if (isTRUE(x$empirical$weakly_identified)) "; these data identify it only weakly" else ""))
  if (!x$identified && length(x$not_identified) > 0L) {
    say(sprintf("Not identified in any data: %s.", shorten(x$not_identified, 10L)), exdent = 2L)
  }
  if (!is.null(x$empirical)) {
    say(sprintf("At lavaan's estimates: numerical rank %d of %d parameters, smallest singular value %s of the largest%s.",
                x$empirical$rank, x$empirical$parameters, format(signif(x$empirical$singular_value, 2L)),
                if (x$identified && x$empirical$nearly_singular) {
                  sprintf(" (nearly singular: %s)", shorten(x$empirical$involved, 8L))
                } else strength_words(x$empirical$strength)), exdent = 2L)
    for (i in unique(x$weak$problem)) {
      rows <- x$weak[x$weak$problem == i, , drop = FALSE]
      say(weak_line(weak_row_names(rows, x$fit$model), rows$inflation, rows$strength[1L]), exdent = 2L)
    }
  }
  e <- x$edges
  if (!is.null(e)) {
    fmt <- function(v) ifelse(is.na(v), "", formatC(v, digits = digits, format = "f"))
    tab <- data.frame(edge = paste(e$from, "->", e$to), status = e$status, lavaan = fmt(e$lavaan),
                      solution = ifelse(is.na(e$solution), "", e$solution), velmora = fmt(e$velmora),
                      other = fmt(e$other),
                      other_admissible = ifelse(is.na(e$other_admissible), "",
                                                ifelse(e$other_admissible, "yes", "no")),
                      stringsAsFactors = FALSE)
    print(tab, row.names = FALSE)
    two <- e$status == "two values" & !is.na(e$other)
    if (any(two) && !is.na(x$found)) {
      say(sprintf("lavaan found joint solution %s; the other solution fits as well.", x$found))
    } else if (any(e$status != "not identified") && anyNA(e$solution[e$status != "not identified"])) {
      say(sprintf("lavaan's estimates are %s.", no_solution_words(e)))
    }
    for (note in x$notes) say(note, exdent = 2L)
  }
  if (inherits(x$estimate, "velmora_solutions")) print(x$estimate, digits = digits)
  invisible(x)
}

#' @export
as.data.frame.velmora_check <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- if (is.null(x$edges)) as.data.frame(x$fit) else x$edges
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}
