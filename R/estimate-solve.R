# Every joint solution of the moment equations of a model that the tree
# algorithm does not decide: observed graphs with any paths, latent
# variables, fixed values, labels and linear constraints, means, several
# groups. The solutions are those at moments the model reproduces exactly:
# the sample moments of a just-identified model, or the moments implied by a
# fit (lavaan's, or one made here with lavaan), computed exactly from the
# fit's doubles, so that the fit is itself one solution and the others fit
# equally well. The compiled core (src/solve*.cpp) finds them all, exactly:
# its count at these moments certifies that none is missing.

# The largest number of primes of one solve (each adds about 15 bits to the
# coefficients it can reconstruct).
solve_max_primes <- 2000L

# velmora_estimate() for a fit of the generic engine.
estimate_solutions <- function(fit, x, call, B = 0L, level = 0.95) {
  model <- fit$model
  # The ordinal equations are counted (their scales as auxiliary unknowns),
  # but the solver would have to carry solutions by Newton's method on the
  # thresholds and polychoric correlations, whose scale factors are square
  # roots, and keep of each flip of a latent response the solution whose
  # scale is positive: not built.
  if (!is.null(model$ordinal)) {
    velmora_stop(sprintf(paste0("the model has ordinal variables (%s): velmora_estimate() solves the equations of ",
                                "covariances and means, not those of thresholds and polychoric correlations; ",
                                "velmora() counts the model's solutions, and lavaan estimates it (WLSMV)"),
                         shorten(model$ordinal$variables, 8L)),
                 "unsupported", call)
  }
  if (!isTRUE(fit$engine$identified_model)) {
    velmora_stop(paste0("the model is not identified: its solutions are not finitely many (",
                        summary_free_words(fit), "); identify it first (see the repairs of velmora())"),
                 "not_identified", call)
  }
  # A two-level model's moments are those of its fit to clustered data: the
  # within and between covariance matrices and the means, which lavaan
  # estimates from the clusters (velmora takes them from the fit's
  # estimates, exactly).
  if (length(model$spec$levels) > 0L && !inherits(x, "lavaan")) {
    velmora_stop(paste0("x should be a lavaan fit of the clustered data (lavaan::sem(model, data = , cluster = )) ",
                        "for a two-level model: its within and between moments are estimated from the clusters"),
                 "bad_argument", call)
  }
  point <- solve_point(fit, x, call)
  raw <- tryCatch(
    velmora_solve_bridge(model$spec, point$theta, point$sigma, point$mu, point$data, solve_max_primes,
                         expected_solutions(fit)),
    "velmora::UnsupportedModel" = function(e) {
      velmora_stop(sprintf("%s; velmora_check() still reports lavaan's fit", conditionMessage(e)), "unsupported", call)
    })
  est <- solutions_result(fit, point, raw)
  if (B > 0 && length(model$spec$levels) > 0L) {
    velmora_stop(paste0("a bootstrap (B > 0) of a two-level model would resample whole clusters, which ",
                        "velmora_estimate() does not do: call it with B = 0"), "unsupported", call)
  }
  if (B > 0) {
    observations <- solution_observations(x, model)
    if (is.null(observations)) {
      velmora_stop("a bootstrap (B > 0) needs observations: give a data frame, or a lavaan fit that holds its data",
                   "bad_argument", call)
    }
    if (identical(est$status, "solved") && nrow(est$solutions) > 0L) {
      est <- add_solution_intervals(est, bootstrap_solutions(est, fit, observations, B, point, call), B, level)
    }
  }
  est
}

# The model's count of solutions at generic moments, 0 when not counted:
# the solver moves off a nearby point whose number of solutions differs.
expected_solutions <- function(fit) {
  k <- fit$count$solutions
  if (is.null(k) || length(k) != 1L || is.na(k) || !is.finite(k)) 0 else as.numeric(k)
}

summary_free_words <- function(fit) {
  free <- fit$engine$free_directions
  if (is.null(free) || is.na(free)) "free directions" else sprintf("%d free %s", free, plural(free, "direction"))
}

# The point whose moments are solved: theta of a fit, or the sample moments
# of a just-identified model; with the data constants (the moments of
# exogenous covariates under fixed.x) and, from a lavaan fit, its estimates.
solve_point <- function(fit, x, call) {
  model <- fit$model
  spec <- model$spec
  table <- model$table
  e <- spec$entries
  data_rows <- model$entry_rows[e$kind == "data"]
  # A row by its words and its group, and by its level in a two-level model
  # (lavaan's table of a fit of one group has no group column).
  key <- function(t, rows) {
    if (length(rows) == 0L) return(character(0))
    paste(t$lhs[rows], t$op[rows], ifelse(t$op[rows] == "~1", "", t$rhs[rows]),
          if (is.null(t$group)) 1L else t$group[rows],
          if (is.null(t$level) || is.null(table$level)) "" else t$level[rows])
  }
  q <- spec$n_parameters
  params <- model$parameters
  first_row <- params$row_id[match(seq_len(q), params$parameter)]
  if (inherits(x, "lavaan")) {
    pt <- lavaan::parTable(x)
    at <- match(key(table, first_row), key(pt, seq_len(nrow(pt))))
    if (anyNA(at)) {
      velmora_stop(sprintf("x is a lavaan fit of another model: it has no parameter %s",
                           row_text(table, first_row[which(is.na(at))[1L]])), "bad_argument", call)
    }
    theta <- pt$est[at]
    data <- pt$est[match(key(table, data_rows), key(pt, seq_len(nrow(pt))))]
    return(list(theta = theta, sigma = NULL, mu = NULL, data = data, source = "lavaan", lavaan = theta,
                lavaan_fit = x, nobs = lavaan::lavInspect(x, "ntotal")))
  }
  input <- moment_input(x, model, call)
  data <- vapply(data_rows, function(r) {
    g <- group_of_row(model, table$group[r])
    if (table$op[r] == "~1") input$mu[[g]][[table$lhs[r]]] else input$S[[g]][table$lhs[r], table$rhs[r]]
  }, 0)
  # Degrees of freedom: moments less the parameters that the constraints
  # leave free and the moments of covariates fixed by the data.
  df <- fit$engine$moments - (q - fit$engine$constraint_rank) - sum(e$kind == "data")
  if (df == 0) {
    sigma <- lapply(seq_along(spec$groups), function(g) {
      obs <- model$variables[[g]][spec$groups[[g]]$observed]
      as.vector(t(input$S[[g]][obs, obs, drop = FALSE]))
    })
    mu <- lapply(seq_along(spec$groups), function(g) {
      if (!isTRUE(spec$groups[[g]]$means)) return(numeric(0))
      unname(input$mu[[g]][model$variables[[g]][spec$groups[[g]]$observed]])
    })
    return(list(theta = NULL, sigma = sigma, mu = mu, data = data, source = "sample", lavaan = NULL,
                nobs = input$nobs, input = input))
  }
  # Over-identified: the moments of a fit, which the model reproduces.
  lav <- lavaan_fit_to(model, input, call)
  pt <- lavaan::parTable(lav)
  at <- match(key(table, first_row), key(pt, seq_len(nrow(pt))))
  list(theta = pt$est[at], sigma = NULL, mu = NULL, data = data, source = "fit", lavaan = pt$est[at],
       lavaan_fit = lav, nobs = input$nobs, input = input)
}

# The result: one row per solution (solutions) and one per parameter and
# solution (parameters), with admissibility and lavaan's solution.
solutions_result <- function(fit, point, raw, tolerance = 1e-6) {
  model <- fit$model
  params <- model$parameters
  q <- model$spec$n_parameters
  k <- nrow(raw$re)
  status <- raw$status
  words <- parameter_words(model)
  checks <- lapply(seq_len(k), function(s) {
    solution_admissibility(model, raw$re[s, ], raw$im[s, ], raw$is_real[s], point$data)
  })
  lavaan_found <- rep(NA, k)
  distance <- rep(NA_real_, k)
  if (!is.null(point$lavaan) && k > 0L) {
    distance <- vapply(seq_len(k), function(s) {
      max(abs(complex(real = raw$re[s, ], imaginary = raw$im[s, ]) - point$lavaan) / pmax(1, abs(point$lavaan)))
    }, 0)
    lavaan_found <- distance <= tolerance
  }
  solutions <- data.frame(solution = seq_len(k), real = raw$is_real,
                          admissible = vapply(checks, `[[`, TRUE, "admissible"),
                          lavaan = lavaan_found, multiplicity = as.integer(raw$multiplicity),
                          note = vapply(checks, `[[`, "", "note"), stringsAsFactors = FALSE)
  first <- match(seq_len(q), params$parameter)
  grid <- expand.grid(parameter = seq_len(q), solution = seq_len(k))
  parameters <- data.frame(lhs = params$lhs[first][grid$parameter], op = params$op[first][grid$parameter],
                           rhs = params$rhs[first][grid$parameter], group = params$group[first][grid$parameter],
                           label = params$label[first][grid$parameter], solution = grid$solution,
                           est = if (k) raw$re[cbind(grid$solution, grid$parameter)] else numeric(0),
                           im = if (k) raw$im[cbind(grid$solution, grid$parameter)] else numeric(0),
                           stringsAsFactors = FALSE)
  if (length(model$spec$levels) > 0L) {
    level <- model$table$level[match(params$row_id[first], model$table$id)]
    parameters <- cbind(parameters[1:4], level = level[grid$parameter], parameters[-(1:4)], stringsAsFactors = FALSE)
  }
  parameters$lavaan <- if (is.null(point$lavaan)) NA_real_ else point$lavaan[grid$parameter]
  structure(list(status = status, solutions = solutions, parameters = parameters,
                 defined = defined_solutions(model, point, raw, k), words = words,
                 found = as.integer(raw$solutions), degree = as.integer(raw$degree),
                 count = if (is.null(fit$count)) NA_real_ else fit$count$solutions,
                 source = point$source, nobs = point$nobs, primes = as.integer(raw$primes),
                 bits = as.integer(raw$bits), nearby_bits = as.integer(raw$nearby_bits), values = raw,
                 point = point$theta, model = model),
            class = c("velmora_solutions", "velmora_estimate"))
}

# The defined parameters (:=) at every solution: one row per defined
# parameter and solution, with lavaan's value when x is a fit.
defined_solutions <- function(model, point, raw, k) {
  d <- model$constraints$defined
  d <- d[d$ok, , drop = FALSE]
  if (is.null(d) || !nrow(d) || !k) return(NULL)
  grid <- expand.grid(defined = seq_len(nrow(d)), solution = seq_len(k))
  out <- data.frame(lhs = d$name[grid$defined], op = ":=", rhs = d$text[grid$defined], solution = grid$solution,
                    est = raw$defined_re[cbind(grid$solution, grid$defined)],
                    im = raw$defined_im[cbind(grid$solution, grid$defined)], stringsAsFactors = FALSE)
  out$lavaan <- NA_real_
  if (!is.null(point$lavaan_fit)) {
    pt <- lavaan::parTable(point$lavaan_fit)
    out$lavaan <- pt$est[match(paste(out$lhs, ":="), paste(pt$lhs, pt$op))]
  }
  out
}

# lavaan's words for every free parameter: "visual =~ x1" (with the group
# beyond one).
parameter_words <- function(model) {
  params <- model$parameters
  first <- match(seq_len(model$spec$n_parameters), params$parameter)
  words <- ifelse(params$op[first] == "~1", paste(params$lhs[first], "~ 1"),
                  paste(params$lhs[first], params$op[first], params$rhs[first]))
  levels <- if (is.null(model$table$level)) NULL else model$table$level[match(params$row_id, model$table$id)]
  if (length(model$groups) > 1L) {
    shared <- vapply(seq_along(first), function(j) length(unique(params$group[params$parameter == j])) > 1L, TRUE)
    words <- ifelse(shared, words, sprintf("%s (group %d)", words, params$group[first]))
  }
  if (length(model$spec$levels) > 0L && !is.null(levels)) {
    shared <- vapply(seq_along(first), function(j) length(unique(levels[params$parameter == j])) > 1L, TRUE)
    words <- ifelse(shared, words, sprintf("%s (level %s)", words, levels[first]))
  }
  words
}

# Admissible: real, every variance positive, and every group's matrix of
# variances and covariances (of errors and latent variables) positive
# definite.
solution_admissibility <- function(model, re, im, is_real, data) {
  if (!is_real) return(list(admissible = FALSE, note = "complex"))
  spec <- model$spec
  e <- spec$entries
  value <- rep(NA_real_, nrow(e))
  free <- e$kind == "free"
  value[free] <- re[e$param[free]]
  value[e$kind == "fixed"] <- as.numeric(e$value[e$kind == "fixed"])
  value[e$kind == "data"] <- data
  for (g in seq_along(spec$groups)) {
    n <- spec$groups[[g]]$n
    rows <- which(e$group == g & e$matrix == "S")
    S <- matrix(0, n, n)
    S[cbind(e$row[rows], e$col[rows])] <- value[rows]
    S[cbind(e$col[rows], e$row[rows])] <- value[rows]
    v <- diag(S)
    names <- model$variables[[g]]
    own <- e$row[rows][e$row[rows] == e$col[rows]]
    negative <- which(v <= 0 & seq_len(n) %in% own)
    if (length(negative)) {
      return(list(admissible = FALSE, note = sprintf("%s ~~ %s is %s", names[negative[1L]], names[negative[1L]],
                                                     format(signif(v[negative[1L]], 4L)))))
    }
    used <- which(v > 0)
    if (length(used) && min(eigen(S[used, used, drop = FALSE], symmetric = TRUE, only.values = TRUE)$values) <= 0) {
      return(list(admissible = FALSE, note = sprintf("the covariances%s are not positive definite",
                                                     if (length(spec$groups) > 1L) sprintf(" of group %d", g) else "")))
    }
  }
  list(admissible = TRUE, note = "")
}

#' @export
as.data.frame.velmora_solutions <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$parameters
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

#' @exportS3Method print velmora_solutions
print.velmora_solutions <- function(x, digits = 4L, max = 8L, ...) {
  print_count(digits, "digits", 15, sys.call())
  print_count(max, "max", 1000, sys.call())
  say(solutions_header(x))
  k <- nrow(x$solutions)
  if (k > 0L) {
    shown <- seq_len(min(k, max))
    fmt <- function(re, im) {
      out <- formatC(re, digits = digits, format = "f")
      complex <- im != 0
      out[complex] <- sprintf("%s%si%s", out[complex], ifelse(im[complex] < 0, "-", "+"),
                              formatC(abs(im[complex]), digits = digits, format = "f"))
      out
    }
    tab <- data.frame(parameter = x$words, stringsAsFactors = FALSE)
    if (!all(is.na(x$parameters$lavaan))) {
      tab$lavaan <- formatC(x$parameters$lavaan[x$parameters$solution == 1L], digits = digits, format = "f")
    }
    for (s in shown) {
      r <- x$parameters$solution == s
      tab[[as.character(s)]] <- fmt(x$parameters$est[r], x$parameters$im[r])
    }
    if (!is.null(x$defined)) {
      d <- x$defined
      first <- d$solution == 1L
      dtab <- data.frame(parameter = paste(d$lhs[first], ":=", d$rhs[first]), stringsAsFactors = FALSE)
      if (!is.null(tab$lavaan)) dtab$lavaan <- formatC(d$lavaan[first], digits = digits, format = "f")
      for (s in shown) {
        r <- d$solution == s
        dtab[[as.character(s)]] <- fmt(d$est[r], d$im[r])
      }
      tab <- rbind(tab, dtab)
    }
    flag <- function(v) ifelse(is.na(v), "", ifelse(v, "yes", "no"))
    extra <- data.frame(parameter = c("admissible", if (!all(is.na(x$solutions$lavaan))) "lavaan's"),
                        stringsAsFactors = FALSE)
    if (!is.null(tab$lavaan)) extra$lavaan <- ""
    for (s in shown) {
      extra[[as.character(s)]] <- c(flag(x$solutions$admissible[s]),
                                   if (!all(is.na(x$solutions$lavaan))) flag(x$solutions$lavaan[s]))
    }
    print(rbind(tab, extra), row.names = FALSE, right = TRUE)
    if (k > max) say(sprintf("... and %d more %s (print(x, max = ) shows them).", k - max, plural(k - max, "solution")))
    for (note in solutions_notes(x)) say(note, exdent = 2L)
    if (isTRUE(x$B > 0)) {
      say(sprintf(paste0("Bootstrap: %d resamples, each solved at lavaan's fit to it and its solutions matched to ",
                         "these; the standard errors and %g%% intervals of every solution are in as.data.frame(x)."),
                  x$B, 100 * x$level), exdent = 2L)
    }
  }
  invisible(x)
}

solutions_header <- function(x) {
  where <- switch(x$source, lavaan = "lavaan's estimates", fit = "a lavaan fit to these data",
                  sample = "the sample moments")
  if (x$status == "empty") return(sprintf("velmora estimate: no solution at %s (the model does not reproduce them).", where))
  if (x$status == "infinite") return(sprintf("velmora estimate: infinitely many solutions at %s.", where))
  if (x$status == "prime_limit") {
    return(sprintf("velmora estimate: the solutions at %s were not found within %d primes.", where, x$primes))
  }
  k <- x$found
  how <- if (!is.na(x$count) && is.finite(x$count) && x$count == k) {
    sprintf("%s found, as the exact count (%d) certifies.",
            if (k == 1L) "it is" else if (k == 2L) "both are" else sprintf("all %d are", k), k)
  } else if (is.na(x$count) || !is.finite(x$count)) {
    "the model's solutions were not counted, so that none is certified missing."
  } else {
    sprintf("the exact count at generic moments is %s.", format(x$count))
  }
  sprintf("velmora estimate: %d joint %s of the moment equations at %s; %s", k, plural(k, "solution"), where, how)
}

solutions_notes <- function(x) {
  s <- x$solutions
  notes <- character(0)
  adm <- which(s$admissible)
  if (length(adm) == 0L) notes <- c(notes, "No solution is admissible.")
  bad <- which(!s$admissible & s$real)
  if (length(bad)) {
    notes <- c(notes, sprintf("Not admissible: %s.", paste(sprintf("solution %d (%s)", bad, s$note[bad]), collapse = "; ")))
  }
  complex <- sum(!s$real)
  if (complex) notes <- c(notes, sprintf("%d %s complex.", complex, if (complex == 1L) "solution is" else "solutions are"))
  found <- which(s$lavaan %in% TRUE)
  if (length(found)) {
    others <- setdiff(adm, found)
    notes <- c(notes, sprintf("lavaan found solution %d%s.", found[1L],
                              if (length(others)) sprintf("; %s %s equally well and %s admissible",
                                                         solution_words(others),
                                                         if (length(others) == 1L) "fits" else "fit",
                                                         if (length(others) == 1L) "is" else "are") else ""))
  } else if (!all(is.na(s$lavaan))) {
    notes <- c(notes, "lavaan's estimates are none of these solutions.")
  }
  notes
}

# "solution 2", "solutions 1, 3 and 4".
solution_words <- function(k) {
  if (length(k) == 1L) sprintf("solution %d", k) else sprintf("solutions %s", and_list(as.character(k)))
}

# velmora_check() of a model decided by the generic test: every joint
# solution at lavaan's estimates, which is lavaan's, and a warning naming the
# others when some fit as well and are admissible.
check_solutions <- function(out, lavaan_fit, warn, call) {
  est <- tryCatch(estimate_solutions(out$fit, lavaan_fit, call), velmora_unsupported = function(e) e)
  if (inherits(est, "condition")) {
    out$notes <- c(out$notes, sprintf("The solutions were not found: %s.", conditionMessage(est)))
    return(out)
  }
  out$estimate <- est
  out$solutions <- est$solutions
  s <- est$solutions
  found <- which(s$lavaan %in% TRUE)
  out$found <- if (length(found)) found[1L] else NA_integer_
  others <- setdiff(which(s$real), found)
  if (length(found) && length(others)) {
    words <- est$words
    differ <- function(j) {
      a <- est$parameters$est[est$parameters$solution == found[1L]]
      b <- est$parameters$est[est$parameters$solution == j]
      changed <- which(abs(a - b) > 1e-8 * pmax(1, abs(a)))
      shorten(sprintf("%s = %s", words[changed], vapply(b[changed], function(v) format(signif(v, 4L)), "")), 4L)
    }
    detail <- vapply(others, function(j) {
      sprintf("%s; %s", differ(j), if (s$admissible[j]) "admissible" else paste("not admissible:", s$note[j]))
    }, "")
    warn(sprintf("the moment equations have %d joint solutions at lavaan's estimates: lavaan found solution %d, and %s",
                 nrow(s), found[1L],
                 if (length(others) == 1L) sprintf("solution %d fits exactly as well (%s)", others, detail) else {
                   sprintf("%s fit exactly as well: %s", solution_words(others),
                           paste(sprintf("solution %d (%s)", others, detail), collapse = "; "))
                 }),
         "other_solution")
  }
  out
}
