# A "velmora" result of a model given by a parent vector and bidirected pairs
# in internal numbering, through the real model layer: edge lists in names
# written parent before child, which keeps the numbering.
local_velmora <- function(parents, bidirected, names = paste0("X", seq_len(length(parents) + 1L)),
                          seed = "11", prime = test_prime) {
  n <- length(parents) + 1L
  b <- matrix(as.integer(bidirected), ncol = 2L)
  edges <- data.frame(from = names[parents], to = names[-1L], stringsAsFactors = FALSE)
  pairs <- if (nrow(b)) cbind(names[b[, 1L]], names[b[, 2L]]) else NULL
  model <- if (n == 1L) velmora_model(integer(0), matrix(integer(0), 0L, 2L)) else velmora_model(edges, pairs)
  fit <- velmora(model, seed = seed, prime = prime)
  if (n > 1L) stopifnot(identical(fit$model$names, names))
  fit
}

named <- function(S, names) {
  dimnames(S) <- list(names, names)
  S
}
