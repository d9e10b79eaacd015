# The generic test for any mixed graph: is each parameter (every directed
# edge's lambda, every bidirected edge's omega, every error variance)
# generically identifiable from the covariance matrix? Decided exactly over a
# random prime field at a random point drawn from the run's seed (compiled
# core: src/generic.cpp, the fast path of the generic test). Internal:
# velmora() routes models that are not trees here. Stoppable with Ctrl-C and
# setTimeLimit(), measured against options(velmora.max_memory = ) before it
# allocates, failing with the package's conditions (see core_call()).

#' Generic identifiability of every parameter of a mixed graph
#'
#' @param n Number of nodes, a single positive whole number.
#' @param directed Two-column integer matrix, one row \code{(i, j)} per
#'   directed edge \code{i -> j} (1-based nodes, each edge once, no
#'   self-loops); \code{NULL} or a 0 x 2 matrix for none. Directed cycles are
#'   allowed.
#' @param bidirected Two-column integer matrix, one row \code{(k, l)} per
#'   bidirected edge \code{k <-> l}, each pair once in either orientation;
#'   \code{NULL} or a 0 x 2 matrix for none.
#' @param seed,prime \code{NULL} or decimal strings, as for
#'   \code{velmora_identify()}; a run is repeated from its seed and prime.
#' @return A list: \code{parameters}, a data frame with one row per parameter
#'   in the order of the draws (the directed edges in row order, the
#'   bidirected edges in row order, then the error variances by node) and
#'   columns \code{type} (\code{"->"}, \code{"<->"} or \code{"var"}),
#'   \code{from}, \code{to} (integer nodes; both the node for a variance) and
#'   \code{identified} (logical); \code{rank} (integer, rank of the Jacobian
#'   of the parameters to the covariance matrix), \code{n_parameters}
#'   (integer), \code{free_directions} (integer, \code{n_parameters - rank}),
#'   \code{identified_model} (logical, full column rank), \code{error_bound}
#'   (the bound of generic.cpp on the probability of a wrong answer),
#'   \code{seed} and \code{prime} (decimal strings). Errors as \code{ram_identify()}'s, but
#'   an unlucky random point (a singular \eqn{I - \Lambda}{I - Lambda}) is left
#'   as the \code{std::runtime_error} of the core.
#' @noRd
generic_identify <- function(n, directed, bidirected, seed = NULL, prime = NULL) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != trunc(n) || n > .Machine$integer.max) {
    velmora_stop("`n` should be a single positive whole number, the number of nodes.", "bad_argument")
  }
  directed <- generic_edge_matrix(directed, "directed")
  bidirected <- generic_edge_matrix(bidirected, "bidirected")
  # An unlucky point stays a std::runtime_error here: generic_run() in
  # run.R names the seed of the model's run.
  raw <- core_call(velmora_generic_bridge(as.integer(n), directed, bidirected, seed, prime), seed,
                     unlucky = FALSE)
  list(parameters = data.frame(type = raw$type, from = raw$from, to = raw$to,
                               identified = raw$identified, stringsAsFactors = FALSE),
       rank = raw$rank,
       n_parameters = raw$parameters,
       free_directions = raw$free_directions,
       identified_model = raw$identified_model,
       error_bound = raw$error_bound,
       seed = raw$seed,
       prime = raw$prime)
}

# NULL becomes a 0 x 2 integer matrix; otherwise a numeric matrix of whole
# numbers with two columns, returned as integer. The rows themselves (range,
# self-loops, repetitions) are checked by the compiled core.
generic_edge_matrix <- function(x, name) {
  if (is.null(x)) return(matrix(integer(0), ncol = 2L))
  if (!is.matrix(x) || ncol(x) != 2L || !is.numeric(x)) {
    velmora_stop(sprintf("`%s` should be a numeric matrix with two columns, one row per edge.", name),
                 "bad_argument", call = sys.call(-1L))
  }
  if (any(!is.na(x) & x != trunc(x))) {
    velmora_stop(sprintf("`%s` should hold whole node numbers.", name), "bad_argument", call = sys.call(-1L))
  }
  # Numbers beyond the integer range become NA, which the core reports as
  # a node outside 1..n.
  suppressWarnings(storage.mode(x) <- "integer")
  x
}
