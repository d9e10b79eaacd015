# What the page shows of a model: velmora()'s own answer, or its own words
# when it refuses or lavaan cannot read the syntax.

test_that("every example is answered as velmora() answers it, or refused in its words", {
  for (label in names(velmora:::app_examples())) {
    example <- velmora:::app_examples()[[label]]
    state <- do.call(velmora:::app_state, example)
    a <- velmora:::app_analyse(state)
    # The page gives velmora() the canonical text of the model, which lavaan
    # reads as it reads the model written.
    canonical <- velmora:::app_read_syntax(example$syntax)$syntax
    args <- c(list(canonical), velmora:::app_options(state), list(seed = "1", prime = test_prime))
    direct <- tryCatch(do.call(velmora, args), velmora_error = function(e) e)
    written <- tryCatch(do.call(velmora, c(list(example$syntax), args[-1L])), velmora_error = function(e) e)
    if (!inherits(written, "velmora_error")) {
      expect_identical(as.data.frame(direct), as.data.frame(written), label = label)
    }
    if (inherits(direct, "velmora_error")) {
      expect_false(a$ok, label = label)
      expect_identical(a$error, conditionMessage(direct), label = label)
      next
    }
    expect_true(a$ok, label = label)
    expect_identical(a$fit, direct, label = label)
    expect_identical(a$identified, summary(direct)$identified, label = label)
    expect_match(a$verdict, if (a$identified) "^The model is identified" else "^The model is not identified",
                 label = label)
    table <- as.data.frame(direct)
    expect_identical(a$table$status, table$status, label = label)
    expect_true(all(c("status", "values") %in% names(a$table)), label = label)
  }
})

test_that("errors are the package's or lavaan's own words, and unread options are said", {
  cases <- list(
    list("empty", "  \n ", "^The model is empty"),
    list("syntax", "Y ~~~ X", "^Line 1: two operators \\(~~ and ~\\)"),
    list("lavaan's own words", "Y ~ X\nX =~ X", "^lavaan could not read the model syntax"),
    list("refused", "y ~ x\nx | t1", "thresholds"))
  for (case in cases) {
    a <- velmora:::app_analyse(velmora:::app_state(case[[2]]), accepted = c("model", "seed", "prime"))
    expect_false(a$ok, label = case[[1]])
    expect_null(a$fit)
    expect_match(a$error, case[[3]], label = case[[1]])
  }
  a <- velmora:::app_analyse(velmora:::app_state("M ~ T\nY ~ M", std_lv = TRUE, ngroups = 2),
                             accepted = c("model", "seed", "prime"))
  expect_true(a$ok)
  expect_match(a$notes, "takes no std.lv and ngroups")
})

test_that("a model that is not identified says which parameters cannot be recovered", {
  a <- velmora:::app_analyse(velmora:::app_state("M ~ T\nY ~ M + T\nT ~~ Y"))
  expect_false(a$identified)
  # The direct effect, named as the result names it (T -> Y, or lavaan's Y ~ T).
  expect_match(a$verdict, "T -> Y|Y ~ T")
  t <- a$table
  direct <- if ("lhs" %in% names(t)) t$lhs == "Y" & t$op == "~" & t$rhs == "T" else
    t$from == "T" & t$to == "Y" & t$type == "->"
  expect_identical(t$status[which(direct)], "not identified")
  expect_match(paste(c(a$verdict, a$details), collapse = " "), "var\\(e_Y\\)|Y ~~ Y")
  expect_match(a$method, "seed 1, prime 288230376151711813")
})

test_that("the page says how the model was read, as print() does, and which level each row is of", {
  examples <- velmora:::app_examples()
  # example, sentences that must be said
  cases <- list(
    list("Ordinal CFA", c("^Added by cfa\\(\\)'s defaults", "^Ordinal: u1, u2, u3, u4 \\(4 categories each\\)",
                          "^Delta parameterization")),
    list("Two-level CFA", c("^Added by sem\\(\\)'s defaults at level 1", "^Two levels:")),
    list("Invariance with group.equal", c("^With a mean structure", "^Equal across groups")))
  for (case in cases) {
    a <- velmora:::app_analyse(do.call(velmora:::app_state, examples[[case[[1]]]]))
    printed <- withr::with_options(list(width = 10000L), utils::capture.output(print(a$fit)))
    expect_true(all(a$added %in% printed), label = case[[1]])
    for (said in case[[2]]) expect_true(any(grepl(said, a$added)), label = paste(case[[1]], said))
    expect_false(any(grepl("^(Group|The model is|  )", a$added)), label = case[[1]])
  }
  two <- velmora:::app_analyse(do.call(velmora:::app_state, examples[["Two-level CFA"]]))
  expect_identical(two$table$level, as.data.frame(two$fit)$level)
  expect_false("level" %in% names(velmora:::app_analyse(velmora:::app_state("M ~ T"))$table))
})

test_that("the page's legend has an entry for every mark of every panel", {
  # The frames of the second group's intercepts, which the first has not.
  fit <- velmora("F =~ x1 + x2 + x3\nF ~ c(0, NA)*1", fun = "cfa", ngroups = 2, group.equal = "loadings",
                 seed = "1", prime = "288230376151711813")
  entries <- velmora:::app_legend_entries(fit)
  expect_true("intercept or mean not identified" %in% entries$label[entries$frame])
  expect_true("one value" %in% entries$label[!entries$frame])
})
