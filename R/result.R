# Reading a result in the variables' names: one row per directed edge with
# its status, route and witness, and the printed form built on it.

status_words <- c("not identified", "one value", "two values")
route_words <- c(fraction = "instrument", cycle = "cycle", path = "path")

#' One row per directed edge of an identification
#'
#' @param x A result of \code{\link{velmora}}.
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored.
#' @return A data frame with one row per directed edge, in the internal order
#'   of the child (the root has no row), and the columns
#' \describe{
#'   \item{from, to}{The edge's variables (character).}
#'   \item{status}{\code{"one value"}, \code{"two values"} or
#'     \code{"not identified"}.}
#'   \item{values}{The number of admissible values of the edge parameter given
#'     the covariance matrix (integer 0, 1 or 2).}
#'   \item{route}{How the edge is identified: \code{"instrument"} (the root
#'     as instrument), \code{"cycle"} (an identifying cycle of missing
#'     bidirected pairs), \code{"path"} (carried along missing pairs from an
#'     edge identified by an instrument or a cycle) or \code{"none"}.}
#'   \item{witness}{In names: the fraction of covariances that equals the
#'     parameter (\code{cov(Z, Y) / cov(Z, X)}); the variables of the cycle,
#'     in order and back to the first, followed for one value by the reason
#'     that rules out the other root; the variables of the path, from this
#'     edge's child to the child of the edge it follows. \code{NA} when not
#'     identified.}
#'   \item{from_node, to_node}{The internal numbers of the variables (integer),
#'     as in \code{x$raw}.}
#' }
#' @examples
#' fit <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = "288230376151711813")
#' as.data.frame(fit)
#' @export
as.data.frame.velmora <- function(x, row.names = NULL, optional = FALSE, ...) {
  model <- x$model
  entries <- x$raw$identification
  to <- seq_along(entries)[-1L]
  from <- model$parents
  values <- vapply(entries[to], function(e) as.integer(e$identifiability), 0L)
  route <- vapply(entries[to], function(e) if (is.null(e$type)) "none" else route_words[[e$type]], "")
  data.frame(
    from = model$names[from],
    to = model$names[to],
    status = status_words[values + 1L],
    values = values,
    route = route,
    witness = vapply(entries[to], witness_text, "", names = model$names, parents = c(NA, from)),
    from_node = as.integer(from),
    to_node = as.integer(to),
    stringsAsFactors = FALSE
  )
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
        sprintf("only one root gives %s -> %s a finite value (the other makes its denominator zero)",
                names[edge$i], names[edge$j])
      }
    },
    discriminant_is_zero = "double root",
    only_one_option = sprintf("only one root satisfies the missing correlation between e_%s and e_%s",
                              names[edge$i], names[edge$j]),
    entry$reason
  )
}

#' @rdname velmora
#' @param x A result of \code{velmora()}.
#' @param max The largest number of edges to list; the rest are counted.
#' @param ... Ignored.
#' @export
print.velmora <- function(x, max = 20L, ...) {
  table <- as.data.frame(x)
  model <- x$model
  cat(sprintf("velmora: %d %s, root %s, %d bidirected %s\n", length(model$names), plural(length(model$names), "variable"),
              model$names[1], nrow(model$bidirected), plural(nrow(model$bidirected), "pair")))
  cat(totals_line(table), "\n", sep = "")
  if (nrow(table) > 0L) {
    shown <- utils::head(table, max)
    edge <- paste(shown$from, "->", shown$to)
    lines <- paste0("  ", format(edge), "  ", format(shown$status), "  ", route_description(shown, x))
    cat(sub(" +$", "", lines), sep = "\n")
    if (nrow(table) > max) {
      cat(sprintf("  ... and %d more %s (as.data.frame() lists them all)\n", nrow(table) - max,
                  plural(nrow(table) - max, "edge")))
    }
  }
  cat(sprintf("seed %s, prime %s\n", x$seed, x$prime))
  invisible(x)
}

# "7 edges: 3 with one value, 2 with two values, 2 not identified"
totals_line <- function(table) {
  counts <- c(sum(table$values == 1L), sum(table$values == 2L), sum(table$values == 0L))
  parts <- c(sprintf("%d with one value", counts[1]), sprintf("%d with two values", counts[2]),
             sprintf("%d not identified", counts[3]))[counts > 0L]
  head <- sprintf("%d %s", nrow(table), plural(nrow(table), "edge"))
  if (length(parts) == 0L) head else paste0(head, ": ", paste(parts, collapse = ", "))
}

# The route of each row in words: the instrument and its fraction, the cycle
# and why one value, or the edge a path follows.
route_description <- function(table, x) {
  names <- x$model$names
  parents <- c(NA, x$model$parents)
  root <- names[1]
  vapply(seq_len(nrow(table)), function(r) {
    entry <- x$raw$identification[[table$to_node[r]]]
    switch(table$route[r],
      instrument = sprintf("instrument %s: %s", root, table$witness[r]),
      cycle = {
        walk <- paste(names[entry$nodes], collapse = " - ")
        reason <- reason_text(entry, names, parents)
        if (is.null(reason)) sprintf("cycle %s", walk) else sprintf("cycle %s: %s", walk, reason)
      },
      path = {
        source <- entry$nodes[length(entry$nodes)]
        sprintf("path via %s -> %s, along %s", names[parents[source]], names[source], table$witness[r])
      },
      "")
  }, "")
}
