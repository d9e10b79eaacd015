# The children that run the page's requests: one request each, ended by a
# newer request, a Cancel or the time limit; under prlimit their memory is
# bounded, and under bubblewrap they have no network and write only to their
# own directory.

skip_if_not_installed("processx")
skip_if_not_installed("shiny")
skip_if_not_installed("later")

# Run the runner's event loop until `done()` holds.
wait_until <- function(done, seconds = 60) {
  end <- Sys.time() + seconds
  while (!done() && Sys.time() < end) later::run_now(0.05)
  done()
}

test_that("a child answers a request; a newer one replaces it; Cancel and the time limit end it", {
  runner <- velmora:::app_runner()
  withr::defer(runner$close())
  state <- velmora:::app_state("M ~ T\nY ~ M + T\nT ~~ Y")
  answers <- list()
  run <- function(lane, job) runner$run(lane, job, done = function(a, dir) answers[[lane]] <<- a)
  run("analyse", list(kind = "analyse", state = state))
  expect_true(wait_until(function() !is.null(answers$analyse)))
  expect_identical(answers$analyse$verdict, velmora:::app_analyse(state)$verdict)

  # A bootstrap of many resamples of a large sample, replaced, cancelled and
  # timed out.
  set.seed(2)
  n <- 100000L
  x <- data.frame(X1 = stats::rnorm(n))
  x$X2 <- 0.5 * x$X1 + stats::rnorm(n)
  x$X3 <- 0.5 * x$X2 + stats::rnorm(n)
  fit <- velmora("X2 ~ X1\nX3 ~ X2\nX1 ~~ X3", seed = "1", prime = test_prime)
  boot <- list(kind = "bootstrap", fit = fit, x = x, B = 5000L)
  calls <- 0L
  runner$run("data", boot, done = function(a, dir) calls <<- calls + 1L)
  expect_identical(shiny::isolate(runner$running()), "data")
  first <- runner$lanes$data$worker$proc
  runner$run("data", boot, done = function(a, dir) calls <<- calls + 1L)
  expect_true(wait_until(function() !first$is_alive(), 10))
  second <- runner$lanes$data$worker$proc
  expect_true(runner$cancel("data"))
  expect_true(wait_until(function() !second$is_alive(), 10))
  expect_identical(shiny::isolate(runner$running()), character(0))
  later::run_now(0.2)
  expect_identical(calls, 0L)

  withr::local_options(velmora.app_limits = list(seconds = c(bootstrap = 1)))
  run("data", boot)
  expect_true(wait_until(function() !is.null(answers$data), 30))
  expect_match(answers$data$error, "took longer than the 1 s the page gives it")
})

test_that("a child's memory is bounded, and under bubblewrap it has no network and writes only its directory", {
  sandbox <- velmora:::app_sandbox()
  if (!nzchar(sandbox$prlimit)) skip("prlimit is not available")
  dir <- withr::local_tempdir()
  outside <- file.path(withr::local_tempdir(), "written")
  limits <- list(seconds = c(analyse = 10), memory = 1e9, file = 1e8)
  child <- function(expr, sandbox = velmora:::app_sandbox()) {
    command <- velmora:::app_worker_command(dir, limits, sandbox, expr = expr)
    processx::run(command[1L], command[-1L], error_on_status = FALSE, timeout = 60,
                  env = velmora:::app_worker_env(dir, limits))
  }
  memory <- child("x <- numeric(3e8); cat(length(x))")
  expect_false(identical(memory$status, 0L))
  expect_match(memory$stderr, "cannot allocate")

  if (!nzchar(sandbox$bwrap)) skip("bubblewrap does not run here")
  port <- sample(20000:40000, 1L)
  server <- serverSocket(port)
  withr::defer(close(server))
  expr <- sprintf(paste0("writeLines('in', file.path(commandArgs(TRUE)[1L], 'inside'));",
                         "cat(tryCatch(file.create('%s'), warning = function(w) FALSE), '');",
                         "con <- tryCatch(socketConnection('127.0.0.1', %d, timeout = 2), error = function(e) NULL,",
                         " warning = function(w) NULL); cat(is.null(con))"), outside, port)
  boxed <- child(expr)
  expect_identical(boxed$stdout, "FALSE TRUE")
  expect_true(file.exists(file.path(dir, "inside")))
  expect_false(file.exists(outside))
  # Without bubblewrap the same child reaches both: the test tells them apart.
  free <- child(expr, list(prlimit = sandbox$prlimit, bwrap = ""))
  expect_identical(free$stdout, "TRUE FALSE")
  # A library of the page's under /tmp, hidden by the child's private /tmp,
  # is bound back read-only: the child finds what is in it.
  library <- withr::local_tempdir(tmpdir = "/tmp")
  writeLines("seen", file.path(library, "marker"))
  withr::local_libpaths(library, action = "prefix")
  found <- child(sprintf("cat(readLines('%s'), file.create('%s/new'))", file.path(library, "marker"), library))
  expect_identical(found$stdout, "seen FALSE")
})
