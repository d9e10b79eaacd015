# Repairs of models that are not identified: the change a modeller would
# make comes first, each one offered removes a free direction when the test
# runs again on the changed model, its syntax is read by lavaan, and lavaan's
# own Jacobian of the edited model has the free directions predicted.

riclpm_2wave <- paste(
  "RIx =~ 1*x1 + 1*x2", "RIy =~ 1*y1 + 1*y2",
  "wx1 =~ 1*x1", "wx2 =~ 1*x2", "wy1 =~ 1*y1", "wy2 =~ 1*y2",
  "wx2 + wy2 ~ wx1 + wy1",
  "wx1 ~~ wy1", "wx2 ~~ wy2",
  "RIx ~~ RIx", "RIy ~~ RIy", "RIx ~~ RIy",
  "x1 ~~ 0*x1", "x2 ~~ 0*x2", "y1 ~~ 0*y1", "y2 ~~ 0*y2", sep = "\n")
bifactor_syntax <- paste("g =~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9", "visual =~ x1 + x2 + x3",
                         "textual =~ x4 + x5 + x6", "speed =~ x7 + x8 + x9", sep = "\n")
growth3_syntax <- "i =~ 1*y1 + 1*y2 + 1*y3\ns =~ 0*y1 + 1*y2 + 2*y3\nq =~ 0*y1 + 1*y2 + 4*y3"

# label, syntax, options of velmora() and lavaan, the first repair (the
# textbook one), and a pattern that no repair may match.
repair_cases <- list(
  list("mediation with defined effects", "M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nab := a*b\ntotal := c + a*b", list(),
       "fix Y ~ X at 0", "at 1$"),
  list("3-wave quadratic growth", growth3_syntax, list(fun = "growth"),
       "fix q ~~ q at 0, with its covariances i ~~ q and s ~~ q", "std.lv|y[123] ~~ y[123] at"),
  list("oblique bifactor", bifactor_syntax, list(fun = "cfa"), "orthogonal = TRUE", "equal to (visual|textual|speed) =~"),
  list("2-wave RI-CLPM", riclpm_2wave, list(fun = "lavaan", auto.var = TRUE),
       "fix RIx ~~ RIx at 0, with its covariance RIx ~~ RIy; fix RIy ~~ RIy at 0", "std.lv|at 1$"),
  list("single indicator", "F =~ y1\ny1 ~~ y1\nF ~ x", list(), "fix y1 ~~ y1 at 0", "at 1$"),
  list("single indicator under lavaan()", "F =~ y1\nF ~ x", list(fun = "lavaan", auto.var = TRUE, auto.fix.first = TRUE),
       "fix y1 ~~ y1 at 0", "at 1$"),
  list("reciprocal model on shorthand lines", "y1 + y2 ~ x1 + x2\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2", list(),
       "fix y1 ~ x1 at 0; fix y2 ~ x2 at 0", "at 1$"),
  list("two indicators", "F =~ x1 + x2", list(), "fix F =~ x2 at 1", "F ~~ F at"),
  list("no scaling", "F =~ NA*x1 + x2 + x3", list(), NULL, "x[123] ~~ x[123] at"),
  list("latent means in both groups", "F =~ x1 + x2 + x3\nF ~ NA*1",
       list(ngroups = 2, group.equal = c("loadings", "intercepts")), "fix F ~ 1 (group 1) at 0", NULL),
  list("free intercepts in the second group", "F =~ x1 + x2 + x3\nF ~ c(0, NA)*1",
       list(ngroups = 2, group.equal = "loadings"), 'group.equal = c("loadings", "intercepts")', "at 1$"),
  list("binary items, free thresholds in the second group", "F =~ u1 + u2 + u3 + u4\nF ~ c(0, NA)*1",
       list(ngroups = 2, group.equal = "loadings", ordered = TRUE, categories = 2, parameterization = "theta"),
       'group.equal = c("loadings", "thresholds")', "at 1$"),
  list("groups written as blocks", "group: 1\n f =~ x1 + x2 + x3\ngroup: 2\n f =~ x1 + x2 + x3\n f ~ NA*1", list(),
       'group.equal = c("loadings", "intercepts")', "at 1$"),
  list("two levels, a free within intercept", "level: 1\n fw =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n fb =~ y1 + y2 + y3",
       list(cluster = "school"), "fix y1 ~ 1 (level 1) at 0", "at 1$"),
  # A set that fixes one element in both groups writes both values in one
  # vector (c(1, 1)*x6), not one vector per group, the last undoing the
  # first.
  list("one element fixed in both groups", "F =~ x1 + c(0.5, NA)*x2 + x3 + x4\nG =~ x5 + x6",
       list(fun = "cfa", ngroups = 2, orthogonal = TRUE), NULL, NULL)
)

case_fits <- lapply(repair_cases, function(case) {
  do.call(velmora, c(list(case[[2]], seed = "1", prime = test_prime), case[[3]]))
})

test_that("the repair a modeller would make comes first, and none that means nothing is offered", {
  for (k in seq_along(repair_cases)) {
    case <- repair_cases[[k]]
    repairs <- case_fits[[k]]$repairs
    expect_gt(nrow(repairs), 0L)
    if (!is.null(case[[4]])) expect_identical(repairs$repair[1], case[[4]], label = case[[1]])
    if (!is.null(case[[5]])) expect_false(any(grepl(case[[5]], repairs$repair)), label = case[[1]])
    # Every repair has its reason and, but for a template, its syntax.
    expect_false(anyNA(repairs$reason), label = case[[1]])
    expect_false(anyNA(repairs$syntax[repairs$type != "template"]), label = case[[1]])
  }
  mediation <- case_fits[[1]]$repairs
  expect_match(mediation$reason[1], "X acts on Y only through M (full mediation)", fixed = TRUE)
  # A parameter named in := is repaired like any other, through its label.
  expect_identical(mediation$syntax[1], paste0(repair_cases[[1]][[2]], "\nc == 0"))
  # The quadratic growth model: the random quadratic effect goes, with its
  # covariances; std.lv, meaningless for fixed loadings, is not offered.
  growth <- case_fits[[2]]$repairs
  expect_identical(growth$syntax[1], paste0(growth3_syntax, "\nq ~~ 0*q\ni ~~ 0*q\ns ~~ 0*q"))
  expect_false(any(growth$options %in% "std.lv = TRUE"))
  # The bifactor: orthogonal factors identify it whole.
  bifactor <- case_fits[[3]]$repairs
  expect_identical(bifactor[1, c("type", "free_directions", "options")],
                   data.frame(type = "option", free_directions = 0L, options = "orthogonal = TRUE"))
  # The single indicator: its error variance, or the template of its
  # reliability, which has no syntax until the user gives the value.
  single <- case_fits[[5]]$repairs
  template <- single[single$type == "template", ]
  expect_identical(template$repair, "fix y1 ~~ y1 at (1 - reliability) * var(y1)")
  expect_true(is.na(template$syntax))
  expect_true("auto.fix.single = TRUE" %in% case_fits[[6]]$repairs$options)
  # Groups: an equality across groups is written with a label per group.
  intercepts <- case_fits[[11]]$repairs
  expect_true(paste0(repair_cases[[11]][[2]], "\nx1 ~ c(eq1, eq1)*1") %in% intercepts$syntax)
  thresholds <- case_fits[[12]]$repairs
  expect_true(paste0(repair_cases[[12]][[2]], "\nu1 | c(eq1, eq1)*t1") %in% thresholds$syntax)
  # In syntax of blocks each block is edited in place: a shared label, a
  # formula added at the end of its own block.
  blocks <- case_fits[[13]]$repairs
  expect_true(paste("group: 1", " f =~ x1 + x2 + x3", " x1 ~ eq1*1", "group: 2", " f =~ x1 + x2 + x3", " f ~ NA*1",
                    " x1 ~ eq1*1", sep = "\n") %in% blocks$syntax)
  # The roles of a two-level model are those of each level: the between
  # indicators' residual variances are fb's, and no parameter is equated
  # with its namesake of the other level.
  between <- velmora("level: 1\n fw =~ y1 + y2 + y3\n fw ~ x1\nlevel: 2\n fb =~ y1 + y2 + y3\n y1 ~~ y2",
                     cluster = "school", seed = "1", prime = test_prime)$repairs
  expect_true("equal residual variances of the indicators of fb" %in% between$reason)
  expect_false(any(grepl("fw", between$reason) | between$reason == "the same in every group"))
  levels <- case_fits[[14]]$repairs
  expect_identical(levels$syntax[levels$repair == "fix y1 ~ 1 (level 2) at 0"],
                   paste0(repair_cases[[14]][[2]], "\n y1 ~ 0*1"))
  expect_identical(levels$syntax[1], sub("y1 ~ NA*1", "y1 ~ 0*1", repair_cases[[14]][[2]], fixed = TRUE))
  # Equalities of different roles only where nothing else pins a direction.
  for (fit in case_fits) {
    expect_false(any(fit$repairs$kind == "different roles" & !is.na(fit$repairs$direction) &
                       fit$repairs$direction %in% fit$repairs$direction[fit$repairs$kind != "different roles"]))
  }
})

test_that("every repair is verified, its syntax is read by velmora and by lavaan with the predicted verdict", {
  for (k in seq_along(repair_cases)) {
    case <- repair_cases[[k]]
    fit <- case_fits[[k]]
    before <- summary(fit)$free_directions
    repairs <- fit$repairs
    expect_true(all(repairs$free_directions < before), label = case[[1]])
    # The sets identify the model whole.
    expect_true(all(repairs$free_directions[repairs$type == "set"] == 0L), label = case[[1]])
    for (r in which(repairs$type != "template")) {
      options <- case[[3]]
      if (!is.na(repairs$options[r])) options <- utils::modifyList(options, app_parse_options(repairs$options[r]))
      label <- paste(case[[1]], repairs$repair[r], sep = ": ")
      again <- do.call(velmora, c(list(repairs$syntax[r], seed = "1", prime = test_prime), options))
      expect_identical(summary(again)$free_directions, repairs$free_directions[r], label = label)
      # lavaan's Jacobian for those shown by print() and those that
      # identify the model.
      if (r <= 5L || repairs$free_directions[r] == 0L) {
        fun <- if (is.null(options$fun)) "sem" else options$fun
        options$fun <- NULL
        lavaan_options <- options[setdiff(names(options), "ngroups")]
        model <- do.call(velmora_model, c(list(repairs$syntax[r], fun = fun), options))
        if (length(model$groups) > 1L) next
        verdict <- do.call(lavaan_jacobian_verdict, c(list(repairs$syntax[r], model, fun = fun), lavaan_options))
        expect_identical(as.integer(verdict$free_directions), repairs$free_directions[r], label = label)
      }
    }
  }
})

test_that("repairs edit the user's syntax where the parameter is written, and keep the rest", {
  r <- velmora("F =~ x1 + x2 # two indicators\nx1 ~~ x1", seed = "1", prime = test_prime)$repairs
  expect_identical(r$syntax[r$repair == "fix F =~ x2 at 1"], "F =~ x1 + 1*x2 # two indicators\nx1 ~~ x1")
  expect_identical(r$syntax[r$repair == "set x1 ~~ x1 equal to x2 ~~ x2"],
                   "F =~ x1 + x2 # two indicators\nx1 ~~ eq1*x1\nx2 ~~ eq1*x2")
  # Only the formula of the parameter is edited, also where another shares
  # its line, and a term written on a line of its own is found there.
  shared <- velmora("G =~ x3 + x2 + x4; F =~ x1 + x2\nF ~~ 0*G", seed = "1", prime = test_prime)$repairs
  expect_true("G =~ x3 + x2 + x4; F =~ x1 + 1*x2\nF ~~ 0*G" %in% shared$syntax)
  continued <- velmora("F =~ x1 +\n  x2", seed = "1", prime = test_prime)$repairs
  expect_true("F =~ x1 +\n  1*x2" %in% continued$syntax)
  # A formula of several left-hand sides is split into one per left-hand
  # side, at its indentation, with its comment; a set edits each of its
  # formulas.
  reciprocal <- velmora("  y1 + y2 ~ x1 + x2 # causes\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2", seed = "1",
                        prime = test_prime)$repairs
  expect_identical(reciprocal$syntax[reciprocal$repair == "fix y1 ~ x2 at 0"],
                   "  y1 ~ x1 + 0*x2\n  y2 ~ x1 + x2 # causes\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2")
  expect_identical(reciprocal$syntax[1], "  y1 ~ 0*x1 + x2\n  y2 ~ x1 + 0*x2 # causes\ny1 ~ y2\ny2 ~ y1\ny1 ~~ y2")
  riclpm <- velmora(riclpm_2wave, fun = "lavaan", auto.var = TRUE, seed = "1", prime = test_prime)$repairs
  cross <- riclpm$syntax[riclpm$repair == "fix wx2 ~ wy1 at 0"]
  expect_match(cross, "\nwx2 ~ wx1 + 0*wy1\nwy2 ~ wx1 + wy1\n", fixed = TRUE)
  # An identified model has no repairs.
  expect_null(velmora("F =~ x1 + x2 + x3", seed = "1", prime = test_prime)$repairs)
})

test_that("std.lv = TRUE made on the prepared model leaves the free directions that reading it again leaves", {
  # Markers chosen by the defaults, written by the user (at 1, at 0, freed
  # with NA*), a variance given a value, endogenous and second-order factors,
  # lavaan() with and without auto.fix.first, means.
  cases <- list(
    list(bifactor_syntax, fun = "cfa"), list("F =~ x1 + x2", fun = "cfa"), list("F =~ NA*x1 + x2 + x3", fun = "cfa"),
    list("F =~ 1*x1 + x2 + x3", fun = "cfa"), list("F =~ x1 + 1*x2 + x3", fun = "cfa"),
    list("F =~ 0*x1 + x2 + x3 + x4", fun = "cfa"), list("F =~ x1 + x2 + x3
F ~~ 2*F", fun = "cfa"),
    list("F =~ x1 + x2
G =~ x3 + x4
G ~ F", fun = "sem"),
    list("eta1 =~ y1 + y2
eta2 =~ y3 + y4
eta2 ~ eta1
eta1 ~ x
y1 ~~ y3", fun = "sem"),
    list("F1 =~ x1 + x2
F2 =~ x3 + x4
H =~ F1 + F2", fun = "cfa"),
    list("F =~ x1 + x2 + x3
F ~ z", fun = "lavaan", auto.var = TRUE),
    list("F =~ x1 + x2 + x3
F ~ z", fun = "lavaan", auto.var = TRUE, auto.fix.first = TRUE),
    list("F =~ x1 + x2 + x3
x1 ~ 1
F ~ 1", fun = "sem", meanstructure = TRUE),
    list(growth3_syntax, fun = "growth"))
  for (case in cases) {
    model <- suppressWarnings(do.call(velmora_model, case))
    change <- std_lv_change(model)
    expect_false(is.null(change), label = case[[1]])
    fix <- list(type = "fix", parameter = change$fix, value = rep("1", length(change$fix)))
    fast <- velmora_ram_changes_bridge(change$spec, list(change_steps(list(fix))), "1", test_prime)
    again <- suppressWarnings(do.call(velmora_model, c(case, list(std.lv = TRUE))))
    expect_identical(as.integer(fast), as.integer(engine_run(again, "1", test_prime)$free_directions), label = case[[1]])
  }
  # Where the option does more than that change, the model is read again.
  for (case in list(list("F =~ x1 + x2 + x3", ngroups = 2, group.equal = "loadings"),
                    list("F =~ a*x1 + x2 + x3
G =~ a*x4 + x5"), list("F =~ x1 + x2 + x3
F ~~ v*F"))) {
    expect_null(std_lv_change(do.call(velmora_model, case)), label = case[[1]])
  }
})

test_that("the sets found in predicted batches are those that trying one change at a time finds", {
  model <- velmora_model(paste0("y ~ ", paste0("x", 1:8, collapse = " + ")))
  model$syntax <- NULL
  # Change i fixes parameter i and removes the free directions removes[[i]]
  # of four; it claims to touch touches[[i]], which is wrong for several, so
  # that predicted walks fail at various places.
  removes <- list(1, 1, 2, c(2, 3), 3, integer(0), 4, c(1, 4))
  touches <- list(1, 2, 2, 3, 3, 1, 4, 4)
  classes <- c("exclusion", "exclusion", "equality", "exclusion", "equality", "exclusion", "scale", "exclusion")
  verified <- lapply(1:8, function(i) {
    list(type = "fix", parameter = i, value = "0", class = classes[i], reason = sprintf("r%d", i),
         directions = touches[[i]], after = 4L - length(removes[[i]]))
  })
  free <- function(changes) 4L - length(unique(unlist(removes[vapply(changes, `[[`, 0L, "parameter")])))
  runs <- 0L
  run <- function(batch) {
    runs <<- runs + length(batch)
    vapply(batch, free, 0L)
  }
  # The walk one change at a time, with the same starts, queue and budget.
  one_at_a_time <- function(budget) {
    partial <- Filter(function(v) v$after > 0L, verified)
    kinds <- vapply(partial, `[[`, "", "class")
    sets <- character(0)
    for (start in utils::head(which(!duplicated(kinds)), 3L)) {
      chosen <- partial[start]
      left <- partial[[start]]$after
      queue <- setdiff(c(which(kinds == kinds[start]), which(kinds != kinds[start])), start)
      for (q in queue) {
        if (left == 0L || budget == 0L) break
        budget <- budget - 1L
        after <- free(c(chosen, partial[q]))
        if (after < left) {
          chosen <- c(chosen, partial[q])
          left <- after
        }
      }
      if (left == 0L) sets <- c(sets, paste(vapply(chosen, function(v) change_words(model, v), ""), collapse = "; "))
    }
    unique(sets)
  }
  for (budget in c(60L, 6L, 3L)) {
    left <- budget
    launch <- function(batch) list(ready = function() TRUE, wait = function() run(batch))
    found <- repair_sets(model, verified, launch, list(left = function() left, charge = function(n) left <<- left - n),
                         4L)
    expect_identical(vapply(found, `[[`, "", "repair"), one_at_a_time(budget), label = budget)
  }
  expect_gt(runs, 0L)
})

test_that("edits of one formula made in one pass give the syntax of the edits made one at a time", {
  # Each case: syntax, options, and the parameters fixed (lhs, op, rhs,
  # group, value), given out of their written order. The formula edited
  # several times runs over continuation lines, with comments, values
  # written before terms, a formula after it on its last line, newlines at
  # the end, or a vector of values for two groups.
  continued <- paste("# a bifactor model", "g =~ x1 + x2 + # first", "  x3 + NA*x4 +",
                     "  x5 + x6; s1 =~ x1 + x2 + x3 ! the first", "s2 =~ x4 +", " x5 + x6 # second", "", sep = "\n")
  cases <- list(
    list(continued, list(), rbind(c("g", "x2", 1, "0"), c("g", "x5", 1, "0"), c("s1", "x3", 1, "1"),
                                  c("g", "x6", 1, "0"), c("g", "x4", 1, "0"), c("s2", "x6", 1, "1"))),
    list("g =~ NA*x1 + x2 + NA*x3 + x4\ns1 =~ x1 + x2\ns2 =~ x3 + x4\n\n", list(),
         rbind(c("g", "x4", 1, "0"), c("g", "x1", 1, "1"), c("g", "x3", 1, "0"))),
    list("F =~ x1 + c(0.5, NA)*x2 + x3 +\n  x4 + x5\nG =~ x6 + x7", list(ngroups = 2, orthogonal = TRUE),
         rbind(c("F", "x5", 2, "0"), c("F", "x2", 2, "1"), c("F", "x3", 1, "0"))))
  for (case in cases) {
    model <- do.call(velmora, c(list(case[[1]], fun = "cfa", seed = "1", prime = test_prime), case[[2]]))$model
    p <- model$parameters
    k <- apply(case[[3]], 1, function(x) p$parameter[p$lhs == x[1] & p$op == "=~" & p$rhs == x[2] & p$group == x[3]])
    changes <- lapply(seq_along(k), function(i) list(type = "fix", parameter = k[i], value = case[[3]][i, 4]))
    edited <- changes_syntax(model, changes)
    # One at a time: each edit on the syntax read again.
    context <- edit_context(model)
    one <- model$syntax
    for (change in changes) {
      for (e in step_edits(context, change)) one <- edit_element(one, e$element, e$modifier)
    }
    expect_identical(edited, one)
    # lavaan reads the edited syntax with each loading fixed at its value and
    # the others as they were.
    table <- do.call(lavaan::lavaanify, c(list(edited, auto = TRUE, model.type = "cfa"), case[[2]]))
    table <- table[table$op == "=~", ]
    before <- do.call(lavaan::lavaanify, c(list(model$syntax, auto = TRUE, model.type = "cfa"), case[[2]]))
    before <- before[before$op == "=~", ]
    key <- paste(table$lhs, table$rhs, table$group)
    fixed <- match(apply(case[[3]][, 1:3, drop = FALSE], 1, paste, collapse = " "), key)
    expect_true(all(table$free[fixed] == 0L))
    expect_identical(table$ustart[fixed], as.numeric(case[[3]][, 4]))
    expect_identical(table[-fixed, c("lhs", "rhs", "group", "ustart")], before[-fixed, c("lhs", "rhs", "group", "ustart")])
  }
  expect_identical(edited, "F =~ x1 + c(0.5, 1)*x2 + c(0, NA)*x3 +\n  x4 + c(NA, 0)*x5\nG =~ x6 + x7")
})

test_that("the syntax is split into formulas as lavaan reads it, each with where it begins and ends", {
  # Comments left out, a blank line skipped, a piece without an operator
  # continuing the formula before it (across a semicolon's line), and the
  # blocks counted from their headers.
  s <- syntax_statements("F =~ x1 +  # c\n\n  x2 ; G =~ y;\n  + y2 \ngroup: 2\nH =~ z")
  expect_identical(vapply(s, `[[`, "", "text"), c("F =~ x1 +   x2", " G =~ y   + y2", "group: 2", "H =~ z"))
  positions <- t(vapply(s, function(x) c(x$first, x$start, x$line, x$end, x$block), integer(5)))
  expect_identical(positions, rbind(c(1L, 1L, 3L, 4L, 0L), c(3L, 7L, 4L, 6L, 0L), c(5L, 1L, 5L, 8L, 1L),
                                    c(6L, 1L, 6L, 6L, 1L)))
  expect_identical(vapply(s, `[[`, TRUE, "header"), c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(syntax_statements("  \n# only a comment\n;"), list())
})

test_that("a run repeats from its seed and prime, for every kind of model", {
  for (case in repair_cases) {
    fit <- do.call(velmora, c(list(case[[2]]), case[[3]]))
    again <- do.call(velmora, c(list(case[[2]], seed = fit$seed, prime = fit$prime), case[[3]]))
    expect_identical(again, fit, label = case[[1]])
  }
})

test_that("print() shows a handful of repairs with their reasons, never NA, and counts the rest", {
  for (k in seq_along(repair_cases)) {
    out <- capture.output(print(case_fits[[k]]))
    expect_false(any(grepl("\\bNA\\b", out)), label = repair_cases[[k]][[1]])
    shown <- grep("^  (fix|set|[a-z.]+ = (TRUE|c\\())", out)
    expect_lte(length(shown), 5L)
    repairs <- case_fits[[k]]$repairs
    if (nrow(repairs) > length(shown)) {
      expect_true(sprintf("  ... and %d more in summary(x)$repairs", nrow(repairs) - length(shown)) %in% out)
    }
  }
})
