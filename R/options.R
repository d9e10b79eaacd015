#' Options that bound a run
#'
#' Three options set how much of the machine and of the clock a run of
#' \code{\link{velmora}} may take; the compiled core reads them at the start of
#' every run.
#' \describe{
#'   \item{\code{velmora.max_memory}}{Bytes that a run may use, a number of
#'     at least 1 such as \code{8e9} for 8 GB. A model whose estimated need
#'     exceeds it is refused before anything is allocated, with an error of
#'     class \code{velmora_insufficient_memory}, whatever route decides it
#'     (the tree algorithm, the generic test, the count of values, and the
#'     reading of a model whose \code{fixed.x} moments lavaan would make
#'     millions of rows); a count, whose Groebner bases no estimate can
#'     foresee, is watched as it grows. A need below 64 MB is never refused.
#'     \code{Inf} sets no limit; \code{NULL} (the default) takes the memory
#'     the machine reports as available at the start of the run.}
#'   \item{\code{velmora.threads}}{Threads for the matrix products of a run,
#'     a whole number of at least 1. More threads than the machine has cores
#'     only slow a run down, so the number is capped at the cores
#'     (\code{parallel::detectCores()}); \code{Inf} asks for all of them.
#'     \code{NULL} (the default) takes the cores, at most 4. Results do not
#'     depend on the number of threads.}
#'   \item{\code{velmora.count_seconds}}{Seconds that the count of values
#'     (how many values each identified parameter has, and the joint
#'     solutions) may take once the verdict is reached, a number above 0;
#'     \code{Inf} sets no limit, \code{NULL} (the default) allows 10 s. A
#'     count that takes longer stops and leaves the values uncounted, with
#'     the reason in the result; the verdict, the free directions and the
#'     repairs do not depend on it. A count that finishes gives the same
#'     numbers on every machine, so only a count near the limit may be
#'     present on a fast machine and missing on a slow one. The size of the
#'     models that are counted at all is set by
#'     \code{options(velmora.count_limit = )} (see \code{\link{velmora}}).}
#' }
#' \code{velmora()} checks them before it starts; a value of another kind (a
#' string, a negative number, several numbers, \code{NA}) fails with an error
#' of class \code{velmora_bad_option} (a \code{velmora_bad_argument}) that
#' names the option and says what to write instead.
#' \code{\link{velmora_identify}}, the routine's thin interface, reads the
#' same options itself and reports a bad value as \code{std::invalid_argument}.
#'
#' @name velmora-options
#' @examples
#' old <- options(velmora.max_memory = 2e9, velmora.threads = 1)
#' fit <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1",
#'                prime = "288230376151711813")
#' options(old)
NULL

# The options of a run, checked: list(max_memory = bytes or Inf (no limit) or
# NULL (the memory available), threads = the threads the core will use).
# The compiled reader (runSettingsFromOptions() in src/bridge.cpp) applies
# the same rules, so that a value accepted here is accepted there.
run_options <- function(call = sys.call(-1L)) {
  list(max_memory = memory_option(getOption("velmora.max_memory"), call),
       threads = threads_option(getOption("velmora.threads"), call),
       count_seconds = seconds_option(getOption("velmora.count_seconds"), call))
}

seconds_option <- function(value, call) {
  if (is.null(value)) return(10)
  if (!single_number(value) || value <= 0) {
    option_stop("velmora.count_seconds", value, "is not a number of seconds", paste0(
      "write a number of seconds such as options(velmora.count_seconds = 120), Inf for no limit, ",
      "or NULL for the default of 10 s"), call)
  }
  as.numeric(value)
}

memory_option <- function(value, call) {
  if (is.null(value)) return(NULL)
  if (!single_number(value) || value < 1) {
    option_stop("velmora.max_memory", value, "is not a number of bytes", paste0(
      "write a number of bytes such as options(velmora.max_memory = 8e9) for 8 GB, ",
      "Inf for no limit, or NULL for the memory the machine has available"), call)
  }
  as.numeric(value)
}

threads_option <- function(value, call) {
  cores <- machine_cores()
  if (is.null(value)) return(min(cores, 4L))
  if (!single_number(value) || value < 1 || (is.finite(value) && value != round(value))) {
    option_stop("velmora.threads", value, "is not a number of threads", sprintf(paste0(
      "write a whole number such as options(velmora.threads = 2) (at most the %d core%s of this machine ",
      "are used), Inf for all of them, or NULL for the default"), cores, if (cores == 1L) "" else "s"), call)
  }
  as.integer(min(value, cores))
}

# The cores of the machine; 1 where R cannot tell. parallel::detectCores()
# starts a shell on every call, so it is asked once per session.
machine_cores <- function() {
  if (is.null(session_cache$cores)) {
    cores <- parallel::detectCores()
    session_cache$cores <- if (is.na(cores) || cores < 1L) 1L else as.integer(cores)
  }
  session_cache$cores
}

session_cache <- new.env(parent = emptyenv())

# A single number, not NA; Inf allowed. Logical values are not numbers here.
single_number <- function(value) {
  is.numeric(value) && length(value) == 1L && !is.na(value) && is.null(dim(value))
}

option_stop <- function(name, value, what, instead, call) {
  velmora_stop(sprintf("options(%s = %s) %s: %s", name, short_value(value), what, instead),
               c("bad_option", "bad_argument"), call)
}

# A byte count for messages, in powers of 1000 as the core writes them.
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  if (!is.finite(bytes)) return("no limit")
  k <- max(0L, min(length(units) - 1L, floor(log(max(bytes, 1), 1000))))
  if (k == 0L) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1000^k, units[k + 1L])
}
