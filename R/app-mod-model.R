# The model editor: the examples menu, the syntax, the lavaan function and
# its options, and the run's seed and prime. It hands on the state
# debounced, so that an analysis follows a pause in typing rather than
# every key, and shows the current error, in the package's words, under the
# editor. Every input passes through app_state(), which keeps only values
# the page offers, whatever the browser (or a link, or a forged message)
# sent.

# How long the page waits after the last edit before it analyses the model.
app_debounce_ms <- 100

app_initial_example <- "README model"

mod_model_ui <- function(id) {
  ns <- shiny::NS(id)
  start <- app_examples()[[app_initial_example]]
  tags <- shiny::tags
  three <- function(name, label) {
    shiny::selectInput(ns(name), label, choices = c("default" = "default", "TRUE" = "TRUE",
                                                    "FALSE" = "FALSE"), selected = "default", width = "100%")
  }
  shiny::tagList(
    shiny::selectInput(ns("example"), "Examples",
                       choices = c("Load an example ..." = "", names(app_examples())), width = "100%"),
    shiny::uiOutput(ns("example_note")),
    tags$label(`for` = ns("syntax"), class = "form-label", "Model (lavaan syntax)"),
    tags$textarea(id = ns("syntax"), class = "form-control velmora-editor", rows = 14, spellcheck = "false",
                  autocomplete = "off", `aria-label` = "Model in lavaan syntax",
                  maxlength = app_syntax_limits$characters,
                  shiny::restoreInput(ns("syntax"), start$syntax)),
    shiny::uiOutput(ns("error")),
    tags$div(class = "row g-2",
      tags$div(class = "col-5", shiny::selectInput(ns("fun"), "Read as", selected = start$fun,
                                                   choices = stats::setNames(app_funs, paste0(app_funs, "()")))),
      tags$div(class = "col-3", shiny::numericInput(ns("ngroups"), "Groups", value = start$ngroups, min = 1,
                                                    max = app_max_groups, step = 1)),
      tags$div(class = "col-4 pt-4", shiny::checkboxInput(ns("std_lv"), "std.lv", value = start$std_lv))
    ),
    tags$details(class = "mb-2",
      tags$summary("lavaan's options"),
      tags$div(class = "pt-2",
        shiny::checkboxGroupInput(ns("group_equal"), "group.equal (with several groups)", choices = app_group_equal,
                                  inline = TRUE, width = "100%"),
        shiny::textInput(ns("group_partial"), "group.partial: parameters left free across groups",
                         placeholder = "F =~ x2, x1 ~ 1", width = "100%"),
        shiny::checkboxInput(ns("orthogonal"), "orthogonal", value = FALSE),
        tags$div(class = "row g-2",
                 tags$div(class = "col-4", three("meanstructure", "meanstructure")),
                 tags$div(class = "col-4", three("int_ov_free", "int.ov.free")),
                 tags$div(class = "col-4", three("fixed_x", "fixed.x"))),
        shiny::textInput(ns("ordered"), "ordered: the ordinal variables", placeholder = "TRUE, or u1, u2, u3",
                         width = "100%"),
        tags$div(class = "row g-2",
                 tags$div(class = "col-7",
                          shiny::textInput(ns("categories"), "categories", placeholder = "4, or u1 = 4, u2 = 2",
                                           width = "100%")),
                 tags$div(class = "col-5",
                          shiny::selectInput(ns("parameterization"), "parameterization",
                                             choices = app_parameterizations, selected = "delta", width = "100%"))),
        tags$p(class = "form-text mt-0",
               "Ordinal variables: velmora decides before there are data, so give the number of categories",
               "of each (or write its thresholds, u1 | t1 + t2 + t3 for four)."))),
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
                                       input$seed, input$prime, input$group_equal, input$group_partial,
                                       input$orthogonal, input$meanstructure, input$int_ov_free, input$fixed_x,
                                       input$ordered, input$categories, input$parameterization))
    state <- shiny::debounce(typed, app_debounce_ms)

    set <- function(s) {
      s <- do.call(app_state, s[intersect(names(s), names(formals(app_state)))])
      session$sendInputMessage("syntax", list(value = s$syntax))
      shiny::updateSelectInput(session, "fun", selected = s$fun)
      shiny::updateCheckboxInput(session, "std_lv", value = s$std_lv)
      shiny::updateNumericInput(session, "ngroups", value = s$ngroups)
      shiny::updateCheckboxGroupInput(session, "group_equal", selected = if (length(s$group_equal)) s$group_equal
                                      else character(0))
      shiny::updateTextInput(session, "group_partial", value = s$group_partial)
      shiny::updateCheckboxInput(session, "orthogonal", value = s$orthogonal)
      for (name in app_three_way) shiny::updateSelectInput(session, name, selected = s[[name]])
      shiny::updateTextInput(session, "ordered", value = s$ordered)
      shiny::updateTextInput(session, "categories", value = s$categories)
      shiny::updateSelectInput(session, "parameterization", selected = s$parameterization)
    }

    # The reading an example sets, said beside the menu: loading one changes
    # "Read as", the groups and std.lv for whatever is typed next.
    example_note <- shiny::reactiveVal(NULL)
    shiny::observeEvent(input$example, {
      name <- input$example
      if (!is.character(name) || length(name) != 1L || !name %in% names(app_examples())) return()
      example <- app_examples()[[name]]
      set(example)
      shiny::updateSelectInput(session, "example", selected = "")
      reading <- do.call(app_state, example[intersect(names(example), names(formals(app_state)))])
      example_note(list(text = app_example_note(name, example), fun = reading$fun))
    })
    # Once "Read as" is changed from the example's reading, the note no longer
    # says how the model is read, and goes.
    shiny::observeEvent(input$fun, {
      note <- example_note()
      if (!is.null(note) && is.character(input$fun) && !identical(input$fun, note$fun)) example_note(NULL)
    }, ignoreInit = TRUE)
    output$example_note <- shiny::renderUI({
      note <- example_note()
      if (!is.null(note)) shiny::tags$div(class = "velmora-note", id = session$ns("example-note"), note$text)
    })

    output$error <- shiny::renderUI({
      error <- analysis()$error
      if (is.null(error)) return(NULL)
      shiny::tags$div(class = "alert alert-danger velmora-error", role = "alert", error)
    })

    list(state = state, set = set)
  })
}

# The reading an example sets, in words: "Loaded “Ordinal CFA”, read as
# cfa() with ordered = TRUE, categories = 4."
app_example_note <- function(name, example) {
  s <- do.call(app_state, example[intersect(names(example), names(formals(app_state)))])
  set <- c(if (s$ngroups > 1L) sprintf("%d groups", s$ngroups),
           if (isTRUE(s$std_lv)) "std.lv = TRUE",
           if (length(s$group_equal)) sprintf("group.equal = %s", paste(s$group_equal, collapse = ", ")),
           if (nzchar(s$ordered)) sprintf("ordered = %s", s$ordered),
           if (nzchar(s$categories)) sprintf("categories = %s", s$categories),
           if (s$parameterization != "delta") sprintf("parameterization = %s", s$parameterization))
  sprintf("Loaded \u201c%s\u201d, read as %s()%s.", name, s$fun,
          if (length(set)) paste0(" with ", paste(set, collapse = ", ")) else "")
}
