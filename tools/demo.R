# The example of the README: a model in lavaan syntax, identified, read line
# by line, summarised, and repeated from its seed and prime.
library(velmora)

model <- "
  edu    ~ ses
  health ~ ses
  income ~ ses
  job    ~ edu
  sat    ~ income
  ses ~~ edu + health + income + sat
  sat ~~ edu + health + job + income
"
cat("The model, in lavaan syntax:", model, "\n")

fit <- velmora(model, seed = "1", prime = "288230376151711813")
print(fit)
cat("\n")
print(summary(fit))
cat("\nPassing the seed and prime back repeats the run exactly:",
    identical(fit, velmora(model, seed = fit$seed, prime = fit$prime)), "\n")
