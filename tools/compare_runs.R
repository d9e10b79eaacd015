#!/usr/bin/env Rscript
# Compares two builds of velmora on a corpus of models: every model is read
# and run in each build, and the model objects (lavaan's table, the RAM form
# and the views), the engine's answer, the repairs (kind, words, reason,
# free directions, syntax), the prints and every warning and error must be
# identical. A speed change of the reading or the repair search is meant to
# change none of them.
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
               " fb =~ y1 + y2 + y3 + y4", sep = "\n"), fun = "cfa", cluster = "school"),
    # Labels, constraints and defined parameters: shared labels, the option
    # constraints, inequalities, a nonlinear definition and a refusal.
    list("y ~ a*x1 + a*x2 + x3"), list("y ~ a*x1 + b*x2 + x3", constraints = "a == b"),
    list("y ~ a*x1 + b*x2 + c*x3\na == 2*b + 1\nc > 0\nd := a*b"),
    list("y ~ a*x1 + b*x2 + c*x3\na == b*c"), list("y ~ a*x1 + b*x2\na*b == 1"),
    list("F =~ p1*x1 + p2*x2 + p3*x3\np1 + p2 + p3 == 3", fun = "cfa"),
    list("F =~ x1 + x2 + x3 + x4", fun = "cfa", effect.coding = "loadings"),
    # Groups: partial equality, labels per group, fixed.x with groups.
    list("F =~ x1 + x2 + x3 + x4", fun = "cfa", ngroups = 3, group.equal = c("loadings", "intercepts"),
         group.partial = c("F =~ x2", "x3 ~ 1")),
    list("F =~ x1 + c(a, a)*x2 + c(b, c)*x3\nF ~ z", ngroups = 2),
    # Ordinal: written thresholds, covariates under conditional.x, a
    # covariate named ordered (a warning), categories per variable, and the
    # refusals of untold categories and of stray names.
    list("f =~ u1 + u2 + u3\nu1 | t1 + t2", ordered = c("u2", "u3"), categories = c(u2 = 3, u3 = 4)),
    list("f =~ u1 + u2 + u3 + y4\nf ~ x", ordered = c("u1", "u2", "u3", "x"), categories = 3),
    list("f =~ u1 + u2 + u3 + u4", fun = "cfa", ordered = TRUE, categories = 4, ngroups = 2,
         group.equal = c("thresholds", "loadings"), parameterization = "theta"),
    list("f =~ u1 + u2 + u3", ordered = TRUE), list("f =~ u1 + u2 + u3", ordered = "u1", categories = c(u9 = 2)),
    # Levels and efa blocks of more factors; two groups of two levels.
    list(paste("group: 1", "level: 1", " fw =~ y1 + y2 + y3", "level: 2", " fb =~ y1 + y2 + y3",
               "group: 2", "level: 1", " fw =~ y1 + y2 + y3", "level: 2", " fb =~ y1 + y2 + y3", sep = "\n")),
    list(paste0("efa(\"e\")*f1 + efa(\"e\")*f2 + efa(\"e\")*f3 =~ ", paste0("x", 1:9, collapse = " + "),
                "\nf4 =~ z1 + z2 + z3\nf4 ~ f1")),
    # What lavaan reads otherwise than written (warnings), and refusals.
    list("y ~ x1 x2 + x3"), list("F1 =~ x1 + x2 + x3\nF2 =~ F1 + x4 + x5"),
    list("T -> M\nM -> Y"), list("y ~ x +"), list("y ~ x", estimatr = "ML"), list("y ~ x", data = 1),
    list("y ~ x", fun = "cfa", auto.var = TRUE), list("y ~ x", ngroups = 0),
    list("level: 1\n y ~ x"), list("F =~ x1 + x2 + x3", fun = "lavaan", auto.var = TRUE, auto.fix.first = TRUE,
                                   int.ov.free = TRUE, meanstructure = TRUE),
    # The other forms: a fitted lavaan model (one and two groups), parameter
    # tables (lavaan's and a bare one), edge lists by name and by number,
    # an adjacency matrix, an igraph graph and a parent vector.
    list(lavaan::cfa("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6", data = lavaan::HolzingerSwineford1939)),
    list(lavaan::cfa("visual =~ x1 + x2 + x3", data = lavaan::HolzingerSwineford1939, group = "school",
                     group.equal = "loadings")),
    list(lavaan::cfa("visual =~ x1 + x2 + x3", data = lavaan::HolzingerSwineford1939, do.fit = FALSE)),
    list(lavaan::lavaanify("F =~ x1 + x2 + x3\nF ~ z", auto = TRUE)),
    list(data.frame(lhs = c("y", "y", "y", "x"), op = c("~", "~~", "~~", "~~"), rhs = c("x", "y", "x", "x"))),
    list(data.frame(lhs = c("f", "f", "f", "u1", "u1", "u2", "u3", "f"), op = c("=~", "=~", "=~", "|", "|", "|", "|", "~~"),
                    rhs = c("u1", "u2", "u3", "t1", "t2", "t1", "t1", "f")), parameterization = "theta"),
    list(data.frame(from = c("Z", "X", "W"), to = c("X", "Y", "Y")), bidirected = rbind(c("X", "Y"))),
    list(cbind(c(1, 2, 2), c(2, 3, 4)), bidirected = rbind(c(3, 4))),
    list(matrix(c(0, 1, 0, 0, 0, 1, 0, 0, 0), 3, 3, byrow = TRUE, dimnames = list(c("Z", "X", "Y"), c("Z", "X", "Y"))),
         bidirected = matrix(c(0, 0, 0, 0, 0, 1, 0, 1, 0), 3, 3, dimnames = list(c("Z", "X", "Y"), c("Z", "X", "Y")))),
    list(igraph::graph_from_data_frame(data.frame(from = c("Z", "X", "X"), to = c("X", "Y", "Y"),
                                                  type = c("directed", "directed", "bidirected")))),
    list(c(1, 1, 2, 2), bidirected = rbind(c(2, 3), c(4, 5))),
    # No entry at all (every row fixed at 0), and a table with a row whose
    # free number is missing.
    list("y ~ 0*x", fun = "lavaan", fixed.x = FALSE),
    list(data.frame(lhs = c("y", "y", "x"), op = c("~", "~~", "~~"), rhs = c("x", "y", "x"), free = c(1L, NA, 2L))),
    # Tables that lavaan would not make: an element twice (a covariance
    # written both ways round), a loop, groups out of order.
    list(data.frame(lhs = c("y", "y", "x", "x", "y"), op = c("~", "~~", "~~", "~~", "~~"),
                    rhs = c("x", "x", "x", "y", "y"))),
    list(data.frame(lhs = c("y", "y"), op = c("~", "~~"), rhs = c("y", "y"))),
    list(data.frame(lhs = c("y", "y", "y", "y"), op = c("~", "~~", "~", "~~"), rhs = c("x", "y", "x", "y"),
                    group = c(1L, 1L, 3L, 3L)))
  )
}

# A case in a line: its syntax, or the class of the model given.
describe_case <- function(case) {
  x <- case[[1]]
  if (is.character(x)) gsub("\n", "; ", substr(x, 1, 60)) else paste(class(x)[1], "form")
}

# What print() writes, or its error.
printed <- function(x) tryCatch(utils::capture.output(print(x)), error = function(e) paste("error:", conditionMessage(e)))

run_corpus <- function(out) {
  suppressMessages(library(velmora))
  results <- lapply(corpus(), function(case) {
    run <- function() do.call(velmora, c(case, list(seed = "1", prime = "288230376151711813")))
    # Every warning and the error, with their classes: the words of a
    # refusal are part of the result.
    warnings <- list()
    fit <- tryCatch(withr::with_options(list(velmora.count_limit = 1), withCallingHandlers(run(), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- list(class = class(w), message = conditionMessage(w))
      invokeRestart("muffleWarning")
    })), error = function(e) list(class = class(e), message = conditionMessage(e)))
    if (!inherits(fit, "velmora")) return(list(error = fit, warnings = warnings))
    model <- fit$model
    model$call <- NULL
    list(model = unclass(model), engine = fit$engine[setdiff(names(fit$engine), "time")],
         repairs = fit$repairs, print = printed(fit), model_print = printed(fit$model), warnings = warnings)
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
    # Identical, not equal within a tolerance: the types, attributes and
    # row names of the tables count too.
    if (!identical(old[[k]][[part]], new[[k]][[part]])) {
      different <- different + 1L
      cat(sprintf("model %d (%s): %s differ\n", k, describe_case(cases[[k]]), part))
      print(all.equal(old[[k]][[part]], new[[k]][[part]]))
    }
  }
}
cat(sprintf("%d models compared, %d parts differ\n", length(old), different))
quit(status = if (different > 0L) 1L else 0L)
