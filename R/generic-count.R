# The number of values of every identified parameter: over the complex
# solutions of moments(theta) = moments(theta0) at a random point, how many
# distinct values each parameter takes, and how many solutions there are, by
# Gröbner bases (compiled core: src/count.cpp for mixed graphs,
# src/count_ram.cpp for every model in RAM form, with MathicGB and FLINT).
# Values that differ only in the sign of a latent variable's scale are
# named as such. Internal: the result layer turns the counts into "one
# value", "two values (the sign of F)", "k values".

#' The number of values of every parameter of a mixed graph
#'
#' Counts, for every parameter that the generic test finds identified, the
#' number of distinct values it takes over the complex solutions of
#' \eqn{\Sigma(\theta) = \Sigma(\theta_0)} at a random point, and the number of
#' solutions. A model whose every parameter is identified has finitely many
#' solutions, counted through the quotient ring; the identified parameters of
#' any other model are counted through their elimination ideals. A model with
#' more directed edges than the limit of \code{count_limit()} is not counted.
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
  raw <- core_call(velmora_count_bridge(as.integer(n), directed, bidirected, seed, prime,
                                         limit[c("acyclic", "cyclic")]), seed, unlucky = FALSE)
  list(parameters = data.frame(type = raw$type, from = raw$from, to = raw$to, values = raw$values,
                               stringsAsFactors = FALSE),
       solutions = raw$solutions,
       determined = raw$determined,
       reason = count_reason(raw),
       seed = raw$seed,
       prime = raw$prime,
       counting_primes = raw$counting_primes)
}

# --- every model: the count behind velmora() ---------------------------------

# The number of values of every free parameter of a model that the generic
# test has decided (`engine`, the result of ram_identify() with this seed
# and prime, which the count does not run again): a list with values and
# values_modulo (per free parameter: the distinct values, and those up to the
# sign flips of latent variables; 0 when not identified, NA when not
# counted), defined_values, defined_values_modulo and defined_flipped_by (the
# same per defined parameter of the engine, NA for one that is no polynomial
# in the parameters), solutions and solutions_modulo (NA when not
# determined, Inf when not finitely many), determined, reason (NULL, or why counts are missing),
# flips (one character vector of latent variables per generator of the
# sign flips, with what it flips), flipped_by (per free parameter, the
# generators that change its sign), limit, shape, unknowns and
# counting_primes. NULL without an engine result.
count_model <- function(model, seed, prime, engine) {
  if (is.null(engine)) return(NULL)
  spec <- model$spec
  q <- spec$n_parameters
  limit <- count_limit()
  # Counting refines a verdict already reached: a count that would not fit
  # in memory leaves the values uncounted, with the reason, rather than
  # failing the whole identification.
  raw <- tryCatch(
    core_call(velmora_count_ram_bridge(spec, as.logical(engine$identified), as.logical(engine$defined),
                                         seed, prime, limit, as.integer(engine$free_directions %||% 0L)), seed,
              unlucky = FALSE),
    velmora_insufficient_memory = function(err) err,
    velmora_out_of_memory = function(err) err,
    velmora_count_time_limit = function(err) err)
  if (inherits(raw, "condition")) {
    values <- ifelse(as.logical(engine$identified), NA_integer_, 0L)
    return(list(values = values, values_modulo = values, solutions = NA_real_, solutions_modulo = NA_real_,
                determined = FALSE, reason = paste("The values were not counted:", conditionMessage(raw)),
                flips = list(), flipped_by = vector("list", q), counting_primes = character(0)))
  }
  list(values = raw$values, values_modulo = raw$values_modulo, defined_values = raw$defined_values,
       defined_values_modulo = raw$defined_values_modulo, defined_flipped_by = raw$defined_flipped_by,
       solutions = raw$solutions,
       solutions_modulo = raw$solutions_modulo, determined = isTRUE(raw$determined),
       reason = count_reason(raw, model), flips = flip_names(model, raw$flips), flipped_by = raw$flipped_by,
       flips_checked = raw$flips_checked, limit = raw$limit, shape = raw$shape, unknowns = raw$unknowns,
       counting_primes = raw$counting_primes)
}

# The count of a tree from the tree algorithm: its edges' values as the
# cycles give them, and its joint solutions from their product structure.
# Each edge identified by a cycle with two admissible values doubles the
# solutions: its two values are those of a quadratic in the moments alone,
# and the edges identified along a path from it follow each of them; every
# other edge has one value. The other parameters are functions of the edges
# and the moments, with one value when every edge has one; otherwise they
# are counted with the graph's equations when the graph is within the
# limit. NULL when an edge is not identified.
count_tree <- function(model, raw, seed, prime) {
  entries <- raw$identification[-1L]
  values <- vapply(entries, function(e) as.integer(e$identifiability), 0L)
  if (any(values == 0L)) return(NULL)
  p <- model$parameters
  edge <- p$op == "~"
  cycles <- vapply(entries, function(e) identical(e$type, "cycle"), TRUE) & values == 2L
  solutions <- 2^sum(cycles)
  per_parameter <- rep(NA_integer_, model$spec$n_parameters)
  child <- model$index[p$lhs[edge]]
  per_parameter[p$parameter[edge]] <- values[child - 1L]
  reason <- NULL
  primes <- character(0)
  if (all(values == 1L)) {
    per_parameter[is.na(per_parameter)] <- 1L
  } else {
    counted <- count_model(model, seed, prime, list(identified = rep(TRUE, model$spec$n_parameters)))
    rest <- is.na(per_parameter)
    per_parameter[rest] <- counted$values[rest]
    reason <- counted$reason
    primes <- counted$counting_primes
  }
  q <- model$spec$n_parameters
  list(values = per_parameter, values_modulo = per_parameter, solutions = solutions, solutions_modulo = solutions,
       determined = !anyNA(per_parameter), reason = reason, flips = list(), flipped_by = vector("list", q),
       counting_primes = primes)
}

# The generators of the sign flips in the model's names: each the latent
# variables whose signs change together (with the group when the model has
# several and the variable is not flipped in every group alike).
flip_names <- function(model, flips) {
  lapply(flips, function(f) {
    names <- vapply(seq_along(f$group), function(i) model$variables[[f$group[i]]][f$variable[i]], "")
    if (length(model$groups) > 1L) {
      groups <- tapply(f$group, names, function(g) sort(unique(g)))
      names <- unique(names)
      every <- vapply(names, function(v) length(groups[[v]]) == length(model$groups), TRUE)
      names[!every] <- sprintf("%s (%s)", names[!every], vapply(names[!every], function(v) {
        and_list(vapply(groups[[v]], function(g) group_name(model, g), ""))
      }, ""))
    }
    unique(names)
  })
}

# The status of each counted parameter: "one value", "two values", "k
# values", and for values that differ only in the sign of latent variables
# "two values (the sign of F)", "two values (the sign of F1 or F2)", "two
# values (the signs of F1 and F2 together)", "4 values (2 up to the sign of
# F)". `parameters` are the free parameters of the rows (with defined, the
# defined parameters of the engine).
count_words_of <- function(count, parameters, defined = FALSE) {
  values <- (if (defined) count$defined_values else count$values)[parameters]
  modulo <- (if (defined) count$defined_values_modulo else count$values_modulo)[parameters]
  words <- count_words(values)
  if (length(count$flips) == 0L) return(words)
  flipped_by <- (if (defined) count$defined_flipped_by else count$flipped_by)[parameters]
  signs <- vapply(seq_along(parameters), function(i) {
    by <- flipped_by[[i]]
    if (length(by) == 0L || is.na(modulo[i]) || is.na(values[i]) || modulo[i] == values[i]) return("")
    sign <- flip_sign_words(count$flips[by])
    if (modulo[i] == 1L && values[i] == 2L) sprintf(" (%s)", sign) else sprintf(" (%d up to %s)", modulo[i], sign)
  }, "")
  paste0(words, signs)
}

# "the sign of F", "the sign of F1 or F2", "the signs of F1 and F2
# together", for the generators that change a parameter's sign.
flip_sign_words <- function(generators) {
  one <- vapply(generators, function(g) if (length(g) == 1L) g else sprintf("the signs of %s together", and_list(g)), "")
  single <- lengths(generators) == 1L
  if (all(single)) {
    return(sprintf("the sign of %s", paste(one, collapse = " or ")))
  }
  one[single] <- sprintf("the sign of %s", one[single])
  paste(one, collapse = " or ")
}

# The counted statuses in reading order: one value, two values (and those
# of the sign flips), then k values by k.
counted_status_order <- function(status) {
  counted <- unique(grep("^(one value|two values|[0-9]+ values)", status, value = TRUE))
  k <- ifelse(grepl("^one value", counted), 1, ifelse(grepl("^two values", counted), 2,
                                                       suppressWarnings(as.numeric(sub(" values.*$", "", counted)))))
  counted[order(k, counted != sub(" \\(.*$", "", counted), counted)]
}

# The count of solutions in words, after "identified, with ": "1,024
# solutions (one up to the signs of F1, F2 and F3)".
count_solution_words <- function(x, solutions) {
  text <- sprintf("%s %s", number_words(solutions), plural(solutions, "solution"))
  modulo <- x$count$solutions_modulo
  if (length(x$count$flips) > 0L && !is.null(modulo) && !is.na(modulo) && is.finite(modulo) && modulo < solutions) {
    latent <- unlist(x$count$flips)
    text <- sprintf("%s (%s up to the %s of %s)", text, number_words(modulo),
                    if (length(latent) == 1L) "sign" else "signs", and_list(latent))
  }
  text
}

# What the sign statuses mean, for the legend of print(); NULL when no
# status names a sign.
flip_legend <- function(statuses) {
  if (!any(grepl("\\((the sign|the signs|[0-9]+ up to)", statuses))) return(NULL)
  paste("two values (the sign of F): two values which differ in the sign of the latent variable F (its loadings",
        "and covariances change sign with it, the moments do not)")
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

# options(velmora.count_limit): the largest size of a model whose values are
# counted, as the number of unknowns of its equations: the directed edges of
# a mixed graph without a directed cycle (acyclic) or with one (cyclic), and
# the unknowns left after the variances, covariances and intercepts that
# enter linearly are eliminated for a model with latent variables (latent).
# Counting is exact but its cost grows steeply. bench/count_bench.cpp
# (bench/README.md) counts random graphs with as many equations as unknowns,
# the hardest of their size: at 40 acyclic edges the median count takes 80
# ms and the slowest of five 4 s; at 25 edges with a directed cycle 0.5 s and
# 4.6 s, and from 30 such edges counts run out of 10 s or 8 GiB. CFAs and
# chains of up to 14 factors (133 unknowns) take at most 0.2 s. Hence 40, 25
# and 150. A single number sets all three; Inf counts every model, 0 none.
count_limit <- function() {
  default <- c(acyclic = 40, cyclic = 25, latent = 150)
  limit <- getOption("velmora.count_limit", default)
  ok <- is.numeric(limit) && length(limit) %in% c(1L, 3L) && !anyNA(limit) && all(limit >= 0) &&
    all(!is.finite(limit) | limit == trunc(limit)) &&
    (length(limit) == 1L || is.null(names(limit)) || setequal(names(limit), names(default)))
  if (!ok) {
    velmora_stop(paste("The option velmora.count_limit should be a single whole number of unknowns (0 or more, Inf",
                       "for no limit), or three: c(acyclic = 40, cyclic = 25, latent = 150)."),
                 "bad_argument", call = NULL)
  }
  if (length(limit) == 1L) return(stats::setNames(rep(as.double(limit), 3L), names(default)))
  if (!is.null(names(limit))) limit <- limit[names(default)]
  stats::setNames(as.double(limit), names(default))
}

# The sentence that says why counts are missing, or NULL.
count_reason <- function(raw, model = NULL) {
  limit_words <- function(limit) format(limit, scientific = FALSE)
  switch(raw$stop,
    none = NULL,
    edge_limit = if (is.null(raw$shape) || identical(raw$shape, "acyclic") && is.null(model)) {
      sprintf(paste("The values were not counted: the model has %d directed edges, more than the",
                    "limit of %s set by options(velmora.count_limit = )."),
              sum(raw$type == "->"), limit_words(raw$edge_limit))
    } else {
      what <- switch(raw$shape,
        acyclic = sprintf(if (isTRUE(raw$unknowns_estimated)) "about %d unknowns" else "%d directed edges", raw$unknowns),
        cyclic = sprintf("%d directed edges and a directed cycle", raw$unknowns),
        latent = sprintf("%s%d unknowns in its equations after the elimination of the variances, covariances and intercepts",
                         if (isTRUE(raw$unknowns_estimated)) "about " else "", raw$unknowns))
      sprintf(paste("The values were not counted: the model has %s, more than the limit of %s for %s models set by",
                    "options(velmora.count_limit = )."),
              what, limit_words(raw$limit), if (raw$shape == "latent") "latent-variable" else raw$shape)
    },
    spurious_component = paste("The values were not counted: every parameter is locally identified, but the",
                               "solutions at the random point include infinitely many others."),
    disagreement = paste("The values were not counted: the counts at the two random points of this run",
                         "disagree (an unlucky draw); run again with another seed."),
    singular_point = if (is.null(raw$shape)) {
      paste("The values were not counted: I - Lambda is singular at a random point of this",
            "run (an unlucky draw); run again with another seed.")
    } else {
      paste("The values were not counted: I - A is singular at a random point of this run, or a constraint",
            "divides by zero there (an unlucky draw); run again with another seed.")
    },
    not_countable = sprintf("The values were not counted: the model has %s, which the counter does not take.",
                            raw$reason)
  )
}

# The counts of the defined parameters of the rows of
# model$constraints$defined that the engine decided (`ok`), where identified:
# a list of values and status, NA where not counted.
count_defined <- function(fit, ok, verdict) {
  n <- length(ok)
  values <- rep(NA_integer_, n)
  status <- rep(NA_character_, n)
  counted <- fit$count$defined_values
  if (is.null(counted) || length(counted) != sum(ok)) return(list(values = values, status = status))
  rows <- which(ok)
  known <- !is.na(counted) & verdict[rows] %in% TRUE
  values[rows[known]] <- counted[known]
  status[rows[known]] <- count_words_of(fit$count, which(known), defined = TRUE)
  list(values = values, status = status)
}
