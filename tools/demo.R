# An example identification: eight nodes, root 1, and bidirected edges chosen
# so that several kinds of answer appear.
library(velmora)

directed <- c(1L, 2L, 2L, 1L, 5L, 4L, 1L)            # parents of nodes 2..8
bidirected <- matrix(c(1L, 2L,  1L, 4L,  1L, 7L,
                       1L, 8L,  2L, 4L,  2L, 7L,
                       2L, 8L,  3L, 7L,  5L, 7L), ncol = 2, byrow = TRUE)

cat("Parents of nodes 2..8:", directed, "\n")
cat("Bidirected edges:    ", apply(bidirected, 1, paste, collapse = "<->"), "\n\n")

fit <- velmora_identify(bidirected, directed, seed = "2026", prime = "288230376151711813")
print(velmora_table(fit), row.names = FALSE)
cat("\nseed", fit$seed, " prime", fit$prime, "\n")
cat("Passing them back repeats the run exactly:",
    identical(fit, velmora_identify(bidirected, directed, fit$seed, fit$prime)), "\n")
