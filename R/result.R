# Reading a result: one row per free parameter in lavaan's words (and per
# defined parameter), with its status; for edges between observed variables
# the tree algorithm's route and witness; and the printed form built on it.

#' One row per free parameter of an identification
#'
#' @param x A result of \code{\link{velmora}}.
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored.
#' @return A data frame with one row per free parameter of the model (one row
#'   per row of lavaan's parameter table that is free; rows that share a
#'   label or are set equal are one parameter and share its verdict), in the
#'   order of lavaan's parameter table, followed by one row per defined
#'   parameter (\code{:=}). The first columns are lavaan's, so that the table
#'   joins \code{lavaan::parameterEstimates()} on \code{lhs}, \code{op},
#'   \code{rhs} (and \code{group}):
#' \describe{
#'   \item{lhs, op, rhs}{The parameter as lavaan writes it (\code{"F1"},
#'     \code{"=~"}, \code{"x2"}; an intercept has \code{op} \code{"~1"} and
#'     \code{rhs} \code{""}; a defined parameter has \code{op} \code{":="}
#'     and its expression in \code{rhs}).}
#'   \item{group}{The group (integer, 1 for a model of one group; 0 for
#'     defined parameters).}
#'   \item{label}{The user's label, \code{""} when none.}
#'   \item{identified}{Whether the parameter is generically identified
#'     (logical; \code{NA} for a defined parameter whose expression is no
#'     rational function of parameters that are not all identified).}
#'   \item{status}{\code{"one value"}, \code{"two values"} or \code{"k
#'     values"} (the number of values over the complex solutions, counted by
#'     the exact tree algorithm or by Gröbner bases), with the sign of a
#'     latent variable when the values differ only in it (\code{"two values
#'     (the sign of F)"}, \code{"two values (the sign of F1 or F2)"}),
#'     \code{"identified"} (finitely many values, not counted: beyond
#'     \code{options(velmora.count_limit = )}, or a count that did not
#'     finish), or \code{"not identified"}.}
#'   \item{values}{The number of values of the parameter given the moments
#'     (integer): 1, 2, ... when counted, \code{NA} when not counted, 0 when
#'     not identified.}
#'   \item{from, to, type}{For a regression between observed variables
#'     (\code{type} \code{"->"}) and a covariance of two observed variables'
#'     errors (\code{"<->"}), the two variables; \code{NA} for every other
#'     parameter.}
#'   \item{route}{For those edges: how the edge is identified:
#'     \code{"instrument"} (the root as instrument), \code{"cycle"} (an
#'     identifying cycle of missing bidirected pairs), \code{"path"} (carried
#'     along missing pairs from an edge identified by an instrument or a
#'     cycle), \code{"generic"} (by the generic rank test, which names no
#'     route) or \code{"none"}.}
#'   \item{witness}{In names: the fraction of covariances that equals the
#'     parameter (\code{cov(Z, Y) / cov(Z, X)}); the variables of the cycle,
#'     in order and back to the first, followed for one value by the reason
#'     that rules out the other root; the variables of the path, from this
#'     edge's child to the child of the edge it follows. \code{NA} when not
#'     identified and for the generic test.}
#'   \item{from_node, to_node}{The internal numbers of the variables of those
#'     edges (integer), as in \code{x$raw}.}
#'   \item{parameter}{The number of the free parameter (rows that share it
#'     are one parameter); \code{NA} for defined parameters.}
#' }
#' @examples
#' fit <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = "288230376151711813")
#' as.data.frame(fit)
#'
#' # A factor measured by three indicators, read as lavaan::cfa() reads it.
#' as.data.frame(velmora("F =~ x1 + x2 + x3", fun = "cfa", seed = "1",
#'                       prime = "288230376151711813"))
#' @export
as.data.frame.velmora <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- current_parameters(x)
  out$user <- NULL
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

# The parameters of a result, the edges read again from the tree
# algorithm's raw list (which a caller may have replaced).
current_parameters <- function(x) {
  if (identical(x$method, "tree")) tree_rows(x$parameters, x) else x$parameters
}

# The witness of one entry in names (NA for an unidentified edge).
witness_text <- function(entry, names, parents) {
  if (is.null(entry$type)) return(NA_character_)
  switch(entry$type,
    fraction = paste(covariance(entry$numerator, names), "/", covariance(entry$denominator, names)),
    cycle = {
      walk <- paste(names[entry$nodes], collapse = " - ")
      reason <- reason_text(entry, names, parents)
      if (is.null(reason)) walk else paste0(walk, "; ", reason)
    },
    path = paste(names[entry$nodes], collapse = " - ")
  )
}

covariance <- function(sigma, names) {
  if (sigma$i == sigma$j) sprintf("var(%s)", names[sigma$i]) else sprintf("cov(%s, %s)", names[sigma$i], names[sigma$j])
}

# Why a cycle leaves one admissible value, in words; NULL for two values.
reason_text <- function(entry, names, parents) {
  if (is.null(entry$reason)) return(NULL)
  edge <- entry$reason_edge
  switch(entry$reason,
    a_is_zero = {
      start <- entry$nodes[1]
      if (edge$j == start) {
        "the quadratic is linear because its squared term vanishes, so it has one root"
      } else {
        sprintf("only one root gives %s ~ %s a finite value (the other makes its denominator zero)",
                names[edge$j], names[edge$i])
      }
    },
    discriminant_is_zero = "double root",
    only_one_option = sprintf("only one root satisfies the missing correlation between e_%s and e_%s",
                              names[edge$i], names[edge$j]),
    entry$reason
  )
}

