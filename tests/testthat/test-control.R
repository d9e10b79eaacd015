# Run control from R: the memory limit, the threads of the component stage,
# and setTimeLimit.
prime <- "288230376151711813"
no_edges <- matrix(integer(0), ncol = 2)

with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  force(code)
}

# A random tree on n nodes whose nodes 2 .. n are all joined to the root and
# every further pair of them with probability 1/2: one large component.
large_component_model <- function(n, seed = 1) {
  set.seed(seed)
  directed <- vapply(2:n, function(k) sample.int(k - 1L, 1L), integer(1))
  pairs <- t(combn(2:n, 2))
  pairs <- pairs[runif(nrow(pairs)) < 0.5, , drop = FALSE]
  list(bidirected = rbind(cbind(1L, 2:n), pairs), directed = directed)
}

test_that("a model larger than velmora.max_memory is refused at once with n and both sizes", {
  directed <- rep(1L, 4999)  # n = 5000: 100 MB of covariances and 5 MB besides
  with_options(list(velmora.max_memory = 1e6), {
    expect_error(velmora_identify(no_edges, directed, "1", prime),
                 "A model of n = 5000 nodes needs about 105.1 MB of memory, but only 1.0 MB is available",
                 fixed = TRUE, class = "velmora::InsufficientMemory")
    # A small need is never refused, whatever the limit: n = 1000 needs 5 MB.
    expect_length(velmora_identify(no_edges, rep(1L, 999), "1", prime)$identification, 1000)
    # velmora() says the same as a condition of the package, with what to do.
    expect_error(velmora(velmora_model(directed), seed = "1", prime = prime),
                 "n = 5000 nodes needs about 105.1 MB of memory, but only 1.0 MB is available (the limit is",
                 fixed = TRUE, class = "velmora_insufficient_memory")
  })
})

test_that("the options must be single numbers of at least 1; Inf is no limit, threads are capped at the cores", {
  memory <- "The option velmora.max_memory should be a single number of bytes, at least 1, or Inf"
  threads <- "The option velmora.threads should be a single whole number of threads, at least 1, or Inf"
  cases <- list(list("velmora.max_memory", "1e9", memory), list("velmora.max_memory", 0, memory),
                list("velmora.max_memory", c(1e9, 1e9), memory), list("velmora.max_memory", NA_real_, memory),
                list("velmora.max_memory", -Inf, memory), list("velmora.max_memory", NaN, memory),
                list("velmora.threads", 1.5, threads), list("velmora.threads", 0L, threads),
                list("velmora.threads", TRUE, threads), list("velmora.threads", NA_integer_, threads))
  for (case in cases) {
    with_options(setNames(list(case[[2]]), case[[1]]), {
      expect_error(velmora_identify(no_edges, 1L, "1", prime), case[[3]], fixed = TRUE,
                   class = "std::invalid_argument", label = paste(case[[1]], deparse(case[[2]])))
    })
  }
  # No limit, all cores, and absurd thread counts run as the cores allow.
  reference <- velmora_identify(no_edges, c(1L, 1L), "1", prime)
  for (opts in list(list(velmora.max_memory = Inf), list(velmora.max_memory = 1e300),
                    list(velmora.threads = Inf), list(velmora.threads = 1e9), list(velmora.threads = 2^40))) {
    expect_identical(with_options(opts, velmora_identify(no_edges, c(1L, 1L), "1", prime)), reference,
                     label = deparse(opts))
  }
})

test_that("velmora() checks the options first, with conditions of the package that say what to write", {
  cores <- parallel::detectCores()
  expect_identical(with_options(list(velmora.threads = 1e9), run_options()$threads), as.integer(cores))
  expect_identical(with_options(list(velmora.threads = Inf, velmora.max_memory = Inf, velmora.count_seconds = Inf),
                                run_options()),
                   list(max_memory = Inf, threads = as.integer(cores), count_seconds = Inf))
  expect_identical(with_options(list(velmora.threads = NULL, velmora.max_memory = NULL, velmora.count_seconds = NULL),
                                run_options()),
                   list(max_memory = NULL, threads = as.integer(min(cores, 4L)), count_seconds = 10))
  # option, value, words of the message
  cases <- list(list("velmora.max_memory", "8e9", "options(velmora.max_memory = \"8e9\") is not a number of bytes"),
                list("velmora.max_memory", 0, "Inf for no limit"),
                list("velmora.max_memory", c(1e9, 2e9), "velmora.max_memory = 8e9"),
                list("velmora.threads", 2.5, "options(velmora.threads = 2.5) is not a number of threads"),
                list("velmora.threads", -1, "Inf for all of them"),
                list("velmora.threads", NA, "NULL for the default"),
                list("velmora.count_seconds", 0, "options(velmora.count_seconds = 0) is not a number of seconds"),
                list("velmora.count_seconds", "10", "Inf for no limit"))
  for (case in cases) {
    with_options(setNames(list(case[[2]]), case[[1]]), {
      expect_error(velmora("X ~ Z\nY ~ X", seed = "1", prime = prime), case[[3]], fixed = TRUE,
                   class = "velmora_bad_option", label = paste(case[[1]], deparse(case[[2]])))
      expect_error(velmora("M ~ T\nY ~ M + T", seed = "1", prime = prime), class = "velmora_bad_argument")
    })
  }
  with_options(list(velmora.threads = 1e9, velmora.max_memory = Inf), {
    expect_s3_class(velmora("M ~ T\nY ~ M + T", seed = "1", prime = prime), "velmora")
    expect_s3_class(velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = prime), "velmora")
  })
})

test_that("every number of threads gives the same result", {
  m <- large_component_model(150)
  runs <- lapply(1:3, function(threads) {
    with_options(list(velmora.threads = threads), velmora_identify(m$bidirected, m$directed, "5", prime))
  })
  types <- vapply(runs[[1]]$identification, function(e) if (is.null(e$type)) "none" else e$type, "")
  expect_true("cycle" %in% types)
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

test_that("setTimeLimit stops a long run with R's own error", {
  directed <- rep(1L, 4999)  # n = 5000: seconds of work
  setTimeLimit(elapsed = 0.2, transient = TRUE)
  on.exit(setTimeLimit())
  expect_error(velmora_identify(no_edges, directed, "1", prime), "reached elapsed time limit")
  setTimeLimit()
  # The next run is unaffected.
  expect_length(velmora_identify(no_edges, 1:3, "1", prime)$identification, 4)
})
