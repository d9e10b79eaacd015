# Data and estimates: an uploaded CSV file or a pasted covariance matrix
# gives velmora_estimate() of the model shown (every joint solution with its
# admissibility), a bootstrap with a progress bar, and velmora_check() of a
# lavaan fit of the model to the same data.

mod_data_ui <- function(id) {
  ns <- shiny::NS(id)
  tags <- shiny::tags
  shiny::tagList(
    tags$div(class = "velmora-card",
      tags$h5("Data"),
      # Shiny refuses larger uploads in its own bar only; the label says the
      # limit beforehand.
      shiny::fileInput(ns("csv"), sprintf("A CSV file of observations (a header line of variable names; up to %s MB)",
                                          format(getOption("shiny.maxRequestSize", 5 * 1024^2) / 1024^2, digits = 3)),
                       accept = c(".csv", "text/csv"), width = "100%"),
      shiny::selectInput(ns("group"), "Groups of the lavaan fit, from the column", choices = c("(one group)" = ""),
                         width = "100%"),
      shiny::textAreaInput(ns("cov"), "or a covariance matrix: variable names, then the rows (full or lower triangle)",
                           rows = 5, width = "100%", placeholder = "X1 X2 X3\n1.0\n0.5 1.0\n0.3 0.2 1.0"),
      shiny::fluidRow(
        shiny::column(6, shiny::numericInput(ns("nobs"), "Observations behind the matrix", value = 500, min = 2)),
        shiny::column(6, tags$div(style = "padding-top: 2rem;",
                                  shiny::actionButton(ns("use_cov"), "Use this matrix", class = "btn-sm")))),
      shiny::uiOutput(ns("source")),
      shiny::uiOutput(ns("error"))),
    tags$div(class = "velmora-card",
      tags$h5("Estimates"),
      shiny::uiOutput(ns("notes")),
      tags$div(class = "velmora-table", shiny::tableOutput(ns("edges"))),
      tags$div(class = "velmora-table", shiny::tableOutput(ns("joint"))),
      shiny::fluidRow(
        shiny::column(6, shiny::numericInput(ns("B"), "Bootstrap resamples", value = 200, min = app_boot_range[1L],
                                             max = app_boot_range[2L], step = 10)),
        shiny::column(6, tags$div(style = "padding-top: 2rem;",
                                  shiny::actionButton(ns("boot"), "Run the bootstrap", class = "btn-sm"))))),
    tags$div(class = "velmora-card",
      tags$h5("A lavaan fit, checked"),
      shiny::actionButton(ns("check"), "Fit the model with lavaan and check it", class = "btn-sm"),
      shiny::uiOutput(ns("findings")),
      tags$div(class = "velmora-table", shiny::tableOutput(ns("check_table"))))
  )
}

# The bootstrap sizes the page runs: the browser's bounds of the field are
# only a hint, and the session answers nothing else while it resamples, so
# the server holds to them.
app_boot_range <- c(10L, 5000L)

# The number of resamples typed, as an integer, or what is wrong with it.
app_boot_size <- function(B) {
  B <- suppressWarnings(as.numeric(B))
  if (length(B) == 1L && !is.na(B) && B == round(B) && B >= app_boot_range[1L] && B <= app_boot_range[2L]) {
    return(as.integer(B))
  }
  sprintf("Bootstrap resamples: give a whole number from %d to %d (a few hundred give stable intervals).",
          app_boot_range[1L], app_boot_range[2L])
}

#' @param shown The last analysis that worked (a reactive).
#' @noRd
mod_data_server <- function(id, shown) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude(c("csv", "group", "cov", "nobs", "use_cov", "B", "boot", "check"))
    tags <- shiny::tags
    data <- shiny::reactiveVal(NULL)
    problem <- shiny::reactiveVal(NULL)
    boot <- shiny::reactiveVal(NULL)
    checked <- shiny::reactiveVal(NULL)
    failed <- function(e) {
      problem(conditionMessage(e))
      NULL
    }

    shiny::observeEvent(input$csv, {
      problem(NULL)
      x <- tryCatch(app_read_csv(input$csv$datapath, input$csv$name), error = failed)
      if (is.null(x)) return()
      data(list(x = x, nobs = nrow(x), label = sprintf("%s: %d observations of %d variables",
                                                       input$csv$name, nrow(x), ncol(x))))
      shiny::updateSelectInput(session, "group", choices = c("(one group)" = "", names(x)), selected = "")
    })
    shiny::observeEvent(input$use_cov, {
      problem(NULL)
      S <- tryCatch(app_parse_covariance(input$cov), error = failed)
      if (is.null(S)) return()
      data(list(x = S, nobs = input$nobs, label = sprintf("a covariance matrix of %d variables", nrow(S))))
      shiny::updateSelectInput(session, "group", choices = c("(one group)" = ""), selected = "")
    })
    # A new model or new data makes the bootstrap and the check stale.
    shiny::observe({
      data()
      shown()
      input$group
      boot(NULL)
      checked(NULL)
    })

    estimate <- shiny::reactive({
      d <- data()
      r <- shown()
      shiny::req(d, r)
      tryCatch(app_estimate(r$fit, d$x), error = function(e) list(error = conditionMessage(e)))
    })
    current <- shiny::reactive(if (!is.null(boot())) boot() else estimate())

    shiny::observeEvent(input$boot, {
      d <- data()
      r <- shown()
      shiny::req(d, r)
      B <- app_boot_size(input$B)
      if (is.character(B)) return(boot(list(error = B)))
      result <- tryCatch(
        progressr::withProgressShiny(app_estimate(r$fit, d$x, B = B),
                                     message = "Bootstrap", session = session),
        error = function(e) list(error = conditionMessage(e)))
      boot(result)
    })

    shiny::observeEvent(input$check, {
      d <- data()
      r <- shown()
      if (is.null(d) || is.null(r)) {
        checked(list(error = "Give data first: a CSV file or a covariance matrix."))
        return()
      }
      checked(tryCatch(app_check(r$state, d$x, d$nobs, app_first(input$group, "")), error = function(e) list(error = conditionMessage(e))))
    })

    output$source <- shiny::renderUI({
      d <- data()
      if (!is.null(d)) tags$p(class = "small text-muted", paste("Using", d$label))
    })
    output$error <- shiny::renderUI({
      if (!is.null(problem())) tags$div(class = "alert alert-danger velmora-error", problem())
    })
    output$notes <- shiny::renderUI({
      e <- if (is.null(data())) NULL else current()
      if (is.null(e)) return(tags$p(class = "small text-muted", "Give data above to estimate the model shown."))
      if (!is.null(e$error)) return(tags$div(class = "alert alert-warning velmora-error", e$error))
      lapply(e$notes, function(n) tags$p(class = "small mb-1", n))
    })
    output$edges <- shiny::renderTable({
      e <- current()
      shiny::req(is.null(e$error))
      e$edges
    }, na = "", digits = 4, striped = TRUE, spacing = "xs")
    output$joint <- shiny::renderTable({
      e <- current()
      shiny::req(is.null(e$error), e$joint)
      e$joint
    }, na = "", digits = 4, spacing = "xs", caption = "Complete joint solutions", caption.placement = "top")

    output$findings <- shiny::renderUI({
      k <- checked()
      if (is.null(k)) return(NULL)
      if (!is.null(k$error)) return(tags$div(class = "alert alert-warning velmora-error mt-2", k$error))
      if (!length(k$findings)) return(tags$p(class = "small mt-2", "No findings."))
      tags$ul(class = "mt-2", lapply(k$findings, tags$li))
    })
    output$check_table <- shiny::renderTable({
      k <- checked()
      shiny::req(k, is.null(k$error))
      k$table
    }, na = "", digits = 4, striped = TRUE, spacing = "xs")
  })
}
