# Repairs edit the user's syntax in place; lavaan itself reads the result,
# so a parameter written twice (which lavaan refuses) or left unchanged fails.

# The row of lavaan's parameter table for lhs op rhs (either way round for ~~).
lavaan_row <- function(syntax, lhs, op, rhs, ngroups = 1L) {
  pt <- lavaan::lavaanify(syntax, ngroups = ngroups, auto = TRUE)
  hit <- pt$op == op & ((pt$lhs == lhs & pt$rhs == rhs) | (op == "~~" & pt$lhs == rhs & pt$rhs == lhs))
  pt[hit, , drop = FALSE]
}

test_that("fixing a parameter edits it where it is written, or adds it once", {
  mediation <- "M ~ T\nY ~ M + T   # the direct effect\nT ~~ Y\n"
  cfa <- "F =~ x1 + c(l2, l2)*x2 +\n     x3 + x4\nx1 ~ c(i1, i1)*1\nF ~ c(0, NA)*1\n"
  # label, syntax, groups, fix, text that must survive
  cases <- list(
    list("written regression, comment kept", mediation, 1L, list(lhs = "Y", op = "~", rhs = "T", value = 0.3),
         "# the direct effect"),
    list("covariance written the other way round", mediation, 1L, list(lhs = "Y", op = "~~", rhs = "T", value = 0),
         "Y ~ M + T"),
    list("variance added by the defaults", mediation, 1L, list(lhs = "Y", op = "~~", rhs = "Y", value = 1),
         "T ~~ Y"),
    list("loading on a continuation line", cfa, 2L, list(lhs = "F", op = "=~", rhs = "x3", value = 1),
         "c(l2, l2)*x2"),
    list("intercept in one group", cfa, 2L, list(lhs = "F", op = "~1", rhs = "", value = 0, group = 2L),
         "x1 ~ c(i1, i1)*1"),
    list("one of several left-hand sides", "y1 + y2 ~ x", 1L, list(lhs = "y2", op = "~", rhs = "x", value = 0.5),
         "y1 ~ x")
  )
  for (case in cases) {
    state <- velmora:::app_state(case[[2]], ngroups = case[[3]])
    fix <- case[[4]]
    out <- velmora:::app_apply_repair(state, list(fix = fix))
    expect_match(out$syntax, case[[5]], fixed = TRUE, label = case[[1]])
    rhs <- if (fix$op == "~1") "" else fix$rhs
    row <- lavaan_row(out$syntax, fix$lhs, fix$op, rhs, case[[3]])
    groups <- if (is.null(fix$group)) seq_len(case[[3]]) else fix$group
    expect_identical(nrow(row), case[[3]], label = case[[1]])
    expect_true(all(row$free[row$group %in% groups] == 0L), label = case[[1]])
    expect_equal(row$ustart[row$group %in% groups], rep(fix$value, length(groups)), label = case[[1]])
    # The other groups keep what they had.
    before <- lavaan_row(case[[2]], fix$lhs, fix$op, rhs, case[[3]])
    keep <- !row$group %in% groups
    expect_identical(row$free[keep] > 0L, before$free[keep] > 0L, label = case[[1]])
    expect_identical(row$ustart[keep], before$ustart[keep], label = case[[1]])
  }
})

test_that("equalities, options, added lines and whole syntaxes apply as given", {
  state <- velmora:::app_state("F =~ x1 + x2 + x3\nG =~ x4 + x5 + x6\nF ~~ G\n", fun = "cfa")
  equal <- velmora:::app_apply_repair(state, list(label = list(
    name = "b", parameters = list(list(lhs = "F", op = "=~", rhs = "x2"), list(lhs = "G", op = "=~", rhs = "x5")))))
  pt <- lavaan::lavaanify(equal$syntax, auto = TRUE)
  expect_identical(pt$label[pt$op == "=~" & pt$rhs %in% c("x2", "x5")], c("b", "b"))

  std <- velmora:::app_apply_repair(state, list(option = list(std.lv = TRUE)))
  expect_true(std$std_lv)
  expect_identical(std[c("syntax", "fun", "ngroups")], state[c("syntax", "fun", "ngroups")])

  # An option repair's text is read by R's parser and walked, never run:
  # constants and c() of strings only.
  parse <- velmora:::app_parse_options
  expect_identical(parse('group.equal = c("loadings", "intercepts")'),
                   list(group.equal = c("loadings", "intercepts")))
  expect_identical(parse("std.lv = TRUE, orthogonal = FALSE"), list(std.lv = TRUE, orthogonal = FALSE))
  for (bad in c('x = system("id")', 'group.equal = c("a", b)', "TRUE", "a = ", "a = 1); system('id'); list(b = 2")) {
    expect_identical(parse(bad), list(), label = bad)
  }
  invariance <- velmora:::app_apply_repair(velmora:::app_state("F =~ x1 + x2 + x3", fun = "cfa", ngroups = 2L),
                                           list(option = parse('group.equal = c("loadings", "intercepts")')))
  expect_identical(invariance$group_equal, c("loadings", "intercepts"))

  added <- velmora:::app_apply_repair(state, list(add = "x1 ~~ x4"))
  expect_identical(nrow(lavaan_row(added$syntax, "x1", "~~", "x4")), 1L)
  expect_identical(velmora:::app_apply_repair(state, list(syntax = "A ~ B"))$syntax, "A ~ B")
})

test_that("the page lists repairs with their reasons as print() does, and an option repair sets the page's input", {
  # Two groups with equal loadings and the second group's latent mean free:
  # the intercepts, free in each group, leave the means with one direction.
  state <- velmora:::app_state("F =~ x1 + x2 + x3\nF ~ c(0, NA)*1", fun = "cfa", ngroups = 2L,
                               group_equal = "loadings")
  a <- velmora:::app_analyse(state)
  expect_false(a$identified)
  repairs <- summary(a$fit)$repairs
  expect_identical(vapply(a$repairs, `[[`, "", "text"), repairs$repair)
  expect_identical(vapply(a$repairs, `[[`, "", "reason"), repairs$reason)
  shown <- velmora:::app_repairs_shown(a$repairs)
  expect_identical(shown, list(full = 1:5, partial = integer(0), more = nrow(repairs) - 5L))
  # What print() lists, the page lists, in the same order.
  printed <- utils::capture.output(print(a$fit))
  listed <- vapply(a$repairs[shown$full], function(r) paste0("  ", r$text, ": "), "")
  expect_identical(vapply(listed, function(l) which(startsWith(printed, l))[1L], 1L),
                   sort(vapply(listed, function(l) which(startsWith(printed, l))[1L], 1L)))

  first <- a$repairs[[1L]]
  expect_identical(first$option, list(group.equal = c("loadings", "intercepts")))
  repaired <- velmora:::app_apply_repair(state, first)
  expect_identical(repaired$group_equal, c("loadings", "intercepts"))
  expect_identical(repaired[c("syntax", "fun", "ngroups")], state[c("syntax", "fun", "ngroups")])
  expect_true(velmora:::app_analyse(repaired)$identified)

  # Fewer than two that identify: those that remove a free direction follow,
  # five at most in all.
  few <- c(list(list(left = 0L)), rep(list(list(left = 1L)), 6L))
  expect_identical(velmora:::app_repairs_shown(few), list(full = 1L, partial = 2:5, more = 2L))
  expect_identical(velmora:::app_repairs_shown(rep(list(list(left = 2L)), 3L)),
                   list(full = integer(0), partial = 1:3, more = 0L))
})
