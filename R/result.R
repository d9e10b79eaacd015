# Reading a result in the variables' names: one row per directed edge (and,
# when the generic test decided, per bidirected pair) with its status, route
# and witness, and the printed form built on it.

status_words <- c("not identified", "one value", "two values")
generic_status <- "identified (number of values not determined)"
all_statuses <- c("one value", "two values", generic_status, "not identified")
route_words <- c(fraction = "instrument", cycle = "cycle", path = "path")
method_words <- c(tree = "exact tree algorithm", generic = "generic rank test of the Jacobian at a random point")

#' One row per edge of an identification
#'
#' @param x A result of \code{\link{velmora}}.
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored.
#' @return A data frame with one row per directed edge, in the internal order
#'   of the child (for a tree the root has no row), followed, when the generic
#'   test decided (\code{x$method == "generic"}), by one row per bidirected
#'   pair (error covariance), and the columns
#' \describe{
#'   \item{from, to}{The edge's variables (character).}
#'   \item{type}{\code{"->"} for a directed edge, \code{"<->"} for a
#'     bidirected pair.}
#'   \item{status}{\code{"one value"}, \code{"two values"} (tree algorithm),
#'     \code{"identified (number of values not determined)"} (generic test)
#'     or \code{"not identified"}.}
#'   \item{identified}{Whether the parameter is identified (logical).}
#'   \item{values}{The number of admissible values of the parameter given
#'     the covariance matrix (integer): 1 or 2 from the tree algorithm,
#'     \code{NA} where the generic test identifies it without counting, 0
#'     where it is not identified.}
#'   \item{route}{How the edge is identified: \code{"instrument"} (the root
#'     as instrument), \code{"cycle"} (an identifying cycle of missing
#'     bidirected pairs), \code{"path"} (carried along missing pairs from an
#'     edge identified by an instrument or a cycle), \code{"generic"} (by the
#'     generic rank test, which names no route) or \code{"none"}.}
#'   \item{witness}{In names: the fraction of covariances that equals the
#'     parameter (\code{cov(Z, Y) / cov(Z, X)}); the variables of the cycle,
#'     in order and back to the first, followed for one value by the reason
#'     that rules out the other root; the variables of the path, from this
#'     edge's child to the child of the edge it follows. \code{NA} when not
#'     identified and for the generic test.}
#'   \item{from_node, to_node}{The internal numbers of the variables (integer),
#'     as in \code{x$raw} and \code{x$generic}.}
#' }
#' The error variances, which the generic test decides too, are in
#' \code{summary(x)$variances}.
#' @examples
#' fit <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = "288230376151711813")
#' as.data.frame(fit)
#'
#' # Not a tree: the error covariance gets a row of its own.
#' as.data.frame(velmora("M ~ T\nY ~ M + T\nT ~~ Y", seed = "1",
#'                       prime = "288230376151711813"))
#' @export
as.data.frame.velmora <- function(x, row.names = NULL, optional = FALSE, ...) {
  if (identical(x$method, "generic")) return(generic_table(x))
  model <- x$model
  entries <- x$raw$identification
  to <- seq_along(entries)[-1L]
  from <- model$parents
  values <- vapply(entries[to], function(e) as.integer(e$identifiability), 0L)
  route <- vapply(entries[to], function(e) if (is.null(e$type)) "none" else route_words[[e$type]], "")
  data.frame(
    from = model$names[from],
    to = model$names[to],
    type = rep("->", length(to)),
    status = status_words[values + 1L],
    identified = values > 0L,
    values = values,
    route = route,
    witness = vapply(entries[to], witness_text, "", names = model$names, parents = c(NA, from)),
    from_node = as.integer(from),
    to_node = as.integer(to),
    stringsAsFactors = FALSE
  )
}

# The generic test's rows for the directed edges and the bidirected pairs
# (its rows are in the order of model$directed, then model$bidirected).
generic_table <- function(x) {
  model <- x$model
  p <- x$generic$parameters
  p <- p[p$type != "var", , drop = FALSE]
  identified <- p$identified
  data.frame(
    from = model$names[p$from],
    to = model$names[p$to],
    type = p$type,
    status = ifelse(identified, generic_status, "not identified"),
    identified = identified,
    values = ifelse(identified, NA_integer_, 0L),
    route = ifelse(identified, "generic", "none"),
    witness = rep(NA_character_, nrow(p)),
    from_node = as.integer(p$from),
    to_node = as.integer(p$to),
    stringsAsFactors = FALSE
  )
}

# The error variances of a generic result: the variables whose variance is
# not identified (character, in internal order); NULL for a tree, whose
# variances are identified exactly when all its edges are.
variances_not_identified <- function(x) {
  if (!identical(x$method, "generic")) return(NULL)
  p <- x$generic$parameters
  x$model$names[p$from[p$type == "var" & !p$identified]]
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
  generic <- identical(x$method, "generic")
  if (generic) {
    cat(sprintf("velmora: %d %s, %d directed %s, %d bidirected %s; not a tree: %s\n", length(model$names),
                plural(length(model$names), "variable"), nrow(model$directed), plural(nrow(model$directed), "edge"),
                nrow(model$bidirected), plural(nrow(model$bidirected), "pair"), model$problem))
  } else {
    cat(sprintf("velmora: %d %s, root %s, %d bidirected %s\n", length(model$names),
                plural(length(model$names), "variable"), model$names[1], nrow(model$bidirected),
                plural(nrow(model$bidirected), "pair")))
  }
  cat(totals_line(table), "\n", sep = "")
  if (nrow(table) > 0L) {
    shown <- utils::head(table, max)
    edge <- paste(shown$from, shown$type, shown$to)
    lines <- paste0("  ", format(edge), "  ", format(shown$status), "  ",
                    if (generic) "" else route_description(shown, x))
    cat(sub(" +$", "", lines), sep = "\n")
    if (nrow(table) > max) {
      what <- if (generic) "parameter" else "edge"
      cat(sprintf("  ... and %d more %s (as.data.frame() lists them all)\n", nrow(table) - max,
                  plural(nrow(table) - max, what)))
    }
  }
  if (generic) cat(variances_line(variances_not_identified(x)), "\n", sep = "")
  cat(model_line(x, table), "\n", sep = "")
  cat(sprintf("seed %s, prime %s\n", x$seed, x$prime))
  invisible(x)
}

# "7 edges: 3 with one value, 2 with two values, 2 not identified"; for the
# generic test "4 edges and pairs: 2 identified, 2 not identified".
totals_line <- function(table) {
  counts <- c(sum(table$values %in% 1L), sum(table$values %in% 2L), sum(is.na(table$values)),
              sum(table$values %in% 0L))
  parts <- c(sprintf("%d with one value", counts[1]), sprintf("%d with two values", counts[2]),
             sprintf("%d identified", counts[3]), sprintf("%d not identified", counts[4]))[counts > 0L]
  edges <- sum(table$type == "->")
  pairs <- sum(table$type == "<->")
  head <- sprintf("%d %s", edges, plural(edges, "edge"))
  if (pairs > 0L) head <- sprintf("%s and %d %s", head, pairs, plural(pairs, "pair"))
  if (length(parts) == 0L) head else paste0(head, ": ", paste(parts, collapse = ", "))
}

variances_line <- function(missing) {
  if (length(missing) == 0L) return("Error variances: all identified")
  sprintf("Error variances: %s not identified", and_list(sprintf("var(e_%s)", missing)))
}

# Whether the whole model is identified, and by which method.
model_line <- function(x, table) {
  method <- method_words[[x$method]]
  if (identical(x$method, "generic")) {
    free <- x$generic$free_directions
    if (x$generic$identified_model) {
      return(sprintf("The model is identified (decided by the %s).", method))
    }
    return(sprintf("The model is not identified: %d free %s (decided by the %s).", free,
                   plural(free, "direction"), method))
  }
  sprintf("The model is %s (decided by the %s).", if (all(table$identified)) "identified" else "not identified",
          method)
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
