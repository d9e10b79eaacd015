# Ordinal variables, read as lavaan fits them: the reading of ordered =,
# written thresholds and categories =, the two parameterizations, several
# groups with group.equal and group.partial, fitted models; the verdicts
# against lavaan's own Jacobian (lavInspect(fit, "delta")) at random
# parameter values, and the multiple-group cases that semTools'
# measEq.syntax(ID.cat = "Wu.Estabrook.2016") writes.

# A data frame of items u1..u<items> with `categories` categories each
# (binary when 2), continuous x1, x2, a covariate z and a grouping variable
# g of two groups: lavaan learns the categories from it.
ordinal_data <- function(categories, items = 4L, n = 400L, seed = 1L) {
  set.seed(seed)
  f <- stats::rnorm(n)
  cuts <- stats::qnorm(seq(0, 1, length.out = categories + 1L))
  d <- as.data.frame(lapply(seq_len(items), function(i) cut(0.8 * f + stats::rnorm(n), cuts, labels = FALSE)))
  names(d) <- paste0("u", seq_len(items))
  d$x1 <- f + stats::rnorm(n)
  d$x2 <- f + stats::rnorm(n)
  d$z <- stats::rnorm(n)
  d$g <- rep(c("a", "b"), length.out = n)
  d
}

# velmora's verdict of every free row of lavaan's table of `fit`, in the
# order of lavaan's free numbers.
velmora_rows <- function(result, fit) {
  pt <- lavaan::parTable(fit)
  free <- pt[pt$free > 0L, ]
  free <- free[order(free$free), ]
  p <- result$parameters
  key <- function(lhs, op, rhs, group) paste(lhs, op, rhs, group)
  p$identified[match(key(free$lhs, free$op, free$rhs, free$group), key(p$lhs, p$op, p$rhs, p$group))]
}

# lavaan's verdicts at a random point of its parameters (the helper of
# helper-ram.R), the fit rebuilt with the same data and options.
lavaan_ordinal_verdicts <- function(fit, data, ...) {
  lavaan_verdicts(lavaan_at_random(fit, data = data, ..., seed = 7))
}

test_that("ordinal models agree with lavaan's Jacobian at a random point, in both parameterizations", {
  cases <- list(
    list("4-category CFA", "f =~ u1 + u2 + u3 + u4", 4L, paste0("u", 1:4), TRUE),
    list("binary CFA", "f =~ u1 + u2 + u3 + u4", 2L, paste0("u", 1:4), TRUE),
    list("three binary items", "f =~ u1 + u2 + u3", 2L, paste0("u", 1:3), TRUE),
    list("two binary items", "f =~ u1 + u2", 2L, paste0("u", 1:2), FALSE),
    list("mixed ordinal and continuous", "f =~ u1 + u2 + x1 + x2", 3L, c("u1", "u2"), TRUE),
    list("an ordinal outcome of a factor and a covariate", "f =~ u1 + u2 + x1 + x2\nu3 ~ f + z", 3L,
         c("u1", "u2", "u3"), TRUE),
    list("an ordinal mediator, confounded, with an instrument", "u1 ~ x1\nu2 ~ u1\nu1 ~~ u2", 3L,
         c("u1", "u2"), TRUE),
    list("a free scale factor", "f =~ u1 + u2 + u3 + u4\nu1 ~*~ NA*u1", 4L, paste0("u", 1:4), FALSE))
  for (case in cases) {
    for (parameterization in c("delta", "theta")) {
      if (grepl("~\\*~", case[[2]]) && parameterization == "theta") next
      d <- ordinal_data(case[[3]])
      fit <- suppressWarnings(lavaan::sem(case[[2]], data = d, ordered = case[[4]],
                                          parameterization = parameterization, do.fit = FALSE))
      lavaan_says <- lavaan_ordinal_verdicts(fit, d, ordered = case[[4]], parameterization = parameterization)
      label <- sprintf("%s (%s)", case[[1]], parameterization)
      from_fit <- velmora(fit, seed = "1")
      from_syntax <- velmora(case[[2]], ordered = case[[4]], categories = case[[3]],
                             parameterization = parameterization, seed = "1")
      expect_identical(velmora_rows(from_fit, fit), lavaan_says$identified, label = label)
      expect_identical(velmora_rows(from_syntax, fit), lavaan_says$identified, label = label)
      expect_identical(from_fit$engine$identified_model, case[[5]], label = label)
      expect_identical(from_fit$engine$free_directions, ncol(lavaan::lavInspect(fit, "delta")) - lavaan_says$rank,
                       label = label)
      # The moments are lavaan's: its Jacobian has a row per moment, less
      # the known moments of the covariate (conditional.x).
      known <- sum(from_fit$model$spec$entries$kind == "data")
      expect_equal(from_fit$engine$moments - known, nrow(lavaan::lavInspect(fit, "delta")), label = label)
    }
  }
})

test_that("several groups read with group.equal and group.partial as lavaan reads them", {
  # label, categories, options
  cases <- list(
    list("configural", 4L, list()),
    list("thresholds", 4L, list(group.equal = "thresholds")),
    list("binary, thresholds", 2L, list(group.equal = "thresholds")),
    list("binary, thresholds and loadings", 2L, list(group.equal = c("thresholds", "loadings"))),
    list("strict", 4L, list(group.equal = c("thresholds", "loadings", "intercepts", "residuals"))),
    list("partial", 4L, list(group.equal = c("thresholds", "loadings"), group.partial = c("f =~ u2", "u3 | t2"))))
  for (case in cases) {
    d <- ordinal_data(case[[2]])
    for (parameterization in c("delta", "theta")) {
      label <- sprintf("%s (%s)", case[[1]], parameterization)
      options <- c(list(parameterization = parameterization), case[[3]])
      fit <- suppressWarnings(eval(as.call(c(quote(lavaan::cfa), list("f =~ u1 + u2 + u3 + u4", data = d,
                                                                           group = "g", ordered = TRUE,
                                                                           do.fit = FALSE), options))))
      model <- do.call(velmora_model, c(list("f =~ u1 + u2 + u3 + u4", fun = "cfa", ngroups = 2, ordered = TRUE,
                                             categories = case[[2]]), options))
      pt <- lavaan::parTable(fit)
      columns <- c("lhs", "op", "rhs", "group", "free", "ustart")
      expect_equal(model$table[, columns], as.data.frame(pt[, columns]), ignore_attr = TRUE, label = label)
      lavaan_says <- do.call(lavaan_ordinal_verdicts,
                             c(list(fit, d, group = "g", ordered = paste0("u", 1:4)), options))
      expect_identical(velmora_rows(velmora(model, seed = "2"), fit), lavaan_says$identified, label = label)
      # lavaan's table alone, with the parameterization it was built in.
      from_table <- velmora(as.data.frame(pt), parameterization = parameterization, seed = "2")
      expect_identical(velmora_rows(from_table, fit), lavaan_says$identified, label = label)
    }
  }
})

test_that("the multiple-group cases of Wu and Estabrook (2016) are identified as semTools writes them, and not otherwise", {
  skip_if_not_installed("semTools")
  written <- function(d, parameterization, equal) {
    syntax <- semTools::measEq.syntax("f =~ u1 + u2 + u3 + u4", data = d, ordered = paste0("u", 1:4), group = "g",
                                      ID.cat = "Wu.Estabrook.2016", ID.fac = "std.lv",
                                      parameterization = parameterization, group.equal = equal)
    as.character(syntax)
  }
  equalities <- list("", "thresholds", c("thresholds", "loadings"), c("thresholds", "loadings", "intercepts"))
  for (categories in c(2L, 4L)) {
    d <- ordinal_data(categories)
    for (parameterization in c("delta", "theta")) {
      for (equal in equalities) {
        label <- sprintf("%d categories, %s, %s", categories, parameterization, paste(equal, collapse = " + "))
        syntax <- written(d, parameterization, equal)
        fit <- suppressWarnings(lavaan::cfa(syntax, data = d, group = "g", ordered = paste0("u", 1:4),
                                            parameterization = parameterization, do.fit = FALSE))
        result <- velmora(syntax, fun = "cfa", ngroups = 2, ordered = paste0("u", 1:4),
                          parameterization = parameterization, seed = "3")
        expect_true(result$engine$identified_model, label = label)
        lavaan_says <- lavaan_ordinal_verdicts(fit, d, group = "g", ordered = paste0("u", 1:4),
                                               parameterization = parameterization)
        expect_identical(velmora_rows(result, fit), lavaan_says$identified, label = label)
      }
    }
  }
  # Binary items with the identification that polytomous items allow under
  # equal thresholds (the scale of group 2 freed as well as its
  # intercepts): one threshold cannot also carry the scale, so the
  # loadings, intercepts and scales of group 2 move together.
  d <- ordinal_data(2L)
  for (parameterization in c("delta", "theta")) {
    syntax <- written(d, parameterization, "thresholds")
    freed <- if (parameterization == "delta") "~*~ c(1, NA)*" else "~~ c(1, NA)*"
    syntax <- gsub(if (parameterization == "delta") "~\\*~ c\\(1, 1\\)\\*" else "~~ c\\(1, 1\\)\\*(u[0-9])",
                   if (parameterization == "delta") freed else paste0(freed, "\\1"), syntax)
    fit <- suppressWarnings(lavaan::cfa(syntax, data = d, group = "g", ordered = paste0("u", 1:4),
                                        parameterization = parameterization, do.fit = FALSE))
    result <- velmora(syntax, fun = "cfa", ngroups = 2, ordered = paste0("u", 1:4),
                      parameterization = parameterization, seed = "4")
    lavaan_says <- lavaan_ordinal_verdicts(fit, d, group = "g", ordered = paste0("u", 1:4),
                                           parameterization = parameterization)
    expect_false(result$engine$identified_model, label = parameterization)
    expect_identical(velmora_rows(result, fit), lavaan_says$identified, label = parameterization)
    p <- result$parameters
    lost <- p[p$identified %in% FALSE, ]
    scale <- if (parameterization == "delta") "~*~" else "~~"
    u <- paste0("u", 1:4)
    expect_setequal(paste(lost$lhs, lost$op, lost$rhs, lost$group),
                    c(paste("f =~", u, "2"), paste(u, "~1", "", "2"), paste(u, scale, u, "2")))
  }
})

test_that("ordinal syntax without data is refused in the user's words where it cannot be read", {
  cases <- list(
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = TRUE)), "bad_argument",
         "u1, u2 and u3 are ordered, but velmora decides before there are data, so the number of categories"),
    list(quote(velmora_model("f =~ u1 + u2 + u3\nu1 | t1 + t2", ordered = TRUE, categories = 4)), "bad_argument",
         "\"u1 | t1 + t2\" writes 2 thresholds of u1 (3 categories), but categories gives u1 4 categories"),
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = "v", categories = 2)), "unknown_variable",
         "ordered names v, which is not an observed variable of the model"),
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = "u1", categories = c(u1 = 3, u2 = 3))), "bad_argument",
         "categories names u2, which is not ordinal"),
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = TRUE, categories = 1)), "bad_argument",
         "categories should be the number of categories of every ordinal variable"),
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = 1, categories = 2)), "bad_argument",
         "ordered should be TRUE"),
    list(quote(velmora_model("f =~ u1 + u2 + u3\nu1 ~~ NA*u1", ordered = TRUE, categories = 2)), "unsupported",
         "u1 ~~ u1 is free, but in the delta parameterization lavaan derives the residual variance of u1"),
    list(quote(velmora_model("f =~ u1 + u2 + u3\nu1 ~*~ NA*u1", ordered = TRUE, categories = 2,
                             parameterization = "theta")), "unsupported",
         "u1 ~*~ u1 is free, but in the theta parameterization lavaan derives the scale factor of u1"),
    list(quote(velmora_model("y ~ x\nx | t1")), "unsupported",
         "\"x | t1\" writes thresholds of x, an exogenous covariate"),
    list(quote(velmora_model("f =~ u1 + u2 + u3", ordered = TRUE, categories = 2, estimator = "ML")),
         "bad_argument", "lavaan refuses the options: estimator ML for ordered data is not supported"),
    list(quote(velmora_estimate(velmora("f =~ u1 + u2 + u3", ordered = TRUE, categories = 2, seed = "1"), diag(3))),
         "unsupported", "the model has ordinal variables (u1, u2, u3): velmora_estimate() solves the equations"))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = paste0("velmora_", case[[2]]))
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
  }
  expect_warning(m <- velmora_model("y ~ x + u", ordered = c("y", "u"), categories = 3), class = "velmora_warning",
                 regexp = "u is ordered but is exogenous")
  expect_identical(m$ordinal$variables, "y")
})

test_that("the print names the parameterization and what lavaan's defaults fixed", {
  lines <- function(...) gsub("[[:space:]]+", " ", paste(capture.output(print(velmora(..., seed = "5"))),
                                                         collapse = " "))
  delta <- lines("f =~ u1 + u2 + u3 + u4", fun = "cfa", ordered = TRUE, categories = 4, ngroups = 2,
                 group.equal = c("thresholds", "loadings"))
  expect_match(delta, "Ordinal: u1, u2, u3, u4 (4 categories each)", fixed = TRUE)
  expect_match(delta, "Delta parameterization: the scale factors (~*~) of u1, u2, u3, u4 are fixed in group 1",
               fixed = TRUE)
  expect_match(delta, "intercepts of the latent responses of u1, u2, u3, u4 are fixed at 0 in group 1", fixed = TRUE)
  expect_match(delta, "thresholds: 12 with one value", fixed = TRUE)
  expect_match(delta, "The model is identified, with one solution.", fixed = TRUE)
  theta <- lines("f =~ u1 + u2 + u3\nu1 | t1", fun = "cfa", ordered = TRUE, categories = c(u2 = 2, u3 = 5),
                 parameterization = "theta")
  expect_match(theta, "(u1 2, u2 2, u3 5)", fixed = TRUE)
  expect_match(theta, "Theta parameterization: the residual variances of the latent responses of u1, u2, u3 are fixed",
               fixed = TRUE)
  expect_no_match(theta, "u1 ~~ u1 fixed at 1", fixed = TRUE)
  # A table that frees neither scale factors nor residual variances does not
  # say its parameterization: lavaan's default is taken, and said.
  table <- velmora_model("f =~ u1 + u2 + u3", ordered = TRUE, categories = 3)$table
  assumed <- lines(table)
  expect_match(assumed, "Delta parameterization (lavaan's default: the table frees neither", fixed = TRUE)
  expect_match(lines(table, parameterization = "theta"), "Theta parameterization", fixed = TRUE)
  expect_error(velmora(table, parameterization = "probit"), "parameterization should be \"delta\" or \"theta\"",
               fixed = TRUE, class = "velmora_bad_argument")
  expect_error(velmora(table, std.lv = TRUE), "leave out std.lv", class = "velmora_bad_argument")
})

test_that("ordinal models are counted: the signs of the latent responses are no solutions, the factors' are", {
  # Each latent response's flip (its loadings, thresholds and scale change
  # sign together) gives solutions with a negative scale, which the count
  # leaves out; with std.lv, F's sign remains.
  cases <- list(
    list(args = list(ordered = TRUE, categories = 2, std.lv = TRUE), solutions = 2, loading = "two values (the sign of f)"),
    list(args = list(ordered = TRUE, categories = 4, std.lv = TRUE, parameterization = "theta"), solutions = 2,
         loading = "two values (the sign of f)"),
    list(args = list(ordered = TRUE, categories = 3, parameterization = "theta"), solutions = 1, loading = "one value"),
    list(args = list(ordered = c("u1", "u2"), categories = 3, std.lv = TRUE), solutions = 2,
         loading = "two values (the sign of f)")
  )
  for (case in cases) {
    fit <- do.call(velmora, c(list("f =~ u1 + u2 + u3 + u4", fun = "cfa", seed = "3"), case$args))
    p <- as.data.frame(fit)
    info <- paste(deparse(case$args), collapse = "")
    expect_identical(fit$count$solutions, case$solutions, info = info)
    expect_identical(fit$count$solutions_modulo, 1, info = info)
    loaded <- p$op == "=~" & !is.na(p$values)
    expect_identical(unique(p$status[loaded & p$values > 0]), case$loading, info = info)
    expect_true(all(p$status[p$op %in% c("|", "~*~", "~1") | (p$op == "~~" & p$lhs != "f")] == "one value"), info = info)
  }
  # Repeats from its seed, and the print says the count.
  again <- velmora("f =~ u1 + u2 + u3 + u4", fun = "cfa", ordered = TRUE, categories = 2, std.lv = TRUE, seed = "3")
  expect_identical(as.data.frame(again)$values, as.data.frame(velmora("f =~ u1 + u2 + u3 + u4", fun = "cfa",
                                                                       ordered = TRUE, categories = 2, std.lv = TRUE,
                                                                       seed = "3"))$values)
  text <- gsub("\\s+", " ", paste(capture.output(print(again)), collapse = " "))
  expect_match(text, "The model is identified, with two solutions (one up to the sign of f).", fixed = TRUE)
})
