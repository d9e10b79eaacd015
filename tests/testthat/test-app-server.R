# The page's server logic without a browser: Shiny's test session runs the
# modules with a clock of its own, so that the debouncing is exact.

skip_if_not_installed("shiny")

# Here the page's requests run in this process, at once (the runner's inline
# mode), so that Shiny's test clock decides when they are made; the children
# of a served page are tried in test-app-worker.R and the browser tests.
inline_runner <- function() velmora:::app_runner(inline = TRUE)

# An upload as Shiny makes it: a file in a directory of its own in the
# session's temporary directory.
shiny_upload <- function(data, env = parent.frame()) {
  dir <- file.path(tempdir(), paste(sprintf("%02x", sample(0:255, 12L, TRUE)), collapse = ""))
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  path <- file.path(dir, "0.csv")
  utils::write.csv(data, path, row.names = FALSE)
  data.frame(name = "x.csv", size = file.size(path), type = "text/csv", datapath = path, stringsAsFactors = FALSE)
}

start_inputs <- list(fun = "sem", std_lv = FALSE, ngroups = 1, seed = "1", prime = test_prime)

test_that("the editor hands on a model after a pause in typing, not at every key", {
  shiny::testServer(velmora:::mod_model_server, args = list(analysis = function() list()), {
    do.call(session$setInputs, c(list(syntax = "A ~ B"), start_inputs))
    session$elapse(velmora:::app_debounce_ms + 10)
    expect_identical(session$returned$state()$syntax, "A ~ B")
    # Keys closer together than the debounce: nothing is handed on until the
    # pause after the last.
    gap <- velmora:::app_debounce_ms / 2
    for (text in c("A ~ B\nC", "A ~ B\nC ~", "A ~ B\nC ~ A")) {
      session$setInputs(syntax = text)
      session$elapse(gap)
      expect_identical(session$returned$state()$syntax, "A ~ B")
    }
    session$elapse(velmora:::app_debounce_ms - gap + 10)
    expect_identical(session$returned$state()$syntax, "A ~ B\nC ~ A")
    # Options travel with the model, normalised.
    session$setInputs(ngroups = 99, fun = "cfa")
    session$elapse(velmora:::app_debounce_ms + 10)
    expect_identical(session$returned$state()[c("fun", "ngroups")], list(fun = "cfa", ngroups = 10L))
  })
})

test_that("an error shows under the editor while the last good answer stays", {
  withr::local_options(velmora.app_inline = TRUE)
  shiny::testServer(velmora:::app_server, {
    inputs <- stats::setNames(start_inputs, paste0("model-", names(start_inputs)))
    do.call(session$setInputs, c(list(`model-syntax` = "X ~ Z\nY ~ X\nX ~~ Y"), inputs))
    session$elapse(velmora:::app_debounce_ms + 10)
    good <- shown()
    expect_true(good$ok)
    expect_match(good$verdict, "^The model is identified")

    session$setInputs(`model-syntax` = "X ~ Z\nY ~~~ X")
    session$elapse(velmora:::app_debounce_ms + 10)
    expect_false(analysis()$ok)
    expect_match(analysis()$error, "^Line 2: two operators")
    expect_identical(shown(), good)

    session$setInputs(`model-syntax` = "M ~ T\nY ~ M + T\nT ~~ Y")
    session$elapse(velmora:::app_debounce_ms + 10)
    expect_match(shown()$verdict, "^The model is not identified")
  })
})

test_that("applying a repair hands on the repair with the state it was made for", {
  state <- velmora:::app_state("M ~ T\nY ~ M + T\nT ~~ Y")
  repair <- list(text = "fix T -> Y at 0", edit = "Y ~ M + 0*T", apply = TRUE,
                 fix = list(lhs = "Y", op = "~", rhs = "T", value = 0))
  analysis <- velmora:::app_analyse(state)
  analysis$repairs <- list(repair)
  shown <- shiny::reactiveVal(analysis)
  shiny::testServer(velmora:::mod_result_server,
                    args = list(analysis = function() list(ok = TRUE), shown = shown, runner = inline_runner()), {
    session$setInputs(repair = 1L)
    applied <- session$returned()
    expect_identical(applied, list(state = state, repair = repair))
    expect_identical(velmora:::app_apply_repair(applied$state, applied$repair)$syntax,
                     "M ~ T\nY ~ M + 0*T\nT ~~ Y")
    expect_match(output$repairs$html, "Apply")
  })
  # While the editor holds newer text that does not read, the repairs of the
  # last answer are shown without buttons, and a click sent anyway does not
  # replace the editor's text.
  shiny::testServer(velmora:::mod_result_server,
                    args = list(analysis = function() list(ok = FALSE), shown = shown, runner = inline_runner()), {
    expect_no_match(output$repairs$html, "Apply")
    expect_match(gsub("<[^>]+>", "", output$repairs$html), "fix T -&gt; Y at 0:", fixed = TRUE)
    session$setInputs(repair = 1L)
    expect_error(session$returned())
  })
})

test_that("the bootstrap runs only the sizes the page offers, whatever the browser sends", {
  set.seed(5)
  upload <- shiny_upload(data.frame(X1 = stats::rnorm(60), X2 = stats::rnorm(60), X3 = stats::rnorm(60)))
  shown <- shiny::reactiveVal(velmora:::app_analyse(velmora:::app_state("X2 ~ X1\nX3 ~ X2")))
  shiny::testServer(velmora:::mod_data_server, args = list(shown = shown, runner = inline_runner()), {
    session$setInputs(csv = upload)
    # 20000 resamples is within velmora_estimate()'s own bound, and would
    # hold the session for minutes.
    clicks <- 0L
    run <- function(B) {
      clicks <<- clicks + 1L
      session$setInputs(B = B, boot = clicks)
      current()
    }
    for (B in list(20000, 1e6, 12.5, -1, 3, NA)) {
      expect_true(all(run(10)$edges$se > 0))
      expect_match(run(B)$error, "give a whole number from 10 to 5000", label = format(B))
    }
  })
})
