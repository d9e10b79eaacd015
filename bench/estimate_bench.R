# Estimation against identification on random trees with n = 2,000 variables.
#
#   R_LIBS=build/rlib Rscript bench/estimate_bench.R [n] [repetitions]
#
# A random tree (each node's parent uniform among the earlier nodes) with
# n/100, n/10 and n random bidirected pairs, or half of the nodes joined to the
# root (their edges identified along paths), real parameters, and the exact
# covariance matrix of the model. Times (CPU time of the R process, user plus
# system, averaged over the repetitions; on a shared machine the wall clock
# also counts the time spent waiting for a core):
# the identification (velmora_identify on the internal numbering, what
# velmora() runs), velmora_estimate() from the covariance matrix with its
# defaults (above 500 variables: no residuals on all missing pairs, diagonal
# check of S), velmora_estimate() with residuals = TRUE, and the ratio
# estimate / identification. Every run checks that the one-valued estimates
# are the true values.
suppressPackageStartupMessages(library(velmora))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 2000L
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 10L
prime <- "288230376151711813"

make_fit <- function(parents, pairs, seed) {
  names <- paste0("V", seq_len(n))
  model <- structure(list(names = names, index = stats::setNames(seq_len(n), names),
                          parents = parents, directed = cbind(from = parents, to = 2:n),
                          bidirected = pairs, tree = TRUE), class = "velmora_model")
  if (exists("velmora", mode = "function")) {
    fit <- velmora(model, seed = seed, prime = prime)
  } else {
    fit <- structure(list(model = model, raw = velmora_identify(pairs, parents, seed, prime),
                          seed = seed, prime = prime, method = "tree"), class = "velmora")
  }
  fit
}

# CPU time per run of `reps` runs in a row (the process's CPU clock ticks in
# hundredths of a second, too coarse for a single estimation).
timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- system.time(for (r in seq_len(reps)) eval(expr, env))
  (t[["user.self"]] + t[["sys.self"]]) / reps
}

set.seed(20261216)
parents <- vapply(2:n, function(k) sample.int(k - 1L, 1L), 0L)
cat(sprintf("n = %d, CPU seconds per run (mean of %d runs)\n", n, reps))
cat(sprintf("%12s %6s %9s %9s %9s %7s %9s %6s\n", "model", "pairs", "identify", "estimate", "with_res",
            "ratio", "ratio_res", "paths"))
random_pairs <- function(count, from = 1L) {
  pairs <- unique(t(apply(matrix(sample(from:n, 4L * count, replace = TRUE), ncol = 2L), 1L, sort)))
  pairs[pairs[, 1L] != pairs[, 2L], , drop = FALSE][seq_len(count), , drop = FALSE]
}
configurations <- list(
  "n/100 pairs" = function() random_pairs(n %/% 100L),
  "n/10 pairs" = function() random_pairs(n %/% 10L),
  "n pairs" = function() random_pairs(n),
  # Half of the nodes joined to the root: their edges are identified along
  # paths of missing-edge equations from the other half.
  "half rooted" = function() unique(rbind(cbind(1L, sort(sample(2:n, n %/% 2L))),
                                          random_pairs(n %/% 20L, 2L)))
)
for (label in names(configurations)) {
  pairs <- configurations[[label]]()
  count <- nrow(pairs)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  storage.mode(pairs) <- "integer"
  colnames(pairs) <- c("from", "to")
  lambda <- c(0, stats::runif(n - 1L, 0.3, 1) * sample(c(-1, 1), n - 1L, replace = TRUE))
  omega_pair <- stats::runif(count, -0.3, 0.3)
  omega_diag <- 1 + tabulate(c(pairs), n) * 0.3
  S <- velmora:::tree_covariance(c(1L, parents), pairs, lambda, omega_diag, omega_pair)
  dimnames(S) <- list(paste0("V", seq_len(n)), paste0("V", seq_len(n)))
  t_identify <- timed(velmora_identify(pairs, parents, "1", prime))
  fit <- make_fit(parents, pairs, "1")
  invisible(velmora_estimate(fit, S))          # warm-up: loads Matrix once
  t_estimate <- timed(est <- velmora_estimate(fit, S))
  t_residuals <- timed(velmora_estimate(fit, S, residuals = TRUE))
  one <- est$edges$status == "one value"
  stopifnot(isTRUE(all.equal(est$edges$estimate[one], lambda[est$edges$to_node[one]], tolerance = 1e-6)))
  cat(sprintf("%12s %6d %9.3f %9.3f %9.3f %7.3f %9.3f %6d\n", label, count, t_identify, t_estimate, t_residuals,
              t_estimate / t_identify, t_residuals / t_identify,
              length(est$plan$path_nodes)))
}
