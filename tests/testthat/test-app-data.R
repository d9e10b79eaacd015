# Data on the page: pasted covariance matrices, CSV files, and the estimates
# and lavaan check computed from them.

chain_syntax <- "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"
chain_lambda <- c(0.8, 0.5, -0.6)

chain_covariance <- function() {
  L <- matrix(0, 4, 4)
  L[cbind(1:3, 2:4)] <- chain_lambda
  O <- diag(4)
  O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
  A <- solve(diag(4) - L)
  named(t(A) %*% O %*% A, paste0("X", 1:4))
}

test_that("a pasted covariance matrix reads in full or as a lower triangle", {
  S <- matrix(c(1, 0.5, 0.3, 0.5, 2, 0.2, 0.3, 0.2, 1.5), 3, dimnames = list(c("A", "B", "C"), c("A", "B", "C")))
  texts <- c(lower = "A B C\n1\n0.5 2\n0.3 0.2 1.5",
             full_named_rows = "A, B, C\nA, 1, 0.5, 0.3\nB, 0.5, 2, 0.2\nC, 0.3, 0.2, 1.5\n",
             tabs_and_blank_lines = "\tA\tB\tC\n\n1\t0.5\t0.3\n0.5\t2\t0.2\n0.3\t0.2\t1.5\n")
  for (label in names(texts)) {
    expect_identical(velmora:::app_parse_covariance(texts[[label]]), S, label = label)
  }
  bad <- list(c("1 2\n1\n0.5 1", "first line should name the variables"),
              c("A B", "needs a first line of variable names"),
              c("A B\n1\n0.5 1\n2 3", "names 2 variables but has 3 rows"),
              c("A B\nA 1\nC 0.5 1", "row 2 of the covariance matrix is named C"),
              c("A B\n1\n0.5 x", "holds x, which is not a number"),
              c("A B C\n1\n0.5 1 2 4\n1 1 1", "row 2 \\(B\\) of the covariance matrix has 4 numbers: give 3 in every row"))
  for (case in bad) {
    expect_error(velmora:::app_parse_covariance(case[1]), case[2], class = "velmora_bad_covariance")
  }
})

test_that("data of a model the generic test decides give its joint solutions; a model with free directions is fitted by lavaan instead", {
  hs <- lavaan::HolzingerSwineford1939[, paste0("x", 1:4)]
  # One factor scaled by its variance: the two solutions differ in its sign.
  fit <- velmora("F =~ x1 + x2 + x3 + x4", std.lv = TRUE, seed = "1", prime = test_prime)
  e <- velmora:::app_estimate(fit, hs)
  expect_false(e$resample)
  expect_identical(sort(unique(e$edges$solution)), 1:2)
  loadings <- e$edges[e$edges$op == "=~", ]
  expect_equal(loadings$estimate[loadings$solution == 1L], -loadings$estimate[loadings$solution == 2L])
  expect_identical(e$joint$admissible, c("yes", "yes"))
  expect_match(e$notes[1], "2 joint solutions of the moment equations at a lavaan fit")

  two <- velmora("F =~ x1 + x2", seed = "1", prime = test_prime)
  checked <- velmora:::app_estimate_or_check(two, velmora:::app_state("F =~ x1 + x2"), hs, nrow(hs), "")
  expect_match(checked$instead, "^the model is not identified.*fitted with lavaan instead")
  expect_true(nrow(checked$table) > 0L)
})

test_that("estimates from a pasted matrix give both exact solutions of the chain", {
  fit <- velmora(chain_syntax, seed = "1", prime = test_prime)
  S <- chain_covariance()
  text <- paste(c(paste(colnames(S), collapse = " "),
                  vapply(1:4, function(i) paste(format(S[i, 1:i], digits = 17), collapse = " "), "")),
                collapse = "\n")
  e <- velmora:::app_estimate(fit, velmora:::app_parse_covariance(text))
  one <- e$edges[e$edges$solution == 1L, ]
  two <- e$edges[e$edges$solution == 2L, ]
  truth <- if (abs(one$estimate[1] - 0.8) < abs(two$estimate[1] - 0.8)) one else two
  expect_equal(truth$estimate, chain_lambda, tolerance = 1e-8)
  expect_identical(unique(e$edges$admissible), "yes")
  expect_identical(nrow(e$joint), 2L)
  expect_match(e$notes[1], "from a covariance matrix")
})

test_that("a CSV file gives estimates, a bootstrap and lavaan's fit checked", {
  set.seed(3)
  X <- matrix(stats::rnorm(400 * 4), 400) %*% chol(chain_covariance())
  colnames(X) <- paste0("X", 1:4)
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(X, path, row.names = FALSE)
  data <- velmora:::app_read_csv(path)
  fit <- velmora(chain_syntax, seed = "1", prime = test_prime)
  boot <- velmora:::app_estimate(fit, data, B = 40L)
  expect_true(all(c("se", "lower", "upper") %in% names(boot$edges)))
  expect_true(all(boot$edges$se > 0))
  # The package's warnings become notes on the page.
  expect_match(velmora:::app_estimate(fit, data, B = 20L)$notes, "too few for a 95% interval", all = FALSE)
  # Its errors speak of the data, not of an argument the page does not show.
  expect_error(velmora:::app_estimate(fit, data[, 1:3]), "^The data lack the column X4",
               class = "velmora_bad_data")
  checked <- velmora:::app_check(velmora:::app_state(chain_syntax), data)
  expect_identical(checked$table$to, c("X2", "X3", "X4"))
  expect_equal(checked$table$lavaan, checked$table$velmora, tolerance = 1e-4)
  # Every edge with two values is named, with lavaan's estimate.
  findings <- paste(checked$findings, collapse = " ")
  for (edge in c("X1 -> X2", "X2 -> X3", "X3 -> X4")) expect_match(findings, edge, fixed = TRUE)
  expect_match(findings, "two values: lavaan's estimate")

  empty <- withr::local_tempfile(fileext = ".csv")
  writeLines("X1,X2", empty)
  expect_error(velmora:::app_read_csv(empty, "empty.csv"), "empty.csv holds no data", class = "velmora_bad_data")
})

test_that("the lavaan check fits the groups the page shows, from the column chosen", {
  hs <- lavaan::HolzingerSwineford1939
  syntax <- velmora:::app_examples()[["HolzingerSwineford1939 CFA"]]$syntax
  two <- velmora:::app_state(syntax, "cfa", ngroups = 2)
  checked <- velmora:::app_check(two, hs, group = "school")
  direct <- velmora_check(lavaan::cfa(syntax, data = hs, group = "school"), seed = "1", prime = test_prime)
  expect_identical(checked$check$table, direct$table)
  expect_setequal(checked$table$group, 1:2)
  refused <- list(list(two, hs, "", "The model has 2 groups: choose the column"),
                  list(two, hs, "ageyr", "The column ageyr holds 6 groups, and the model has 2"),
                  list(velmora:::app_state(syntax, "cfa"), hs, "school", "holds 2 groups, and the model has 1"),
                  list(two, hs, "class", "no column class"),
                  list(two, transform(hs, x4 = as.character(x4)), "school", "The column x4 of the data holds text"),
                  list(two, stats::cov(hs[, paste0("x", 1:9)]), "", "a pasted covariance matrix is one"))
  for (case in refused) {
    expect_error(velmora:::app_check(case[[1]], case[[2]], 301, case[[3]]), case[[4]], class = "velmora_bad_data")
  }
})

test_that("a CSV download neutralises every cell a spreadsheet would take for a formula", {
  table <- data.frame(lhs = c("=HYPERLINK(\"x\")", "+1", "-2", "@SUM(A1)", "F", "\tx"), value = c(-1, 2, 3, 4, 5, 6),
                      `=label` = "a", check.names = FALSE, stringsAsFactors = FALSE)
  safe <- velmora:::app_csv_safe(table)
  expect_identical(safe$lhs, c("'=HYPERLINK(\"x\")", "'+1", "'-2", "'@SUM(A1)", "F", "'\tx"))
  expect_identical(safe$value, table$value)
  expect_identical(names(safe), c("lhs", "value", "'=label"))
})

test_that("an upload is read only from the file Shiny made for it", {
  base <- withr::local_tempdir()
  made <- file.path(base, "0123456789abcdef01234567")
  dir.create(made)
  good <- file.path(made, "0.csv")
  writeLines(c("a,b", "1,2"), good)
  value <- function(path) data.frame(name = "x.csv", size = 9, type = "text/csv", datapath = path, stringsAsFactors = FALSE)
  expect_identical(velmora:::app_upload_file(value(good), base = base)$path, good)
  expect_match(velmora:::app_upload_file(value(good), base = base, limit = 4)$error, "larger than the page's limit")
  empty <- file.path(made, "1.csv")
  file.create(empty)
  link <- file.path(made, "2.csv")
  file.symlink("/etc/passwd", link)
  elsewhere <- file.path(withr::local_tempdir(), "0123456789abcdef01234567", "0.csv")
  dir.create(dirname(elsewhere))
  writeLines("a,b", elsewhere)
  fifo <- file.path(made, "3.csv")
  has_fifo <- identical(system2("mkfifo", fifo), 0L)
  refused <- list(forged = list(value(good), TRUE), "a list" = list(as.list(value(good)), FALSE),
                  "another path" = list(value("/etc/passwd"), FALSE), "an empty file" = list(value(empty), FALSE),
                  "a link" = list(value(link), FALSE), "another directory" = list(value(elsewhere), FALSE),
                  "two files" = list(rbind(value(good), value(good)), FALSE))
  if (has_fifo) refused$fifo <- list(value(fifo), FALSE)
  for (label in names(refused)) {
    out <- velmora:::app_upload_file(refused[[label]][[1]], forged = refused[[label]][[2]], base = base)
    expect_match(out$error, "reads only a file uploaded through its file field", label = label)
  }
  expect_identical(velmora:::app_nobs("300"), 300)
  for (bad in list("many", 1, 2.5, -3, 1e12, c(5, 6), list(5))) expect_match(velmora:::app_nobs(bad), "whole number")
})
