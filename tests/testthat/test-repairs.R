# Repairs of models that are not identified: each one shown removes a free
# direction when the test runs again on the changed model, and its syntax,
# read by velmora() as the user would, gives that answer.

repair_cases <- list(
  list("two indicators", "F =~ x1 + x2", list()),
  list("orthogonal factors", "F1 =~ x1 + x2\nF2 =~ x3 + x4", list(orthogonal = TRUE)),
  list("no scaling", "F =~ NA*x1 + x2 + x3", list()),
  list("confounded mediation", "M ~ a*X\nY ~ b*M + c*X\nM ~~ Y", list()),
  list("labelled loading", "F =~ x1 + l2*x2 # two indicators\nx1 ~~ x1", list()),
  list("latent means in both groups", "F =~ x1 + x2 + x3\nF ~ NA*1",
       list(ngroups = 2, group.equal = c("loadings", "intercepts")))
)

test_that("every repair shown is verified, and its syntax gives the verified answer", {
  for (case in repair_cases) {
    fit <- do.call(velmora, c(list(case[[2]], seed = "1", prime = test_prime), case[[3]]))
    before <- summary(fit)$free_directions
    repairs <- summary(fit)$repairs
    expect_gt(before, 0L)
    expect_gt(nrow(repairs), 0L)
    expect_true(all(repairs$free_directions < before), label = case[[1]])
    for (r in seq_len(nrow(repairs))) {
      options <- case[[3]]
      if (identical(repairs$options[r], "std.lv = TRUE")) options$std.lv <- TRUE
      if (is.na(repairs$syntax[r])) next
      again <- do.call(velmora, c(list(repairs$syntax[r], seed = "1", prime = test_prime), options))
      expect_identical(summary(again)$free_directions, repairs$free_directions[r],
                       label = paste(case[[1]], repairs$repair[r], repairs$syntax[r], sep = ": "))
    }
  }
})

test_that("repairs edit the user's syntax where the parameter is written, and keep the rest", {
  fit <- velmora("F =~ x1 + x2 # two indicators\nx1 ~~ x1", seed = "1", prime = test_prime)
  r <- fit$repairs
  expect_identical(r$syntax[r$repair == "fix F =~ x2 at 1"], "F =~ x1 + 1*x2 # two indicators\nx1 ~~ x1")
  expect_identical(r$syntax[r$repair == "fix F ~~ F at 1"], "F =~ x1 + x2 # two indicators\nx1 ~~ x1\nF ~~ 1*F")
  expect_identical(r$syntax[r$repair == "set x1 ~~ x1 equal to x2 ~~ x2"],
                   "F =~ x1 + x2 # two indicators\nx1 ~~ eq1*x1\nx2 ~~ eq1*x2")
  # Only the formula of the parameter is edited, also where another shares
  # its line, and a term written on a line of its own is found there.
  shared <- velmora("G =~ x3 + x2 + x4; F =~ x1 + x2\nF ~~ 0*G", seed = "1", prime = test_prime)$repairs
  expect_true("G =~ x3 + x2 + x4; F =~ x1 + 1*x2\nF ~~ 0*G" %in% shared$syntax)
  continued <- velmora("F =~ x1 +\n  x2", seed = "1", prime = test_prime)$repairs
  expect_true("F =~ x1 +\n  1*x2" %in% continued$syntax)
  labelled <- velmora("M ~ a*X\nY ~ b*M + c*X\nM ~~ Y", seed = "1", prime = test_prime)$repairs
  expect_true("M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nc == 0" %in% labelled$syntax)
  # An identified model has no repairs.
  expect_null(velmora("F =~ x1 + x2 + x3", seed = "1", prime = test_prime)$repairs)
})

test_that("a run repeats from its seed and prime, for every kind of model", {
  for (case in repair_cases) {
    fit <- do.call(velmora, c(list(case[[2]]), case[[3]]))
    again <- do.call(velmora, c(list(case[[2]], seed = fit$seed, prime = fit$prime), case[[3]]))
    expect_identical(again, fit, label = case[[1]])
  }
})
