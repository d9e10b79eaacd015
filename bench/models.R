# The models that the R benchmarks time, as lavaan syntax. Sourced by the
# scripts of this directory from their own place:
#   source(file.path(dirname(bench_script()), "models.R"))

# A general factor over k specific factors of `per` indicators each (not
# identified with its factors' covariances free).
bifactor <- function(k, per) {
  x <- paste0("x", seq_len(k * per))
  paste(c(paste("g =~", paste(x, collapse = " + ")),
          vapply(seq_len(k), function(f) {
            sprintf("s%d =~ %s", f, paste(x[(f - 1) * per + seq_len(per)], collapse = " + "))
          }, "")),
        collapse = "\n")
}

# k two-indicator factors, uncorrelated (orthogonal = TRUE): each one free
# direction.
two_indicator <- function(k) {
  paste(vapply(seq_len(k), function(f) sprintf("F%d =~ a%d + b%d", f, f, f), ""), collapse = "\n")
}

# k reciprocal pairs, each written on a shorthand line with both causes.
reciprocal <- function(k) {
  paste(vapply(seq_len(k), function(j) {
    sprintf("y%d + z%d ~ u%d + v%d\ny%d ~ z%d\nz%d ~ y%d\ny%d ~~ z%d", j, j, j, j, j, j, j, j, j, j)
  }, ""), collapse = "\n")
}
