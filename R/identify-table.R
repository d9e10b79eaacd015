#' Summarise an identification, one row per node
#'
#' Turns the list returned by \code{\link{velmora_identify}} into a data frame
#' that reads at a glance: for every node, how many values its edge parameter
#' admits, by which route it is identified, and the details of that route.
#'
#' @param x A list returned by \code{\link{velmora_identify}}. For a result
#'   of \code{\link{velmora}} use \code{as.data.frame()}.
#' @return A data frame with one row per node and the columns \code{node}
#'   (integer), \code{identifiability} (integer: 0, 1 or 2), \code{type}
#'   (\code{"root"}, \code{"none"}, \code{"fraction"}, \code{"cycle"} or
#'   \code{"path"}) and \code{details} (character): the covariance entries of
#'   a fraction, the walk of a cycle with the reason for a single admissible
#'   value, or the nodes of a path.
#' @seealso \code{\link{velmora_identify}}
#' @examples
#' fit <- velmora_identify(matrix(integer(0), ncol = 2), c(1L, 2L),
#'                         seed = "1", prime = "288230376151711813")
#' velmora_table(fit)
#' @export
velmora_table <- function(x) {
  call <- sys.call()
  if (inherits(x, c("velmora", "velmora_estimate", "velmora_check"))) {
    velmora_stop(sprintf(paste0("velmora_table() reads the list of velmora_identify(), and x is a result of %s: ",
                                "use as.data.frame(x) for its table in the variables' names"),
                         switch(class(x)[1L], velmora = "velmora()", velmora_estimate = "velmora_estimate()",
                                "velmora_check()")),
                 c("misplaced_argument", "bad_argument"), call)
  }
  if (!is.list(x) || !is.list(x$identification) ||
      !all(vapply(x$identification, is.list, TRUE))) {
    velmora_stop("x should be a list returned by velmora_identify()", "bad_argument", call)
  }
  entries <- x$identification
  type <- vapply(entries, function(e) if (is.null(e$type)) "none" else e$type, "")
  if (length(type) > 0L) type[1L] <- "root"
  data.frame(
    node = seq_along(entries),
    identifiability = vapply(entries, function(e) as.integer(e$identifiability), 0L),
    type = type,
    details = vapply(entries, describe_entry, ""),
    stringsAsFactors = FALSE
  )
}

describe_entry <- function(e) {
  if (is.null(e$type)) return("")
  switch(e$type,
    fraction = sprintf("sigma[%.0f,%.0f] / sigma[%.0f,%.0f]",
                       e$numerator$i, e$numerator$j, e$denominator$i, e$denominator$j),
    cycle = paste0(paste(e$nodes, collapse = "-"), describe_reason(e)),
    path = paste(e$nodes, collapse = " -> "),
    ""
  )
}

describe_reason <- function(e) {
  if (is.null(e$reason)) return("")
  edge <- e$reason_edge
  switch(e$reason,
    a_is_zero = sprintf(" (linear: a = 0 for lambda[%.0f,%.0f])", edge$i, edge$j),
    discriminant_is_zero = " (double root)",
    only_one_option = sprintf(" (one root fits missing edge {%.0f, %.0f})", edge$i, edge$j),
    ""
  )
}
