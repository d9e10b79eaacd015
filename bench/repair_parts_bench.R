#!/usr/bin/env Rscript
# Times the two parts of the repair search that run in R for every model:
# the candidate changes (repair_candidates()) and the syntax edits of the
# verified changes and sets (every changes_syntax() call that find_repairs()
# makes, recorded once and replayed), on bifactor(6, 4), bifactor(4, 4),
# eight two-indicator factors and eight reciprocal pairs on shorthand lines.
#
#   R_LIBS=<library with velmora> Rscript bench/repair_parts_bench.R [REPETITIONS]
#
# Each figure is the median over REPETITIONS (default 15) of the time of one
# pass, in milliseconds; a pass repeats the work ten times and is divided by
# ten, so that the clock's resolution does not show; `syntax_cold_ms` is one
# pass after the kept readings of the syntax are forgotten (the first search
# of a session), timed once per repetition.
suppressMessages(library(velmora))
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1]) else 15L
ns <- asNamespace("velmora")

# This script's own path, to source its neighbours from anywhere.
bench_script <- function() normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(bench_script()), "models.R"))
models <- list(list("bifactor 6 x 4", bifactor(6, 4), list(fun = "cfa")),
               list("bifactor 4 x 4", bifactor(4, 4), list(fun = "cfa")),
               list("two-indicator factors x8", two_indicator(8), list(fun = "cfa", orthogonal = TRUE)),
               list("reciprocal pairs x8", reciprocal(8), list()))

median_ms <- function(f) {
  times <- vapply(seq_len(repetitions), function(i) {
    unname(system.time(for (j in 1:10) f())["elapsed"]) / 10
  }, 0)
  round(1000 * stats::median(times), 2)
}

rows <- lapply(models, function(m) {
  fit <- withr::with_options(list(velmora.count_limit = 1),
                             do.call(velmora, c(list(m[[2]], seed = "1", prime = "288230376151711813"),
                                                m[[3]])))
  skip <- ns$constrained_parameters(fit$model$spec)
  candidates <- function() ns$repair_candidates(fit$model, fit$engine$directions, skip)
  # The calls of one search, as find_repairs() makes them.
  calls <- list()
  record <- function(changes) calls[[length(calls) + 1L]] <<- changes
  suppressMessages(trace("changes_syntax", where = ns, print = FALSE, tracer = bquote(.(record)(changes))))
  ns$find_repairs(fit)
  suppressMessages(untrace("changes_syntax", where = ns))
  sets <- sum(lengths(calls) > 1L)
  edits <- function() for (changes in calls) ns$changes_syntax(fit$model, changes)
  # The same calls with the kept readings of the syntax and parses of its
  # formulas forgotten first, as in the first search of a session.
  cold <- function() {
    rm(list = ls(ns$statement_cache, all.names = TRUE), envir = ns$statement_cache)
    assign("entries", NULL, envir = ns$syntax_cache)
    if (exists("edit_cache", envir = ns)) assign("context", NULL, envir = ns$edit_cache)
    edits()
  }
  cold_ms <- round(1000 * stats::median(vapply(seq_len(repetitions), function(i) {
    unname(system.time(cold())["elapsed"])
  }, 0)), 2)
  data.frame(model = m[[1]], candidates = length(candidates()), candidates_ms = median_ms(candidates),
             syntax_calls = length(calls), of_them_sets = sets, syntax_ms = median_ms(edits),
             syntax_cold_ms = cold_ms)
})
print(do.call(rbind, rows), row.names = FALSE)
