#' A page to try out models
#'
#' Opens a page in the browser where a model is written in lavaan syntax and
#' answered as it is typed: the verdict, the diagram coloured by status (see
#' \code{\link{plot.velmora}}) and the per-parameter table (see
#' \code{\link{as.data.frame.velmora}}), re-analysed a moment after each
#' pause in typing. Errors and refusals show under the editor in the
#' package's words while the last answer stays in view. An examples menu
#' holds models of every kind; for a model that is not identified, the
#' groups of parameters that move together and the verified repairs are
#' listed, each applied to the syntax with one click, where the result of
#' \code{\link{velmora}} carries them.
#'
#' With data (a CSV file of observations, or a pasted covariance matrix) the
#' page shows \code{\link{velmora_estimate}} (every joint solution and its
#' admissibility), runs a bootstrap with a progress bar and a Cancel, and
#' checks a lavaan fit of the model with \code{\link{velmora_check}}; for a
#' model that \code{velmora_estimate()} does not take (latent variables,
#' several parents) it fits the model with lavaan and shows the check with
#' lavaan's estimates. The options of lavaan that shape a model
#' (\code{std.lv}, \code{group.equal}, \code{group.partial},
#' \code{orthogonal}, \code{meanstructure}, \code{int.ov.free},
#' \code{fixed.x}, and for ordinal models \code{ordered},
#' \code{parameterization} and velmora's own \code{categories}) are set
#' beside the editor, and the verdict says how the model was read, as
#' \code{print()} does (what the defaults of the lavaan function added, the
#' ordinal variables, the levels). An ordinal model has no estimates from
#' data on the page (\code{velmora_estimate()} solves the equations of
#' covariances and means); lavaan fits it from a CSV file of the
#' observations, and \code{velmora_check()} checks the fit. The repairs of
#' a model that is not identified are listed as \code{print()} lists them,
#' each with its reason. The diagram downloads as PNG or
#' SVG and the table as CSV (a cell that begins with \code{=}, \code{+},
#' \code{-} or \code{@} gets a leading apostrophe, so that no spreadsheet
#' reads it as a formula); an R snippet repeats the run with its seed and
#' prime, and the page's address keeps the model and its options, so that a
#' link reopens them.
#'
#' The verdict and the table come first; the diagram follows, drawn at once
#' for a model of up to 40 variables and 150 parameters and on request above
#' that.
#'
#' The page is meant to be served to visitors it does not know. It reads the
#' model with a grammar of lavaan's syntax (operators, names, numbers, the
#' modifiers \code{c()}, \code{start()}, \code{label()}, \code{equal()},
#' \code{lower()}, \code{upper()} and \code{NA} of literals and labels, block
#' headers, and \code{:=}, \code{==}, \code{<}, \code{>} over labels,
#' numbers and arithmetic), refuses anything else with the line and the
#' reason, and gives lavaan and \code{velmora()} only the canonical syntax
#' it writes of what it read; every other input (options, links, uploads,
#' clicks) is held to the values the page offers, and an upload is read only
#' from the file Shiny made for it. Each request runs in a child R process of
#' its own, polled without blocking the page, so that other visitors are
#' answered meanwhile; a newer request or Cancel ends it, and so does a
#' wall-clock limit (60 s for an analysis, 90 s for a drawing, 600 s for a
#' bootstrap, 180 s for a lavaan check). On Linux, prlimit bounds a child's
#' memory (3 GB), processor time and file sizes, and where bubblewrap
#' (\code{bwrap}) runs, a child has no network and writes only to its own
#' directory. \code{options(velmora.app_limits = list(seconds = c(bootstrap =
#' 120), memory = 2e9))} changes the limits.
#'
#' The page needs the \pkg{shiny}, \pkg{bslib}, \pkg{processx} and
#' \pkg{later} packages (on Debian: \code{apt-get install r-cran-shiny
#' r-cran-bslib r-cran-processx r-cran-later}, and \code{bubblewrap} for the
#' sandbox). From a shell, \code{Rscript -e 'velmora::velmora_app()'} starts
#' it.
#'
#' @param ... Options of \code{shiny::runApp()}, such as \code{port},
#'   \code{host} or \code{launch.browser}.
#' @return A Shiny app object; printing it (as at the console) runs the page.
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE) &&
#'     requireNamespace("bslib", quietly = TRUE)) {
#'   velmora_app()
#' }
#' @export
velmora_app <- function(...) {
  needed <- c("shiny", "bslib", "processx", "later")
  missing <- needed[!vapply(needed, requireNamespace, TRUE, quietly = TRUE)]
  if (length(missing)) {
    velmora_stop(sprintf("velmora_app() needs the package%s %s: install %s (on Debian: apt-get install %s)",
                         if (length(missing) > 1L) "s" else "", and_list(missing),
                         if (length(missing) > 1L) "them" else "it",
                         paste0("r-cran-", missing, collapse = " ")),
                 "missing_package", sys.call())
  }
  shiny::addResourcePath("velmora-app", system.file("app", "www", package = "velmora"))
  shiny::shinyApp(app_ui, app_server, enableBookmarking = "url", options = list(...))
}

app_ui <- function(request) {
  tags <- shiny::tags
  shiny::fluidPage(
    theme = bslib::bs_theme(version = 5),
    title = "velmora",
    tags$head(tags$link(rel = "stylesheet", href = "velmora-app/velmora-app.css"),
              tags$script(src = "velmora-app/velmora-app.js")),
    tags$div(class = "d-flex align-items-baseline gap-3 mt-3 mb-2",
             tags$h3(class = "mb-0", "velmora"),
             tags$span(class = "text-muted", "which parameters of a model the covariances identify")),
    tags$div(class = "row",
      # Side by side from 992 px; below that the editor goes above the
      # answer, which then has the page's width for its diagram and tables.
      tags$div(class = "col-lg-4 col-12 mb-3", mod_model_ui("model")),
      tags$div(class = "col-lg-8 col-12",
        shiny::tabsetPanel(
          type = "tabs",
          shiny::tabPanel("Identification", tags$div(class = "pt-3", mod_result_ui("result"))),
          shiny::tabPanel("Data and estimates", tags$div(class = "pt-3", mod_data_ui("data"))),
          shiny::tabPanel("Share", tags$div(class = "pt-3", mod_share_ui("share")))
        )
      )
    )
  )
}

app_server <- function(input, output, session) {
  runner <- app_runner(session)
  session$onSessionEnded(function() runner$close())
  # A file field's value is set by Shiny when an upload ends; one that comes
  # in a message of the client's names a path the visitor chose.
  forged <- FALSE
  session$onInputReceived(function(data) {
    if (any(grepl("^data-csv($|:)", names(data)))) forged <<- TRUE
  })

  analysis <- shiny::reactiveVal(list(ok = FALSE, error = NULL))
  model <- mod_model_server("model", function() analysis())
  # Each new state goes to a child, which reads the model with the grammar
  # and gives velmora() only the canonical text it wrote (app_analyse()): the
  # page's own process spends no time on a visitor's text. A newer state
  # ends the run it replaces.
  shiny::observeEvent(model$state(), {
    state <- model$state()
    if (!nzchar(trimws(state$syntax))) {
      runner$cancel("analyse")
      return(analysis(list(ok = FALSE, state = state, error = paste(
        "The model is empty: write it in lavaan syntax, for example \"M ~ T\", or pick an example."))))
    }
    runner$run("analyse", list(kind = "analyse", state = state), done = function(a, dir) {
      a$ok <- isTRUE(a$ok)
      a$state <- state
      analysis(a)
    })
  })
  # The answer shown: the last analysis that worked.
  shown <- shiny::reactiveVal(NULL)
  shiny::observe({
    a <- analysis()
    if (isTRUE(a$ok)) shown(a)
  })
  repair <- mod_result_server("result", analysis, shown, runner)
  shiny::observeEvent(repair(), {
    r <- repair()
    model$set(app_apply_repair(r$state, r$repair))
  })
  mod_data_server("data", shown, runner, forged = function() {
    was <- forged
    forged <<- FALSE
    was
  })

  # The address follows the model: every new state is bookmarked into it.
  url <- shiny::reactiveVal("")
  shiny::observe({
    model$state()
    session$doBookmark()
  })
  shiny::onBookmarked(function(link) {
    shiny::updateQueryString(link)
    url(link)
  })
  mod_share_server("share", shown, url)
}
