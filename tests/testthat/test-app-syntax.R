# What of a visitor's model reaches lavaan: the grammar of lavaan's syntax
# reads the text, and lavaan is given only the canonical text it writes.
# lavaan evaluates modifiers while it reads a model and the sides of :=, ==,
# < and > while it fits, so every attack of the corpus
# (fixtures/app-attacks.json) is tried against a marker file that it would
# create.

test_that("every attack of the corpus is refused in words, or read as harmless lavaan syntax", {
  marker <- withr::local_tempfile()
  data <- data.frame(x = 1:5, y = c(2, 1, 4, 3, 5), z = 5:1, w = c(1, 3, 2, 5, 4))
  for (case in syntax_attacks(marker)) {
    read <- velmora:::app_read_syntax(case$text)
    a <- velmora:::app_analyse(velmora:::app_state(case$text))
    if (case$outcome == "refuse") {
      expect_false(read$ok, label = case$name)
      expect_match(read$error, case$reason, fixed = TRUE, label = case$name)
      expect_false(a$ok, label = case$name)
      expect_identical(a$error, read$error, label = case$name)
      expect_error(velmora:::app_check(velmora:::app_state(case$text), data), class = "velmora_bad_argument")
    } else {
      # A call in a comment: the comment is kept, and lavaan drops it whole.
      expect_true(read$ok, label = case$name)
      expect_true(a$ok, label = case$name)
      expect_true(all(lavaan::lavaanify(read$syntax)$op %in% c("~", "~~", "~1")), label = case$name)
      suppressWarnings(try(velmora:::app_check(velmora:::app_state(case$text), data), silent = TRUE))
    }
    expect_false(file.exists(marker), label = case$name)
  }
})

test_that("lavaan reads the canonical text as it reads the model written", {
  ordinary <- c(
    lapply(velmora:::app_examples(), `[[`, "syntax"),
    list('# the model (as in Bollen, 1989); a comment\nF =~ NA*x1 + start(0.8)*x2 + label("l 3")*x3 + equal("F=~x2")*x4',
         "y ~ c(a, b)*x + c(1, NA)*z + lower(0)*w + upper(Inf)*v\ny ~ x1:x2",
         "y ~ a*x + b*z\nd := sqrt(a^2 + exp(-b)) / (1 + a)\na == 2*b; b > 0.1; a < (b + 1); b < -1",
         "efa(\"e\")*f1 + efa(\"e\")*f2 =~ x1 + x2 + x3 + x4",
         "F =~ x1 + x2 +\n   x3\n   + 0.5?x4   ! another comment\nF ~ 1; x1 ~ 0*1\ny1 + y2 ~ -0.3*F",
         "group: 1\nF =~ x1 + x2 + x3\ngroup: 2\nF =~ x1 + c(NA)*x2 + x3",
         "F =~ 1*x1 + x2 + x3\nF ~~ start(1.5)*F\nx1 ~~ 0.25 * x1\nx2 ~ 1e-3*x3\nx3~~x2"))
  columns <- c("lhs", "op", "rhs", "block", "group", "free", "ustart", "label", "exo")
  for (syntax in ordinary) {
    read <- velmora:::app_read_syntax(syntax)
    expect_true(read$ok, label = syntax)
    # A table of two levels has no column of groups.
    table <- function(text) {
      t <- suppressWarnings(lavaan::lavaanify(text, ngroups = 2L))
      t[intersect(columns, names(t))]
    }
    expect_identical(table(read$syntax), table(syntax), label = syntax)
    # Reading the canonical text again writes it again.
    expect_identical(velmora:::app_read_syntax(read$syntax)$syntax, read$syntax, label = syntax)
  }
  # Comments stay, each ended by its line break; statements go one a line.
  read <- velmora:::app_read_syntax("# measurement\nF =~ x1 +\n  x2 + x3  # three\nG =~ y1 + y2; G ~ F")
  expect_identical(read$syntax, "# measurement\nF =~ x1 + x2 + x3  # three\nG =~ y1 + y2\nG ~ F\n")
})

test_that("refusals say where and what, in the words of the syntax", {
  cases <- list(
    list("x ~~ x\n x3", "Line 2: \"x3\" has no operator"),
    list("y ~ x ~ z", "two operators"),
    list("y ~ c(1, 2", "never closed"),
    list("y ~ x)", "closes no"),
    list("y ~ 2x", "where a variable should be"),
    list("y ~ +", "nothing after ~"),
    list("y ~ x + + z", "an empty term"),
    list("a := b + 'c'", "string in a constraint"),
    list("strata: 1\ny ~ x", "no block of lavaan's"),
    list("y ~ label('')*x", "an empty string"))
  for (case in cases) {
    read <- velmora:::app_read_syntax(case[[1]])
    expect_false(read$ok, label = case[[1]])
    expect_match(read$error, case[[2]], fixed = TRUE, label = case[[1]])
  }
})

test_that("group.partial takes parameters as lavaan names them, and nothing else", {
  expect_identical(velmora:::app_read_partial("F =~ x2, x1 ~ 1; x1~~x1\nF=~x2")$value, c("F=~x2", "x1~1", "x1~~x1"))
  expect_identical(velmora:::app_read_partial("")$value, character(0))
  for (bad in c("F =~ x2, system('x')", "F =~ c(x2)", "x1 ~ 2", "F =~", "if =~ x1")) {
    expect_false(velmora:::app_read_partial(bad)$ok, label = bad)
    expect_match(velmora:::app_read_partial(bad)$error, "^group.partial: ", label = bad)
  }
})
