# Whole user paths through the page in headless Chromium, driven by
# shinytest2. VELMORA_BROWSER_TESTS says what happens when shinytest2 or the
# browser is missing: "require" fails (the default on CI), "skip" skips (set
# by tools/test.sh inside R CMD check, which runs these tests in a step of
# their own), and otherwise they are skipped with the reason.

browser_ready <- function(env = parent.frame()) {
  mode <- Sys.getenv("VELMORA_BROWSER_TESTS")
  if (!nzchar(mode)) mode <- if (identical(tolower(Sys.getenv("CI")), "true")) "require" else "auto"
  if (mode == "skip") skip("the browser tests run in a step of their own (VELMORA_BROWSER_TESTS=skip)")
  chrome <- Sys.getenv("CHROMOTE_CHROME", "/usr/bin/chromium")
  problem <- if (!requireNamespace("shinytest2", quietly = TRUE) || !requireNamespace("chromote", quietly = TRUE)) {
    "shinytest2 and chromote are not installed (bash tools/setup.sh installs them for the tests)"
  } else if (!file.exists(chrome)) {
    sprintf("Chromium is not at %s (set CHROMOTE_CHROME)", chrome)
  }
  if (!is.null(problem)) {
    if (mode == "require") stop(problem, call. = FALSE)
    skip(problem)
  }
  withr::local_envvar(CHROMOTE_CHROME = chrome, NOT_CRAN = "true", .local_envir = env)
  # As root Chromium needs --no-sandbox; the rest keeps it off the network.
  chromote::set_chrome_args(c("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--disable-dev-shm-usage"))
}

start_page <- function(name, env = parent.frame(), where = system.file("app", package = "velmora")) {
  app <- shinytest2::AppDriver$new(where, name = name, width = 1280, height = 900, seed = 1L,
                                   load_timeout = 90 * 1000, timeout = 20 * 1000)
  withr::defer(app$stop(), envir = env)
  app
}

# Type a model over the editor's text with real key input, then wait for
# the page to answer.
type_model <- function(app, text) {
  app$run_js("const el = document.getElementById('model-syntax'); el.focus(); el.select();")
  app$get_chromote_session()$Input$insertText(text = text)
  app$wait_for_idle(duration = 600)
}

page_table <- function(app, id) {
  cells <- app$get_js(sprintf(paste0(
    "Array.from(document.querySelectorAll('#%s tr')).map(r => ",
    "Array.from(r.cells).map(c => c.innerText.trim()))"), id))
  rows <- lapply(cells, unlist)
  out <- as.data.frame(do.call(rbind, rows[-1L]), stringsAsFactors = FALSE)
  names(out) <- rows[[1L]]
  out
}

# The diagram's image as the browser decoded it.
diagram <- function(app) {
  app$get_js(paste0("(() => { const i = document.querySelector('#result-diagram img');",
                    " return i && i.complete ? {width: i.naturalWidth, height: i.naturalHeight, src: i.src} : null })()"))
}

test_that("an example, edited, is answered with verdict, table and diagram; an error keeps the last answer", {
  browser_ready()
  app <- start_page("edit")
  app$set_inputs(`model-example` = "Front-door model")
  app$wait_for_idle(duration = 600)
  front_door <- velmora:::app_examples()[["Front-door model"]]$syntax
  expect_identical(app$get_value(input = "model-syntax"), front_door)
  expect_match(app$get_text("#result-verdict-text"), "^The model is identified")
  first <- diagram(app)
  expect_match(first$src, "^data:image/png;base64,")
  expect_gt(first$width, 400)
  expect_gt(first$height, 300)

  edited <- "M ~ X\nY ~ M + X\nX ~~ Y"
  type_model(app, edited)
  expect_identical(app$get_value(input = "model-syntax"), edited)
  direct <- velmora(edited, seed = "1", prime = test_prime)
  expect_identical(app$get_text("#result-verdict-text"), velmora:::app_analyse(velmora:::app_state(edited))$verdict)
  expect_match(app$get_text("#result-verdict-text"), "^The model is not identified")
  shown <- page_table(app, "result-table")
  table <- as.data.frame(direct)
  expect_identical(shown$status, table$status)
  direct <- if ("lhs" %in% names(shown)) shown$lhs == "Y" & shown$op == "~" & shown$rhs == "X" else
    shown$from == "X" & shown$to == "Y" & shown$type == "->"
  expect_identical(shown$status[which(direct)], "not identified")
  second <- diagram(app)
  expect_gt(second$width, 400)
  expect_false(identical(second$src, first$src))

  # What is shown downloads: the diagram as PNG and SVG, the table as CSV.
  png <- app$get_download("result-png")
  expect_identical(readBin(png, "raw", 8L), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_match(paste(readLines(app$get_download("result-svg"), n = 3L, warn = FALSE), collapse = ""), "<svg")
  csv <- utils::read.csv(app$get_download("result-csv"), stringsAsFactors = FALSE)
  expect_identical(csv$status, table$status)

  type_model(app, "M ~ X\nY ~~~ M")
  expect_match(app$get_text("#model-error"), "^Line 2: two operators")
  expect_match(app$get_text("#result-verdict-text"), "^The model is not identified")
  expect_identical(page_table(app, "result-table"), shown)
  expect_true(app$get_js("document.querySelector('#result-verdict .velmora-stale') !== null"))
})

test_that("a bookmarked link reopens the model and its options", {
  browser_ready()
  app <- start_page("bookmark")
  model <- "# two instruments\nX ~ Y + Z1\nY ~ X + Z2\nX ~~ Y"
  type_model(app, model)
  app$set_inputs(`model-ngroups` = 3, `model-fun` = "lavaan", `model-seed` = "42")
  app$wait_for_idle(duration = 600)
  link <- app$get_js("window.location.href")
  query <- shiny::parseQueryString(sub("^[^?]*\\?", "", link))
  expect_setequal(setdiff(names(query), "_inputs_"), paste0("model-", velmora:::app_bookmarked_inputs))
  app$click(selector = "a[data-value='Share']")
  app$wait_for_idle()
  expect_identical(app$get_js("document.getElementById('share-link').value"), link)
  expect_match(app$get_text("#share-snippet"), 'seed = "42", prime = "288230376151711813")', fixed = TRUE)

  reopened <- start_page("bookmark-reopened", where = link)
  expect_identical(reopened$get_value(input = "model-syntax"), model)
  expect_identical(reopened$get_value(input = "model-fun"), "lavaan")
  expect_equal(reopened$get_value(input = "model-ngroups"), 3)
  expect_identical(reopened$get_value(input = "model-seed"), "42")
  expect_identical(reopened$get_text("#result-verdict-text"), app$get_text("#result-verdict-text"))
  expect_match(reopened$get_text("#result-verdict"), "seed 42")
})

test_that("an uploaded CSV file gives the estimates, a bootstrap and the lavaan check", {
  browser_ready()
  L <- matrix(0, 4, 4)
  L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
  O <- diag(4)
  O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
  A <- solve(diag(4) - L)
  set.seed(11)
  X <- matrix(stats::rnorm(500 * 4), 500) %*% chol(t(A) %*% O %*% A)
  colnames(X) <- paste0("X", 1:4)
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(round(X, 6), path, row.names = FALSE)

  app <- start_page("data")
  app$set_inputs(`model-example` = "Two-solution chain")
  app$wait_for_idle(duration = 600)
  app$click(selector = "a[data-value='Data and estimates']")
  app$upload_file(`data-csv` = path)
  app$wait_for_idle(duration = 300)
  expect_match(app$get_text("#data-source"), "500 observations of 4 variables")

  fit <- velmora(velmora:::app_examples()[["Two-solution chain"]]$syntax, seed = "1", prime = test_prime)
  expected <- velmora:::app_estimate(fit, utils::read.csv(path))$edges
  shown <- page_table(app, "data-edges")
  expect_identical(paste(shown$from, shown$to, shown$solution), paste(expected$from, expected$to, expected$solution))
  expect_equal(as.numeric(shown$estimate), expected$estimate, tolerance = 1e-4)
  expect_true(any(abs(as.numeric(shown$estimate[shown$from == "X1"]) - 0.8) < 0.1))
  expect_identical(nrow(page_table(app, "data-joint")), 2L)

  app$set_inputs(`data-B` = 40)
  app$click("data-boot")
  app$wait_for_idle(duration = 300, timeout = 60 * 1000)
  boot <- page_table(app, "data-edges")
  expect_true(all(c("se", "lower", "upper") %in% names(boot)))
  expect_true(all(as.numeric(boot$se) > 0))

  app$click("data-check")
  # The check runs in a child process, which the page waits for without
  # being busy: wait for its findings.
  app$wait_for_js("document.querySelector('#data-findings').innerText.length > 0", timeout = 60 * 1000)
  app$wait_for_idle(duration = 300, timeout = 60 * 1000)
  expect_match(app$get_text("#data-findings"), "X1 -> X2.* ha(s|ve) two values: lavaan's estimate")
  expect_identical(page_table(app, "data-check_table")$to, c("X2", "X3", "X4"))
})

test_that("a verified repair applied with one click makes the model identified", {
  browser_ready()
  syntax <- velmora:::app_examples()[["Mediation with confounding"]]$syntax
  repairs <- velmora:::app_analyse(velmora:::app_state(syntax))$repairs
  if (!length(repairs)) skip("this velmora() gives no repairs")
  app <- start_page("repair")
  app$set_inputs(`model-example` = "Mediation with confounding")
  app$wait_for_idle(duration = 600)
  expect_match(app$get_text("#result-verdict-text"), "^The model is not identified")
  expect_match(app$get_text("#result-repairs"), "Parameters that move together")
  app$click(selector = "#result-repair-1")
  app$wait_for_idle(duration = 600)
  expect_identical(app$get_value(input = "model-syntax"), repairs[[1]]$syntax)
  expect_match(app$get_text("#result-verdict-text"), "^The model is identified")
})

# Send an update of inputs as a raw websocket message, as any client can.
send_raw <- function(app, inputs) {
  app$run_js(sprintf("Shiny.shinyapp.$socket.send(%s)",
                     jsonlite::toJSON(jsonlite::toJSON(list(method = "update", data = inputs), auto_unbox = TRUE),
                                      auto_unbox = TRUE)))
  app$wait_for_idle(duration = 400)
}

# The page still answers: a model typed gets its verdict.
still_answers <- function(app, label) {
  app$click(selector = "a[data-value='Identification']")
  type_model(app, "M ~ X\nY ~ M\nX ~~ Y")
  expect_match(app$get_text("#result-verdict-text"), "^The model is identified", label = label)
}

test_that("the attacks, typed, linked or sent raw, are refused in words and run nothing", {
  browser_ready()
  # Without bubblewrap, whose read-only file system would stop a marker on
  # its own: what keeps the marker out is the grammar.
  withr::local_envvar(VELMORA_APP_SANDBOX = "off")
  marker <- file.path(withr::local_tempdir(), "marker")
  corpus <- syntax_attacks(marker)
  app <- start_page("attacks")
  issue <- corpus[vapply(corpus, function(c) c$name %in% c("semicolon before a parenthesis", "raw string",
                                                          "quotes deleted in a defined parameter"), TRUE)]
  # Typed into the editor.
  for (case in issue) {
    type_model(app, case$text)
    expect_match(app$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    expect_false(file.exists(marker), label = case$name)
  }
  still_answers(app, "after typing")
  # Sent raw, the whole corpus.
  for (case in corpus) {
    send_raw(app, list(`model-syntax` = case$text))
    if (case$outcome == "refuse") {
      expect_match(app$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    } else {
      expect_identical(app$get_text("#model-error"), "", label = case$name)
    }
    expect_false(file.exists(marker), label = case$name)
  }
  still_answers(app, "after the raw messages")
  # Opened from a link: a bookmark's inputs are the visitor's too.
  base <- sub("[?#].*$", "", app$get_js("window.location.href"))
  for (case in issue) {
    link <- sprintf("%s?_inputs_&model-syntax=%s", base,
                    utils::URLencode(jsonlite::toJSON(case$text, auto_unbox = TRUE), reserved = TRUE))
    linked <- start_page("attack-link", where = link)
    expect_identical(linked$get_value(input = "model-syntax"), case$text, label = case$name)
    expect_match(linked$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    expect_false(file.exists(marker), label = case$name)
    still_answers(linked, "after a link")
  }
})

test_that("inputs the page never sends are refused or ignored, and the session goes on", {
  browser_ready()
  secret <- withr::local_tempfile(lines = c("secret,header", "1,2"))
  fifo <- file.path(withr::local_tempdir(), "fifo")
  if (!identical(system2("mkfifo", fifo), 0L)) skip("mkfifo is not available")
  app <- start_page("inputs")
  app$set_inputs(`model-example` = "Mediation with confounding")
  app$wait_for_idle(duration = 600)
  app$click(selector = "a[data-value='Data and estimates']")
  odd <- list(list(`result-repair` = 0), list(`result-repair` = -1), list(`result-repair` = 99),
              list(`result-repair` = "1; system('id')"), list(`model-example` = structure(list(), names = character(0))),
              list(`model-example` = list(a = 1)), list(`model-fun` = "system"), list(`model-ngroups` = list(1, 2)),
              list(`model-group_equal` = c("loadings", "system('id')")), list(`model-seed` = "1; id"),
              list(`data-B` = 1e9), list(`data-nobs` = "many"), list(`data-group` = "../../etc/passwd"))
  for (inputs in odd) {
    send_raw(app, inputs)
    expect_match(app$get_text("#result-verdict-text"), "^The model is not identified", label = names(inputs))
  }
  expect_identical(app$get_value(input = "model-syntax"),
                   velmora:::app_examples()[["Mediation with confounding"]]$syntax)
  # A file field's value names the file: only Shiny's own uploads are read.
  for (path in c(secret, fifo, "/etc/passwd")) {
    send_raw(app, list(`data-csv` = list(name = "x.csv", size = 10, type = "text/csv", datapath = path)))
    expect_match(app$get_text("#data-error"), "reads only a file uploaded through its file field", label = path)
    options <- app$get_js("Array.from(document.querySelectorAll('#data-group option')).map(o => o.value)")
    expect_identical(unlist(options), "", label = path)
  }
  # A matrix with a count of observations that is no number is refused.
  app$set_inputs(`data-cov` = "T M Y\n1\n0.5 1\n0.3 0.4 1")
  send_raw(app, list(`data-nobs` = "lots"))
  app$click("data-use_cov")
  app$wait_for_idle(duration = 400)
  expect_match(app$get_text("#data-error"), "Observations behind the matrix: give a whole number")
  still_answers(app, "after the odd inputs")
})

test_that("a second session gets its verdict while the first's bootstrap runs, and the first can cancel", {
  browser_ready()
  set.seed(21)
  n <- 120000L
  X1 <- stats::rnorm(n)
  X2 <- 0.8 * X1 + stats::rnorm(n)
  X3 <- 0.5 * X2 + stats::rnorm(n)
  X4 <- -0.6 * X3 + stats::rnorm(n)
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(round(data.frame(X1, X2, X3, X4), 4), path, row.names = FALSE)
  first <- start_page("busy")
  first$set_inputs(`model-example` = "Two-solution chain")
  first$wait_for_idle(duration = 600)
  first$click(selector = "a[data-value='Data and estimates']")
  first$upload_file(`data-csv` = path)
  first$wait_for_idle(duration = 400, timeout = 60 * 1000)
  first$set_inputs(`data-B` = 5000)
  first$run_js("document.getElementById('data-boot').click()")
  Sys.sleep(1)
  expect_match(first$get_text("#data-working"), "Running 5000 bootstrap resamples")

  second <- start_page("meanwhile")
  type_model(second, "A ~ B\nC ~ A")
  expect_match(second$get_text("#result-verdict-text"), "^The model is identified")
  # The first session's bootstrap is still under way, and Cancel ends it.
  expect_match(first$get_text("#data-working"), "Running 5000 bootstrap resamples")
  first$run_js("document.getElementById('data-cancel').click()")
  first$wait_for_idle(duration = 400)
  expect_identical(first$get_text("#data-working"), "")
  expect_false("se" %in% names(page_table(first, "data-edges")))
  type_model(first, "A ~ B")
  expect_match(first$get_text("#result-verdict-text"), "^The model is identified")
})

test_that("an invariance model with group.equal gets the verdict it gets in R; a CFA's data give its joint solutions", {
  browser_ready()
  syntax <- "F =~ x1 + x2 + x3 + x4"
  options <- list(fun = "cfa", ngroups = 2L, group.equal = c("loadings", "intercepts"))
  direct <- do.call(velmora, c(list(syntax), options, list(seed = "1", prime = test_prime)))
  app <- start_page("invariance")
  type_model(app, syntax)
  app$set_inputs(`model-fun` = "cfa", `model-ngroups` = 2, `model-group_equal` = c("loadings", "intercepts"))
  app$wait_for_idle(duration = 800)
  expect_identical(app$get_text("#result-verdict-text"), velmora:::app_verdict(direct, summary(direct)))
  expect_match(app$get_text("#result-added"), "Added by cfa\\(\\)'s defaults")
  app$click(selector = "a[data-value='Share']")
  app$wait_for_idle(duration = 300)
  expect_match(app$get_text("#share-snippet"), 'group.equal = c("loadings", "intercepts")', fixed = TRUE)
  app$click(selector = "a[data-value='Identification']")

  # The example sets its reading and says so.
  app$set_inputs(`model-example` = "HolzingerSwineford1939 CFA")
  app$wait_for_idle(duration = 800)
  expect_match(app$get_text("#model-example-note"), "read as cfa\\(\\)")
  hs <- lavaan::HolzingerSwineford1939
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(hs[, paste0("x", 1:9)], path, row.names = FALSE)
  app$click(selector = "a[data-value='Data and estimates']")
  app$upload_file(`data-csv` = path)
  app$wait_for_idle(duration = 600, timeout = 60 * 1000)
  # The solution at lavaan's fit, certified complete by the count, is lavaan's.
  expect_match(app$get_text("#data-notes"), "1 joint solution of the moment equations at a lavaan fit")
  shown <- page_table(app, "data-edges")
  lav <- lavaan::cfa(velmora:::app_examples()[["HolzingerSwineford1939 CFA"]]$syntax, data = hs)
  est <- lavaan::parameterEstimates(lav)
  at <- match(paste(shown$lhs, shown$op, shown$rhs), paste(est$lhs, est$op, est$rhs))
  expect_equal(as.numeric(shown$estimate), est$est[at], tolerance = 1e-3)
  expect_false(app$get_js("document.getElementById('data-boot_controls').style.display !== 'none'"))
  # Another reading chosen by hand: the example's note no longer holds, and goes.
  app$set_inputs(`model-fun` = "sem")
  app$wait_for_idle(duration = 500)
  expect_true(app$get_js("document.getElementById('model-example-note') === null"))
})

test_that("a repair of group.equal, applied, sets the page's option and identifies the model; repairs carry reasons", {
  browser_ready()
  syntax <- "F =~ x1 + x2 + x3\nF ~ c(0, NA)*1"
  state <- velmora:::app_state(syntax, fun = "cfa", ngroups = 2L, group_equal = "loadings")
  expected <- velmora:::app_analyse(state)
  app <- start_page("group-equal-repair")
  type_model(app, syntax)
  app$set_inputs(`model-fun` = "cfa", `model-ngroups` = 2, `model-group_equal` = "loadings")
  app$wait_for_idle(duration = 800)
  expect_identical(app$get_text("#result-verdict-text"), expected$verdict)
  listed <- app$get_js("Array.from(document.querySelectorAll('#result-repairs .velmora-repair-head')).map(e => e.innerText.replace(/^Apply\\s*/, ''))")
  expect_identical(unlist(listed), vapply(expected$repairs[1:5], function(r) paste0(r$text, ": ", r$reason), ""))
  expect_match(app$get_text("#result-repairs-more"), sprintf("and %d more repairs", length(expected$repairs) - 5L))
  app$click(selector = "#result-repair-1")
  app$wait_for_idle(duration = 800)
  expect_identical(unlist(app$get_value(input = "model-group_equal")), c("loadings", "intercepts"))
  expect_identical(app$get_value(input = "model-syntax"), syntax)
  expect_match(app$get_text("#result-verdict-text"), "^The model is identified")
})

test_that("an ordinal model is read with the page's options, linked, refused in words when abused, and not estimated", {
  browser_ready()
  withr::local_envvar(VELMORA_APP_SANDBOX = "off")
  syntax <- "F =~ u1 + u2 + u3 + u4"
  direct <- velmora(syntax, fun = "cfa", ordered = c("u1", "u2", "u3"), categories = c(u1 = 3, u2 = 3, u3 = 5),
                    parameterization = "theta", seed = "1", prime = test_prime)
  app <- start_page("ordinal")
  type_model(app, syntax)
  app$set_inputs(`model-fun` = "cfa", `model-ordered` = "u1, u2, u3", `model-categories` = "u1 = 3, u2 = 3, u3 = 5",
                 `model-parameterization` = "theta")
  app$wait_for_idle(duration = 800)
  expect_identical(app$get_text("#model-error"), "")
  expect_identical(app$get_text("#result-verdict-text"), velmora:::app_verdict(direct, summary(direct)))
  expect_identical(page_table(app, "result-table")$status, as.data.frame(direct)$status)
  app$click(selector = "a[data-value='Share']")
  app$wait_for_idle(duration = 300)
  expect_match(app$get_text("#share-snippet"),
               'ordered = c("u1", "u2", "u3"), categories = c(u1 = 3, u2 = 3, u3 = 5), parameterization = "theta"',
               fixed = TRUE)
  # The data tab says why there are no estimates, before any data.
  app$click(selector = "a[data-value='Data and estimates']")
  app$wait_for_idle(duration = 300)
  expect_match(app$get_text("#data-ordinal"), "ordinal variables \\(u1, u2, u3\\).*gives no estimates")
  expect_false(app$get_js("document.getElementById('data-boot_controls').style.display !== 'none'"))

  # A link reopens the options with the model.
  link <- app$get_js("window.location.href")
  reopened <- start_page("ordinal-reopened", where = link)
  expect_identical(reopened$get_value(input = "model-ordered"), "u1, u2, u3")
  expect_identical(reopened$get_value(input = "model-categories"), "u1 = 3, u2 = 3, u3 = 5")
  expect_identical(reopened$get_value(input = "model-parameterization"), "theta")
  expect_identical(reopened$get_text("#result-verdict-text"), app$get_text("#result-verdict-text"))

  # Raw messages of the corpus's attacks on these inputs: refused in words
  # under the editor or ignored, nothing run, the page still answering.
  marker <- file.path(withr::local_tempdir(), "marker")
  base <- list(`model-syntax` = syntax, `model-fun` = "cfa", `model-ordered` = "", `model-categories` = "",
               `model-parameterization` = "delta")
  app$click(selector = "a[data-value='Identification']")
  for (case in option_attacks(marker)) {
    send_raw(app, utils::modifyList(base, case$inputs))
    if (case$outcome == "refuse") {
      expect_match(app$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    } else {
      expect_identical(app$get_text("#model-error"), "", label = case$name)
    }
    expect_false(file.exists(marker), label = case$name)
  }
  send_raw(app, base)
  still_answers(app, "after the ordinal attacks")
})
