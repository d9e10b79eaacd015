# The requests that the page's children run (see app-worker.R): each a list
# with `kind` and its checked values, answered with a list. Nothing here
# reads a visitor's text: the model comes as canonical syntax that the
# grammar wrote, the options as values that app_state() allowed.

#' @noRd
app_run_job <- function(job, dir, progress = function(fraction) NULL) {
  switch(job$kind,
         analyse = app_analyse(job$state),
         draw = app_draw(job$fit, dir, job$width, job$height),
         read = app_read_csv(file.path(dir, job$file), job$name),
         estimate = app_estimate_or_check(job$fit, job$state, job$x, job$nobs, job$group),
         bootstrap = app_progress(app_estimate(job$fit, job$x, B = job$B), progress),
         check = app_check(job$state, job$x, job$nobs, job$group),
         list(error = "The page asked for work it does not know."))
}

# Run `expr`, reporting progressr's progress of it as fractions.
app_progress <- function(expr, progress) {
  total <- 0
  done <- 0
  last <- -1
  withCallingHandlers(expr, progression = function(p) {
    type <- p$type
    if (identical(type, "initiate")) total <<- as.numeric(p$steps)
    if (identical(type, "update")) done <<- done + as.numeric(p$amount)
    if (total > 0) {
      f <- min(done / total, 1)
      if (f - last >= 0.01) {
        progress(f)
        last <<- f
      }
    }
  })
}

# The diagram of a result: the page's image (without the legend, which the
# page writes itself, where it wraps), the downloads (with plot()'s own
# legend) and the legend's entries. The files are left in `dir`.
app_draw <- function(fit, dir, width, height) {
  screen <- file.path(dir, "screen.png")
  grDevices::png(screen, width = width, height = height, res = 96)
  graphics::plot(fit, legend = FALSE)
  grDevices::dev.off()
  grDevices::png(file.path(dir, "diagram.png"), width = 1200, height = 900, res = 144)
  graphics::plot(fit)
  recorded <- grDevices::recordPlot()
  grDevices::dev.off()
  grDevices::svg(file.path(dir, "diagram.svg"), width = 8.5, height = 6.5)
  grDevices::replayPlot(recorded)
  grDevices::dev.off()
  list(files = c(screen = "screen.png", png = "diagram.png", svg = "diagram.svg"), width = width, height = height,
       legend = app_legend_entries(fit))
}

# One entry per mark of the drawing: every colour and line type of its edges
# and every kind of frame around a variable, as plot()'s own legend has them.
app_legend_entries <- function(fit) {
  # Every panel: a group or level may have marks the first has not.
  entries <- tryCatch(legend_entries(result_scenes(fit)), error = function(e) NULL)
  if (is.null(entries) || !nrow(entries)) return(NULL)
  data.frame(label = as.character(entries$label),
             colour = grDevices::rgb(t(grDevices::col2rgb(entries$colour)), maxColorValue = 255),
             lty = as.integer(entries$lty), frame = !is.na(entries$pch) & entries$lty == 0L,
             stringsAsFactors = FALSE)
}

# Estimates where velmora_estimate() takes the model (every joint solution);
# for a model whose solutions it cannot give (not identified, or of a kind
# the solver does not take), lavaan's fit of it checked by velmora_check(),
# with lavaan's estimates.
app_estimate_or_check <- function(fit, state, x, nobs, group) {
  instead <- function(e) {
    checked <- app_check(state, x, nobs, group)
    checked$instead <- paste0(sub("[.]?$", "", conditionMessage(e)), ". The model is fitted with lavaan instead, ",
                              "and its fit checked.")
    checked
  }
  tryCatch(app_estimate(fit, x), velmora_not_a_tree = instead, velmora_not_identified = instead,
           velmora_unsupported = instead)
}
