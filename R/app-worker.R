# The page's work runs in child R processes, one per request, so that the
# page's own process only reads inputs and writes pages: a second visitor is
# answered while a first one's model is being drawn or resampled, a request
# can be cancelled by ending its process, and what lavaan or velmora() do
# with a model is bounded by limits that the operating system enforces.
#
# What is enforced where:
# * the page's process reads every input against what the page offers (the
#   grammar of app-syntax.R for the model, app_state() for the options) and
#   hands a child only canonical syntax and checked values;
# * each child runs under prlimit(1) (util-linux), when the machine has it:
#   its address space (`memory` bytes), its processor time and the size of
#   any file it writes; velmora's own memory bound (velmora.max_memory) is
#   set below the address space, so that a model too large for it is
#   refused in words rather than stopped;
# * where bubblewrap (bwrap) runs, the child sees the file system read-only
#   but for its own directory, a private /tmp and /dev, and no network (a
#   network namespace of its own), and it dies with the page;
# * the page's process ends a child that runs longer than the wall-clock
#   limit of its kind of work, or that a newer request or a Cancel
#   replaces.
# A child does one request and exits; a spare one is started ahead, so that
# R and lavaan are loaded before the request comes.

# Wall-clock seconds per kind of work, and the bytes of memory of a child.
app_default_limits <- list(seconds = c(analyse = 60, draw = 90, estimate = 60, bootstrap = 600, check = 180,
                                       read = 30),
                           memory = 3e9, file = 1e9)

app_limits <- function() {
  limits <- app_default_limits
  given <- getOption("velmora.app_limits")
  if (is.list(given)) {
    if (is.numeric(given$memory) && length(given$memory) == 1L && given$memory > 0) limits$memory <- given$memory
    if (is.numeric(given$seconds) && !is.null(names(given$seconds))) {
      known <- intersect(names(given$seconds), names(limits$seconds))
      limits$seconds[known] <- given$seconds[known]
    }
  }
  limits
}

# What of prlimit and bubblewrap this machine has, found once per process:
# paths to the programs that work, "" for those that do not.
app_sandbox <- local({
  found <- NULL
  function() {
    if (!is.null(found)) return(found)
    tool <- function(name, args) {
      path <- Sys.which(name)
      if (!nzchar(path) || .Platform$OS.type != "unix") return("")
      ok <- tryCatch(processx::run(path, args, error_on_status = FALSE, timeout = 10)$status == 0L,
                     error = function(e) FALSE)
      if (ok) unname(path) else ""
    }
    # VELMORA_APP_SANDBOX=off leaves bubblewrap out (where it misbehaves;
    # and for the tests that show what the grammar alone keeps out).
    off <- identical(Sys.getenv("VELMORA_APP_SANDBOX"), "off")
    found <<- list(prlimit = tool("prlimit", c("--as=1000000000", "--", "true")),
                   bwrap = if (off) "" else tool("bwrap", c("--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                           "--unshare-net", "--unshare-pid", "--die-with-parent", "true")))
    found
  }
})

# The command that starts a child in `dir`: prlimit, then bubblewrap, then
# Rscript, as far as the machine has them. `expr` is the R code the child
# runs (the worker's loop; tests give others).
app_worker_command <- function(dir, limits = app_limits(), sandbox = app_sandbox(),
                               expr = "velmora:::app_worker_main(commandArgs(TRUE)[1L])") {
  r <- c(file.path(R.home("bin"), "Rscript"), "--vanilla", "-e", expr, dir)
  if (nzchar(sandbox$bwrap)) {
    # The private /tmp hides what lies below the real one, the page's own
    # libraries included when they are there (a package installed by R CMD
    # check, or into a library under /tmp): those are bound back, read-only.
    libraries <- unique(normalizePath(.libPaths(), mustWork = FALSE))
    libraries <- libraries[startsWith(libraries, "/tmp/") & dir.exists(libraries)]
    r <- c(sandbox$bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
           unlist(lapply(libraries, function(l) c("--ro-bind", l, l))),
           "--bind", dir, dir, "--unshare-net", "--unshare-pid", "--unshare-ipc", "--die-with-parent",
           "--new-session", "--chdir", dir, "--", r)
  }
  if (nzchar(sandbox$prlimit)) {
    cpu <- ceiling(max(limits$seconds)) + 30
    r <- c(sandbox$prlimit, sprintf("--as=%.0f", limits$memory), sprintf("--cpu=%d", as.integer(cpu)),
           sprintf("--fsize=%.0f", limits$file), "--core=0", "--", r)
  }
  r
}

# Start a child that loads velmora and lavaan and waits for its request.
app_worker_start <- function(base) {
  dir <- tempfile("worker-", tmpdir = base)
  dir.create(dir, mode = "0700")
  limits <- app_limits()
  command <- app_worker_command(dir, limits)
  proc <- processx::process$new(command[1L], command[-1L], stdin = "|", stdout = "|",
                                stderr = file.path(dir, "stderr.txt"), env = app_worker_env(dir, limits),
                                cleanup = TRUE, cleanup_tree = TRUE)
  list(proc = proc, dir = dir)
}

# A child's environment: the page's libraries, its own directory as home
# and temporary directory, and one thread of BLAS (whose threads would each
# reserve memory within the child's bound, and share the cores with the
# other visitors' children).
app_worker_env <- function(dir, limits = app_limits()) {
  c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), TMPDIR = dir, HOME = dir,
    VELMORA_APP_MEMORY = format(limits$memory, scientific = FALSE), R_PROFILE_USER = "", R_ENVIRON_USER = "",
    OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
}

# Seconds that a spare child waits for its request before it ends itself.
app_worker_idle <- 1800

# The child's side: read the one request, run it, write the answer, exit.
# Progress goes to the standard output as lines "progress <fraction>".
#' @noRd
app_worker_main <- function(dir) {
  memory <- suppressWarnings(as.numeric(Sys.getenv("VELMORA_APP_MEMORY")))
  # velmora's own bound refuses a model that needs more than the child may
  # have, with a message, before the operating system would stop it.
  if (!is.na(memory)) options(velmora.max_memory = memory * 0.7)
  options(warn = 1)
  invisible(loadNamespace("lavaan"))
  invisible(loadNamespace("velmora"))
  grDevices::pdf(NULL)
  grDevices::dev.off()
  cat("ready\n")
  flush(stdout())
  # A spare that no request takes within its idle time (its session gone)
  # ends itself.
  input <- file("stdin", "r", blocking = FALSE)
  line <- character(0)
  idle <- Sys.time() + app_worker_idle
  while (!length(line) && Sys.time() < idle) {
    line <- readLines(input, n = 1L)
    if (!length(line)) Sys.sleep(0.02)
  }
  if (!length(line) || line != "go") quit(save = "no", status = 0L)
  job <- readRDS(file.path(dir, "job.rds"))
  progress <- function(fraction) {
    cat(sprintf("progress %.4f\n", fraction))
    flush(stdout())
  }
  result <- tryCatch(app_run_job(job, dir, progress), error = function(e) {
    message <- conditionMessage(e)
    if (grepl("cannot allocate|vector memory|memory exhausted", message)) {
      message <- sprintf("This needs more memory than the page gives one request (%s): run it in R.",
                         format_bytes(memory))
    }
    list(error = message)
  })
  saveRDS(result, file.path(dir, "result.part"))
  file.rename(file.path(dir, "result.part"), file.path(dir, "result.rds"))
  cat("done\n")
  flush(stdout())
  quit(save = "no", status = 0L)
}

# One session's runner: lanes of work, each running at most one request (a
# new request in a lane ends the one it replaces), polled from the event
# loop without blocking it. `done(result, dir)` is called with the child's
# answer and its directory (removed after done() returns), or with
# list(error = ...) when it failed, was stopped or ran out of time;
# `progress(fraction)` as the child reports it.
app_runner <- function(session = NULL, inline = isTRUE(getOption("velmora.app_inline"))) {
  self <- new.env()
  self$base <- tempfile("velmora-page-")
  dir.create(self$base, mode = "0700")
  self$lanes <- list()
  self$spare <- NULL
  self$polling <- FALSE
  self$closed <- FALSE
  self$running <- if (requireNamespace("shiny", quietly = TRUE)) shiny::reactiveVal(character(0)) else function(...) NULL

  spare <- function() {
    if (inline || self$closed || !is.null(self$spare)) return(invisible())
    self$spare <- tryCatch(app_worker_start(self$base), error = function(e) NULL)
  }
  running_changed <- function() {
    busy <- names(self$lanes)[vapply(self$lanes, function(l) !is.null(l), TRUE)]
    self$running(busy)
  }
  finish <- function(lane, result) {
    job <- self$lanes[[lane]]
    if (is.null(job)) return()
    self$lanes[lane] <- list(NULL)
    try(job$worker$proc$kill_tree(), silent = TRUE)
    on.exit(unlink(job$worker$dir, recursive = TRUE))
    running_changed()
    job$done(result, job$worker$dir)
  }
  stop_lane <- function(lane) {
    job <- self$lanes[[lane]]
    if (is.null(job)) return(FALSE)
    self$lanes[lane] <- list(NULL)
    try(job$worker$proc$kill_tree(), silent = TRUE)
    unlink(job$worker$dir, recursive = TRUE)
    running_changed()
    TRUE
  }
  poll <- function() {
    self$polling <- FALSE
    if (self$closed) return()
    for (lane in names(self$lanes)) {
      job <- self$lanes[[lane]]
      if (is.null(job)) next
      proc <- job$worker$proc
      lines <- tryCatch(proc$read_output_lines(), error = function(e) character(0))
      for (l in lines) {
        if (startsWith(l, "progress ") && is.function(job$progress)) {
          job$progress(suppressWarnings(as.numeric(substring(l, 10L))))
        }
      }
      result_file <- file.path(job$worker$dir, "result.rds")
      if (file.exists(result_file)) {
        result <- tryCatch(readRDS(result_file), error = function(e) list(error = "The work's answer could not be read."))
        finish(lane, result)
      } else if (!proc$is_alive()) {
        finish(lane, list(error = app_death_words(job, proc)))
      } else if (as.numeric(difftime(Sys.time(), job$started, units = "secs")) > job$limit) {
        finish(lane, list(error = sprintf(paste("This took longer than the %s s the page gives it, and was stopped:",
                                                "run it in R, where nothing limits it."), format(job$limit))))
      }
    }
    schedule()
  }
  schedule <- function() {
    if (self$polling || self$closed) return()
    if (!any(vapply(self$lanes, function(l) !is.null(l), TRUE))) return()
    self$polling <- TRUE
    later::later(function() {
      if (!is.null(session)) shiny::withReactiveDomain(session, shiny::isolate(poll())) else poll()
    }, 0.05)
  }

  self$run <- function(lane, job, done, progress = NULL, files = character(0)) {
    stop_lane(lane)
    if (inline) {
      dir <- tempfile("inline-", tmpdir = self$base)
      dir.create(dir)
      for (f in files) file.copy(f, file.path(dir, basename(f)))
      result <- tryCatch(app_run_job(job, dir, progress %||% function(f) NULL),
                         error = function(e) list(error = conditionMessage(e)))
      done(result, dir)
      return(invisible())
    }
    spare()
    worker <- self$spare
    self$spare <- NULL
    if (is.null(worker)) {
      done(list(error = "The page could not start the work: the server has no room for another process."), NULL)
      return(invisible())
    }
    for (f in files) file.copy(f, file.path(worker$dir, basename(f)))
    saveRDS(job, file.path(worker$dir, "job.rds"))
    ok <- tryCatch({
      worker$proc$write_input("go\n")
      TRUE
    }, error = function(e) FALSE)
    limit <- app_limits()$seconds[[job$kind]]
    self$lanes[[lane]] <- list(worker = worker, done = done, progress = progress, started = Sys.time(),
                               limit = limit, kind = job$kind)
    running_changed()
    if (!ok) finish(lane, list(error = app_death_words(self$lanes[[lane]], worker$proc)))
    spare()
    schedule()
    invisible()
  }
  self$cancel <- function(lane) invisible(stop_lane(lane))
  self$close <- function() {
    self$closed <- TRUE
    for (lane in names(self$lanes)) stop_lane(lane)
    if (!is.null(self$spare)) try(self$spare$proc$kill_tree(), silent = TRUE)
    self$spare <- NULL
    unlink(self$base, recursive = TRUE)
  }
  spare()
  self
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Why a child ended without an answer, in words.
app_death_words <- function(job, proc) {
  status <- tryCatch(proc$get_exit_status(), error = function(e) NA_integer_)
  err <- tryCatch(readLines(file.path(job$worker$dir, "stderr.txt"), warn = FALSE), error = function(e) character(0))
  err <- paste(utils::tail(err, 3L), collapse = " ")
  memory <- format_bytes(app_limits()$memory)
  if (grepl("cannot allocate|memory|std::bad_alloc", err)) {
    return(sprintf("This needs more memory than the page gives one request (%s), and was stopped: run it in R.",
                   memory))
  }
  if (identical(status, -24L) || identical(status, 152L)) {
    return("This used more processor time than the page gives one request, and was stopped: run it in R.")
  }
  if (grepl("C stack", err)) {
    return("This ran out of stack space and was stopped: the model is too deep for the page; run it in R.")
  }
  sprintf("The work stopped before it finished (status %s), perhaps at the page's memory limit of %s: run it in R.",
          if (is.na(status)) "unknown" else status, memory)
}
