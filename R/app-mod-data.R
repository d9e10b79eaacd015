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
      shiny::uiOutput(ns("working")),
      tags$div(id = ns("boot_controls"), class = "velmora-boot",
        shiny::fluidRow(
          shiny::column(6, shiny::numericInput(ns("B"), "Bootstrap resamples", value = 200, min = app_boot_range[1L],
                                               max = app_boot_range[2L], step = 10)),
          shiny::column(6, tags$div(style = "padding-top: 2rem;",
                                    shiny::actionButton(ns("boot"), "Run the bootstrap", class = "btn-sm"),
                                    shiny::actionButton(ns("cancel"), "Cancel", class = "btn-sm btn-outline-secondary")))))),
    tags$div(class = "velmora-card",
      tags$h5("A lavaan fit, checked"),
      shiny::actionButton(ns("check"), "Fit the model with lavaan and check it", class = "btn-sm"),
      shiny::uiOutput(ns("check_working")),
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

# The observations behind a pasted matrix, as a whole number, or what is
# wrong with it.
app_nobs <- function(nobs) {
  n <- if (is.atomic(nobs) && length(nobs) == 1L) suppressWarnings(as.numeric(nobs)) else NA
  if (!is.na(n) && is.finite(n) && n == round(n) && n >= 2 && n <= 1e8) return(n)
  "Observations behind the matrix: give a whole number from 2 to 100,000,000."
}

# The largest pasted covariance matrix the page reads, in characters.
app_cov_limit <- 500000L

# The file of an upload, if Shiny itself made it: the value Shiny sets for a
# file field is a data frame whose path lies in a directory of its own (24
# hexadecimal digits) in the session's temporary directory, and the file is
# a regular one of at most the upload limit. A value that came in a message
# (`forged`), or names any other path, is refused.
app_upload_file <- function(value, forged = FALSE, limit = getOption("shiny.maxRequestSize", 5 * 1024^2),
                            base = tempdir()) {
  refuse <- "The page reads only a file uploaded through its file field: choose the file again."
  if (isTRUE(forged) || !is.data.frame(value) || nrow(value) != 1L ||
      !all(c("name", "datapath") %in% names(value)) || !is.character(value$datapath)) {
    return(list(error = refuse))
  }
  path <- value$datapath
  inside <- normalizePath(base, mustWork = FALSE)
  if (is.na(path) || !grepl("^[0-9]+(\\.[A-Za-z0-9]{1,10})?$", basename(path)) ||
      !grepl("^[0-9a-f]{24}$", basename(dirname(path))) ||
      !identical(normalizePath(dirname(dirname(path)), mustWork = FALSE), inside)) {
    return(list(error = refuse))
  }
  info <- file.info(path, extra_cols = FALSE)
  # A FIFO, a device or /proc's files have no size of their own; a link
  # might point anywhere.
  if (is.na(info$isdir) || info$isdir || nzchar(Sys.readlink(path)) || is.na(info$size) || info$size <= 0) {
    return(list(error = refuse))
  }
  if (info$size > limit) return(list(error = sprintf("The file is larger than the page's limit of %s.",
                                                     format_bytes(limit))))
  name <- if (is.character(value$name) && !is.na(value$name)) value$name else "the file"
  name <- substr(gsub("[[:cntrl:]]", "", name), 1L, 80L)
  list(path = path, name = name)
}

#' @param shown The last analysis that worked (a reactive).
#' @param runner The session's runner of child processes (app_runner()).
#' @param forged A function of no arguments: TRUE when the file field's value
#'   came in a message from the client rather than from Shiny's upload.
#' @noRd
mod_data_server <- function(id, shown, runner, forged = function() FALSE) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude(c("csv", "group", "cov", "nobs", "use_cov", "B", "boot", "check", "cancel"))
    tags <- shiny::tags
    data <- shiny::reactiveVal(NULL)
    problem <- shiny::reactiveVal(NULL)
    estimate <- shiny::reactiveVal(NULL)
    boot <- shiny::reactiveVal(NULL)
    checked <- shiny::reactiveVal(NULL)
    boot_progress <- NULL
    close_progress <- function() {
      if (!is.null(boot_progress)) boot_progress$close()
      boot_progress <<- NULL
    }

    shiny::observeEvent(input$csv, {
      problem(NULL)
      upload <- app_upload_file(input$csv, forged())
      if (!is.null(upload$error)) return(problem(upload$error))
      runner$run("data", list(kind = "read", file = basename(upload$path), name = upload$name),
                 files = upload$path, done = function(x, dir) {
        if (!is.data.frame(x)) return(problem(x$error %||% "The file could not be read."))
        data(list(x = x, nobs = nrow(x), label = sprintf("%s: %d observations of %d variables",
                                                         upload$name, nrow(x), ncol(x))))
        shiny::updateSelectInput(session, "group", choices = c("(one group)" = "", names(x)), selected = "")
      })
    })
    shiny::observeEvent(input$use_cov, {
      problem(NULL)
      text <- input$cov
      if (!is.character(text) || length(text) != 1L || is.na(text) || nchar(text) > app_cov_limit) {
        return(problem(sprintf("The covariance matrix should be text of at most %s characters.",
                               format(app_cov_limit, big.mark = ","))))
      }
      nobs <- app_nobs(input$nobs)
      if (is.character(nobs)) return(problem(nobs))
      S <- tryCatch(app_parse_covariance(text), error = function(e) {
        problem(conditionMessage(e))
        NULL
      })
      if (is.null(S)) return()
      data(list(x = S, nobs = nobs, label = sprintf("a covariance matrix of %d variables", nrow(S))))
      shiny::updateSelectInput(session, "group", choices = c("(one group)" = ""), selected = "")
    })
    # The column of the groups: one of the data's own, or none.
    group <- shiny::reactive({
      g <- input$group
      d <- data()
      if (is.character(g) && length(g) == 1L && !is.na(g) && is.data.frame(d$x) && g %in% names(d$x)) g else ""
    })

    # A new model or new data makes the estimates, the bootstrap and the
    # check stale, and ends the work under way for them.
    shiny::observe({
      d <- data()
      r <- shown()
      group()
      shiny::isolate({
        runner$cancel("data")
        runner$cancel("check")
        boot(NULL)
        checked(NULL)
        estimate(NULL)
        if (is.null(r)) return()
        # velmora_estimate() solves the equations of covariances and means;
        # an ordinal model's moments are thresholds and polychoric
        # correlations, which lavaan alone estimates. Said before any data.
        if (length(r$ordinal)) return(estimate(list(ordinal = r$ordinal)))
        if (is.null(d)) return()
        estimate(list(working = TRUE))
        runner$run("data", list(kind = "estimate", fit = r$fit, state = app_job_state(r), x = d$x, nobs = d$nobs,
                                group = group()),
                   done = function(e, dir) estimate(e))
      })
    })
    current <- shiny::reactive(if (!is.null(boot())) boot() else estimate())
    # The tables and notes shown: the bootstrap's once it is done, the
    # estimates until then (and while it runs).
    tables <- shiny::reactive({
      b <- boot()
      if (!is.null(b) && !isTRUE(b$working)) b else estimate()
    })

    shiny::observeEvent(input$boot, {
      d <- data()
      r <- shown()
      shiny::req(d, r)
      B <- app_boot_size(input$B)
      if (is.character(B)) return(boot(list(error = B)))
      close_progress()
      progress <- shiny::Progress$new(session, min = 0, max = 1)
      progress$set(message = "Bootstrap", value = 0)
      boot_progress <<- progress
      boot(list(working = TRUE, what = sprintf("Running %d bootstrap resamples ...", B)))
      runner$run("data", list(kind = "bootstrap", fit = r$fit, x = d$x, B = B),
                 progress = function(f) if (!is.na(f)) progress$set(value = f),
                 done = function(result, dir) {
                   close_progress()
                   boot(result)
                 })
    })
    shiny::observeEvent(input$cancel, {
      if (runner$cancel("data")) {
        close_progress()
        if (!is.null(shiny::isolate(boot()))) shiny::showNotification("The bootstrap was cancelled.", duration = 4)
        boot(NULL)
        if (isTRUE(shiny::isolate(estimate())$working)) estimate(list(error = "Cancelled."))
      }
    })

    shiny::observeEvent(input$check, {
      d <- data()
      r <- shown()
      if (is.null(d) || is.null(r)) {
        checked(list(error = "Give data first: a CSV file or a covariance matrix."))
        return()
      }
      checked(list(working = TRUE))
      runner$run("check", list(kind = "check", state = app_job_state(r), x = d$x, nobs = d$nobs, group = group()),
                 done = function(k, dir) checked(k))
    })

    output$source <- shiny::renderUI({
      d <- data()
      if (!is.null(d)) tags$p(class = "small text-muted", paste("Using", d$label))
    })
    output$error <- shiny::renderUI({
      if (!is.null(problem())) tags$div(class = "alert alert-danger velmora-error", problem())
    })
    working <- function(what) {
      tags$div(class = "velmora-working", tags$span(class = "spinner-border spinner-border-sm me-2", role = "status"),
               what)
    }
    output$working <- shiny::renderUI({
      e <- current()
      if (isTRUE(e$working)) working(e$what %||% "Estimating ...")
    })
    output$notes <- shiny::renderUI({
      e <- tables()
      if (length(e$ordinal)) return(app_ordinal_words(e$ordinal, session$ns("ordinal")))
      if (is.null(data())) e <- NULL
      if (is.null(e)) return(tags$p(class = "small text-muted", "Give data above to estimate the model shown."))
      if (isTRUE(e$working)) return(NULL)
      if (!is.null(e$error)) return(tags$div(class = "alert alert-warning velmora-error", e$error))
      if (!is.null(e$instead)) {
        return(shiny::tagList(tags$p(class = "small mb-1", id = session$ns("instead"), e$instead),
                              app_findings(e$findings)))
      }
      lapply(e$notes, function(n) tags$p(class = "small mb-1", n))
    })
    # The bootstrap resamples velmora_estimate()'s values of a tree; the
    # solutions of other models come without one.
    shiny::observe({
      e <- current()
      tree <- !is.null(e) && is.null(e$instead) && is.null(e$error) && is.null(e$ordinal) && !isTRUE(e$working) &&
        !isFALSE(e$resample)
      running <- "data" %in% runner$running() && !is.null(boot())
      session$sendCustomMessage("velmora-show", list(id = session$ns("boot_controls"), show = tree || running))
      session$sendCustomMessage("velmora-show", list(id = session$ns("cancel"), show = running))
    })
    output$edges <- shiny::renderTable({
      e <- tables()
      shiny::req(is.null(e$error), !isTRUE(e$working), is.null(e$ordinal))
      if (!is.null(e$instead)) e$table else e$edges
    }, na = "", digits = 4, striped = TRUE, spacing = "xs")
    output$joint <- shiny::renderTable({
      e <- tables()
      shiny::req(is.null(e$error), !isTRUE(e$working), e$joint)
      e$joint
    }, na = "", digits = 4, spacing = "xs", caption = "Complete joint solutions", caption.placement = "top")

    output$check_working <- shiny::renderUI({
      if (isTRUE(checked()$working)) working("Fitting with lavaan ...")
    })
    output$findings <- shiny::renderUI({
      k <- checked()
      if (is.null(k) || isTRUE(k$working)) return(NULL)
      if (!is.null(k$error)) return(tags$div(class = "alert alert-warning velmora-error mt-2", k$error))
      app_findings(k$findings)
    })
    output$check_table <- shiny::renderTable({
      k <- checked()
      shiny::req(k, is.null(k$error), !isTRUE(k$working))
      k$table
    }, na = "", digits = 4, striped = TRUE, spacing = "xs")
  })
}

# Why an ordinal model has no estimates on the page, and what to do instead.
app_ordinal_words <- function(variables, id) {
  shiny::tags$p(class = "small mb-1", id = id, sprintf(paste(
    "This model has ordinal variables (%s). velmora_estimate() solves the equations of covariances and means,",
    "not those of thresholds and polychoric correlations, so the page gives no estimates of it: lavaan",
    "estimates it (WLSMV) from a CSV file of the observations, and \u201cA lavaan fit, checked\u201d below",
    "fits it and checks the fit."), shorten(variables, 8L)))
}

# The findings of a check as a list, or the words that there are none.
app_findings <- function(findings) {
  tags <- shiny::tags
  if (!length(findings)) return(tags$p(class = "small mt-2", "No findings: lavaan's fit raises no problem of identification."))
  tags$ul(class = "mt-2", lapply(findings, tags$li))
}

# The state a child fits the model with: the canonical syntax that the
# analysis was made of, with the options of the editor.
app_job_state <- function(answer) {
  state <- answer$state
  if (!is.null(answer$syntax)) state$syntax <- answer$syntax
  state
}
