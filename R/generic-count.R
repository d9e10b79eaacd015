# The number of values of every parameter of a mixed graph: over the complex
# solutions of Sigma(theta) = Sigma(theta0) at a random point, how many
# distinct values each lambda and omega takes, by Gröbner bases (compiled
# core: src/count.cpp, with MathicGB and FLINT). Internal: the result layer
# turns the counts into "one value", "two values", "k values".

#' The number of values of every parameter of a mixed graph
#'
#' Counts, for every parameter that the generic test finds identified, the
#' number of distinct values it takes over the complex solutions of
#' \eqn{\Sigma(\theta) = \Sigma(\theta_0)} at a random point, and the number of
#' solutions. Only models whose every parameter is identified have a finite
#' set of solutions, and only those are counted; a model with more directed
#' edges than \code{getOption("velmora.count_limit", 15)} is not counted.
#'
#' @inheritParams generic_identify
#' @return A list: \code{parameters}, a data frame in the row order of
#'   \code{generic_identify()} (directed edges in row order, bidirected pairs
#'   in row order, error variances by node) with columns \code{type},
#'   \code{from}, \code{to} and \code{values} (integer: the number of distinct
#'   values; 0 when not identified; \code{NA} when not determined);
#'   \code{solutions} (number of solutions; \code{NA} when not determined,
#'   \code{Inf} when they are not finitely many); \code{determined} (logical:
#'   every parameter has its count); \code{reason} (\code{NULL}, or a sentence
#'   saying why counts are missing, naming the limit that stopped them);
#'   \code{seed} and \code{prime} (decimal strings, the run's) and
#'   \code{counting_primes} (the two primes below 2^16 over which the
#'   solutions were counted, drawn from the run's generator; empty when
#'   nothing was counted).
#' @noRd
count_values <- function(n, directed, bidirected, seed = NULL, prime = NULL) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != trunc(n) || n > .Machine$integer.max) {
    velmora_stop("`n` should be a single positive whole number, the number of nodes.", "bad_argument")
  }
  directed <- generic_edge_matrix(directed, "directed")
  bidirected <- generic_edge_matrix(bidirected, "bidirected")
  limit <- count_limit()
  # The memory refusals and bad arguments of the counter become the
  # package's conditions, as for the generic test; an unlucky counting point
  # is no error (the counts are NA with their reason).
  raw <- core_call(velmora_count_bridge(as.integer(n), directed, bidirected, seed, prime, limit), seed,
                     unlucky = FALSE)
  list(parameters = data.frame(type = raw$type, from = raw$from, to = raw$to, values = raw$values,
                               stringsAsFactors = FALSE),
       solutions = raw$solutions,
       determined = raw$determined,
       reason = count_reason(raw),
       seed = raw$seed,
       prime = raw$prime,
       counting_primes = raw$counting_primes)
}

#' The status of each parameter from its count
#'
#' @param values Integer counts as in \code{count_values()$parameters$values}.
#' @return A character vector: "not identified" (0), "one value", "two
#'   values", "k values" (k written in digits from three on), or
#'   "identified (number of values not determined)" (\code{NA}).
#' @noRd
count_status <- function(values) {
  words <- c("one value", "two values")
  status <- ifelse(is.na(values), "identified (number of values not determined)",
                   ifelse(values == 0L, "not identified", paste(values, "values")))
  small <- !is.na(values) & values %in% 1:2
  status[small] <- words[values[small]]
  status
}

# options(velmora.count_limit): the largest number of directed edges whose
# values are counted. Counting is exact but its cost grows steeply:
# bench/count_bench.cpp counts every random model of up to 15 directed edges
# within a second, identified or not; at 20 edges models that are not
# identified (counted by elimination) take up to seconds, one more than 30 s,
# and one identified model of 30 edges with directed cycles ran for minutes
# in a single uninterruptible step of the Gröbner basis. Hence 15. Inf counts
# every model, 0 none.
count_limit <- function() {
  limit <- getOption("velmora.count_limit", 15)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0 ||
      (is.finite(limit) && limit != trunc(limit))) {
    velmora_stop(paste("The option velmora.count_limit should be a single whole number of directed edges",
                       "(0 or more, Inf for no limit)."), "bad_argument", call = NULL)
  }
  as.double(limit)
}

# The sentence that says why counts are missing, or NULL.
count_reason <- function(raw) {
  switch(raw$stop,
    none = NULL,
    edge_limit = sprintf(paste("The values were not counted: the model has %d directed edges, more than the",
                               "limit of %s set by options(velmora.count_limit = )."),
                         sum(raw$type == "->"), format(raw$edge_limit, scientific = FALSE)),
    not_identified = if (!raw$determined) {
      sprintf(paste("The values were not counted: the model is not identified (%d free %s), so its solutions",
                    "are not finitely many; values are counted only when every parameter is identified."),
              raw$free_directions, if (raw$free_directions == 1L) "direction" else "directions")
    },
    spurious_component = paste("The values were not counted: every parameter is locally identified, but the",
                               "solutions at the random point include infinitely many others."),
    disagreement = paste("The values were not counted: the counts at the two random points of this run",
                         "disagree (an unlucky draw); run again with another seed."),
    singular_point = paste("The values were not counted: I - Lambda is singular at a random point of this",
                           "run (an unlucky draw); run again with another seed.")
  )
}
