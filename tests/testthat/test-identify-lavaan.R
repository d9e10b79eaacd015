# Textbook models with known status, each read as its lavaan function reads
# it: the verdict of the model, its free directions and the parameters that
# are not identified; and against lavaan's own Jacobian at random values.

textbook_models <- list(
  list("one factor, two indicators", "F =~ x1 + x2", list(), FALSE, 1L,
       c("F =~ x2", "x1 ~~ x1", "x2 ~~ x2", "F ~~ F")),
  list("one factor, three indicators", "F =~ x1 + x2 + x3", list(), TRUE, 0L, character(0)),
  list("two correlated factors, two indicators each", "F1 =~ x1 + x2\nF2 =~ x3 + x4", list(), TRUE, 0L,
       character(0)),
  list("two orthogonal factors, two indicators each", "F1 =~ x1 + x2\nF2 =~ x3 + x4", list(orthogonal = TRUE),
       FALSE, 2L, c("F1 =~ x2", "F2 =~ x4", "x1 ~~ x1", "x2 ~~ x2", "x3 ~~ x3", "x4 ~~ x4", "F1 ~~ F1", "F2 ~~ F2")),
  list("a factor with no scaling", "F =~ NA*x1 + x2 + x3", list(), FALSE, 1L,
       c("F =~ x1", "F =~ x2", "F =~ x3", "F ~~ F")),
  list("a fixed direct effect", "M ~ T\nY ~ M + 0.3*T\nT ~~ Y", list(), TRUE, 0L, character(0)),
  list("tau-equivalence by a shared label", "F =~ a*x1 + a*x2", list(std.lv = TRUE), TRUE, 0L, character(0)),
  list("mediation with defined effects", "M ~ a*X\nY ~ b*M + c*X\nab := a*b\ntotal := c + a*b", list(), TRUE, 0L,
       character(0)),
  list("confounded mediation", "M ~ a*X\nY ~ b*M + c*X\nM ~~ Y\nab := a*b", list(), FALSE, 1L,
       c("Y ~ M", "Y ~ X", "M ~~ Y", "Y ~~ Y", "ab := a*b")),
  list("scalar invariance, latent means free in both groups", "F =~ x1 + x2 + x3\nF ~ NA*1",
       list(ngroups = 2, group.equal = c("loadings", "intercepts")), FALSE, 1L,
       c("F ~ 1", "x1 ~ 1", "x2 ~ 1", "x3 ~ 1")),
  list("scalar invariance, group 1's latent mean fixed", "F =~ x1 + x2 + x3\nF ~ c(0, NA)*1",
       list(ngroups = 2, group.equal = c("loadings", "intercepts")), TRUE, 0L, character(0)),
  list("a composite without a scale", "F <~ x1 + x2 + x3\nY ~ F", list(), FALSE, 1L,
       c("F <~ x1", "F <~ x2", "F <~ x3", "Y ~ F")),
  list("a composite scaled by its first weight", "F <~ 1*x1 + x2 + x3\nY ~ F", list(), TRUE, 0L, character(0)),
  list("MIMIC with one indicator", "F =~ y1\nF ~ x1 + x2", list(), TRUE, 0L, character(0)),
  list("HolzingerSwineford1939", tutorial_syntax$hs, list(fun = "cfa"), TRUE, 0L, character(0)),
  list("PoliticalDemocracy", tutorial_syntax$pd, list(), TRUE, 0L, character(0)),
  list("Demo.growth", tutorial_syntax$growth, list(fun = "growth"), TRUE, 0L, character(0)),
  # Two groups, under-identified on purpose: free intercepts of the
  # indicators beside free means of the growth factors, in each group.
  list("two-group growth with free intercepts",
       "i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4\ns =~ 0*t1 + 1*t2 + 2*t3 + 3*t4\nt1 ~ 1\nt2 ~ 1\nt3 ~ 1\nt4 ~ 1",
       list(fun = "growth", ngroups = 2), FALSE, 4L,
       c("t1 ~ 1", "t2 ~ 1", "t3 ~ 1", "t4 ~ 1", "i ~ 1", "s ~ 1"))
)

test_that("textbook models get their known status", {
  for (case in textbook_models) {
    fit <- do.call(velmora, c(list(case[[2]], seed = "1", prime = test_prime), case[[3]]))
    s <- summary(fit)
    expect_identical(s$identified, case[[4]], label = case[[1]])
    expect_identical(s$free_directions, case[[5]], label = case[[1]])
    table <- as.data.frame(fit)
    words <- ifelse(table$op == "~1", paste(table$lhs, "~ 1"),
                    ifelse(table$op == ":=", paste(table$lhs, ":=", table$rhs), paste(table$lhs, table$op, table$rhs)))
    expect_setequal(unique(words[table$identified %in% FALSE]), case[[6]])
    expect_identical(length(s$directions), case[[5]], label = case[[1]])
  }
})

test_that("every verdict agrees with the rank of lavaan's own Jacobian at random values", {
  for (case in textbook_models) {
    options <- case[[3]]
    fun <- if (is.null(options$fun)) "sem" else options$fun
    options$fun <- NULL
    lavaan_options <- options
    lavaan_options$ngroups <- NULL
    model <- do.call(velmora_model, c(list(case[[2]], fun = fun), options))
    fit <- velmora(model, seed = "1", prime = test_prime)
    lav <- do.call(lavaan_jacobian_verdict, c(list(case[[2]], model, fun), lavaan_options))
    expect_identical(as.integer(lav$free_directions), as.integer(summary(fit)$free_directions), label = case[[1]])
    p <- fit$parameters
    expect_identical(lav$identified, p$identified[p$op != ":="], label = case[[1]])
  }
})
