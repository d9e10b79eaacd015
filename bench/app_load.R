# How soon the page answers one visitor while another one's large model
# keeps it busy, in a real browser.
#
#   R_LIBS=~/.cache/velmora/browser-lib:build/lib CHROMOTE_CHROME=/usr/bin/chromium \
#     Rscript bench/app_load.R [repetitions]
#
# Starts the page in a background R process and opens two sessions in
# headless Chromium. The first types a CFA of 100 items on 10 factors: its
# time to a verdict, and to a diagram drawn on request, are measured. The
# second alternates two small models (each edit changes the verdict) and
# measures the milliseconds from the edit to its new verdict: with the first
# session idle, while the first's diagram of the 100-item CFA is drawn, and
# while the first runs a bootstrap of B = 5000 on 120,000 observations. Each
# request runs in a child process of its own, so the second session's
# verdict should not wait for the first's work; on a machine of two cores
# it shares them. Milliseconds, median and largest of the repetitions.
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 9L
port <- 8000L + sample.int(900L, 1L)
server <- callr::r_bg(function(port) shiny::runApp(velmora::velmora_app(), port = port, launch.browser = FALSE),
                      args = list(port = port), libpath = .libPaths())
on.exit(server$kill(), add = TRUE)
chromote::set_chrome_args(c("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--disable-dev-shm-usage"))

open_page <- function() {
  page <- chromote::ChromoteSession$new(width = 1400, height = 900)
  js <- function(code) page$Runtime$evaluate(code, awaitPromise = TRUE, returnByValue = TRUE)$result$value
  for (i in 1:60) {
    up <- tryCatch({ page$Page$navigate(sprintf("http://127.0.0.1:%d", port)); TRUE }, error = function(e) FALSE)
    if (up && isTRUE(js("!!document.querySelector('#result-diagram img')"))) break
    Sys.sleep(1)
  }
  list(page = page, js = js)
}

# Replace the editor's text; milliseconds until the verdict reads `target`
# (NA after `timeout` seconds).
verdict_time <- function(p, text, target, timeout = 120) {
  p$js(sprintf(paste0(
    "window.benchDone = null; window.benchStart = performance.now();",
    "(() => { const target = %s; const box = document.getElementById('result-verdict');",
    "  const check = () => { const el = document.getElementById('result-verdict-text');",
    "    if (el && el.innerText === target && window.benchDone === null)",
    "      window.benchDone = performance.now() - window.benchStart; };",
    "  new MutationObserver(check).observe(box, {subtree: true, childList: true, characterData: true});",
    "  const el = document.getElementById('model-syntax'); el.focus(); el.select(); })();",
    "window.benchStart = performance.now();"), jsonlite::toJSON(target, auto_unbox = TRUE)))
  p$page$Input$insertText(text = text)
  end <- Sys.time() + timeout
  while (Sys.time() < end) {
    done <- p$js("window.benchDone")
    if (!is.null(done)) return(done)
    Sys.sleep(0.02)
  }
  NA_real_
}
wait_for <- function(p, condition, timeout = 300) {
  t <- Sys.time()
  while (as.numeric(difftime(Sys.time(), t, units = "secs")) < timeout) {
    if (isTRUE(p$js(condition))) return(1000 * as.numeric(difftime(Sys.time(), t, units = "secs")))
    Sys.sleep(0.05)
  }
  NA_real_
}

verdict_of <- function(text) velmora:::app_analyse(velmora:::app_state(text))$verdict
small <- c("A ~ B\nC ~ A", "M ~ T\nY ~ M + T\nT ~~ Y")
targets <- vapply(small, verdict_of, "")
cfa100 <- paste(sprintf("F%d =~ %s", 1:10, vapply(1:10, function(f) paste0("x", (f - 1) * 10 + 1:10, collapse = " + "),
                                                    "")), collapse = "\n")
# Each edit alternates with the one before, so that every edit changes the
# verdict.
edits <- 0L
second_times <- function(p) {
  vapply(seq_len(reps), function(r) {
    edits <<- edits + 1L
    verdict_time(p, small[[1L + edits %% 2L]], targets[[1L + edits %% 2L]])
  }, 0)
}
row <- function(label, times) {
  cat(sprintf("%-52s %8.0f %8.0f\n", label, stats::median(times, na.rm = TRUE), max(times)))
}

first <- open_page()
second <- open_page()
cat(sprintf("%d repetitions; milliseconds\n%-52s %8s %8s\n", reps, "", "median", "max"))
invisible(verdict_time(second, small[[2L]], targets[[2L]]))
row("second session's verdict, first idle", second_times(second))

t_cfa <- verdict_time(first, cfa100, verdict_of(cfa100))
cat(sprintf("%-52s %8.0f\n", "first session: verdict of the 100-item CFA", t_cfa))
invisible(first$js("document.getElementById('result-draw').click()"))
started <- Sys.time()
busy <- second_times(second)
drawing <- isTRUE(first$js("!!document.getElementById('result-drawing-status')"))
row(sprintf("second's verdict while the first's diagram is drawn%s", if (drawing) "" else "*"), busy)
invisible(wait_for(first, "!!document.querySelector('#result-diagram img') && !document.getElementById('result-drawing-status')"))
cat(sprintf("%-52s %8.0f\n", "first session: the 100-item CFA's diagram drawn",
            1000 * as.numeric(difftime(Sys.time(), started, units = "secs"))))

# A bootstrap of B = 5000 on 120,000 observations of a chain.
set.seed(9)
n <- 120000L
X1 <- stats::rnorm(n)
X2 <- 0.8 * X1 + stats::rnorm(n)
X3 <- 0.5 * X2 + stats::rnorm(n)
X4 <- -0.6 * X3 + stats::rnorm(n)
csv <- tempfile(fileext = ".csv")
utils::write.csv(round(data.frame(X1, X2, X3, X4), 4), csv, row.names = FALSE)
invisible(verdict_time(first, "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4",
                       verdict_of("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4")))
invisible(first$js("document.querySelector(\"a[data-value='Data and estimates']\").click()"))
doc <- first$page$DOM$getDocument()
node <- first$page$DOM$querySelector(doc$root$nodeId, "#data-csv")
invisible(first$page$DOM$setFileInputFiles(files = list(normalizePath(csv)), nodeId = node$nodeId))
invisible(wait_for(first, "!!document.querySelector('#data-edges table')", 60))
invisible(first$js(paste0("(() => { const b = document.getElementById('data-B'); b.value = 5000;",
                          " $(b).trigger('change'); })()")))
Sys.sleep(1)
invisible(first$js("document.getElementById('data-boot').click()"))
Sys.sleep(1.5)
busy <- second_times(second)
running <- grepl("bootstrap", first$js("document.getElementById('data-working').innerText"))
row(sprintf("second's verdict while the first's bootstrap runs%s", if (running) "" else "*"), busy)
invisible(first$js("document.getElementById('data-cancel').click()"))
t_cancel <- wait_for(first, "document.getElementById('data-working').innerText === ''", 30)
cat(sprintf("%-52s %8.0f\n", "first session: Cancel to the bootstrap stopped", t_cancel))
if (!drawing || !running) cat("* the first session's work had ended before the second's edits did\n")
invisible(first$page$close())
invisible(second$page$close())
