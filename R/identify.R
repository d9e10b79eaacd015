#' Identify the edge parameters of a tree-shaped linear SEM
#'
#' Decides, for every directed edge \eqn{p_k \to k}{p_k -> k} of a linear
#' structural equation model whose directed edges form a tree rooted at node 1,
#' whether its parameter \eqn{\lambda} can be recovered from the covariance
#' matrix \eqn{\Sigma}, and how. The decision is algebraic and randomised: a
#' random prime \eqn{p} between \eqn{2^{58}}{2^58} and \eqn{2^{59}}{2^59} and
#' random parameter values modulo \eqn{p} are drawn, and every test is made at
#' that point. A run is fixed by its seed and prime, which are returned, so
#' passing them back repeats it exactly.
#'
#' @param bidirected An integer matrix with two columns; each row \code{(u, v)}
#'   is a bidirected edge between nodes \code{u} and \code{v} (\code{u != v}).
#'   Use \code{matrix(integer(0), ncol = 2)} for none.
#' @param directed An integer vector \code{c(p_2, ..., p_n)}: the parent of
#'   node \code{k} is \code{p_k}, with \code{1 <= p_k < k}. Its length plus
#'   one is the number of nodes \code{n}.
#' @param seed \code{NULL} for a fresh seed, or a single decimal string
#'   (an unsigned 64-bit number), as returned by an earlier run.
#' @param prime \code{NULL} to search a prime (this needs the \pkg{gmp}
#'   package), or a single decimal string between \eqn{2^{58}}{2^58} and
#'   \eqn{2^{59}}{2^59}, as returned by an earlier run. A given prime is
#'   checked for its range only, not for primality, so that a run can be
#'   repeated without \pkg{gmp}; pass a prime.
#'
#' @return A list with three elements:
#' \describe{
#'   \item{identification}{An unnamed list with one entry per node. Each entry
#'     is a list whose first element \code{identifiability} (integer) is 0 when
#'     the edge parameter is not identified, 1 when it is identified with one
#'     admissible value and 2 when it is identified up to two values. Node 1,
#'     the root, has no incoming edge and always gets 0. The other elements
#'     depend on \code{type}:
#'     \describe{
#'       \item{\code{"fraction"}}{\code{numerator} and \code{denominator} are
#'         lists \code{list(what = "sigma", i, j)} naming covariance entries:
#'         \eqn{\lambda = \sigma_{1k} / \sigma_{1 p_k}}{lambda = sigma[1, k] / sigma[1, p_k]},
#'         the root serving as instrument.}
#'       \item{\code{"cycle"}}{\code{nodes} walks an identifying cycle of
#'         missing bidirected edges from this node back to it; \eqn{\lambda} is
#'         a root of a quadratic equation. With identifiability 1,
#'         \code{reason} says why only one root is admissible:
#'         \code{"a_is_zero"} (the equation is linear; \code{reason_edge} is
#'         \code{list(what = "lambda", i, j)}, the directed edge \code{i -> j}),
#'         \code{"discriminant_is_zero"} (a double root), or
#'         \code{"only_one_option"} (only one root satisfies the equation of
#'         the missing bidirected edge \code{reason_edge},
#'         \code{list(what = "missing_bidirected", i, j)}).}
#'       \item{\code{"path"}}{\code{nodes} runs from this node along missing
#'         bidirected edges to the node whose fraction or cycle identifies it;
#'         the identifiability is that of that source.}
#'     }}
#'   \item{seed}{The seed of the run, a decimal string.}
#'   \item{prime}{The prime of the run, a decimal string.}
#' }
#' Invalid arguments raise errors whose first class names the C++ exception
#' (for example \code{std::invalid_argument}).
#'
#' @section Large models:
#' Time and memory grow with the square of the number of nodes \eqn{n}: about
#' 4 bytes per pair of nodes (1.6 GB at \eqn{n = 20000}). Before anything is
#' allocated, the memory a model needs is estimated and compared with the
#' memory the machine has available (\code{MemAvailable} of
#' \code{/proc/meminfo}), or with \code{options(velmora.max_memory = )} in
#' bytes when that is set (\code{Inf} for no limit); a model that does not
#' fit fails at once with an error of class \code{velmora::InsufficientMemory}
#' that states \eqn{n}, the memory needed and the memory available (a need
#' below 64 MB is never refused). An
#' allocation that fails all the same raises an error of class
#' \code{velmora::OutOfMemory}.
#'
#' A run can be stopped at any stage with Ctrl-C (R's ordinary interrupt) or
#' by \code{\link{setTimeLimit}} (R's ordinary time-limit error); everything
#' it allocated is released.
#'
#' The matrix products of large groups of linked nodes use
#' \code{getOption("velmora.threads")} threads, by default the number of
#' cores, at most 4; a larger number, \code{Inf} included, is capped at the
#' cores. The result does not depend on the number of threads. An option that
#' is not a single number of at least 1 (or a number of threads that is not
#' whole) fails with \code{std::invalid_argument}; see
#' \code{\link{velmora-options}}.
#'
#' @seealso \code{\link{velmora_table}} for a one-row-per-node summary.
#' @examples
#' # Root 1 with children 2 and 3; node 4 below node 2. Node 2 is joined to
#' # the root by a bidirected edge, node 4 to node 3.
#' bidirected <- matrix(c(1L, 2L,
#'                        3L, 4L), ncol = 2, byrow = TRUE)
#' directed <- c(1L, 1L, 2L)
#' fit <- velmora_identify(bidirected, directed,
#'                         seed = "42", prime = "288230376151711813")
#' velmora_table(fit)
#'
#' # The same run again from its seed and prime
#' again <- velmora_identify(bidirected, directed, fit$seed, fit$prime)
#' identical(fit, again)
#' @export
velmora_identify <- function(bidirected, directed, seed = NULL, prime = NULL) {
  .Call(`_velmora_velmora_identify_bridge`, bidirected, directed, seed, prime)
}
