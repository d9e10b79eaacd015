#!/usr/bin/env Rscript
# Compares two builds of velmora on a corpus of models: every model is read
# and run in each build, and the model objects (lavaan's table, the RAM form
# and the views), the engine's answer and the repairs (kind, words, reason,
# free directions, syntax) must be identical. A speed change of the reading
# or the repair search is meant to change none of them.
#
#   Rscript tools/compare_runs.R OLD_LIBRARY NEW_LIBRARY
#
# Each build runs in a process of its own (R_LIBS set to its library) and
# saves its results; the differences are printed, and the exit status is 1
# when there are any.
args <- commandArgs(trailingOnly = TRUE)

corpus <- function() {
  bifactor <- function(k, per) {
    x <- paste0("x", seq_len(k * per))
    paste(c(paste("g =~", paste(x, collapse = " + ")),
            vapply(seq_len(k), function(f) sprintf("s%d =~ %s", f, paste(x[(f - 1) * per + seq_len(per)],
                                                                            collapse = " + ")), "")),
          collapse = "\n")
  }
  riclpm <- paste("RIx =~ 1*x1 + 1*x2", "RIy =~ 1*y1 + 1*y2", "wx1 =~ 1*x1", "wx2 =~ 1*x2", "wy1 =~ 1*y1",
                  "wy2 =~ 1*y2", "wx2 + wy2 ~ wx1 + wy1", "wx1 ~~ wy1", "wx2 ~~ wy2", "RIx ~~ RIx", "RIy ~~ RIy",
                  "RIx ~~ RIy", "x1 ~~ 0*x1", "x2 ~~ 0*x2", "y1 ~~ 0*y1", "y2 ~~ 0*y2", sep = "\n")
  pd <- paste("ind60 =~ x1 + x2 + x3", "dem60 =~ y1 + a*y2 + b*y3 + c*y4", "dem65 =~ y5 + a*y6 + b*y7 + c*y8",
              "dem60 ~ ind60", "dem65 ~ ind60 + dem60", "y1 ~~ y5", "y2 ~~ y4 + y6", "y3 ~~ y7", "y4 ~~ y8",
              "y6 ~~ y8", sep = "\n")
  growth3 <- "i =~ 1*y1 + 1*y2 + 1*y3\ns =~ 0*y1 + 1*y2 + 2*y3\nq =~ 0*y1 + 1*y2 + 4*y3"
  two_indicator <- function(k) paste(sprintf("F%d =~ a%d + b%d", seq_len(k), seq_len(k), seq_len(k)), collapse = "\n")
  reciprocal <- function(k) {
    paste(vapply(seq_len(k), function(j) {
      sprintf("y%d + z%d ~ u%d + v%d\ny%d ~ z%d\nz%d ~ y%d\ny%d ~~ z%d", j, j, j, j, j, j, j, j, j, j)
    }, ""), collapse = "\n")
  }
  list(
    list(bifactor(3, 3), fun = "cfa"), list(bifactor(4, 4), fun = "cfa"), list(bifactor(6, 4), fun = "cfa"),
    list(bifactor(3, 3), fun = "cfa", std.lv = TRUE),
    list(two_indicator(8), fun = "cfa", orthogonal = TRUE), list(two_indicator(3), fun = "cfa"),
    list(reciprocal(2)), list(reciprocal(5)),
    list(growth3, fun = "growth"), list(riclpm, fun = "lavaan", auto.var = TRUE),
    list("M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nab := a*b\ntotal := c + a*b"),
    list("F =~ y1\ny1 ~~ y1\nF ~ x"),
    list("F =~ y1\nF ~ x", fun = "lavaan", auto.var = TRUE, auto.fix.first = TRUE),
    list("y1 + y2 ~ x1 + x2\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2"),
    list("  y1 + y2 ~ x1 + x2 # causes\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2"),
    list("F =~ x1 + x2"), list("F =~ NA*x1 + x2 + x3"), list("F =~ x1 + x2 # two indicators\nx1 ~~ x1"),
    list("G =~ x3 + x2 + x4; F =~ x1 + x2\nF ~~ 0*G"), list("F =~ x1 +\n  x2"),
    list("F =~ x1 + x2 + x3\nF ~ NA*1", ngroups = 2, group.equal = c("loadings", "intercepts")),
    list("F =~ x1 + x2 + x3\nF ~ c(0, NA)*1", ngroups = 2, group.equal = "loadings"),
    list("F =~ x1 + x2 + c(0, NA)*x3", ngroups = 2),
    list("F =~ u1 + u2 + u3 + u4\nF ~ c(0, NA)*1", ngroups = 2, group.equal = "loadings", ordered = TRUE,
         categories = 2, parameterization = "theta"),
    list("f =~ u1 + u2 + u3", ordered = TRUE, categories = 2),
    list("group: 1\n f =~ x1 + x2 + x3\ngroup: 2\n f =~ x1 + x2 + x3\n f ~ NA*1"),
    list("level: 1\n fw =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n fb =~ y1 + y2 + y3", cluster = "school"),
    list("level: 1\n fw =~ y1 + y2 + y3\n fw ~ x1\nlevel: 2\n fb =~ y1 + y2 + y3\n y1 ~~ y2", cluster = "school"),
    list("efa(\"b\")*f1 + efa(\"b\")*f2 =~ x1 + x2 + x3 + x4 + x5 + x6\nf1 ~~ f2"),
    list("M ~ T\nY ~ M + T\nT ~~ Y"), list("X ~ Z\nY ~ X\nX ~~ Y", fun = "lavaan", auto.var = TRUE),
    list("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", fun = "lavaan", auto.var = TRUE, fixed.x = FALSE),
    list("x1 =~ x2 + x3 + x4\nF =~ x1 + x5 + x6"), list("Y ~ X + M\nX ~~ Y\nM ~~ Y"),
    list("F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5\nF1 ~ F2\nF2 ~ F1"),
    list("F1 =~ x1 + 0.5*x2 + x3\nF2 =~ x4 + a*x5 + a*x6\nF2 ~ F1\nF1 ~~ 2*F1"),
    list("F =~ x1 + x2 + x3 + x4\nx1 ~~ x2\nx3 ~~ x4\nx1 ~~ x3", std.lv = TRUE),
    list("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9"),
    list(pd), list(paste0("y ~ ", paste0("x", 1:60, collapse = " + "))),
    list("F =~ x1 + x2 + x3\nx1 ~ 1\nF ~ 1", meanstructure = TRUE),
    list("eta1 =~ y1 + y2\neta2 =~ y3 + y4\neta2 ~ eta1\neta1 ~ x\ny1 ~~ y3", fun = "sem"),
    # Every way of writing that the syntax edits meet: formulas edited several
    # times on a line of semicolons, over continuation lines with comments,
    # values written before terms and newlines at the end, labels with :=
    # and == lines, shorthand lines of several left-hand sides beside other
    # formulas or continued, several groups with c(...) modifiers, and
    # blocks of groups and of levels.
    list("g =~ x1 + x2 + x3 + x4 + x5 + x6; s1 =~ x1 + x2 + x3; s2 =~ x4 + x5 + x6", fun = "cfa"),
    list(paste("# a bifactor model", "g =~ x1 + x2 + # first", "  x3 + x4 +", "  x5 + x6; s1 =~ x1 + x2 + x3 ! the first",
               "s2 =~ x4 +", " x5 + x6 # second", "", sep = "\n"), fun = "cfa"),
    list("g =~ NA*x1 + 0.5*x2 + x3 + NA*x4 + x5 + x6\ns1 =~ x1 + x2 + x3\ns2 =~ x4 + 1*x5 + x6\n\n\n", fun = "cfa"),
    list("g =~ x1 + a*x2 + b*x3 + x4 + x5 + x6\ns1 =~ x1 + x2 + x3\ns2 =~ x4 + x5 + x6\nab := a*b\na == b", fun = "cfa"),
    list("F =~ x1 + l2*x2 + l3*x3\nl2 == l3\nG =~ x4 + x5", fun = "cfa", orthogonal = TRUE),
    list("a ~ b; y1 + y2 ~ x1 + x2 # causes\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2"),
    list("y1 + y2 ~ x1 +\n  x2 # both\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2"),
    list("F =~ x1 + c(0.5, NA)*x2 + x3 + x4\nG =~ x5 + x6", fun = "cfa", ngroups = 2, orthogonal = TRUE),
    list("g =~ x1 + x2 + x3 + x4 + x5 + x6\ns1 =~ x1 + x2 + x3\ns2 =~ x4 + x5 + x6", fun = "cfa", ngroups = 2),
    list(paste("group: 1", " g =~ x1 + x2 + x3 + x4", " s1 =~ x1 + x2", " s2 =~ x3 + x4", "group: 2",
               " g =~ x1 + x2 + x3 + x4", " s1 =~ x1 + x2", " s2 =~ x3 + x4", sep = "\n"), fun = "cfa"),
    list(paste("level: 1", " g =~ y1 + y2 + y3 + y4", " s1 =~ y1 + y2", " s2 =~ y3 + y4", "level: 2",
               " fb =~ y1 + y2 + y3 + y4", sep = "\n"), fun = "cfa", cluster = "school")
  )
}

run_corpus <- function(out) {
  suppressMessages(library(velmora))
  results <- lapply(corpus(), function(case) {
    run <- function() do.call(velmora, c(case, list(seed = "1", prime = "288230376151711813")))
    fit <- tryCatch(withr::with_options(list(velmora.count_limit = 1), suppressWarnings(run())),
                    error = function(e) conditionMessage(e))
    if (is.character(fit)) return(list(error = fit))
    model <- fit$model
    model$call <- NULL
    list(model = unclass(model), engine = fit$engine[setdiff(names(fit$engine), "time")],
         repairs = fit$repairs, print = utils::capture.output(print(fit)))
  })
  saveRDS(results, out)
}

if (length(args) == 1L) {
  run_corpus(args[1])
  quit(save = "no")
}
if (length(args) != 2L) stop("usage: Rscript tools/compare_runs.R OLD_LIBRARY NEW_LIBRARY")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
files <- vapply(1:2, function(i) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, out),
                    env = paste0("R_LIBS=", normalizePath(args[i])))
  if (status != 0L) stop("the run with library ", args[i], " failed")
  out
}, "")
old <- readRDS(files[1])
new <- readRDS(files[2])
cases <- corpus()
different <- 0L
for (k in seq_along(old)) {
  for (part in union(names(old[[k]]), names(new[[k]]))) {
    same <- isTRUE(all.equal(old[[k]][[part]], new[[k]][[part]], check.attributes = TRUE))
    if (!same) {
      different <- different + 1L
      cat(sprintf("model %d (%s): %s differ\n", k, gsub("\n", "; ", substr(cases[[k]][[1]], 1, 60)), part))
      print(all.equal(old[[k]][[part]], new[[k]][[part]]))
    }
  }
}
cat(sprintf("%d models compared, %d parts differ\n", length(old), different))
quit(status = if (different > 0L) 1L else 0L)
