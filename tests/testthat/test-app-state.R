# The page's model state: what an edit, a link or a repair hands to the
# analysis, and the R snippet that repeats it.

test_that("app_state() turns whatever a link holds into a usable state", {
  # label, arguments, expected fields
  cases <- list(
    list("defaults", list("M ~ T"),
         list(syntax = "M ~ T", fun = "sem", std_lv = FALSE, ngroups = 1L, seed = "1", prime = test_prime)),
    list("options as a link writes them", list("M ~ T", "cfa", "true", "2", " 7 ", "288230376151711813"),
         list(fun = "cfa", std_lv = TRUE, ngroups = 2L, seed = "7")),
    list("unknown function, groups out of range", list("M ~ T", "lm", NA, "40"),
         list(fun = "sem", std_lv = FALSE, ngroups = 10L)),
    list("groups that are no number, rounded groups", list("M ~ T", ngroups = "two"), list(ngroups = 1L)),
    list("rounded groups", list("M ~ T", ngroups = 2.6), list(ngroups = 3L)),
    list("seed and prime that are no decimal strings", list("M ~ T", seed = "1e5", prime = "p"),
         list(seed = "1", prime = test_prime)),
    list("empty seed and prime: velmora() draws and searches", list("M ~ T", seed = "", prime = ""),
         list(seed = "", prime = "")),
    list("no syntax at all", list(NULL), list(syntax = ""))
  )
  for (case in cases) {
    state <- do.call(velmora:::app_state, case[[2]])
    expect_identical(state[names(case[[3]])], case[[3]], label = case[[1]])
  }
})

test_that("options go to velmora() only where it takes them and they differ from the defaults", {
  state <- velmora:::app_state("F =~ x1 + x2 + x3", fun = "cfa", std_lv = TRUE, ngroups = 2L)
  today <- c("model", "seed", "prime")
  expect_identical(velmora:::app_options(state, today), list())
  expect_identical(velmora:::app_unread_options(state, today), c("fun", "std.lv", "ngroups"))
  wider <- c("model", "seed", "prime", "fun", "...")
  expect_identical(velmora:::app_options(state, wider), list(fun = "cfa", std.lv = TRUE, ngroups = 2L))
  expect_identical(velmora:::app_unread_options(state, wider), character(0))
  expect_identical(velmora:::app_options(velmora:::app_state("M ~ T"), wider), list())
})

test_that("the snippet repeats the run shown, whatever the syntax holds", {
  cases <- c(plain = "M ~ T\nY ~ M\nT ~~ Y\n",
             quoted = "# the \"direct\" path, with a backslash \\ in a comment\nM ~ T\nY ~ M\nT ~~ Y")
  for (label in names(cases)) {
    fit <- velmora(cases[[label]], seed = "5", prime = test_prime)
    snippet <- velmora:::app_snippet(cases[[label]], list(), fit$seed, fit$prime)
    env <- new.env()
    utils::capture.output(eval(parse(text = sub("plot\\(fit\\)\n$", "", snippet)), env))
    expect_identical(env$model, cases[[label]], label = label)
    expect_identical(env$fit, fit, label = label)
  }
  with_options <- velmora:::app_snippet("F =~ x1 + x2", list(fun = "cfa", std.lv = TRUE, ngroups = 2L), "3", test_prime)
  expect_match(with_options, 'velmora(model, fun = "cfa", std.lv = TRUE, ngroups = 2, seed = "3", prime = "288230376151711813")',
               fixed = TRUE)
})

test_that("app_state() keeps only values the page offers, whatever a client sends", {
  # label, arguments, expected fields
  cases <- list(
    list("a list for the syntax", list(list(a = 1)), list(syntax = "")),
    list("several syntaxes", list(c("A ~ B", "C ~ D")), list(syntax = "")),
    list("a number for the function", list("A ~ B", fun = 3), list(fun = "sem")),
    list("a list of groups", list("A ~ B", ngroups = list(1, 2)), list(ngroups = 1L)),
    list("infinite groups", list("A ~ B", ngroups = Inf), list(ngroups = 1L)),
    list("a seed that is code", list("A ~ B", seed = "1; system('id')"), list(seed = "1")),
    list("a seed of too many digits", list("A ~ B", seed = strrep("9", 40)), list(seed = "1")),
    list("group.equal beyond the choices", list("A ~ B", group_equal = c("loadings", "thresholds", "x; id")),
         list(group_equal = "loadings")),
    list("group.equal of another kind", list("A ~ B", group_equal = list("loadings")), list(group_equal = character(0))),
    list("a flag that is text", list("A ~ B", orthogonal = "yes"), list(orthogonal = FALSE)),
    list("three-way options", list("A ~ B", meanstructure = "TRUE", int_ov_free = "maybe", fixed_x = 1),
         list(meanstructure = "TRUE", int_ov_free = "default", fixed_x = "default")),
    list("a long group.partial", list("A ~ B", group_partial = strrep("F =~ x1, ", 1000)), list(group_partial = "")))
  for (case in cases) {
    state <- do.call(velmora:::app_state, case[[2]])
    expect_identical(state[names(case[[3]])], case[[3]], label = case[[1]])
  }
  state <- velmora:::app_state("F =~ x1 + x2 + x3", fun = "cfa", ngroups = 2, group_equal = c("loadings", "intercepts"),
                               group_partial = "F =~ x2", orthogonal = TRUE, meanstructure = "TRUE", fixed_x = "FALSE")
  expect_identical(velmora:::app_options(state),
                   list(fun = "cfa", orthogonal = TRUE, meanstructure = TRUE, fixed.x = FALSE, ngroups = 2L,
                        group.equal = c("loadings", "intercepts"), group.partial = "F=~x2"))
  expect_match(velmora:::app_options(velmora:::app_state("A ~ B", group_partial = "F =~ c(x2)"))$error,
               "^group.partial")
})

test_that("the snippet writes the canonical syntax as one string that nothing can end", {
  hostile <- paste0('# a comment with "quotes"); system("touch marker"); ("\\ and a backslash \\\n',
                    'M ~ T\nY ~ label("a b")*M')
  canonical <- velmora:::app_read_syntax(hostile)$syntax
  snippet <- velmora:::app_snippet(canonical, list(fun = "cfa", group.equal = c("loadings", "intercepts")), "3",
                                   "288230376151711813")
  code <- parse(text = snippet)
  expect_length(code, 5L)
  expect_identical(code[[2]][[3]], canonical)
  expect_identical(deparse(code[[3]][[3]][[1]]), "velmora")
  expect_identical(eval(code[[3]][[3]]$group.equal), c("loadings", "intercepts"))
  # Seeds and primes that are no decimal strings are not written.
  expect_match(velmora:::app_snippet("A ~ B\n", list(), '1"); system("id', "2"), 'seed = "", prime = "2"', fixed = TRUE)
})

test_that("ordinal options a client sends become names and numbers of the model, or are refused in words", {
  marker <- withr::local_tempfile()
  set.seed(3)
  f <- stats::rnorm(300)
  data <- as.data.frame(lapply(stats::setNames(1:4, paste0("u", 1:4)), function(i)
    findInterval(0.8 * f + stats::rnorm(300), c(-0.8, 0, 0.8)) + 1L))
  cases <- option_attacks(marker)
  expect_true(length(cases) > 0L)
  for (case in cases) {
    args <- list(syntax = "F =~ u1 + u2 + u3 + u4", fun = "cfa")
    for (name in names(case$inputs)) args[[sub("^model-", "", name)]] <- case$inputs[[name]]
    state <- do.call(velmora:::app_state, args)
    a <- velmora:::app_analyse(state)
    if (case$outcome == "refuse") {
      expect_false(a$ok, label = case$name)
      expect_match(a$error, case$reason, fixed = TRUE, label = case$name)
      # The lavaan check refuses what the page's readers refuse; lavaan
      # itself counts the categories in the data.
      if (grepl("^(ordered|categories):", a$error)) {
        expect_error(velmora:::app_check(state, data), case$reason, fixed = TRUE, class = "velmora_error")
      }
    } else {
      expect_true(a$ok, label = case$name)
      expect_identical(state[names(case$state)], case$state, label = case$name)
    }
    expect_false(file.exists(marker), label = case$name)
  }
})

test_that("an ordinal model on the page is the one velmora() and lavaan read in R", {
  syntax <- "F =~ u1 + u2 + u3 + u4\nu4 | t1 + t2"
  state <- velmora:::app_state(syntax, fun = "cfa", ordered = "u1, u2 u3", categories = "u1 = 4, u2 = 3, u3 = 5",
                               parameterization = "theta")
  options <- list(fun = "cfa", ordered = c("u1", "u2", "u3"), categories = c(u1 = 4, u2 = 3, u3 = 5),
                  parameterization = "theta")
  expect_identical(velmora:::app_options(state, syntax = syntax), options)
  a <- velmora:::app_analyse(state)
  direct <- do.call(velmora, c(list(velmora:::app_read_syntax(syntax)$syntax), options,
                               list(seed = "1", prime = test_prime)))
  expect_identical(a$fit, direct)
  expect_setequal(a$ordinal, paste0("u", 1:4))
  # The snippet repeats the run, its options written as constants.
  snippet <- velmora:::app_snippet(a$syntax, a$options, a$fit$seed, a$fit$prime)
  expect_match(snippet, 'ordered = c("u1", "u2", "u3"), categories = c(u1 = 4, u2 = 3, u3 = 5), parameterization = "theta"',
               fixed = TRUE)
  env <- new.env()
  utils::capture.output(eval(parse(text = sub("plot\\(fit\\)\n$", "", snippet)), env))
  expect_identical(env$fit, direct)
  # TRUE takes every observed variable that is no covariate, as lavaan does.
  every <- velmora:::app_analyse(velmora:::app_state("F =~ u1 + u2 + u3\nF ~ x", ordered = "true", categories = "3"))
  expect_setequal(every$ordinal, paste0("u", 1:3))
  expect_identical(every$options$ordered, TRUE)

  # lavaan fits it from the observations, as ordinal data; a covariance
  # matrix cannot give thresholds.
  set.seed(5)
  f <- stats::rnorm(400)
  cuts <- list(c(-0.7, 0.2, 0.9), c(-0.3, 0.6), c(-1, -0.2, 0.4, 1.1), c(-0.5, 0.5))
  data <- as.data.frame(lapply(stats::setNames(1:4, paste0("u", 1:4)), function(i)
    findInterval(0.8 * f + stats::rnorm(400), cuts[[i]]) + 1L))
  checked <- velmora:::app_check(state, data)
  lav <- lavaan::cfa(syntax, data = data, ordered = c("u1", "u2", "u3"), parameterization = "theta")
  thresholds <- checked$table[checked$table$op == "|", ]
  est <- lavaan::parameterEstimates(lav)
  est <- est[est$op == "|", ]
  expect_identical(nrow(thresholds), 11L)
  expect_equal(thresholds$estimate, est$est[match(paste(thresholds$lhs, thresholds$rhs), paste(est$lhs, est$rhs))])
  expect_error(velmora:::app_check(state, stats::cov(data), nobs = 400), "not from a covariance matrix",
               class = "velmora_bad_data")
})

test_that("an example says the reading it sets", {
  cases <- list(
    list("HolzingerSwineford1939 CFA", "read as cfa()."),
    list("Invariance with group.equal", "read as cfa() with 2 groups, group.equal = loadings, intercepts."),
    list("Ordinal CFA", "read as cfa() with ordered = TRUE, categories = 4."))
  for (case in cases) {
    note <- velmora:::app_example_note(case[[1]], velmora:::app_examples()[[case[[1]]]])
    expect_identical(note, sprintf("Loaded \u201c%s\u201d, %s", case[[1]], case[[2]]))
  }
})
