# How soon the page answers after a pause in typing.
#
#   R_LIBS=build/rlib Rscript bench/app_bench.R [repetitions]
#
# After the last key the page waits app_debounce_ms, then analyses the model
# (velmora(), its summary and table: app_analyse()) and draws the diagram as
# renderPlot() does (a PNG of 800 x 430 pixels at 96 dpi). The answer is in
# view after the sum of the three, plus the few milliseconds that the page
# takes to send the text and show the image. Models: every example of the
# page, and models among observed variables with 10 to 50 free parameters
# (a chain V1 -> V2 -> ... with edges skipping two variables, a few
# correlated errors, the variances). Times are wall-clock milliseconds, the
# median of the repetitions after one warm-up run (which loads lavaan and
# igraph, as the page does when it starts).
suppressPackageStartupMessages(library(velmora))
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 11L
ns <- asNamespace("velmora")

observed_model <- function(n, pairs) {
  v <- paste0("V", seq_len(n))
  lines <- c(sprintf("%s ~ %s", v[-1L], v[-n]),
             sprintf("%s ~ %s", v[4:n], v[1:(n - 3L)]),
             sprintf("%s ~~ %s", v[seq_len(pairs)], v[seq_len(pairs) + 4L]))
  paste(lines, collapse = "\n")
}

models <- c(lapply(ns$app_examples(), function(e) e$syntax),
            list("observed, n = 4" = observed_model(4L, 0L),
                 "observed, n = 8" = observed_model(8L, 3L),
                 "observed, n = 12" = observed_model(12L, 3L),
                 "observed, n = 16" = observed_model(16L, 6L)))
options <- lapply(ns$app_examples(), function(e) e[c("fun", "std_lv", "ngroups")])

ms <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  eval(expr, env)
  times <- vapply(seq_len(reps), function(r) {
    t <- proc.time()[["elapsed"]]
    eval(expr, env)
    1000 * (proc.time()[["elapsed"]] - t)
  }, 0)
  stats::median(times)
}

# The free parameters: the summary's count where it has one; otherwise the
# edges and pairs with the variances.
free_parameters <- function(fit) {
  s <- summary(fit)
  if (is.numeric(s$parameters)) return(s$parameters)
  nrow(fit$model$directed) + nrow(fit$model$bidirected) + length(fit$model$names)
}

png_file <- tempfile(fileext = ".png")
cat(sprintf("debounce %d ms; wall-clock ms, median of %d runs\n", ns$app_debounce_ms, reps))
cat(sprintf("%-28s %6s %8s %8s %8s  %s\n", "model", "params", "analyse", "diagram", "answer", "verdict"))
for (label in names(models)) {
  opt <- if (is.null(options[[label]])) list() else options[[label]]
  state <- do.call(ns$app_state, c(list(models[[label]]), opt))
  a <- ns$app_analyse(state)
  t_analyse <- ms(ns$app_analyse(state))
  t_plot <- if (a$ok) ms({
    grDevices::png(png_file, width = 800, height = 430, res = 96)
    graphics::plot(a$fit, legend = FALSE)
    grDevices::dev.off()
  }) else 0
  params <- if (a$ok) free_parameters(a$fit) else NA
  cat(sprintf("%-28s %6s %8.0f %8.0f %8.0f  %s\n", label, if (is.na(params)) "-" else params, t_analyse, t_plot,
              ns$app_debounce_ms + t_analyse + t_plot,
              if (a$ok) substr(a$verdict, 1L, 40L) else paste("refused:", substr(a$error, 1L, 31L))))
}
