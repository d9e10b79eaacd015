#' Summarise an identification
#'
#' Counts the directed edges by status and by route and says whether the
#' whole model is identified. An identified model has \eqn{2^c}{2^c}
#' solutions, where \eqn{c} is the number of identifying cycles with two
#' admissible values: each such cycle leaves two values for its own edge, and
#' every edge that follows it along a path takes its value from that choice.
#'
#' @param object A result of \code{\link{velmora}}.
#' @param ... Ignored.
#' @return An object of class \code{"summary.velmora"}, a list with
#' \describe{
#'   \item{status}{Integer counts of the edges with one value, two values and
#'     not identified, named by status.}
#'   \item{route}{Integer counts of the edges by route: instrument, cycle,
#'     path, none.}
#'   \item{identified}{Whether every edge parameter is identified (with one
#'     or two values).}
#'   \item{solutions}{The number of parameter values that fit the covariance
#'     matrix: \code{2^c} for an identified model, \code{Inf} otherwise.}
#'   \item{two_valued_cycles}{\code{c}, the number of cycles with two values.}
#'   \item{not_identified}{The edges that are not identified, as
#'     \code{"X -> Y"}.}
#'   \item{variables, edges, pairs}{The numbers of variables, directed edges
#'     and bidirected pairs; \code{root}, the root's name.}
#'   \item{seed, prime}{The run's seed and prime.}
#' }
#' @examples
#' fit <- velmora("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", seed = "1",
#'                prime = "288230376151711813")
#' summary(fit)
#' @method summary velmora
#' @export
summary.velmora <- function(object, ...) {
  table <- as.data.frame(object)
  cycles <- sum(table$route == "cycle" & table$values == 2L)
  identified <- all(table$values > 0L)
  structure(list(
    status = c("one value" = sum(table$values == 1L), "two values" = sum(table$values == 2L),
               "not identified" = sum(table$values == 0L)),
    route = vapply(c(instrument = "instrument", cycle = "cycle", path = "path", none = "none"),
                   function(r) sum(table$route == r), 0L),
    identified = identified,
    solutions = if (identified) 2^cycles else Inf,
    two_valued_cycles = cycles,
    not_identified = paste(table$from, "->", table$to)[table$values == 0L],
    variables = length(object$model$names),
    edges = nrow(table),
    pairs = nrow(object$model$bidirected),
    root = object$model$names[1],
    seed = object$seed,
    prime = object$prime
  ), class = "summary.velmora")
}

#' @rdname summary.velmora
#' @param x A \code{"summary.velmora"} object.
#' @export
print.summary.velmora <- function(x, ...) {
  counts <- function(v) paste(sprintf("%s %d", names(v), v)[v > 0L], collapse = ", ")
  cat(sprintf("velmora: %d %s (root %s), %d directed %s, %d bidirected %s\n", x$variables,
              plural(x$variables, "variable"), x$root, x$edges, plural(x$edges, "edge"), x$pairs,
              plural(x$pairs, "pair")))
  if (x$edges > 0L) {
    cat("By status: ", counts(x$status), "\n", sep = "")
    cat("By route:  ", counts(x$route), "\n", sep = "")
  }
  cat(verdict(x), "\n", sep = "")
  cat(sprintf("seed %s, prime %s\n", x$seed, x$prime))
  invisible(x)
}

verdict <- function(x) {
  if (!x$identified) {
    k <- length(x$not_identified)
    return(sprintf("The model is not identified: %s of %s cannot be recovered from the covariance matrix.",
                   if (k == 1L) "the parameter" else "the parameters", shorten(x$not_identified, 10L)))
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
