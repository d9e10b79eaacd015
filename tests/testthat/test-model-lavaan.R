test_that("syntax read with a function's defaults gives the parameter table of the real fit", {
  fits <- tutorial_fits()
  columns <- c("lhs", "op", "rhs", "group", "user", "exo", "label", "ustart")
  for (name in names(fits)) {
    lav <- lavaan::parTable(fits[[name]][[1]])
    model <- do.call(velmora_model, fits[[name]][[2]])
    ours <- model$table
    expect_identical(nrow(ours), nrow(lav), label = name)
    expect_equal(ours[, columns], as.data.frame(lav)[, columns], ignore_attr = TRUE, label = name)
    expect_identical(ours$free > 0L, lav$free > 0L, label = name)
    # A fitted model brings the same model: the same free parameters, bound
    # alike, in the same draw order.
    from_fit <- velmora_model(fits[[name]][[1]])
    expect_identical(from_fit$spec, model$spec, label = name)
    expect_identical(from_fit$parameters[, c("lhs", "op", "rhs", "group", "parameter")],
                     model$parameters[, c("lhs", "op", "rhs", "group", "parameter")], label = name)
  }
})

test_that("the RAM form at lavaan's estimates implies lavaan's fitted moments", {
  fits <- tutorial_fits()
  for (name in names(fits)) {
    fit <- fits[[name]][[1]]
    implied <- lavaan::lavInspect(fit, "implied")
    if (lavaan::lavInspect(fit, "ngroups") == 1L) implied <- list(implied)
    ours <- fitted_moments(fit)
    for (g in seq_along(implied)) {
      names <- rownames(implied[[g]]$cov)
      expect_equal(ours[[g]]$cov[names, names], unclass(implied[[g]]$cov), tolerance = 1e-8, ignore_attr = TRUE,
                   label = paste(name, g))
      if (!is.null(implied[[g]]$mean)) {
        expect_equal(ours[[g]]$mean[names], unclass(implied[[g]]$mean), tolerance = 1e-8, ignore_attr = TRUE,
                     label = paste(name, g))
      }
    }
    # Rows bound to one parameter have one estimate.
    model <- velmora_model(fit)
    est <- lavaan::parTable(fit)$est[model$parameters$row_id]
    spread <- tapply(est, model$parameters$parameter, function(v) diff(range(v)))
    expect_true(all(spread < 1e-8), label = name)
  }
})

test_that("shared labels, group.equal and simple equalities are one parameter; other constraints are kept", {
  model <- velmora_model(tutorial_syntax$pd)
  p <- model$parameters
  # a, b and c each bind two loadings: 31 free rows, 28 parameters.
  expect_identical(nrow(p), 31L)
  expect_identical(model$spec$n_parameters, 28L)
  expect_identical(p$parameter[p$op == "=~" & p$rhs == "y2"], p$parameter[p$op == "=~" & p$rhs == "y6"])
  expect_length(model$spec$constraints, 0L)
  two <- velmora_model("M ~ c(a1, a2)*T\nY ~ c(b, b)*M\na1 == 2*a2 + 1\nab := a1*b", ngroups = 2)
  # a1, a2, b, and per group the residual variances and intercepts of M and
  # Y (T's moments are known under fixed.x).
  expect_identical(two$spec$n_parameters, 11L)
  expect_identical(length(two$spec$constraints), 1L)
  expect_true(two$spec$constraints[[1]]$linear)
  expect_identical(two$constraints$equalities$text, "a1 == 2*a2 + 1")
  expect_identical(two$spec$defined[[1]], c("p1", "p2", "*"))
  # Constraints given apart, as lavaan() takes them.
  apart <- velmora_model("Y ~ a*X1 + b*X2", constraints = "a == 2*b")
  expect_identical(apart$constraints$equalities$text, "a == 2*b")
})

test_that("fixed values are known constants; NA* frees a parameter; zeros are absent", {
  model <- velmora_model("M ~ T\nY ~ M + 0.3*T\nT ~~ Y")
  e <- model$spec$entries
  expect_identical(e$value[e$kind == "fixed"], "0.3")
  expect_identical(model$spec$n_parameters, 6L)
  std <- velmora_model("F =~ NA*x1 + x2 + x3\nF ~~ 1*F\nx1 ~~ 0*x2")
  e <- std$spec$entries
  expect_identical(sum(e$matrix == "A" & e$kind == "free"), 3L)
  expect_identical(e$value[e$kind == "fixed"], "1")
  expect_false(any(e$matrix == "S" & e$row != e$col))
})

# The standard random-intercept cross-lagged panel model of three waves,
# written for lavaan() with its measurement errors left at zero, and an ACE
# twin model of two groups in the style of Mplus example 5.18.
riclpm <- paste("RIx =~ 1*x1 + 1*x2 + 1*x3", "RIy =~ 1*y1 + 1*y2 + 1*y3",
                "wx1 =~ 1*x1", "wx2 =~ 1*x2", "wx3 =~ 1*x3", "wy1 =~ 1*y1", "wy2 =~ 1*y2", "wy3 =~ 1*y3",
                "wx2 + wy2 ~ wx1 + wy1", "wx3 + wy3 ~ wx2 + wy2", "wx1 ~~ wy1", "wx2 ~~ wy2", "wx3 ~~ wy3",
                "RIx ~~ RIx", "RIy ~~ RIy", "RIx ~~ RIy", "wx1 ~~ wx1", "wy1 ~~ wy1", "wx2 ~~ wx2", "wy2 ~~ wy2",
                "wx3 ~~ wx3", "wy3 ~~ wy3", sep = "\n")
ace <- paste("A1 =~ c(a, a)*y1", "C1 =~ c(c, c)*y1", "E1 =~ c(e, e)*y1", "A2 =~ c(a, a)*y2", "C2 =~ c(c, c)*y2",
             "E2 =~ c(e, e)*y2", "A1 ~~ c(1, 0.5)*A2", "C1 ~~ c(1, 1)*C2", sep = "\n")

test_that("fun names lavaan's function: the table is the one that function builds for the options given", {
  hs <- tutorial_syntax$hs
  growth <- "i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4\ns =~ 0*t1 + 1*t2 + 2*t3 + 3*t4\ni ~ x1\ns ~ x1"
  # syntax, function, options
  cases <- list(
    list("y ~ x\nz ~ y", "lavaan", list()),
    list("y ~ x\nz ~ y", "lavaan", list(auto.var = TRUE)),
    list("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", "lavaan", list()),
    list("A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C", "sem", list()),
    list("X ~ Y + Z1\nY ~ X + Z2\nX ~~ Y", "lavaan", list(auto.var = TRUE)),
    list("Y ~ A + B", "lavaan", list(auto.var = TRUE, fixed.x = FALSE)),
    list("F =~ x1 + x2 + x3", "lavaan", list()),
    list("F =~ x1 + x2 + x3", "lavaan", list(std.lv = TRUE, auto.var = TRUE)),
    list(hs, "lavaan", list(auto.fix.first = TRUE, auto.var = TRUE, auto.cov.lv.x = TRUE)),
    list(hs, "cfa", list(orthogonal = TRUE)),
    list(hs, "cfa", list(effect.coding = TRUE)),
    list(hs, "cfa", list(std.lv = TRUE, meanstructure = TRUE)),
    list(riclpm, "lavaan", list(meanstructure = TRUE, int.ov.free = TRUE)),
    list(growth, "growth", list()),
    list("y ~ x1 + x2\nz ~ y", "sem", list(estimator = "ULS")),
    list("y ~ x1 + x2\nz ~ y", "sem", list(missing = "ml")),
    list("y ~ x1 + x2\nz ~ y", "sem", list(conditional.x = TRUE)),
    list(ace, "lavaan", list(std.lv = TRUE, ngroups = 2)),
    list(hs, "cfa", list(ngroups = 2, group.equal = c("loadings", "intercepts"), group.partial = "visual =~ x2")),
    list(hs, "cfa", list(ngroups = 2, meanstructure = FALSE, group.equal = "loadings")),
    list("F =~ x1 + x2 + x3", "lavaan", list(ngroups = 3, auto.var = TRUE, std.lv = TRUE))
  )
  columns <- c("lhs", "op", "rhs", "user", "block", "group", "free", "ustart", "exo", "label", "plabel")
  for (case in cases) {
    label <- paste(case[[2]], substr(gsub("\n", "; ", case[[1]]), 1, 40), deparse(case[[3]]))
    options <- case[[3]]
    k <- if (is.null(options$ngroups)) 1L else options$ngroups
    options$ngroups <- NULL
    model <- do.call(velmora_model, c(list(case[[1]], fun = case[[2]]), case[[3]]))
    # lavaan's own table, fitted to a data frame of the observed variables
    # (with a grouping variable for several groups). lavaan cannot start
    # some models whose variances it leaves at 0 from data; their table
    # without data is the same.
    observed <- lavaan::lavNames(lavaan::lavaanify(case[[1]], ngroups = k), "ov")
    set.seed(1)
    data <- as.data.frame(matrix(stats::rnorm(50 * k * length(observed)), ncol = length(observed),
                                 dimnames = list(NULL, observed)))
    data$g <- rep(seq_len(k), each = 50)
    lavaan_fit <- function(...) {
      suppressWarnings(do.call(case[[2]], c(list(case[[1]], do.fit = FALSE), list(...), options),
                               envir = asNamespace("lavaan")))
    }
    fit <- tryCatch(if (k > 1L) lavaan_fit(data = data, group = "g") else lavaan_fit(data = data),
                    error = function(e) if (k == 1L) lavaan_fit() else stop(e))
    expect_equal(model$table[, columns], as.data.frame(lavaan::parTable(fit))[, columns], ignore_attr = TRUE,
                 label = label)
  }
})

test_that("models written for lavaan() get lavaan()'s verdicts; auto.var = TRUE frees every variance", {
  # syntax, options, identified, free directions
  cases <- list(
    list(riclpm, list(meanstructure = TRUE, int.ov.free = TRUE), TRUE, 0L),
    list(riclpm, list(meanstructure = TRUE, int.ov.free = TRUE, auto.var = TRUE), FALSE, 5L),
    list("y ~ x\nz ~ y", list(), TRUE, 0L),
    list("y ~ x\nz ~ y", list(auto.var = TRUE), TRUE, 0L),
    list(ace, list(std.lv = TRUE, ngroups = 2), TRUE, 0L),
    list(ace, list(std.lv = TRUE, ngroups = 2, auto.var = TRUE), FALSE, 1L)
  )
  for (case in cases) {
    label <- paste(substr(gsub("\n", "; ", case[[1]]), 1, 30), deparse(case[[2]]))
    model <- do.call(velmora_model, c(list(case[[1]], fun = "lavaan"), case[[2]]))
    fit <- velmora(model, seed = "1", prime = test_prime)
    expect_identical(summary(fit)$identified, case[[3]], label = label)
    expect_identical(summary(fit)$free_directions, case[[4]], label = label)
    options <- case[[2]]
    options$ngroups <- NULL
    lav <- do.call(lavaan_jacobian_verdict, c(list(case[[1]], model, "lavaan"), options))
    expect_identical(as.integer(lav$free_directions), case[[4]], label = label)
    expect_identical(lav$identified, fit$parameters$identified, label = label)
  }
  # lavaan()'s table of the RI-CLPM: 26 free parameters, and the variances
  # of the indicators fixed at 0, which print() names.
  fit <- velmora(riclpm, fun = "lavaan", meanstructure = TRUE, int.ov.free = TRUE, seed = "1", prime = test_prime)
  expect_identical(fit$model$spec$n_parameters, 26L)
  out <- paste(capture.output(print(fit)), collapse = " ")
  expect_match(out, "read as lavaan::lavaan() reads it", fixed = TRUE)
  expect_match(out, "Fixed at 0 by lavaan()'s defaults: the variances of x1, x2, x3, y1, y2, y3", fixed = TRUE)
  # y ~ x; z ~ y: y and z have no error of their own in lavaan()'s model, so
  # it is no tree of the exact algorithm; with auto.var = TRUE it is one.
  bare <- velmora_model("y ~ x\nz ~ y", fun = "lavaan")
  expect_false(bare$tree)
  expect_identical(bare$parameters$lhs, c("y", "z"))
  expect_true(velmora_model("y ~ x\nz ~ y", fun = "lavaan", auto.var = TRUE)$tree)
})

test_that("several groups without data have the mean structure lavaan() fits to a data frame with group =", {
  # options, mean structure, words of the print
  cases <- list(
    list(list(ngroups = 2), TRUE, "With a mean structure, as lavaan's cfa() fits 2 groups of a data frame"),
    list(list(ngroups = 2, meanstructure = FALSE), FALSE, "Without a mean structure (meanstructure = FALSE)"),
    list(list(ngroups = 2, meanstructure = FALSE, group.equal = "intercepts"), TRUE, NA),
    list(list(), FALSE, NA)
  )
  for (case in cases) {
    fit <- do.call(velmora, c(list("F =~ x1 + x2 + x3", fun = "cfa", seed = "1", prime = test_prime), case[[1]]))
    expect_identical(any(vapply(fit$model$spec$groups, `[[`, TRUE, "means")), case[[2]], label = deparse(case[[1]]))
    out <- paste(capture.output(print(fit)), collapse = " ")
    if (!is.na(case[[3]])) expect_match(out, case[[3]], fixed = TRUE, label = deparse(case[[1]]))
    if (is.na(case[[3]])) expect_false(grepl("mean structure", out), label = deparse(case[[1]]))
  }
})

test_that("sem() adds the covariances of outcomes; graphs stay as written, every variance free", {
  syntax <- "A ~ R\nB ~ R\nC ~ R\nR ~~ A + B + C"
  expect_identical(named_edges(velmora_model(syntax))$bidirected,
                   c("A <-> B", "A <-> C", "A <-> R", "B <-> C", "B <-> R", "C <-> R"))
  written <- velmora_model(syntax, fun = "lavaan", auto.var = TRUE)
  expect_identical(named_edges(written)$bidirected, c("A <-> R", "B <-> R", "C <-> R"))
  expect_true(written$tree)
  expect_identical(written$spec$n_parameters, 10L)
  # The same graph as an edge list: one free row per edge, pair and variance.
  edges <- velmora_model(data.frame(from = "R", to = c("A", "B", "C")), cbind("R", c("A", "B", "C")))
  by_parameter <- function(m) {
    e <- m$spec$entries[order(m$spec$entries$param), ]
    rownames(e) <- NULL
    e
  }
  expect_identical(by_parameter(edges), by_parameter(written))
  expect_true(all(edges$table$free > 0L) && all(edges$table$user == 1L))
})

test_that("misread models are refused with the user's words", {
  cases <- list(
    list(c("T -> M", "M -> Y"), "bad_argument", "arrow strings are not lavaan syntax: for \"T -> M\" write `M ~ T`"),
    list("A <-> B", "bad_argument", "write `A ~~ B`"),
    list("y ~ x\nx | t1", "unsupported", "\"x | t1\" writes thresholds of x, an exogenous covariate"),
    list("M ~ a*T\nY ~ b*M + c*T\na*b == c*c", "unsupported", "the constraint a*b == c*c is not linear"),
    list("M ~ a*T\nY ~ b*M + c*T\na == b*c\nc == a + 1", "unsupported",
         "a == b*c is not linear, and the parameter it defines appears in c == a + 1"),
    list("M ~ a*T\nY ~ b*M\na == sqrt(b)", "unsupported", "sqrt() is not a rational operation"),
    list("M ~ a*T\nY ~ b*M + c*T\na*b  ==  c * c", "unsupported", "the constraint a*b  ==  c * c is not linear"),
    list("F =~ x1 + x2 + x3", "bad_argument", "lavaan refuses the options: unknown value for",
         list(effect.coding = "slopes"))
  )
  for (case in cases) {
    options <- if (length(case) > 3L) case[[4]] else list()
    error <- tryCatch(do.call(velmora_model, c(list(case[[1]]), options)), velmora_error = function(e) e)
    expect_s3_class(error, paste0("velmora_", case[[2]]))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, label = case[[1]][1])
  }
  # A fitted ordinal model is read with the thresholds lavaan added for
  # its variables (test-ordinal.R checks its verdicts).
  set.seed(2)
  ordinal <- as.data.frame(lapply(stats::setNames(1:3, paste0("u", 1:3)), function(i) {
    ordered(cut(stats::rnorm(200), c(-Inf, -0.5, 0.5, Inf)))
  }))
  fit <- suppressWarnings(lavaan::cfa("F =~ u1 + u2 + u3", data = ordinal, ordered = TRUE, do.fit = FALSE))
  expect_identical(velmora_model(fit)$ordinal$variables, c("u1", "u2", "u3"))
  error <- tryCatch(velmora_model("Y ~ X", std.lvv = TRUE, fun = "cfa"), velmora_error = function(e) e)
  expect_match(conditionMessage(error), "std.lvv is not an option of lavaan", fixed = TRUE)
  expect_error(velmora_model("Y ~ X", fun = "mplus"), class = "velmora_bad_argument")
  # growth() fixes the intercepts of the indicators whatever it is passed;
  # lavaan() takes the option.
  expect_error(velmora_model("i =~ 1*t1 + 1*t2", fun = "growth", int.ov.free = TRUE),
               "int.ov.free is set by lavaan's growth() itself", fixed = TRUE, class = "velmora_bad_argument")
  expect_s3_class(velmora_model("Y ~ X", fun = "lavaan", int.ov.free = TRUE, meanstructure = TRUE), "velmora_model")
  expect_error(velmora_model(data.frame(from = "X", to = "Y"), std.lv = TRUE), "apply to lavaan syntax",
               class = "velmora_bad_argument")
})

test_that("trees keep the exact algorithm with fixed.x, and leave it for a fixed value, a shared label or a constraint", {
  tree <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = test_prime)
  written <- velmora("X ~ Z\nY ~ X\nX ~~ Y", seed = "1", prime = test_prime, fun = "lavaan", auto.var = TRUE)
  # Z's variance is a known moment under fixed.x: same route, same edges.
  expect_identical(tree$method, "tree")
  expect_identical(tree$raw, written$raw)
  expect_identical(edge_answers(tree), edge_answers(written))
  expect_identical(tree$model$spec$entries$kind[tree$model$spec$entries$row == 1L &
                                                  tree$model$spec$entries$col == 1L], "data")
  # label, syntax, the reason given
  cases <- list(
    list("fixed value", "X ~ Z\nY ~ 0.5*X\nX ~~ Y", "X -> Y is fixed at 0.5"),
    list("shared label", "X ~ a*Z\nY ~ a*X\nX ~~ Y", "Z -> X and X -> Y are one parameter"),
    list("constraint", "X ~ a*Z\nY ~ b*X\nX ~~ Y\na == 2*b", "the constraint a == 2*b ties its parameters"),
    list("error variance fixed at zero", "X ~ Z\nY ~ X\nX ~~ 0*X", "var(X) is fixed at 0")
  )
  for (case in cases) {
    fit <- velmora(case[[2]], seed = "1", prime = test_prime)
    expect_identical(fit$method, "generic", label = case[[1]])
    expect_match(fit$model$problem, paste("the directed edges form a tree, but", case[[3]]), fixed = TRUE,
                 label = case[[1]])
  }
  # The fixed effect makes the confounded pair identified, as lavaan's df 0
  # fit says.
  expect_true(summary(velmora("Y ~ 0.5*X\nX ~~ Y", seed = "1", prime = test_prime))$identified)
})

test_that("defined parameters get their own verdict; functions of identified parameters are identified", {
  fit <- velmora("M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nind := a*b\nroot := sqrt(a)\nodd := exp(b)",
                 seed = "1", prime = test_prime)
  d <- as.data.frame(fit)
  d <- d[d$op == ":=", ]
  expect_identical(d$lhs, c("ind", "root", "odd"))
  expect_identical(d$identified, c(FALSE, TRUE, NA))
  expect_identical(d$status, c("not identified", "identified", NA))
  out <- capture.output(print(fit))
  expect_true(any(grepl("odd := exp(b): exp() is not a rational operation", out, fixed = TRUE)))
  ineq <- capture.output(print(velmora("M ~ a*X\nY ~ b*M\na > 0", seed = "1", prime = test_prime)))
  expect_true(any(grepl("Inequalities (a > 0) do not change generic local identifiability", ineq, fixed = TRUE)))
})

test_that("the table of a result joins lavaan's parameterEstimates() row for row", {
  fits <- tutorial_fits()
  for (name in c("pd", "hs_scalar")) {
    fit <- fits[[name]][[1]]
    ours <- as.data.frame(velmora(fit, seed = "1", prime = test_prime))
    estimates <- lavaan::parameterEstimates(fit)
    free <- lavaan::parTable(fit)$free > 0L
    if (is.null(estimates$group)) estimates$group <- 1L
    joined <- merge(ours, estimates, by = c("lhs", "op", "rhs", "group"))
    expect_identical(nrow(joined), sum(free), label = name)
    expect_true(all(joined$identified), label = name)
  }
})

test_that("a constraint on the label of a fixed parameter reads the fixed value, as lavaan does", {
  # Effects coding as Little, Slegers and Card write it: lavaan keeps p1 as
  # the label of the marker that sem() fixes at 1.
  syntax <- "POS =~ NA*p1*pos1 + p2*pos2 + p3*pos3\np1 + p2 + p3 == 3"
  fit <- velmora(syntax, seed = "1", prime = test_prime)
  expect_true(summary(fit)$identified)
  expect_identical(fit$model$constraints$equalities$text, "p1 + p2 + p3 == 3")
  expect_identical(fit$model$spec$constraints[[1]]$program, c("1", "p1", "+", "p2", "+", "3", "-"))
  lav <- lavaan_jacobian_verdict(syntax, fit$model, "sem")
  expect_identical(as.integer(lav$free_directions), 0L)
  expect_identical(lav$identified, fit$parameters$identified)
})

test_that("what lavaan reads otherwise than it is written is said as a warning", {
  expect_warning(m <- velmora_model("y ~ x1 x2"), "lavaan reads x1 x2 as one variable, x1x2", fixed = TRUE,
                 class = "velmora_fused_names")
  expect_identical(m$parameters$rhs[1], "x1x2")
  expect_warning(velmora_model("F =~ x1 + x2\n x3"), "write x2 + x3 for 2 variables", fixed = TRUE,
                 class = "velmora_fused_names")
  expect_warning(velmora("x1 =~ x2 + x3 + x4\nF =~ x1 + x5 + x6", seed = "1", prime = test_prime),
                 "x1 is a latent variable (x1 =~ ...) and an indicator of F", fixed = TRUE,
                 class = "velmora_latent_indicator")
  expect_silent(velmora_model("y ~ x1 + x2\nF =~ a*y1 + y2 + y3\nlab := a*2"))
})

test_that("hand-edited tables and models without parameters get answers or refusals in the user's words", {
  pt <- lavaan::parTable(suppressWarnings(lavaan::cfa("visual =~ x1 + x2 + x3",
                                                      data = lavaan::HolzingerSwineford1939, group = "school")))
  # table, kind, words
  cases <- list(
    list(within(pt, group[3] <- 3L), "bad_argument",
         "row 3 (visual =~ x3) of the parameter table is in group 3 but in block 1"),
    list(within(pt, { group[pt$group == 2L] <- 3L; block[pt$group == 2L] <- 3L }), "bad_argument",
         "the groups of the parameter table are 1 and 3"),
    list(rbind(pt, pt[2, ]), "bad_argument", "lists visual =~ x2 in group 1 twice (rows 2 and 23)"),
    list(data.frame(lhs = c("y", "x", "z"), op = c("~", "~~", "~~"), rhs = c("x", "z", "x")), "bad_argument",
         "the parameter table lists z ~~ x twice (rows 2 and 3)"),
    list(data.frame(lhs = "y", op = "~", rhs = "y"), "unsupported", "the directed edge y -> y is a loop")
  )
  for (case in cases) {
    error <- tryCatch(velmora(case[[1]]), error = identity)
    expect_s3_class(error, c(paste0("velmora_", case[[2]]), "velmora_error"))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  # A model whose every parameter is fixed is answered: nothing is left to
  # recover.
  fit <- velmora("F =~ x1\nF ~~ 0*F", seed = "1", prime = test_prime)
  expect_identical(nrow(as.data.frame(fit)), 0L)
  expect_true(summary(fit)$identified)
  expect_match(paste(capture.output(print(fit)), collapse = " "), "every parameter is fixed", fixed = TRUE)
})

test_that("a model whose fixed.x moments would not fit in memory is refused before lavaan builds them", {
  old <- options(velmora.max_memory = 1e8)
  on.exit(options(old))
  syntax <- paste("y ~", paste0("x", 1:2000, collapse = " + "))
  expect_error(velmora(syntax), "the model has 2,000 exogenous covariates, whose 2,001,000 variances and covariances",
               fixed = TRUE, class = "velmora_insufficient_memory")
  # Without fixed.x they are free parameters lavaan() adds no row for.
  expect_s3_class(velmora_model(paste("y ~", paste0("x", 1:50, collapse = " + ")), fixed.x = FALSE), "velmora_model")
})

test_that("the table read from syntax is lavaanify()'s own data frame, and lavaan's refusals repeat", {
  # syntax, options: groups, levels, ordinal items, efa blocks, constraints,
  # covariates under fixed.x, lavaan()'s bare defaults.
  cases <- list(
    list("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6", list(fun = "cfa", ngroups = 2, group.equal = "loadings")),
    list("level: 1\n fw =~ y1 + y2 + y3\nlevel: 2\n fb =~ y1 + y2 + y3", list()),
    list("f =~ u1 + u2 + u3\nf ~ x", list(ordered = TRUE, categories = 3)),
    list("efa(\"b\")*f1 + efa(\"b\")*f2 =~ x1 + x2 + x3 + x4 + x5 + x6", list()),
    list("y ~ a*x1 + b*x2\na == 2*b\nd := a*b", list(constraints = "b > 0")),
    list("F =~ x1 + x2 + x3", list(fun = "lavaan", auto.var = TRUE, meanstructure = TRUE))
  )
  for (case in cases) {
    fun <- if (is.null(case[[2]]$fun)) "sem" else case[[2]]$fun
    options <- case[[2]][setdiff(names(case[[2]]), "fun")]
    reading <- velmora:::syntax_reading(case[[1]], fun, options, NULL)
    flat <- lavaan::lavParseModelString(case[[1]], warn = FALSE)
    thresholds <- velmora:::ordinal_variables(flat, options, NULL)
    args <- velmora:::lavaan_arguments(fun, options, flat, NULL, thresholds)$args
    lav <- suppressWarnings(do.call(lavaan::lavaanify, c(list(model = case[[1]], warn = FALSE), args)))
    if (is.null(lav$group)) lav$group <- ifelse(lav$op %in% c("==", "<", ">", ":="), 0L, 1L)
    expect_identical(reading$table, lav, label = case[[1]])
  }
  # A refusal of the options is not remembered as a resolution.
  for (i in 1:2) {
    expect_error(velmora_model("y ~ x", estimator = "nonsense"), "unknown value for estimator",
                 class = "velmora_bad_argument")
  }
})

test_that("spaces between names are found in every formula, and in none that has no such pair", {
  # syntax, whether lavaan fuses two names
  cases <- list(
    list("y ~ x1 x2; z ~ w", TRUE),
    list("F =~ x1 + x2\n x3", TRUE),
    list("F =~ x1 +\n  x2 + x3\ny ~ F", FALSE),
    list("y ~ x1 + x2 # x3 x4", FALSE),
    list("y ~ x1 + x2; z ~ w\n", FALSE)
  )
  for (case in cases) {
    fused <- FALSE
    withCallingHandlers(velmora_model(case[[1]]), velmora_fused_names = function(w) {
      fused <<- TRUE
      invokeRestart("muffleWarning")
    })
    expect_identical(fused, case[[2]], label = case[[1]])
  }
})
