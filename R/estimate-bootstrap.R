# Nonparametric bootstrap of the edge values: resample the rows, evaluate the
# identifier on each resample's covariance matrix, and match the joint
# solutions of every two-valued group to those of the sample.

#' @return A matrix with one row per edge row of edge_table() (edge and
#'   solution, in its order) and one column per resample; NA where a value is
#'   complex or not identified.
#' @noRd
bootstrap_values <- function(plan, data, B, reference) {
  N <- nrow(data)
  nodes <- seq_len(plan$n)[-1L]
  reps <- ifelse(plan$group[nodes] > 0L, 2L, 1L)
  idx <- cbind(rep(nodes, reps), sequence(reps))
  progress <- progressr::progressor(steps = B)
  # Each resample returns only its real values, matched to the sample's
  # solutions: 8 bytes per edge row rather than the 32 of a complex n x 2
  # matrix.
  draws <- future.apply::future_lapply(seq_len(B), function(b) {
    rows <- sample.int(N, N, replace = TRUE)
    values <- identifier_evaluate(plan, stats::cov(data[rows, , drop = FALSE]))$values
    values <- match_solutions(values, reference, plan$group, plan$groups)[idx]
    progress()
    ifelse(!is.na(values) & Im(values) == 0, Re(values), NA_real_)
  }, future.seed = TRUE)
  matrix(unlist(draws, use.names = FALSE), nrow(idx))
}

# Swap the two columns of a group when the swapped pairing lies closer to the
# reference values of the sample.
match_solutions <- function(values, reference, group, groups) {
  for (g in seq_len(groups)) {
    k <- which(group == g)
    v <- values[k, , drop = FALSE]
    r <- reference[k, , drop = FALSE]
    same <- sum(Mod(v - r)^2, na.rm = TRUE)
    swap <- sum(Mod(v[, 2:1, drop = FALSE] - r)^2, na.rm = TRUE)
    if (swap < same) values[k, ] <- v[, 2:1]
  }
  values
}
