# Extracted from test-app-browser.R:244

# setup ------------------------------------------------------------------------
library(testthat)
test_env <- simulate_test_env(package = "velmora", path = "..")
attach(test_env, warn.conflicts = FALSE)

# prequel ----------------------------------------------------------------------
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
diagram <- function(app) {
  app$get_js(paste0("(() => { const i = document.querySelector('#result-diagram img');",
                    " return i && i.complete ? {width: i.naturalWidth, height: i.naturalHeight, src: i.src} : null })()"))
}
page_attacks <- function(marker) {
  corpus <- jsonlite::fromJSON(test_path("fixtures", "app-attacks.json"), simplifyDataFrame = FALSE)
  lapply(corpus, function(case) {
    text <- gsub("MARKER", marker, case$syntax, fixed = TRUE)
    if (!is.null(case$`repeat`)) text <- paste0(text, strrep(case$`repeat`, case$times))
    c(case, list(text = text))
  })
}
send_raw <- function(app, inputs) {
  app$run_js(sprintf("Shiny.shinyapp.$socket.send(%s)",
                     jsonlite::toJSON(jsonlite::toJSON(list(method = "update", data = inputs), auto_unbox = TRUE),
                                      auto_unbox = TRUE)))
  app$wait_for_idle(duration = 400)
}
still_answers <- function(app, label) {
  type_model(app, "M ~ X\nY ~ M\nX ~~ Y")
  expect_match(app$get_text("#result-verdict-text"), "^The model is identified", label = label)
}

# test -------------------------------------------------------------------------
browser_ready()
withr::local_envvar(VELMORA_APP_SANDBOX = "off")
marker <- file.path(withr::local_tempdir(), "marker")
corpus <- page_attacks(marker)
app <- start_page("attacks")
issue <- corpus[vapply(corpus, function(c) c$name %in% c("semicolon before a parenthesis", "raw string",
                                                          "quotes deleted in a defined parameter"), TRUE)]
for (case in issue) {
    type_model(app, case$text)
    expect_match(app$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    expect_false(file.exists(marker), label = case$name)
  }
still_answers(app, "after typing")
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
base <- sub("[?#].*$", "", app$get_js("window.location.href"))
for (case in issue) {
    link <- sprintf("%s?_inputs_&model-syntax=%s", base,
                    utils::URLencode(jsonlite::toJSON(case$text, auto_unbox = TRUE), reserved = TRUE))
    app$get_chromote_session()$Page$navigate(link)
    Sys.sleep(1)
    app$wait_for_idle(duration = 600, timeout = 30 * 1000)
    expect_identical(app$get_value(input = "model-syntax"), case$text, label = case$name)
    expect_match(app$get_text("#model-error"), case$reason, fixed = TRUE, label = case$name)
    expect_false(file.exists(marker), label = case$name)
  }
