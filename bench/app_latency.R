# How soon the page answers after a pause in typing, in a real browser.
#
#   R_LIBS=~/.cache/velmora/browser-lib:build/rlib CHROMOTE_CHROME=/usr/bin/chromium \
#     Rscript bench/app_latency.R [repetitions]
#
# Starts the page in a background R process, opens it in headless Chromium,
# and for each model replaces the editor's text by real key input
# (Input.insertText, one edit, after which the typist pauses). Two times run
# from that edit: until the new verdict arrives (the page's debounce, the
# analysis, the round trips between browser and server) and until the new
# diagram, which follows in a flush of its own, is decoded in the page. Models: the observed-variable models of bench/app_bench.R (10
# to 50 free parameters) and the examples that this velmora() reads. Each
# model alternates with a small one, so that every edit changes the answer.
# Milliseconds, median and largest of the repetitions.
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 7L
port <- 8000L + sample.int(900L, 1L)

server <- callr::r_bg(function(port) {
  shiny::runApp(velmora::velmora_app(), port = port, launch.browser = FALSE)
}, args = list(port = port), libpath = .libPaths())
on.exit(server$kill(), add = TRUE)

chromote::set_chrome_args(c("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--disable-dev-shm-usage"))
page <- chromote::ChromoteSession$new(width = 1366, height = 900)
js <- function(code) page$Runtime$evaluate(code, awaitPromise = TRUE, returnByValue = TRUE)$result$value
for (i in 1:60) {
  up <- tryCatch({ page$Page$navigate(sprintf("http://127.0.0.1:%d", port)); TRUE }, error = function(e) FALSE)
  if (up && isTRUE(js("!!document.querySelector('#result-diagram img')"))) break
  Sys.sleep(1)
}

# Replace the editor's text and wait for a new diagram; returns the
# milliseconds until the verdict changed and until the diagram was decoded.
answer_time <- function(text) {
  js(paste0(
    "window.velmoraDone = null; window.velmoraVerdict = null;",
    "$(document).off('shiny:value.bench').on('shiny:value.bench', e => {",
    "  if (e.name === 'result-verdict' && window.velmoraVerdict === null)",
    "    window.velmoraVerdict = performance.now() - window.velmoraStart; });",
    "(() => { const box = document.getElementById('result-diagram');",
    "  const old = box.querySelector('img') ? box.querySelector('img').src : '';",
    "  const watch = new MutationObserver(() => { const img = box.querySelector('img');",
    "    if (img && img.src !== old) { watch.disconnect();",
    "      img.decode().then(() => { window.velmoraDone = performance.now() - window.velmoraStart; }); } });",
    "  watch.observe(box, {subtree: true, childList: true, attributes: true});",
    "  const el = document.getElementById('model-syntax'); el.focus(); el.select(); })();",
    "window.velmoraStart = performance.now();"))
  page$Input$insertText(text = text)
  for (i in 1:200) {
    done <- js("window.velmoraDone")
    if (!is.null(done)) return(c(js("window.velmoraVerdict"), done))
    Sys.sleep(0.05)
  }
  c(NA_real_, NA_real_)
}

observed_model <- function(n, pairs) {
  v <- paste0("V", seq_len(n))
  paste(c(sprintf("%s ~ %s", v[-1L], v[-n]), sprintf("%s ~ %s", v[4:n], v[1:(n - 3L)]),
          sprintf("%s ~~ %s", v[seq_len(pairs)], v[seq_len(pairs) + 4L])), collapse = "\n")
}
examples <- velmora:::app_examples()
readable <- vapply(examples, function(e) velmora:::app_analyse(velmora:::app_state(e$syntax))$ok, TRUE)
models <- c(list("observed, 10 parameters" = observed_model(4L, 0L),
                 "observed, 24 parameters" = observed_model(8L, 3L),
                 "observed, 36 parameters" = observed_model(12L, 3L),
                 "observed, 50 parameters" = observed_model(16L, 6L)),
            lapply(examples[readable & vapply(examples, function(e) e$fun == "sem" && e$ngroups == 1L, TRUE)],
                   `[[`, "syntax"))
small <- "A ~ B"

cat(sprintf("debounce %d ms; milliseconds from the edit to the verdict and to the new diagram, %d repetitions\n",
            velmora:::app_debounce_ms, reps))
cat(sprintf("%-28s %15s %15s\n", "", "verdict", "diagram"))
cat(sprintf("%-28s %7s %7s %7s %7s\n", "model", "median", "max", "median", "max"))
for (label in names(models)) {
  times <- vapply(seq_len(reps), function(r) {
    answer_time(small)
    answer_time(models[[label]])
  }, c(0, 0))
  cat(sprintf("%-28s %7.0f %7.0f %7.0f %7.0f\n", label, stats::median(times[1, ]), max(times[1, ]),
              stats::median(times[2, ]), max(times[2, ])))
}
page$close()
