# The model editor: the examples menu, the syntax, the lavaan function and
# its common options, and the run's seed and prime. It hands on the state
# debounced, so that an analysis follows a pause in typing rather than
# every key, and shows the current error, in the package's words, under the
# editor.

# How long the page waits after the last edit before it analyses the model.
app_debounce_ms <- 100

app_initial_example <- "README model"

mod_model_ui <- function(id) {
  ns <- shiny::NS(id)
  start <- app_examples()[[app_initial_example]]
  tags <- shiny::tags
  shiny::tagList(
    shiny::selectInput(ns("example"), "Examples",
                       choices = c("Load an example ..." = "", names(app_examples())), width = "100%"),
    tags$label(`for` = ns("syntax"), class = "form-label", "Model (lavaan syntax)"),
    tags$textarea(id = ns("syntax"), class = "form-control velmora-editor", rows = 14, spellcheck = "false",
                  autocomplete = "off", `aria-label` = "Model in lavaan syntax",
                  shiny::restoreInput(ns("syntax"), start$syntax)),
    shiny::uiOutput(ns("error")),
    tags$div(class = "row g-2",
      tags$div(class = "col-5", shiny::selectInput(ns("fun"), "Read as", selected = start$fun,
                                                   choices = stats::setNames(app_funs, paste0(app_funs, "()")))),
      tags$div(class = "col-3", shiny::numericInput(ns("ngroups"), "Groups", value = start$ngroups, min = 1,
                                                    max = app_max_groups, step = 1)),
      tags$div(class = "col-4 pt-4", shiny::checkboxInput(ns("std_lv"), "std.lv", value = start$std_lv))
    ),
    tags$details(
      tags$summary("Seed and prime of the run"),
      shiny::textInput(ns("seed"), "Seed (empty: a fresh one each run)", value = app_default_seed),
      shiny::textInput(ns("prime"), "Prime (empty: searched from the seed)", value = app_default_prime)
    )
  )
}

#' @param analysis A function returning the current analysis (its `error`
#'   is shown under the editor).
#' @return A list: `state`, the debounced state (a reactive); `set(state)`,
#'   which puts a state into the editor's inputs.
#' @noRd
mod_model_server <- function(id, analysis) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude("example")
    typed <- shiny::reactive(app_state(input$syntax, input$fun, input$std_lv, input$ngroups,
                                       input$seed, input$prime))
    state <- shiny::debounce(typed, app_debounce_ms)

    set <- function(s) {
      session$sendInputMessage("syntax", list(value = s$syntax))
      shiny::updateSelectInput(session, "fun", selected = s$fun)
      shiny::updateCheckboxInput(session, "std_lv", value = s$std_lv)
      shiny::updateNumericInput(session, "ngroups", value = s$ngroups)
    }

    shiny::observeEvent(input$example, {
      example <- app_examples()[[input$example]]
      if (is.null(example)) return()
      set(example)
      shiny::updateSelectInput(session, "example", selected = "")
    })

    output$error <- shiny::renderUI({
      error <- analysis()$error
      if (is.null(error)) return(NULL)
      shiny::tags$div(class = "alert alert-danger velmora-error", role = "alert", error)
    })

    list(state = state, set = set)
  })
}
