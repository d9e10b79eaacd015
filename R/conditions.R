# Conditions signalled by velmora's R layer. Every error carries the class
# "velmora_error" and one class of its kind ("velmora_<kind>"), so that
# callers can catch one kind without parsing the message; warnings likewise
# carry "velmora_warning".

velmora_stop <- function(message, kind, call = sys.call(-1L)) {
  stop(errorCondition(message, class = c(paste0("velmora_", kind), "velmora_error"), call = call))
}

velmora_warn <- function(message, kind, call = sys.call(-1L)) {
  warning(warningCondition(message, class = c(paste0("velmora_", kind), "velmora_warning"), call = call))
}

# The kinds of failure of the compiled core, by the class that Rcpp gives
# the condition (the C++ type of the exception), and the package's kind of
# each. An unlucky draw is reported with its seed, a refused model with
# what to do about it.
core_failures <- c("velmora::InsufficientMemory" = "insufficient_memory",
                   "velmora::CountTimeLimit" = "count_time_limit",
                   "velmora::OutOfMemory" = "out_of_memory",
                   "std::invalid_argument" = "bad_argument",
                   "velmora::DivisionByZero" = "unlucky_draw",
                   "std::runtime_error" = "unlucky_draw",
                   "std::logic_error" = "internal_error")

# Evaluates a call of the compiled core and raises its failures as the
# package's conditions, every kind from core_failures in this one place.
# With `unlucky` FALSE an unlucky draw stays the core's std::runtime_error
# (for callers that name the seed themselves, or need none). R's own
# interrupt and the error of setTimeLimit() pass through unchanged.
core_call <- function(expr, seed, unlucky = TRUE) {
  withCallingHandlers(expr, error = function(e) {
    kind <- core_failures[intersect(class(e), names(core_failures))[1]]
    if (is.na(kind) || (kind == "unlucky_draw" && !unlucky)) return()
    message <- conditionMessage(e)
    message <- switch(kind,
      count_time_limit = paste0(message, " (options(velmora.count_seconds = ) sets the limit)"),
      insufficient_memory = paste0(message, " (the limit is options(velmora.max_memory = ) when set, otherwise the ",
                                   "memory the machine has available): identify a smaller model, free memory, or ",
                                   "raise the limit"),
      unlucky_draw = sprintf(paste0("%s: run again with another seed (this was seed %s; velmora(model) without a ",
                                    "seed draws a fresh one)"),
                             sub("[.: ]*run again with another seed$", "", message),
                             if (is.null(seed)) "drawn afresh" else seed),
      message)
    velmora_stop(message, kind, call = NULL)
  })
}
