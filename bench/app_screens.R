# Screenshots of every state of the page, at 1,400 and at 800 pixels wide,
# for looking at what visitors see after a change of the page.
#
#   R_LIBS=~/.cache/velmora/browser-lib:build/lib CHROMOTE_CHROME=/usr/bin/chromium \
#     Rscript bench/app_screens.R [directory]
#
# Starts the page in a background R process, walks headless Chromium
# through its states (an identified model, an empty editor, repairs of one
# group and of two groups, a refusal, a latent model, an ordinal model and
# its data tab, a two-level model, a large model drawn on request, the
# options, estimates, a bootstrap running and done, the lavaan check, a
# latent model's joint solutions, the share tab) and writes one PNG of the
# whole page per state and width.
args <- commandArgs(TRUE)
out <- if (length(args) >= 1L) args[1L] else "build/screens"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
port <- 8000L + sample.int(900L, 1L)
server <- callr::r_bg(function(port) shiny::runApp(velmora::velmora_app(), port = port, launch.browser = FALSE),
                      args = list(port = port), libpath = .libPaths())
on.exit(server$kill(), add = TRUE)
chromote::set_chrome_args(c("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                            "--disable-background-networking"))

# A chain X1 -> X2 -> X3 -> X4 (with X1 -> X4) of n rows, as a CSV file.
chain_csv <- function(n) {
  X1 <- stats::rnorm(n)
  X2 <- 0.8 * X1 + stats::rnorm(n)
  X3 <- 0.5 * X2 + stats::rnorm(n)
  X4 <- -0.6 * X3 + 0.3 * X1 + stats::rnorm(n)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(round(data.frame(X1, X2, X3, X4), 4), path, row.names = FALSE)
  path
}
set.seed(4)
chain <- chain_csv(400L)
# Large enough that a bootstrap of 5000 resamples is still running when
# it is shot.
big_chain <- chain_csv(100000L)
hs <- local({
  path <- tempfile(fileext = ".csv")
  utils::write.csv(lavaan::HolzingerSwineford1939[, paste0("x", 1:9)], path, row.names = FALSE)
  path
})
cfa100 <- paste(sprintf("F%d =~ %s", 1:10, vapply(1:10, function(f) paste0("x", (f - 1) * 10 + 1:10, collapse = " + "),
                                                    "")), collapse = "\n")

shoot <- function(width) {
  page <- chromote::ChromoteSession$new(width = width, height = 900)
  on.exit(page$close())
  js <- function(code) page$Runtime$evaluate(code, awaitPromise = TRUE, returnByValue = TRUE)$result$value
  for (i in 1:60) {
    up <- tryCatch({ page$Page$navigate(sprintf("http://127.0.0.1:%d", port)); TRUE }, error = function(e) FALSE)
    if (up && isTRUE(js("!!document.querySelector('#result-diagram img')"))) break
    Sys.sleep(1)
  }
  settle <- function(seconds = 2) {
    Sys.sleep(0.3)
    for (i in seq_len(seconds * 10)) {
      if (!isTRUE(js("document.documentElement.classList.contains('shiny-busy')"))) break
      Sys.sleep(0.1)
    }
    Sys.sleep(seconds)
  }
  type <- function(text) {
    js(sprintf("(() => { const el = document.getElementById('model-syntax'); el.value = %s; $(el).trigger('input'); })()",
               jsonlite::toJSON(text, auto_unbox = TRUE)))
    settle()
  }
  example <- function(name) {
    js(sprintf("Shiny.setInputValue('model-example', %s)", jsonlite::toJSON(name, auto_unbox = TRUE)))
    settle()
  }
  tab <- function(name) {
    js(sprintf("document.querySelector(\"a[data-value='%s']\").click()", name))
    settle(1)
  }
  upload <- function(path) {
    doc <- page$DOM$getDocument()
    node <- page$DOM$querySelector(doc$root$nodeId, "#data-csv")
    page$DOM$setFileInputFiles(files = list(normalizePath(path)), nodeId = node$nodeId)
    settle(4)
  }
  snap <- function(name) {
    height <- js("Math.max(document.body.scrollHeight, 900)")
    page$Emulation$setDeviceMetricsOverride(width = width, height = height, deviceScaleFactor = 1, mobile = FALSE)
    Sys.sleep(0.5)
    shot <- page$Page$captureScreenshot(format = "png", captureBeyondViewport = TRUE,
                                        clip = list(x = 0, y = 0, width = width, height = height, scale = 1))
    writeBin(jsonlite::base64_dec(shot$data), file.path(out, sprintf("%02d-%s-%d.png", counter <<- counter + 1L,
                                                                      name, width)))
    page$Emulation$setDeviceMetricsOverride(width = width, height = 900, deviceScaleFactor = 1, mobile = FALSE)
  }
  counter <- 0L
  snap("start")
  type("")
  snap("empty")
  example("Mediation with confounding")
  snap("repairs")
  type("F =~ x1 + x2 + x3\nF ~ c(0, NA)*1")
  js(paste("$('#model-fun')[0].selectize.setValue('cfa'); $('#model-ngroups').val(2).trigger('change');",
           "document.querySelector(\"input[name='model-group_equal'][value='loadings']\").click()"))
  settle()
  snap("group-repairs")
  js("document.getElementById('result-repair-1').click()")
  settle()
  snap("group-repaired")
  type('y ~ c(system;("touch marker"))*x')
  snap("refused")
  example("PoliticalDemocracy SEM")
  snap("latent")
  type(cfa100)
  snap("large-on-request")
  js("document.getElementById('result-draw').click()")
  settle(1)
  snap("large-drawing")
  settle(30)
  snap("large-drawn")
  example("Ordinal CFA")
  js("document.querySelectorAll('details').forEach(d => d.open = true)")
  settle(1)
  snap("ordinal")
  tab("Data and estimates")
  snap("ordinal-data")
  tab("Identification")
  example("Two-level CFA")
  snap("two-level")
  example("Invariance with group.equal")
  js("document.querySelectorAll('details').forEach(d => d.open = true)")
  settle(1)
  snap("options")
  example("Two-solution chain")
  tab("Data and estimates")
  upload(chain)
  snap("estimates")
  upload(big_chain)
  js("$('#data-B').val(5000).trigger('change')")
  settle(1)
  js("document.getElementById('data-boot').click()")
  Sys.sleep(2.5)
  snap("bootstrap-running")
  js("document.getElementById('data-cancel').click()")
  settle(1)
  upload(chain)
  js("$('#data-B').val(200).trigger('change')")
  settle(1)
  js("document.getElementById('data-boot').click()")
  settle(8)
  snap("bootstrap")
  js("document.getElementById('data-check').click()")
  settle(4)
  snap("check")
  tab("Identification")
  example("HolzingerSwineford1939 CFA")
  tab("Data and estimates")
  upload(hs)
  snap("latent-data")
  tab("Share")
  snap("share")
}
for (width in c(1400L, 800L)) shoot(width)
cat(sprintf("Screenshots in %s\n", out))
