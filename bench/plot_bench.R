# Time of plot() on models of growing size.
#
#   R_LIBS=<library with velmora> Rscript bench/plot_bench.R [repetitions]
#
# Each model is drawn `repetitions` times (default 3) on a 900 x 600 PNG
# device; the figure is the CPU time of the R process per drawing (user plus
# system: on a shared machine the wall clock also counts the time spent
# waiting for a core), with the share spent routing the edges
# (scene_geometry), which is where the time goes. The models: the chain with
# two solutions (3 arcs), six peers on a ring with all errors correlated (30
# arcs, lavaan adding the covariances of the exogenous motivations), an
# 18-variable tree (10 arcs), and random acyclic models with n variables, 1.5 n
# directed edges (each i -> j with i < j) and n / 2 bidirected pairs, n = 20,
# 40, 80, from set.seed(7001 + n); and models with latent variables, drawn as
# measurement models: lavaan's PoliticalDemocracy SEM (14 variables, 6
# covariances), the HolzingerSwineford1939 CFA in two groups (two panels),
# the growth model with time-varying covariates, and six factors of four
# indicators each, all covariances free (30 variables, 15 covariances).
suppressPackageStartupMessages(library(velmora))
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 3L

ring <- paste(c(sprintf("score%d ~ motiv%d + score%d + score%d", 1:6, 1:6, c(6, 1:5), c(2:6, 1)),
                sprintf("score%d ~~ %s", 1:5, vapply(1:5, function(i) paste0("score", (i + 1):6, collapse = " + "), ""))),
              collapse = "\n")
tree <- paste("parent_edu ~ ses", "income ~ ses", "neighbourhood ~ ses", "reading_age7 ~ parent_edu",
              "maths_age7 ~ parent_edu", "reading_age11 ~ reading_age7", "maths_age11 ~ maths_age7",
              "gcse ~ reading_age11", "alevels ~ gcse", "degree ~ alevels", "housing ~ income",
              "health ~ income", "wellbeing ~ health", "school_quality ~ neighbourhood",
              "peer_group ~ neighbourhood", "truancy ~ peer_group", "first_job ~ degree",
              "ses ~~ parent_edu + income", "reading_age7 ~~ maths_age7", "gcse ~~ alevels + truancy",
              "health ~~ wellbeing + housing", "neighbourhood ~~ school_quality", "degree ~~ first_job + income",
              sep = "\n")

random_model <- function(n) {
  set.seed(7001 + n)
  names <- sprintf("v%02d", seq_len(n))
  all <- which(upper.tri(diag(n)), arr.ind = TRUE)
  d <- all[sample(nrow(all), round(1.5 * n)), , drop = FALSE]
  used <- sort(unique(as.vector(d)))
  candidates <- all[all[, 1] %in% used & all[, 2] %in% used, , drop = FALSE]
  b <- candidates[sample(nrow(candidates), n %/% 2), , drop = FALSE]
  velmora_model(data.frame(from = names[d[, 1]], to = names[d[, 2]]),
                data.frame(from = names[b[, 1]], to = names[b[, 2]]))
}

pd <- paste("ind60 =~ x1 + x2 + x3", "dem60 =~ y1 + a*y2 + b*y3 + c*y4", "dem65 =~ y5 + a*y6 + b*y7 + c*y8",
            "dem60 ~ ind60", "dem65 ~ ind60 + dem60", "y1 ~~ y5", "y2 ~~ y4 + y6", "y3 ~~ y7", "y4 ~~ y8",
            "y6 ~~ y8", sep = "\n")
hs <- "visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9"
growth <- paste("i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4", "s =~ 0*t1 + 1*t2 + 2*t3 + 3*t4", "i ~ x1 + x2", "s ~ x1 + x2",
                "t1 ~ c1", "t2 ~ c2", "t3 ~ c3", "t4 ~ c4", sep = "\n")
six <- paste(sprintf("f%d =~ %s", 1:6, vapply(1:6, function(i) paste0("item", i, "_", 1:4, collapse = " + "), "")),
             collapse = "\n")
fit <- function(x, ...) velmora(x, seed = "1", prime = "288230376151711813", ...)

models <- list(chain = fit("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"),
               peers = fit(ring),
               tree18 = fit(tree),
               random20 = random_model(20L), random40 = random_model(40L), random80 = random_model(80L),
               pd = fit(pd), hs_2group = fit(hs, fun = "cfa", ngroups = 2, group.equal = "loadings"),
               growth = fit(growth, fun = "growth"), six = fit(six))

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
file <- tempfile(fileext = ".png")
routing <- 0
invisible(suppressMessages(trace(velmora:::scene_geometry, exit = quote(routing <<- routing + (cpu() - started)),
                                 tracer = quote(started <- cpu()), print = FALSE, where = asNamespace("velmora"))))
cat(sprintf("%-9s %9s %6s %6s %12s %10s\n", "model", "variables", "edges", "pairs", "CPU s/plot", "routing"))
for (name in names(models)) {
  x <- models[[name]]
  m <- if (inherits(x, "velmora")) x$model else x
  grDevices::png(file, width = 900, height = 600)
  plot(x)  # warm-up: loads igraph's drawing code
  routing <- 0
  start <- cpu()
  for (i in seq_len(reps)) plot(x)
  total <- (cpu() - start) / reps
  grDevices::dev.off()
  cat(sprintf("%-9s %9d %6d %6d %12.2f %9.0f%%\n", name, length(m$names), nrow(m$directed), nrow(m$bidirected),
              total, 100 * routing / reps / total))
}
unlink(file)
