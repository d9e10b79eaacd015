#!/usr/bin/env Rscript
# Times velmora() on models that are not identified, the verified repairs
# included, against lavaan's own check of the same model: lavaan() with
# do.fit = FALSE on a covariance matrix, its Jacobian lavInspect(fit,
# "delta"), and the rank of that Jacobian by the SVD. Also times the repair
# search alone (find_repairs() on a finished run) and y ~ x1 + ... + x400.
#
#   R_LIBS=<library with velmora> Rscript bench/repair_bench.R [REPETITIONS]
#
# Each time is the median of REPETITIONS runs (default 5), in milliseconds.
# "velmora" is the whole run with its defaults; "no count" the same run with
# the count of values turned off (options(velmora.count_limit = 1)), which is
# the part the repairs add to; "repairs" the search for repairs alone.
suppressMessages(library(velmora))
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1]) else 5L
prime <- "288230376151711813"

# This script's own path, to source its neighbours from anywhere.
bench_script <- function() normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(bench_script()), "models.R"))
growth <- "i =~ 1*y1 + 1*y2 + 1*y3\ns =~ 0*y1 + 1*y2 + 2*y3\nq =~ 0*y1 + 1*y2 + 4*y3"

models <- list(
  list("quadratic growth, 3 waves", growth, "growth", TRUE),
  list("reciprocal pairs x2", reciprocal(2), "sem", TRUE),
  list("reciprocal pairs x8", reciprocal(8), "sem", TRUE),
  list("two-indicator factors x8", two_indicator(8), "cfa", TRUE, list(orthogonal = TRUE)),
  list("two-indicator factors x20", two_indicator(20), "cfa", TRUE, list(orthogonal = TRUE)),
  list("bifactor 3 x 3", bifactor(3, 3), "cfa", TRUE),
  list("bifactor 4 x 4", bifactor(4, 4), "cfa", TRUE),
  list("bifactor 6 x 4", bifactor(6, 4), "cfa", FALSE)
)

median_ms <- function(f) {
  times <- vapply(seq_len(repetitions), function(i) {
    gc(FALSE)
    unname(system.time(f())["elapsed"])
  }, 0)
  round(1000 * stats::median(times), 1)
}

# The covariance matrix that lavaan's check is given, made before it is
# timed: lavaan's check is only its reading of the model at the matrix, the
# Jacobian and its rank.
check_matrix <- function(syntax) {
  observed <- lavaan::lavNames(lavaan::lavaanify(syntax, auto = TRUE), "ov")
  S <- diag(length(observed)) + 0.3
  dimnames(S) <- list(observed, observed)
  S
}

lavaan_check <- function(syntax, fun, options = list(), S = check_matrix(syntax)) {
  f <- get(fun, envir = asNamespace("lavaan"))
  fit <- suppressWarnings(do.call("f", c(list(syntax, sample.cov = S, sample.nobs = 500, do.fit = FALSE), options)))
  delta <- lavaan::lavInspect(fit, "delta")
  d <- svd(delta)$d
  ncol(delta) - sum(d > max(d) * 1e-8)
}

rows <- lapply(models, function(m) {
  options <- if (length(m) >= 5L) m[[5]] else list()
  run <- function() do.call(velmora, c(list(m[[2]], fun = m[[3]], seed = "1", prime = prime), options))
  quiet <- function() withr::with_options(list(velmora.count_limit = 1), run())
  fit <- quiet()
  with_count <- if (m[[4]]) median_ms(run) else NA
  no_count <- median_ms(quiet)
  repairs <- median_ms(function() velmora:::find_repairs(fit))
  S <- check_matrix(m[[2]])
  lavaan <- median_ms(function() lavaan_check(m[[2]], m[[3]], options, S))
  data.frame(model = m[[1]], parameters = fit$model$spec$n_parameters,
             free_directions = summary(fit)$free_directions, repairs_found = NROW(fit$repairs),
             lavaan_free_directions = lavaan_check(m[[2]], m[[3]], options),
             velmora_ms = with_count, no_count_ms = no_count, repairs_ms = repairs, lavaan_ms = lavaan)
})
print(do.call(rbind, rows), row.names = FALSE)

wide <- paste("y ~", paste0("x", 1:400, collapse = " + "))
cat("\ny ~ x1 + ... + x400, velmora() and print(), ms:\n")
for (options in list(list(), list(fixed.x = FALSE), list(fun = "lavaan", auto.var = TRUE))) {
  label <- if (length(options) == 0L) "defaults" else {
    paste(names(options), vapply(options, format, ""), sep = " = ", collapse = ", ")
  }
  t <- median_ms(function() {
    utils::capture.output(print(do.call(velmora, c(list(wide, seed = "1", prime = prime), options))))
  })
  cat(sprintf("  %-30s %8.1f\n", label, t))
}
