# Calibration of the weak-identification check of velmora_check().
#
#   R CMD INSTALL -l build/rlib . &&
#     OPENBLAS_NUM_THREADS=1 R_LIBS=build/rlib Rscript bench/weak_bench.R [replications] [workers] [output directory]
#
# Simulated normal data from population values that range from well to
# barely identified, at several sample sizes, fitted by lavaan; for every
# converged fit the identification strength and standard-error inflation of
# each direction that velmora measures (velmora:::weak_identification(), the
# computation behind velmora_check()). One BLAS thread per process: lavaan's
# small matrices gain nothing from more, and idle BLAS threads spin.
#
# The truth of a setting (population and n) is the strength of the
# parameter on which its identification rests, `identifying` (the loading
# or path at whose zero the model is not identified): its true value over
# its standard error at n (lavaan's fit of the population covariance matrix
# with sample.nobs = n), z0. A setting is weakly identified when z0 < 3.16:
# for an instrument, z0^2 is the concentration parameter, and below 10 is
# the weak-instrument rule of thumb of Staiger and Stock. For the
# well-identified reference, z0 is the smallest over its free loadings.
# Beside it, each setting's convergence rate and the smallest coverage of
# the 95% Wald intervals (estimate +- 1.96 se) over its free parameters
# show what weak identification does to lavaan's inference (coverage alone
# is no truth: lavaan's standard errors can be so large that the intervals
# cover, and at n = 100 well-identified variances cover 89% to 92%).
#
# Prints, and writes to weak_bench.csv (one row per setting) and
# weak_fits.csv (one row per fit) in the output directory (build/weak-bench
# by default), the flag rate of each setting, and
# the false-alarm and miss rates of the rule "strength below c standard
# errors and some standard error inflated at least m times" for a grid of
# c and m. Fixed seeds: the run is the same with any number of workers.

args <- commandArgs(TRUE)
replications <- if (length(args) >= 1L) as.integer(args[1]) else 300L
workers <- if (length(args) >= 2L) as.integer(args[2]) else 2L
suppressPackageStartupMessages({
  library(lavaan)
  library(velmora)
})

# Population syntax with every value fixed, the syntax fitted, and the
# fitting function. The scale of each factor is its first loading, fixed at
# 1 in the population too, so the fitted parameters are the population's.
two_factor <- function(loading) list(
  shape = "two factors, F2 =~ b2 weak", value = loading,
  population = sprintf(paste("F1 =~ 1*a1 + 0.8*a2 + 0.7*a3", "F2 =~ 1*b1 + %s*b2", "F1 ~~ 1*F1", "F2 ~~ 1*F2",
                             "F1 ~~ 0.5*F2", "a1 ~~ 0.5*a1", "a2 ~~ 0.5*a2", "a3 ~~ 0.5*a3", "b1 ~~ 0.5*b1",
                             "b2 ~~ 0.5*b2", sep = "\n"), loading),
  model = "F1 =~ a1 + a2 + a3\nF2 =~ b1 + b2", fun = "cfa", identifying = "F2 =~ b2")
weak_loading <- function(loading) list(
  shape = "one factor, y3 loading weak", value = loading,
  population = sprintf(paste("F =~ 1*y1 + 0.8*y2 + %s*y3", "F ~~ 1*F", "y1 ~~ 0.5*y1", "y2 ~~ 0.5*y2",
                             "y3 ~~ 0.5*y3", sep = "\n"), loading),
  model = "F =~ y1 + y2 + y3", fun = "cfa", identifying = "F =~ y3")
instrument <- function(path) list(
  shape = "instrument Z of X weak", value = path,
  population = sprintf(paste("X ~ %s*Z", "Y ~ 0.5*X", "X ~~ 1*X", "Y ~~ 1*Y", "X ~~ 0.5*Y", "Z ~~ 1*Z",
                             sep = "\n"), path),
  model = "X ~ Z\nY ~ X\nX ~~ Y", fun = "sem", identifying = "X ~ Z")
three_factor <- function(value = NA) list(
  shape = "three factors, well identified", value = value,
  population = paste("F1 =~ 1*x1 + 0.8*x2 + 0.7*x3", "F2 =~ 1*x4 + 0.9*x5 + 0.6*x6", "F3 =~ 1*x7 + 0.7*x8 + 0.8*x9",
                     "F1 ~~ 1*F1", "F2 ~~ 0.8*F2", "F3 ~~ 1.2*F3", "F1 ~~ 0.4*F2", "F1 ~~ 0.3*F3", "F2 ~~ 0.5*F3",
                     paste0("x", 1:9, " ~~ ", c(0.5, 0.6, 0.7, 0.4, 0.5, 0.8, 0.6, 0.7, 0.5), "*x", 1:9,
                            collapse = "\n"), sep = "\n"),
  model = "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6\nF3 =~ x7 + x8 + x9", fun = "cfa",
  identifying = c("F1 =~ x2", "F1 =~ x3", "F2 =~ x5", "F2 =~ x6", "F3 =~ x8", "F3 =~ x9"))

sizes <- c(100L, 250L, 500L, 1000L, 5000L)
populations <- c(lapply(c(0.8, 0.4, 0.2, 0.1, 0.05, 0.02), two_factor),
                 lapply(c(0.8, 0.4, 0.2, 0.1, 0.05, 0.02), weak_loading),
                 lapply(c(0.5, 0.3, 0.2, 0.1, 0.05, 0.02), instrument),
                 list(three_factor()))
settings <- do.call(rbind, lapply(seq_along(populations), function(i) data.frame(population = i, n = sizes)))
settings$setting <- seq_len(nrow(settings))

# The population covariance matrix and the true value of every free
# parameter of the fitted model, in lavaan's order.
truth <- function(pop) {
  implied <- lavaan(pop$population, do.fit = FALSE, fixed.x = FALSE)
  sigma <- lavInspect(implied, "implied")$cov
  pt <- parTable(implied)
  template <- do.call(pop$fun, list(model = pop$model, sample.cov = sigma, sample.nobs = 1000L, do.fit = FALSE))
  free <- parTable(template)
  free <- free[free$free > 0L, ]
  free <- free[order(free$free), ]
  value <- pt$ustart[match(paste(free$lhs, free$op, free$rhs), paste(pt$lhs, pt$op, pt$rhs))]
  # lavaan writes a covariance once, either way round.
  other <- is.na(value)
  value[other] <- pt$ustart[match(paste(free$rhs, free$op, free$lhs)[other], paste(pt$lhs, pt$op, pt$rhs))]
  population <- do.call(pop$fun, list(model = pop$model, sample.cov = sigma, sample.nobs = 1000L))
  pe <- parameterEstimates(population)
  at <- match(pop$identifying, paste(pe$lhs, pe$op, pe$rhs))
  # The z of the identifying parameters at n = 1000, which grows as sqrt(n).
  z1000 <- min(abs(pe$est[at]) / pe$se[at])
  list(sigma = sigma, value = value, names = paste(free$lhs, free$op, free$rhs), z1000 = z1000)
}

one_fit <- function(pop, known, n) {
  x <- matrix(stats::rnorm(n * ncol(known$sigma)), n) %*% chol(known$sigma)
  colnames(x) <- colnames(known$sigma)
  # The sample moments are all that lavaan's ML fit of complete normal data
  # reads (it rescales the covariance to divide by n, as with the data).
  fit <- tryCatch(suppressWarnings(do.call(pop$fun, list(model = pop$model, sample.cov = stats::cov(x),
                                                         sample.nobs = n))),
                  error = function(e) NULL)
  if (is.null(fit) || !isTRUE(lavInspect(fit, "converged"))) return(NULL)
  weak <- tryCatch(velmora:::weak_identification(fit, strength = Inf, inflation = 1.5), error = function(e) NULL)
  if (is.null(weak)) return(NULL)
  est <- coef(fit)
  se <- sqrt(pmax(0, diag(vcov(fit))))
  directions <- weak$directions
  list(covered = abs(est - known$value) <= 1.96 * se,
       strength = weak$strength, singular_value = weak$singular_value, directions = directions)
}

run_setting <- function(row) {
  pop <- populations[[row$population]]
  known <- truth(pop)
  fits <- lapply(seq_len(replications), function(r) one_fit(pop, known, row$n))
  kept <- Filter(Negate(is.null), fits)
  covered <- if (length(kept)) do.call(rbind, lapply(kept, `[[`, "covered")) else NULL
  per_fit <- do.call(rbind, lapply(seq_along(kept), function(r) {
    d <- kept[[r]]$directions
    data.frame(setting = row$setting, fit = r, strength = kept[[r]]$strength,
               singular_value = kept[[r]]$singular_value,
               # The weakest direction of the fit under each rule: every
               # measured direction as (strength, inflation).
               pairs = paste(sprintf("%.4g:%.4g", d$strength, d$inflation), collapse = ";"))
  }))
  coverage <- if (is.null(covered)) NA_real_ else colMeans(covered)
  list(setting = data.frame(setting = row$setting, shape = pop$shape, value = pop$value, n = row$n,
                            z0 = known$z1000 * sqrt((row$n - 1) / 999),
                            converged = length(kept) / replications,
                            coverage = if (is.null(covered)) NA_real_ else min(coverage),
                            worst = if (is.null(covered)) NA_character_ else known$names[which.min(coverage)],
                            stringsAsFactors = FALSE),
       fits = per_fit)
}

if (workers > 1L) future::plan(future::multisession, workers = workers) else future::plan(future::sequential)
started <- proc.time()
results <- future.apply::future_lapply(split(settings, settings$setting), run_setting,
                                       future.seed = 20240601L, future.scheduling = Inf,
                                       future.packages = c("lavaan", "velmora"))
elapsed <- (proc.time() - started)[["elapsed"]]
future::plan(future::sequential)

by_setting <- do.call(rbind, lapply(results, `[[`, "setting"))
fits <- do.call(rbind, lapply(results, `[[`, "fits"))
by_setting$truth <- ifelse(by_setting$z0 < sqrt(10), "weak", "well")

# A fit is flagged under (c, m) when some measured direction has strength
# below c and inflates some standard error at least m times.
flag <- function(pairs, c, m) {
  vapply(strsplit(pairs, ";", fixed = TRUE), function(p) {
    v <- matrix(as.numeric(unlist(strsplit(p, ":", fixed = TRUE))), 2L)
    any(v[1, ] < c & v[2, ] >= m)
  }, TRUE)
}
truth_of_fit <- by_setting$truth[match(fits$setting, by_setting$setting)]
z0_of_fit <- by_setting$z0[match(fits$setting, by_setting$setting)]
# Near z0 = 3.16 any rule errs about half the time (one sample's estimate
# of a strength at the threshold); the rates away from it, z0 >= 5 and
# z0 <= 2, say how often the check is wrong where the answer is clear.
clear_well <- z0_of_fit >= 5
clear_weak <- z0_of_fit <= 2
grid <- expand.grid(strength = c(1, 1.5, 2, 2.5, 3, 3.5, 4, 5, Inf), inflation = c(1.5, 2, 3, 5, 10))
grid$false_alarm <- grid$miss <- grid$false_alarm_clear <- grid$miss_clear <- NA_real_
for (i in seq_len(nrow(grid))) {
  f <- flag(fits$pairs, grid$strength[i], grid$inflation[i])
  grid$false_alarm[i] <- mean(f[truth_of_fit == "well"])
  grid$miss[i] <- mean(!f[truth_of_fit == "weak"])
  grid$false_alarm_clear[i] <- mean(f[clear_well])
  grid$miss_clear[i] <- mean(!f[clear_weak])
}
grid <- grid[, c("strength", "inflation", "false_alarm", "miss", "false_alarm_clear", "miss_clear")]
default <- list(strength = 3, inflation = 2)
fits$flagged <- flag(fits$pairs, default$strength, default$inflation)
by_setting$flagged <- vapply(by_setting$setting, function(s) mean(fits$flagged[fits$setting == s]), 0)
by_setting$median_strength <- vapply(by_setting$setting, function(s) stats::median(fits$strength[fits$setting == s]), 0)

out <- if (length(args) >= 3L) args[3] else file.path("build", "weak-bench")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
utils::write.csv(by_setting, file.path(out, "weak_bench.csv"), row.names = FALSE)
utils::write.csv(fits, file.path(out, "weak_fits.csv"), row.names = FALSE)
options(width = 160)
cat(sprintf("%d settings x %d replications, %d workers, %.0f s\n\n", nrow(settings), replications, workers, elapsed))
print(by_setting, row.names = FALSE, digits = 3)
cat("\nFalse-alarm rate (flagged fits of well-identified settings) and miss rate (unflagged fits of weak settings):\n")
print(grid, row.names = FALSE, digits = 3)
rates <- function(label, keep) {
  cat(sprintf("  %-32s false alarms %.3f of %d fits (z0 >= 5: %.3f of %d), misses %.3f of %d (z0 <= 2: %.3f of %d)\n",
              label, mean(fits$flagged[keep & truth_of_fit == "well"]), sum(keep & truth_of_fit == "well"),
              mean(fits$flagged[keep & clear_well]), sum(keep & clear_well),
              mean(!fits$flagged[keep & truth_of_fit == "weak"]), sum(keep & truth_of_fit == "weak"),
              mean(!fits$flagged[keep & clear_weak]), sum(keep & clear_weak)))
}
cat(sprintf("\nAt the defaults (strength %s, inflation %s):\n", default$strength, default$inflation))
rates("all shapes", rep(TRUE, nrow(fits)))
for (shape in unique(by_setting$shape)) rates(shape, fits$setting %in% by_setting$setting[by_setting$shape == shape])
