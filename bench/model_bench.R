# Time of velmora() on real models, lavaan's parsing included, and where it
# goes: lavaan's parser and lavaanify(), the rest of reading the model (the
# parameter table and its views), the generic engine, and the verified
# repairs of models that are not identified. The target is at most 50 ms per
# model with at most 100 free parameters.
#
#   Rscript bench/model_bench.R [repetitions]
#
# Run with the package installed (R_LIBS pointing at the library). Times are
# medians of the repetitions, in milliseconds of CPU time (user and system,
# of R and of the processes it starts); elapsed_ms is the wall clock of the
# whole call, which on a shared machine measures the neighbours too.
# read_ms is velmora_model() alone, timed over batches of 10 calls (the CPU
# clock ticks in milliseconds; a reading takes a few). A model may carry
# options set while it is timed: the 93-parameter bifactor runs with the
# count of values off (options(velmora.count_limit = 1)), which would
# otherwise take its 10 s limit on every call.

suppressMessages(library(velmora))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) > 0L) as.integer(args[1]) else 20L
prime <- "288230376151711813"

hs <- "visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9"
pd <- paste("ind60 =~ x1 + x2 + x3", "dem60 =~ y1 + a*y2 + b*y3 + c*y4", "dem65 =~ y5 + a*y6 + b*y7 + c*y8",
            "dem60 ~ ind60", "dem65 ~ ind60 + dem60", "y1 ~~ y5", "y2 ~~ y4 + y6", "y3 ~~ y7", "y4 ~~ y8",
            "y6 ~~ y8", sep = "\n")
growth <- paste("i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4", "s =~ 0*t1 + 1*t2 + 2*t3 + 3*t4", "i ~ x1 + x2",
                "s ~ x1 + x2", "t1 ~ c1", "t2 ~ c2", "t3 ~ c3", "t4 ~ c4", sep = "\n")

# A random SEM: `factors` latent variables with `indicators` each (a few
# cross-loadings), regressions among the factors from earlier to later ones,
# and some residual covariances.
random_sem <- function(factors, indicators, seed) {
  set.seed(seed)
  lines <- character(0)
  items <- matrix(sprintf("y%d_%d", rep(seq_len(factors), each = indicators), seq_len(indicators)),
                  nrow = indicators)
  for (f in seq_len(factors)) {
    cross <- if (f > 1L && stats::runif(1) < 0.4) items[indicators, f - 1L] else character(0)
    lines <- c(lines, sprintf("F%d =~ %s", f, paste(c(items[, f], cross), collapse = " + ")))
  }
  for (f in seq_len(factors)[-1]) {
    parents <- sample(seq_len(f - 1L), min(f - 1L, 2L))
    lines <- c(lines, sprintf("F%d ~ %s", f, paste0("F", parents, collapse = " + ")))
  }
  pairs <- matrix(sample(items, 2L * max(1L, factors %/% 2L)), ncol = 2L)
  lines <- c(lines, sprintf("%s ~~ %s", pairs[, 1], pairs[, 2]))
  paste(lines, collapse = "\n")
}

# This script's own path, to source its neighbours from anywhere.
bench_script <- function() normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(bench_script()), "models.R"))

models <- list(
  list("HolzingerSwineford1939 CFA", hs, list(fun = "cfa")),
  list("bifactor, 6 specific factors of 4 (count off)", bifactor(6, 4), list(fun = "cfa"),
       list(velmora.count_limit = 1)),
  list("HolzingerSwineford1939, two groups, scalar", hs,
       list(fun = "cfa", ngroups = 2, group.equal = c("loadings", "intercepts"))),
  list("PoliticalDemocracy SEM", pd, list()),
  list("Demo.growth", growth, list(fun = "growth")),
  list("mediation with :=", "M ~ a*X\nY ~ b*M + c*X\nab := a*b", list()),
  list("two indicators (not identified)", "F =~ x1 + x2", list()),
  list("random SEM, 4 factors", random_sem(4, 4, 1), list()),
  list("random SEM, 8 factors", random_sem(8, 4, 2), list()),
  list("random SEM, 12 factors", random_sem(12, 3, 3), list()),
  list("random SEM, 12 factors x 4", random_sem(12, 4, 4), list()),
  list("ordinal CFA, 4 items of 4 categories", "f =~ u1 + u2 + u3 + u4",
       list(fun = "cfa", ordered = TRUE, categories = 4)),
  list("ordinal, two groups, equal thresholds and loadings, theta", "f =~ u1 + u2 + u3 + u4",
       list(fun = "cfa", ordered = TRUE, categories = 4, ngroups = 2, group.equal = c("thresholds", "loadings"),
            parameterization = "theta")),
  list("ordinal, binary, two groups, equal thresholds (not identified)", "f =~ u1 + u2 + u3 + u4",
       list(fun = "cfa", ordered = TRUE, categories = 2, ngroups = 2, group.equal = "thresholds")),
  list("ordinal, 3 factors x 5 items of 5 categories, three groups", paste(
         "f1 =~ u1 + u2 + u3 + u4 + u5", "f2 =~ u6 + u7 + u8 + u9 + u10", "f3 =~ u11 + u12 + u13 + u14 + u15",
         sep = "\n"),
       list(fun = "cfa", ordered = TRUE, categories = 5, ngroups = 3, group.equal = c("thresholds", "loadings"))),
  list("ordinal, 10 factors x 10 items of 5 categories, two groups",
       paste(sprintf("f%d =~ %s", 1:10, vapply(split(paste0("u", 1:100), rep(1:10, each = 10)), paste, "",
                                               collapse = " + ")), collapse = "\n"),
       list(fun = "cfa", ordered = TRUE, categories = 5, ngroups = 2, group.equal = c("thresholds", "loadings")))
)

# CPU time of this process and its children (parallel::detectCores() runs a
# shell), and elapsed time, of `reps` runs: medians in milliseconds.
median_ms <- function(expr_fun, clock = "cpu", batch = 1L) {
  times <- vapply(seq_len(reps), function(i) {
    now <- function() {
      t <- proc.time()
      if (clock == "cpu") sum(t[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE) else t[["elapsed"]]
    }
    start <- now()
    for (b in seq_len(batch)) expr_fun()
    (now() - start) / batch
  }, 0)
  1000 * stats::median(times)
}

# lavaan's part of reading the syntax: the parser and lavaanify() with the
# arguments velmora gives it (older versions resolved them by hand).
lavaan_part <- function(syntax, fun, options) {
  internal <- asNamespace("velmora")
  if (exists("lavaan_arguments", internal)) {
    flat <- lavaan::lavParseModelString(syntax, warn = FALSE)
    thresholds <- if (exists("ordinal_variables", internal)) {
      get("ordinal_variables", internal)(flat, options, NULL)
    } else integer(0)
    args <- get("lavaan_arguments", internal)(fun, options, flat, NULL, thresholds)$args
    suppressWarnings(do.call(lavaan::lavaanify, c(list(model = flat, warn = FALSE), args)))
  } else {
    args <- get("lavaanify_arguments", internal)(fun, options)
    suppressWarnings(do.call(lavaan::lavaanify, c(list(model = syntax, warn = FALSE), args)))
  }
}

rows <- lapply(models, function(m) {
  if (length(m) > 3L) {
    saved <- options(m[[4]])
    on.exit(options(saved))
  }
  call_args <- c(list(m[[2]], seed = "1", prime = prime), m[[3]])
  for (warm in 1:3) fit <- do.call(velmora, call_args)
  model <- fit$model
  fun <- if (is.null(m[[3]]$fun)) "sem" else m[[3]]$fun
  options <- m[[3]][setdiff(names(m[[3]]), "fun")]
  total <- median_ms(function() do.call(velmora, call_args))
  elapsed <- median_ms(function() do.call(velmora, call_args), clock = "elapsed")
  parse <- median_ms(function() lavaan_part(m[[2]], fun, options), batch = 10L)
  read <- median_ms(function() do.call(velmora_model, c(list(m[[2]]), m[[3]])), batch = 10L)
  engine <- median_ms(function() velmora:::engine_run(model, "1", prime))
  data.frame(model = m[[1]], parameters = model$spec$n_parameters,
             identified = summary(fit)$identified, repairs = if (is.null(fit$repairs)) 0L else nrow(fit$repairs),
             total_ms = round(total, 1), elapsed_ms = round(elapsed, 1), read_ms = round(read, 2),
             lavaan_ms = round(parse, 1),
             rest_of_reading_ms = round(max(0, read - parse), 1), engine_ms = round(engine, 1),
             results_and_repairs_ms = round(max(0, total - read - engine), 1),
             stringsAsFactors = FALSE)
})
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
cat(sprintf("\nAt most 100 free parameters: slowest %.1f ms (target 50 ms).\n",
            max(out$total_ms[out$parameters <= 100])))
