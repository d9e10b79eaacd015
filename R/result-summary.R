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
#'     decided the edges.}
#'   \item{counted_by}{How the values of the parameters were counted, in
#'     words (\code{NULL} when none was counted): over the complex solutions
#'     by Gröbner bases, or by the exact tree algorithm.}
#'   \item{identified}{Whether the whole model is identified: every free
#'     parameter has finitely many values.}
#'   \item{verdict}{The verdict in words, as \code{print()} says it:
#'     \code{"identified, with two solutions"}, \code{"identified (the number
#'     of solutions is not counted)"}, \code{"not identified: 1 free
#'     direction"}.}
#'   \item{status}{Integer counts of the rows of
#'     \code{\link{as.data.frame.velmora}} (free and defined parameters) by
#'     status: one value, two values, identified, not identified.}
#'   \item{route}{Integer counts of the edges between observed variables by
#'     route: instrument, cycle, path, generic, none.}
#'   \item{free_directions}{The dimension of the set of parameter values that
#'     give the same moments: 0 for an identified model, \code{NA} when not
#'     counted.}
#'   \item{directions}{A list with one character vector per free direction:
#'     the parameters (in lavaan's words, or their labels) that move together
#'     along it.}
#'   \item{repairs}{The verified repairs, \code{NULL} for an identified model:
#'     a data frame with one row per repair, those that identify the model
#'     first (the fewest changes first, then by kind), then those that
#'     remove some of the free directions. Columns: \code{direction} (the
#'     free direction whose parameters the change touches, \code{NA} for a
#'     change of the whole model or a set), \code{type} (\code{"fix"},
#'     \code{"equal"}, \code{"template"}: a value the user fills in,
#'     \code{"option"}: a lavaan option, or \code{"set"}: several changes
#'     together), \code{kind} (\code{"exclusion"}: a regression, a
#'     cross-loading or a covariance left out; \code{"no variance"}: a random
#'     effect's variance, or a single indicator's residual variance, at 0;
#'     \code{"scale"}: a marker, a unit variance or a reference mean for a
#'     latent variable whose scale is free; \code{"equality"}: parameters of
#'     one kind and role made equal, such as the loadings of one factor, the
#'     residual variances of one factor's indicators or one parameter across
#'     groups or waves; \code{"known value"}; \code{"different roles"}: an
#'     equality of parameters of different roles, offered only for a free
#'     direction that nothing else removes; \code{"whole model"}; or
#'     \code{"smallest set"}), \code{repair} (in words), \code{reason} (why a
#'     modeller would make it), \code{free_directions} (left after it),
#'     \code{changes} (the number of changes of a set), \code{syntax} (the
#'     user's syntax with the change made, a formula of several left-hand
#'     sides split where needed; \code{NA} when the model was not given as
#'     syntax, and for a template) and \code{options} (a lavaan option to set,
#'     such as \code{"orthogonal = TRUE"}). Each repair was verified by
#'     running the test again on the changed model with the run's seed and
#'     prime.}
#'   \item{moments, parameters, df}{The number of moments (covariances and
#'     means of every group, less those of exogenous covariates under
#'     \code{fixed.x}, which are the data's own), of free parameters, and the
#'     degrees of freedom (moments less the parameters the constraints leave
#'     free), as lavaan counts them: the counts that do not decide
#'     identification.}
#'   \item{solutions}{The number of solutions: \code{2^c} for a model whose
#'     edges the tree algorithm identifies (\code{c} cycles with two values),
#'     \code{NA} when not counted, \code{Inf} for a model that is not
#'     identified.}
#'   \item{two_valued_cycles}{\code{c} (\code{NA} for the generic test).}
#'   \item{not_identified}{The parameters that are not identified, in
#'     lavaan's words.}
#'   \item{variables, latent, groups, edges, pairs, root, problem}{The model:
#'     the numbers of observed variables, the latent variables' names, the
#'     group labels, the numbers of directed edges and bidirected pairs of the
#'     first group, the root of a tree (\code{NA} otherwise) and why the tree
#'     algorithm did not decide (\code{NULL} for a tree).}
#'   \item{seed, prime}{The run's seed and prime.}
#' }
#' @examples
#' fit <- velmora("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", fun = "lavaan", seed = "1",
#'                prime = "288230376151711813")
#' summary(fit)
#'
#' # A factor with two indicators is not identified: what moves, and repairs.
#' s <- summary(velmora("F =~ x1 + x2", seed = "1", prime = "288230376151711813"))
#' s$directions
#' s$repairs[, c("repair", "free_directions")]
#' @method summary velmora
#' @export
summary.velmora <- function(object, ...) {
  table <- object$parameters
  edges <- table[!is.na(table$type), , drop = FALSE]
  identified <- summary_identified(object)
  cycles <- if (identical(object$method, "tree")) sum(edges$route %in% "cycle" & edges$values %in% 2L) else NA_integer_
  solutions <- if (!identified) Inf else solution_count(object)
  counts <- model_counts(object)
  words <- ifelse(table$op == "~1", paste(table$lhs, "~ 1"), paste(table$lhs, table$op, table$rhs))
  model <- object$model
  structure(list(
    method = object$method,
    counted_by = counted_by(object),
    identified = identified,
    verdict = verdict_words(object),
    status = status_counts(table$status),
    route = vapply(c(instrument = "instrument", cycle = "cycle", path = "path", generic = "generic", none = "none"),
                   function(r) sum(edges$route %in% r), 0L),
    free_directions = if (identified) 0L else free_direction_count(object),
    directions = object$directions,
    repairs = object$repairs,
    moments = counts$moments,
    parameters = counts$parameters,
    df = counts$df,
    solutions = solutions,
    two_valued_cycles = cycles,
    not_identified = unique(words[table$identified %in% FALSE]),
    variables = length(first_group_observed(model)),
    latent = model$latent,
    groups = model$groups,
    edges = nrow(model$directed),
    pairs = nrow(model$bidirected),
    root = if (model$tree) model$names[1] else NA_character_,
    problem = model$problem,
    seed = object$seed,
    prime = object$prime
  ), class = "summary.velmora")
}

#' @rdname summary.velmora
#' @param x A \code{"summary.velmora"} object.
#' @method print summary.velmora
#' @export
print.summary.velmora <- function(x, ...) {
  counts <- function(v) paste(sprintf("%s %d", names(v), v)[v > 0L], collapse = ", ")
  head <- sprintf("velmora: %d observed %s", x$variables, plural(x$variables, "variable"))
  if (length(x$latent) > 0L) head <- sprintf("%s, %d latent", head, length(x$latent))
  if (length(x$groups) > 1L) head <- sprintf("%s, %d groups", head, length(x$groups))
  if (!is.na(x$root)) head <- sprintf("%s (root %s)", head, x$root)
  say(head)
  say(sprintf("Decided by the %s.", method_words[[x$method]]))
  if (!is.null(x$counted_by)) say(sprintf("Values counted %s.", x$counted_by), exdent = 2L)
  if (sum(x$status) > 0L) say(sprintf("By status: %s", counts(x$status)), exdent = 2L)
  if (sum(x$route) > 0L) say(sprintf("By route (edges between observed variables): %s", counts(x$route)), exdent = 2L)
  say(sprintf("The model is %s.", x$verdict))
  if (!x$identified) {
    if (length(x$not_identified) > 0L) {
      say(sprintf("Not identified: %s.", shorten(x$not_identified, 10L)), exdent = 2L)
    }
    for (k in seq_along(x$directions)) {
      say(sprintf("  %s %s together.", and_list(x$directions[[k]]),
                  if (length(x$directions[[k]]) == 1L) "moves alone: it is not identified" else "move"), exdent = 4L)
    }
    if (!is.null(x$repairs) && nrow(x$repairs) > 0L) {
      say(sprintf("Verified repairs (x$repairs): %s.", shorten(unique(x$repairs$repair), 10L)), exdent = 2L)
    }
  }
  say(sprintf("Moments %d, free parameters %d, df %d.", x$moments, x$parameters, x$df))
  say(sprintf("seed %s, prime %s", x$seed, x$prime))
  invisible(x)
}

# Counts of the statuses: one value, two values, identified, not
# identified, with "k values" (from the count of values) after two values
# when there are any.
status_counts <- function(status) {
  more <- setdiff(counted_status_order(status), all_statuses[1:2])
  names <- c(all_statuses[1:2], more, all_statuses[3:4])
  vapply(stats::setNames(names, names), function(s) sum(status %in% s), 0L)
}

counted_by <- function(x) {
  if (length(counted_status_order(unique(stats::na.omit(x$parameters$status)))) == 0L) return(NULL)
  if (identical(x$method, "tree")) {
    return("by the exact tree algorithm (a route and a witness for each edge)")
  }
  "over the complex solutions, by Groebner bases at random points modulo primes"
}
