# Locating and reading the golden fixtures.
#
# The fixtures live outside the package (R CMD check runs the tests on a copy
# of it), so their directory comes only from the environment variable
# VELMORA_GOLDEN. Without it the golden tests skip, unless
# VELMORA_REQUIRE_GOLDEN is "1": then a missing directory or file is an error.

golden_required <- function() identical(Sys.getenv("VELMORA_REQUIRE_GOLDEN"), "1")

golden_unavailable <- function(why) {
  if (golden_required()) stop(why, " (VELMORA_REQUIRE_GOLDEN is 1)", call. = FALSE)
  testthat::skip(why)
}

# The full path of one golden file; skips or fails when it cannot be read.
golden_file <- function(name) {
  dir <- Sys.getenv("VELMORA_GOLDEN")
  if (!nzchar(dir)) golden_unavailable("VELMORA_GOLDEN is not set")
  if (!dir.exists(dir)) golden_unavailable(paste0("golden directory not found: ", dir))
  path <- file.path(dir, name)
  if (!file.exists(path)) golden_unavailable(paste0("golden file not found: ", path))
  if (!requireNamespace("jsonlite", quietly = TRUE)) golden_unavailable("jsonlite is not installed")
  path
}

# One JSON value per line, parsed without simplification: objects become named
# lists in key order, arrays unnamed lists, JSON null becomes NULL.
read_json_lines <- function(path) {
  lapply(readLines(path, encoding = "UTF-8"), jsonlite::fromJSON, simplifyVector = FALSE)
}

# The routine's arguments from a golden model: the rows of the bidirected
# matrix as a two-column integer matrix (0 x 2 for none), the parents as an
# integer vector, seed and prime as strings (a null prime stays NULL).
golden_model_args <- function(model) {
  rows <- vapply(model$bidirected, function(row) as.integer(unlist(row)), integer(2))
  bidirected <- matrix(as.integer(rows), ncol = 2, byrow = TRUE)
  list(bidirected = bidirected,
       directed = as.integer(unlist(model$directed)),
       seed = model$seed,
       prime = model$prime)
}

# The exact R value that the routine returns for an expected result: elements
# kept in their order; identifiability and node vectors integer; i and j of
# the sigma and edge lists double; identification an unnamed list.
golden_result <- function(result) {
  pair <- function(x) {
    x$i <- as.double(x$i)
    x$j <- as.double(x$j)
    x
  }
  entry <- function(e) {
    e$identifiability <- as.integer(e$identifiability)
    if (!is.null(e$nodes)) e$nodes <- as.integer(unlist(e$nodes))
    for (key in c("numerator", "denominator", "reason_edge")) {
      if (!is.null(e[[key]])) e[[key]] <- pair(e[[key]])
    }
    e
  }
  list(identification = unname(lapply(result$identification, entry)),
       seed = as.character(result$seed),
       prime = as.character(result$prime))
}
