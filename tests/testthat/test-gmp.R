bidirected <- rbind(c(1L, 2L), c(1L, 3L), c(1L, 4L), c(1L, 5L))
directed <- c(1L, 1L, 2L, 3L)

test_that("without a prime, gmp finds one that depends on the seed only", {
  skip_if_not_installed("gmp")
  first <- velmora_identify(bidirected, directed, "2024")
  expect_identical(velmora_identify(bidirected, directed, "2024"), first)
  # An odd prime in [2^58, 2^59), the range of the search.
  value <- gmp::as.bigz(first$prime)
  expect_true(value >= gmp::pow.bigz(2, 58) && value < gmp::pow.bigz(2, 59))
  expect_gt(gmp::isprime(value), 0)
  # The found prime passed back with the same seed repeats the run.
  expect_identical(velmora_identify(bidirected, directed, first$seed, first$prime), first)
})

test_that("without gmp a prime must be given", {
  # A child R process whose only libraries are R's base library and a
  # directory holding links to the installed velmora and Rcpp. The site and
  # user library variables point at that directory too, since an empty value
  # would fall back to the defaults, where gmp may be installed.
  lib <- tempfile("velmora-lib-")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  for (package in c("velmora", "Rcpp")) {
    expect_true(file.symlink(find.package(package), file.path(lib, package)))
  }
  script <- tempfile("no-gmp-", fileext = ".R")
  output <- tempfile("no-gmp-", fileext = ".rds")
  on.exit(unlink(c(script, output)), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", deparse(lib)),
    "library(velmora)",
    "b <- rbind(c(1L, 2L), c(1L, 3L))",
    "d <- c(1L, 2L)",
    "failure <- tryCatch(velmora_identify(b, d, \"7\"), error = identity)",
    "saveRDS(list(",
    "  libraries = .libPaths(),",
    "  gmp_visible = requireNamespace(\"gmp\", quietly = TRUE),",
    "  class = class(failure),",
    "  message = conditionMessage(failure),",
    "  with_prime = velmora_identify(b, d, \"7\", \"288230376151711813\")",
    sprintf("), %s)", deparse(output))
  ), script)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", lib), paste0("R_LIBS_USER=", lib), paste0("R_LIBS_SITE=", lib), "R_TESTS=")
  ))
  expect_true(file.exists(output), label = paste(c("the child's result; its output:", log), collapse = "\n"))
  child <- readRDS(output)
  expect_false(child$gmp_visible, label = paste("gmp visible with libraries", toString(child$libraries)))
  expect_identical(child$class[1], "std::logic_error")
  expect_identical(child$message, "The package gmp should be installed if no prime is given")
  expect_identical(child$with_prime,
                   velmora_identify(rbind(c(1L, 2L), c(1L, 3L)), c(1L, 2L), "7", "288230376151711813"))
})
