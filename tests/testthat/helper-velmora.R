# A "velmora" result built from a parent vector and bidirected pairs in
# internal numbering, with the fields that the estimation layer reads.
local_velmora <- function(parents, bidirected, names = paste0("X", seq_len(length(parents) + 1L)),
                          seed = "11", prime = test_prime) {
  n <- length(parents) + 1L
  b <- matrix(as.integer(bidirected), ncol = 2L, dimnames = list(NULL, c("from", "to")))
  model <- structure(list(names = names, index = stats::setNames(seq_len(n), names),
                          parents = as.integer(parents),
                          directed = cbind(from = as.integer(parents), to = 2:n),
                          bidirected = b, tree = TRUE), class = "velmora_model")
  structure(list(model = model, raw = velmora_identify(b, as.integer(parents), seed, prime),
                 seed = seed, prime = prime, method = "tree"), class = "velmora")
}

named <- function(S, names) {
  dimnames(S) <- list(names, names)
  S
}
