#' The identifier of an identified model
#'
#' Turns the identification of a model into numbers: a function of a
#' covariance matrix that returns, for every directed edge, its value or values
#' computed along the identification's own witness, in ordinary floating
#' point:
#' \describe{
#'   \item{fraction}{\eqn{\sigma(P) / \sigma(Q)}, the root as instrument;}
#'   \item{cycle}{the product, along the cycle's walk, of the 2 x 2 blocks of
#'     the missing-edge equations gives a quadratic equation for
#'     \eqn{\lambda}{lambda}; both roots for an edge with two values, and for
#'     an edge with one value the root that the reason leaves: the solution of
#'     the linear equation, the double root, or the root that keeps the named
#'     edge's denominator away from zero or satisfies the named missing pair's
#'     equation (with sample data: the larger denominator, the smaller
#'     residual);}
#'   \item{path}{carried from its source, one missing bidirected pair at a
#'     time, by \eqn{\lambda_y = (\lambda_x \sigma_{y, p(x)} - \sigma_{y x}) /
#'     (\lambda_x \sigma_{p(y), p(x)} - \sigma_{p(y), x})}{lambda_y =
#'     (lambda_x s[y, par x] - s[y, x]) / (lambda_x s[par y, par x] - s[par y, x])};}
#'   \item{not identified}{\code{NA}.}
#' }
#' Edges with two values come as joint solutions: all edges whose values hang
#' on the same cycle (a group) take their first or their second values
#' together; solution 1 is the one whose cycle edge takes the root with
#' \eqn{+\sqrt{D}}{+sqrt(D)} of the quadratic formula. With sample data the
#' quadratic may have complex roots; they are reported in the column
#' \code{complex}, with \code{estimate} \code{NA}.
#'
#' A witness can divide by zero in particular data, although it does not
#' generically: an instrument uncorrelated with the edge's parent, an error
#' uncorrelated with the parent it instruments along a path, a cycle whose
#' quadratic equation loses its leading coefficient. The value is then
#' \code{NA}, never infinite, and \code{note} names the reason, such as
#' "cov(Z, X) is 0 in these data: Z is no instrument for X -> Y here"; values
#' carried along a path from it are \code{NA} too. A denominator counts as
#' zero when it is below \eqn{10^{-10}}{1e-10} of the size of its terms.
#'
#' @param fit A \code{"velmora"} result of \code{\link{velmora}}.
#' @return A function of one argument \code{S}, a covariance matrix whose row
#'   and column names include the model's variables. It returns a data frame
#'   with one row per directed edge and solution (two rows for an edge with
#'   two values, one otherwise) and the columns \code{from}, \code{to}
#'   (variable names), \code{status} (\code{"one value"}, \code{"two values"},
#'   \code{"not identified"}), \code{group} (the two-valued group, \code{NA}
#'   for other edges), \code{solution} (1 or 2), \code{estimate} (numeric,
#'   \code{NA} when not identified or complex), \code{complex} (the complex
#'   value of a complex root, otherwise \code{NA}) and \code{note}
#'   (\code{"not identified"}, \code{"complex root"}, the reason why these
#'   data give no value, or \code{""}), then
#'   \code{from_node} and \code{to_node}, the internal numbers.
#' @seealso \code{\link{velmora_estimate}} for estimates with their
#'   admissibility and bootstrap intervals.
#' @examples
#' fit <- velmora("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4",
#'                seed = "1", prime = "288230376151711813")
#' values <- velmora_identifier(fit)
#' # The covariance matrix of lambda = (0.8, 0.5, -0.6), unit error variances
#' L <- matrix(0, 4, 4)
#' L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
#' O <- diag(4)
#' O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
#' A <- solve(diag(4) - L)
#' S <- t(A) %*% O %*% A
#' dimnames(S) <- list(paste0("X", 1:4), paste0("X", 1:4))
#' values(S)
#' @export
velmora_identifier <- function(fit) {
  call <- sys.call()
  check_velmora_result(fit, "velmora_identifier()", call)
  plan <- identifier_plan(fit$raw, fit$model$parents, fit$model$bidirected)
  model <- fit$model
  identifier <- function(S) {
    S <- checked_covariance(S, model$names, "S", sys.call())
    edge_table(plan, identifier_evaluate(plan, S), model)
  }
  structure(identifier, class = c("velmora_identifier", "function"))
}

#' @exportS3Method print velmora_identifier
print.velmora_identifier <- function(x, ...) {
  model <- environment(x)$model
  plan <- environment(x)$plan
  say(sprintf("velmora identifier: %d directed edges (%d with one value, %d with two values in %d group%s, %d not identified)",
              plan$n - 1L, sum(plan$level[-1L] == 1L), sum(plan$level[-1L] == 2L), plan$groups,
              if (plan$groups == 1L) "" else "s", sum(plan$level[-1L] == 0L)))
  say(sprintf("Call it with a covariance matrix named by %s.", shorten_names(model$names)))
  invisible(x)
}

check_velmora_result <- function(fit, what, call) {
  if (!inherits(fit, "velmora")) {
    velmora_stop(sprintf("fit should be a result of velmora(), not %s; identify the model first: fit <- velmora(model)",
                         if (is.null(fit)) "NULL" else class(fit)[1L]), "bad_argument", call)
  }
  # Only the exact tree algorithm leaves witnesses to compute values along.
  require_tree_fit(fit, what, call)
}

# One row per directed edge and solution, in the variables' names.
edge_table <- function(plan, ev, model, admissible = NULL) {
  n <- plan$n
  nodes <- seq_len(n)[-1L]
  reps <- ifelse(plan$group[nodes] > 0L, 2L, 1L)
  k <- rep(nodes, reps)
  solution <- sequence(reps)
  v <- ev$values[cbind(k, solution)]
  is_complex <- !is.na(v) & Im(v) != 0
  estimate <- Re(v)
  estimate[is_complex] <- NA_real_
  status <- c("not identified", "one value", "two values")[plan$level[k] + 1L]
  out <- data.frame(
    from = model$names[plan$par[k]],
    to = model$names[k],
    status = status,
    group = ifelse(plan$group[k] > 0L, plan$group[k], NA_integer_),
    solution = solution,
    estimate = estimate,
    complex = ifelse(is_complex, v, NA_complex_),
    note = ifelse(plan$level[k] == 0L, "not identified", ifelse(is_complex, "complex root", "")),
    stringsAsFactors = FALSE
  )
  if (!is.null(ev$failures)) {
    why <- failure_notes(plan, ev, model$names)[cbind(k, solution)]
    out$note[!is.na(why)] <- why[!is.na(why)]
  }
  if (!is.null(admissible)) out$admissible <- admissible[cbind(k, solution)]
  out$from_node <- plan$par[k]
  out$to_node <- k
  out
}
