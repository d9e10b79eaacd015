#' Summarise an identification
#'
#' Counts the parameters by status and by route and says whether the whole
#' model is identified, and by which method. For the exact tree algorithm, an
#' identified model has \eqn{2^c}{2^c} solutions, where \eqn{c} is the number
#' of identifying cycles with two admissible values: each such cycle leaves two
#' values for its own edge, and every edge that follows it along a path takes
#' its value from that choice. The generic rank test says whether the model is
#' identified (finitely many solutions, not counted) and, if not, the number
#' of its free directions: the dimension of the set of parameter values that
#' give the same covariance matrix.
#'
#' @param object A result of \code{\link{velmora}}.
#' @param ... Ignored.
#' @return An object of class \code{"summary.velmora"}, a list with
#' \describe{
#'   \item{method}{\code{"tree"} or \code{"generic"}, the method that
#'     decided.}
#'   \item{status}{Integer counts of the rows of
#'     \code{\link{as.data.frame.velmora}} (directed edges, and for the
#'     generic test bidirected pairs) by status: one value, two values,
#'     identified (number of values not determined), not identified.}
#'   \item{route}{Integer counts of the same rows by route: instrument, cycle,
#'     path, generic, none.}
#'   \item{identified}{Whether the whole model is identified: every parameter
#'     (edge coefficients, error covariances and variances) has finitely many
#'     values.}
#'   \item{free_directions}{The number of free directions: 0 for an
#'     identified model, the generic test's count otherwise, \code{NA} for a
#'     tree model that is not identified (the tree algorithm does not count
#'     them).}
#'   \item{solutions}{The number of parameter values that fit the covariance
#'     matrix: \code{2^c} for an identified tree model, \code{NA} for a model
#'     identified by the generic test (finite, not counted), \code{Inf} for a
#'     model that is not identified.}
#'   \item{two_valued_cycles}{\code{c}, the number of cycles with two values
#'     (\code{NA} for the generic test).}
#'   \item{not_identified}{The edges and pairs that are not identified, as
#'     \code{"X -> Y"} and \code{"X <-> Y"}.}
#'   \item{variances}{For the generic test, the variables whose error variance
#'     is not identified (character, possibly empty); \code{NULL} for a tree.}
#'   \item{variables, edges, pairs}{The numbers of variables, directed edges
#'     and bidirected pairs; \code{root}, the root's name (\code{NA} when the
#'     model is not a tree); \code{problem}, why the model is not a tree
#'     (\code{NULL} for a tree).}
#'   \item{seed, prime}{The run's seed and prime.}
#' }
#' @examples
#' fit <- velmora("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", seed = "1",
#'                prime = "288230376151711813")
#' summary(fit)
#'
#' # Two instruments for a feedback loop between X and Y.
#' summary(velmora("X ~ Y + Z1\nY ~ X + Z2\nX ~~ Y", seed = "1",
#'                 prime = "288230376151711813"))
#' @method summary velmora
#' @export
summary.velmora <- function(object, ...) {
  table <- as.data.frame(object)
  generic <- identical(object$method, "generic")
  cycles <- if (generic) NA_integer_ else sum(table$route == "cycle" & table$values == 2L)
  if (generic) {
    identified <- object$generic$identified_model
    free <- object$generic$free_directions
    solutions <- if (identified) NA_real_ else Inf
  } else {
    identified <- all(table$identified)
    free <- if (identified) 0L else NA_integer_
    solutions <- if (identified) 2^cycles else Inf
  }
  structure(list(
    method = object$method,
    status = vapply(stats::setNames(all_statuses, all_statuses), function(s) sum(table$status == s), 0L),
    route = vapply(c(instrument = "instrument", cycle = "cycle", path = "path", generic = "generic", none = "none"),
                   function(r) sum(table$route == r), 0L),
    identified = identified,
    free_directions = free,
    solutions = solutions,
    two_valued_cycles = cycles,
    not_identified = paste(table$from, table$type, table$to)[!table$identified],
    variances = variances_not_identified(object),
    variables = length(object$model$names),
    edges = nrow(object$model$directed),
    pairs = nrow(object$model$bidirected),
    root = if (object$model$tree) object$model$names[1] else NA_character_,
    problem = object$model$problem,
    seed = object$seed,
    prime = object$prime
  ), class = "summary.velmora")
}

#' @rdname summary.velmora
#' @param x A \code{"summary.velmora"} object.
#' @export
print.summary.velmora <- function(x, ...) {
  counts <- function(v) paste(sprintf("%s %d", names(v), v)[v > 0L], collapse = ", ")
  generic <- identical(x$method, "generic")
  shape <- if (generic) sprintf("; not a tree: %s", x$problem) else ""
  root <- if (generic) "" else sprintf(" (root %s)", x$root)
  cat(sprintf("velmora: %d %s%s, %d directed %s, %d bidirected %s%s\n", x$variables,
              plural(x$variables, "variable"), root, x$edges, plural(x$edges, "edge"), x$pairs,
              plural(x$pairs, "pair"), shape))
  cat(sprintf("Decided by the %s.\n", method_words[[x$method]]))
  if (sum(x$status) > 0L) {
    cat("By status: ", counts(x$status), "\n", sep = "")
    cat("By route:  ", counts(x$route), "\n", sep = "")
  }
  if (generic) cat(variances_line(x$variances), "\n", sep = "")
  cat(verdict(x), "\n", sep = "")
  cat(sprintf("seed %s, prime %s\n", x$seed, x$prime))
  invisible(x)
}

verdict <- function(x) {
  if (!x$identified) {
    k <- length(x$not_identified) + length(x$variances)
    what <- c(x$not_identified, if (length(x$variances) > 0L) sprintf("var(e_%s)", x$variances))
    free <- if (is.na(x$free_directions)) "" else {
      sprintf(" (%d free %s)", x$free_directions, plural(x$free_directions, "direction"))
    }
    return(sprintf("The model is not identified%s: %s of %s cannot be recovered from the covariance matrix.",
                   free, if (k == 1L) "the parameter" else "the parameters", shorten(what, 10L)))
  }
  if (identical(x$method, "generic")) {
    return(paste0("The model is identified: every parameter has finitely many values that fit the covariance ",
                  "matrix (the generic test does not count them)."))
  }
  if (x$two_valued_cycles == 0L) {
    return("The model is identified: every edge parameter has one value, so the solution is unique.")
  }
  sprintf(paste0("The model is identified up to %s solutions: %d %s with two admissible values, and the edges ",
                 "that follow %s take their values from %s."),
          format(x$solutions, big.mark = ",", scientific = FALSE), x$two_valued_cycles,
          plural(x$two_valued_cycles, "cycle"), if (x$two_valued_cycles == 1L) "it" else "them",
          if (x$two_valued_cycles == 1L) "it" else "them")
}
