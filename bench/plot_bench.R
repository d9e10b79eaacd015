# Time of plot() on models of growing size.
#
#   R_LIBS=<library with velmora> Rscript bench/plot_bench.R [repetitions] [large repetitions]
#
# Each model is drawn `repetitions` times (default 3; the large models
# `large repetitions` times, default 1) on a 900 x 600 PNG device, after one
# drawing to warm up; the figure is the CPU time of the R process per
# drawing (user plus system: on a shared machine the wall clock also counts
# the time spent waiting for a core), with the share spent routing the
# edges (scene_geometry) and whether it was drawn as an overview. A drawing
# that fails is reported with its error. The models: the chain with two
# solutions (3 arcs), six peers on a ring with all errors correlated (30
# arcs, lavaan adding the covariances of the exogenous motivations), an
# 18-variable tree (10 arcs), and random acyclic models with n variables,
# 1.5 n directed edges (each i -> j with i < j) and n / 2 bidirected pairs,
# n = 20, 40, 80, from set.seed(7001 + n); and models with latent
# variables, drawn as measurement models: lavaan's PoliticalDemocracy SEM
# (14 variables, 6 covariances), the HolzingerSwineford1939 CFA in two
# groups (two panels), the growth model with time-varying covariates, and
# six factors of four indicators each, all covariances free (30 variables,
# 15 covariances). Then the large ones: a CFA of 100 items as ten factors of
# ten (45 covariances, drawn in full) and as twenty factors of five (190
# covariances); random trees of 1,000 and 3,000 variables (each variable's
# parent uniform among the earlier ones, n / 10 random bidirected pairs,
# from set.seed(9001 + n); 13 kB of syntax at 1,000); y ~ x1 + ... + x400
# (a model: velmora() of it takes far longer than its drawing, and the
# drawing of a result differs only in its colours); and chains of 700 and
# 3,000 variables with one bidirected pair. The CFA of twenty factors and the
# tree of 1,000 variables are drawn once more in full (overview = FALSE,
# "/full"), where the library has that argument.
suppressPackageStartupMessages(library(velmora))
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
large_reps <- if (length(args) >= 2L) as.integer(args[2L]) else 1L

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

cfa <- function(k, m) {
  paste(sprintf("f%d =~ %s", seq_len(k), vapply(seq_len(k), function(i) paste0("x", (i - 1) * m + seq_len(m), collapse = " + "),
                                              "")), collapse = "\n")
}
random_tree <- function(n) {
  set.seed(9001 + n)
  parent <- vapply(2:n, function(i) sample.int(i - 1L, 1L), 1L)
  pairs <- matrix(sample.int(n, 2L * (n %/% 10L), replace = TRUE), ncol = 2L)
  pairs <- unique(t(apply(pairs[pairs[, 1] != pairs[, 2], , drop = FALSE], 1L, sort)))
  paste(c(sprintf("v%d ~ v%d", 2:n, parent), sprintf("v%d ~~ v%d", pairs[, 1], pairs[, 2])), collapse = "\n")
}
chain <- function(n) paste(c(sprintf("v%d ~ v%d", 2:n, seq_len(n - 1L)), "v1 ~~ v2"), collapse = "\n")

models <- list(chain = fit("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"),
               peers = fit(ring),
               tree18 = fit(tree),
               random20 = random_model(20L), random40 = random_model(40L), random80 = random_model(80L),
               pd = fit(pd), hs_2group = fit(hs, fun = "cfa", ngroups = 2, group.equal = "loadings"),
               growth = fit(growth, fun = "growth"), six = fit(six),
               cfa10x10 = fit(cfa(10, 10), fun = "cfa"), cfa20x5 = fit(cfa(20, 5), fun = "cfa"),
               tree1000 = fit(random_tree(1000), fun = "lavaan"), tree3000 = fit(random_tree(3000), fun = "lavaan"),
               y_x400 = velmora_model(paste0("y ~ ", paste0("x", 1:400, collapse = " + "))),
               chain700 = fit(chain(700)), chain3000 = fit(chain(3000)))
large <- c("cfa10x10", "cfa20x5", "tree1000", "tree3000", "y_x400", "chain700", "chain3000")
# Two of them also drawn in full (overview = FALSE), which routes every pair.
full <- c("cfa20x5", "tree1000")

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
file <- tempfile(fileext = ".png")
routing <- 0
overviews <- 0
invisible(suppressMessages(trace(velmora:::scene_geometry, exit = quote(routing <<- routing + (cpu() - started)),
                                 tracer = quote(started <- cpu()), print = FALSE, where = asNamespace("velmora"))))
overview <- exists("overview_geometry", envir = asNamespace("velmora"))
if (overview) {
  invisible(suppressMessages(trace(velmora:::overview_geometry, tracer = quote(overviews <<- overviews + 1),
                                   print = FALSE, where = asNamespace("velmora"))))
}
cat(sprintf("%-13s %9s %6s %6s %12s %8s %9s\n", "model", "variables", "edges", "pairs", "CPU s/plot", "routing",
            "overview"))
runs <- c(names(models), if (overview) paste0(full, "/full"))
for (name in runs) {
  in_full <- endsWith(name, "/full")
  x <- models[[sub("/full$", "", name)]]
  m <- if (inherits(x, "velmora")) x$model else x
  times <- if (sub("/full$", "", name) %in% large) large_reps else reps
  draw <- if (in_full) function() plot(x, overview = FALSE) else function() plot(x)
  grDevices::png(file, width = 900, height = 600)
  failed <- tryCatch({
    if (!(sub("/full$", "", name) %in% large)) draw()  # warm-up: loads igraph's drawing code
    routing <- 0
    overviews <- 0
    start <- cpu()
    for (i in seq_len(times)) draw()
    NULL
  }, error = function(e) conditionMessage(e))
  total <- (cpu() - start) / times
  grDevices::dev.off()
  if (!is.null(failed)) {
    cat(sprintf("%-13s %9d %6d %6d   failed: %s\n", name, length(m$names), nrow(m$directed), nrow(m$bidirected),
                substr(failed, 1, 60)))
    next
  }
  cat(sprintf("%-13s %9d %6d %6d %12.2f %7.0f%% %9s\n", name, length(m$names), nrow(m$directed), nrow(m$bidirected),
              total, 100 * routing / times / total, if (!overview) "-" else if (overviews > 0) "yes" else "no"))
}
unlink(file)
