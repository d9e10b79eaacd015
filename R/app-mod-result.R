# The answer: the verdict line, the diagram coloured by status (the
# package's plot()), the groups of parameters that move together with their
# repairs, and the per-parameter table, with downloads of the diagram and
# the table. It shows the last analysis that worked; when the model in the
# editor has an error, that answer stays, dimmed, until the model reads again.

mod_result_ui <- function(id) {
  ns <- shiny::NS(id)
  tags <- shiny::tags
  shiny::tagList(
    shiny::uiOutput(ns("verdict")),
    tags$div(class = "velmora-card velmora-diagram-card",
             shiny::uiOutput(ns("drawing")),
             shiny::imageOutput(ns("diagram"), width = "100%", height = "auto"),
             shiny::uiOutput(ns("legend")),
             tags$div(class = "velmora-toolbar", id = ns("diagram-downloads"),
                      shiny::downloadButton(ns("png"), "Diagram PNG", class = "btn-sm btn-outline-secondary"),
                      shiny::downloadButton(ns("svg"), "Diagram SVG", class = "btn-sm btn-outline-secondary"))),
    shiny::uiOutput(ns("repairs")),
    tags$div(class = "velmora-card",
             tags$h5("Parameters"),
             tags$div(class = "velmora-table", shiny::tableOutput(ns("table"))),
             tags$div(class = "velmora-toolbar",
                      shiny::downloadButton(ns("csv"), "Table CSV", class = "btn-sm btn-outline-secondary")))
  )
}

# Models larger than this are drawn on request: the verdict and the table
# come at once, and the diagram when asked for (a few seconds for a few
# hundred variables), within the time limit of a drawing.
app_draw_limit <- list(variables = 40L, parameters = 150L)

app_draws_at_once <- function(size) {
  is.list(size) && isTRUE(size$variables <= app_draw_limit$variables) &&
    isTRUE(size$parameters <= app_draw_limit$parameters)
}

#' @param analysis The current analysis (a reactive).
#' @param shown The last analysis that worked (a reactive, NULL before one).
#' @param runner The session's runner of child processes (app_runner()).
#' @return The repair the user applied (a reactive event: the repair's list).
#' @noRd
mod_result_server <- function(id, analysis, shown, runner) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude(c("repair", "draw", "cancel_draw", "cancel_analysis"))
    ns <- session$ns
    tags <- shiny::tags

    output$verdict <- shiny::renderUI({
      r <- shown()
      a <- analysis()
      working <- "analyse" %in% runner$running()
      status <- if (working) tags$div(class = "velmora-working", id = ns("working"),
                                      tags$span(class = "spinner-border spinner-border-sm me-2", role = "status"),
                                      "Identifying the model ...",
                                      shiny::actionButton(ns("cancel_analysis"), "Cancel",
                                                          class = "btn-sm btn-outline-secondary ms-2"))
      if (is.null(r)) {
        return(tags$div(status, tags$div(class = "velmora-verdict not-identified",
                                         tags$div(class = "verdict-text", "No model read yet."))))
      }
      stale <- !isTRUE(a$ok)
      tags$div(
        status,
        if (stale && !working) tags$div(class = "velmora-note",
                            "The model in the editor does not read (see the message under it); this is the last model that did."),
        tags$div(class = paste("velmora-verdict", if (r$identified) "identified" else "not-identified",
                               if (stale) "velmora-stale"),
                 tags$div(class = "verdict-text", id = ns("verdict-text"), r$verdict),
                 tags$div(class = "verdict-meta", paste(c(r$counts, sprintf("seed %s, prime %s", r$fit$seed,
                                                                             r$fit$prime)), collapse = "; "))),
        if (length(r$added)) tags$div(class = "velmora-added", id = ns("added"),
                                      lapply(r$added, function(n) tags$div(n))),
        lapply(r$notes, function(n) tags$div(class = "velmora-note", n)))
    })
    shiny::observeEvent(input$cancel_analysis, runner$cancel("analyse"))

    # The diagram is drawn by a child of its own after the verdict and the
    # table are out: at once for a model up to app_draw_limit, on request
    # above it. A newer answer or Cancel ends a drawing under way.
    drawn <- shiny::reactiveVal(NULL)
    draw <- function(answer) {
      width <- session$clientData[[paste0("output_", ns("diagram"), "_width")]]
      width <- if (is.numeric(width) && length(width) == 1L && width > 0) min(max(round(width), 320), 1600) else 800
      # The last drawing stays in view until the new one comes.
      old <- shiny::isolate(drawn())
      drawn(c(list(answer = answer, drawing = TRUE), old[intersect(names(old), c("files", "width", "height", "legend"))]))
      runner$run("draw", list(kind = "draw", fit = answer$fit, width = width, height = 430),
                 done = function(d, from) {
        if (!is.null(d$error)) return(drawn(list(answer = answer, error = d$error)))
        # The child's directory goes with it; the page keeps copies of its
        # files for the image and the downloads.
        dir <- tempfile("diagram-", tmpdir = runner$base)
        dir.create(dir)
        files <- stats::setNames(file.path(dir, basename(d$files)), names(d$files))
        ok <- file.copy(file.path(from, basename(d$files)), files)
        if (!all(ok)) return(drawn(list(answer = answer, error = "The diagram could not be kept.")))
        before <- shiny::isolate(drawn())
        if (!is.null(before$files)) unlink(dirname(before$files[[1L]]), recursive = TRUE)
        d$files <- files
        drawn(c(list(answer = answer), d))
      })
    }
    shiny::observeEvent(shown(), {
      answer <- shown()
      runner$cancel("draw")
      if (app_draws_at_once(answer$size)) {
        session$onFlushed(function() shiny::isolate(draw(answer)), once = TRUE)
      } else {
        drawn(list(answer = answer, on_request = TRUE))
      }
    })
    shiny::observeEvent(input$draw, {
      r <- shown()
      if (!is.null(r)) draw(r)
    })
    shiny::observeEvent(input$cancel_draw, {
      if (runner$cancel("draw")) drawn(list(answer = shown(), on_request = TRUE, cancelled = TRUE))
    })

    output$drawing <- shiny::renderUI({
      d <- drawn()
      if (is.null(d)) return(NULL)
      size <- d$answer$size
      if (isTRUE(d$drawing)) {
        return(tags$div(class = "velmora-working", id = ns("drawing-status"),
                        tags$span(class = "spinner-border spinner-border-sm me-2", role = "status"),
                        "Drawing the diagram ...",
                        shiny::actionButton(ns("cancel_draw"), "Cancel", class = "btn-sm btn-outline-secondary ms-2")))
      }
      if (!is.null(d$error)) return(tags$div(class = "alert alert-warning velmora-error", d$error))
      if (isTRUE(d$on_request)) {
        return(tags$div(class = "velmora-on-request", id = ns("on-request"),
                        tags$p(class = "small mb-2", sprintf(paste(
                          "%sThis model has %d variables and %d parameters; the page draws diagrams of up to %d",
                          "variables and %d parameters at once, and larger ones when asked."),
                          if (isTRUE(d$cancelled)) "Drawing cancelled. " else "",
                          size$variables, size$parameters, app_draw_limit$variables, app_draw_limit$parameters)),
                        shiny::actionButton(ns("draw"), "Draw the diagram", class = "btn-sm btn-outline-primary")))
      }
      NULL
    })

    output$diagram <- shiny::renderImage({
      d <- drawn()
      shiny::req(d, d$files)
      list(src = d$files[["screen"]], contentType = "image/png", width = d$width, height = d$height,
           alt = "The diagram of the model, coloured by identification", style = "max-width: 100%; height: auto;")
    }, deleteFile = FALSE)

    # The downloads are the drawing's files: offered once it is drawn.
    shiny::observe({
      d <- drawn()
      session$sendCustomMessage("velmora-show", list(id = ns("diagram-downloads"), show = !is.null(d$files)))
    })

    output$legend <- shiny::renderUI({
      d <- drawn()
      if (is.null(d) || is.null(d$legend)) return(NULL)
      app_legend(d$legend)
    })

    output$table <- shiny::renderTable({
      r <- shown()
      shiny::req(r)
      r$table
    }, na = "", striped = TRUE, spacing = "xs")

    output$repairs <- shiny::renderUI({
      r <- shown()
      if (is.null(r) || r$identified || (!length(r$moves) && !length(r$repairs))) return(NULL)
      # A repair edits the model it was found for: while the editor holds
      # newer text that does not read, applying one would replace that text,
      # so the repairs are shown without their buttons.
      current <- isTRUE(analysis()$ok)
      tags$div(class = "velmora-card velmora-repair",
               if (length(r$moves)) shiny::tagList(
                 tags$h5("Parameters that move together"),
                 tags$ul(lapply(r$moves, function(m) tags$li(and_list(m))))),
               if (length(r$repairs)) app_repair_list(r$repairs, ns, current))
    })

    # Downloads of what is shown: the diagram as the child drew it, the
    # table with every cell safe for spreadsheets.
    drawn_file <- function(kind) function(file) {
      d <- drawn()
      shiny::req(d, d$files, identical(d$answer, shown()))
      file.copy(d$files[[kind]], file, overwrite = TRUE)
    }
    output$png <- shiny::downloadHandler("velmora-diagram.png", drawn_file("png"))
    output$svg <- shiny::downloadHandler("velmora-diagram.svg", drawn_file("svg"))
    output$csv <- shiny::downloadHandler("velmora-parameters.csv", function(file) {
      r <- shown()
      shiny::req(r)
      utils::write.csv(app_csv_safe(as.data.frame(r$fit)), file, row.names = FALSE)
    })

    shiny::eventReactive(input$repair, {
      r <- shown()
      k <- input$repair
      # A click's value is the repair's number; anything else a client sends
      # is ignored.
      shiny::req(r, isTRUE(analysis()$ok), is.numeric(k), length(k) == 1L, !is.na(k), k == round(k), k >= 1,
                 k <= length(r$repairs), isTRUE(r$repairs[[k]]$apply))
      list(state = r$state, repair = r$repairs[[k]])
    })
  })
}

# The legend of the diagram as HTML, where it wraps on a narrow screen: one
# entry per mark of the drawing (app_legend_entries(): a line in its colour
# and type, or a frame around a variable), as plot()'s own legend has them.
app_legend <- function(entries) {
  tags <- shiny::tags
  tags$div(class = "small text-center velmora-legend",
           lapply(seq_len(nrow(entries)), function(k) {
             colour <- entries$colour[k]
             if (!grepl("^#[0-9A-Fa-f]{6}$", colour)) colour <- "#666666"
             mark <- if (isTRUE(entries$frame[k])) {
               tags$span(class = "velmora-legend-frame",
                         style = sprintf("border:2.5px solid %s;", colour))
             } else {
               dashed <- entries$lty[k] != 1L
               tags$span(class = "velmora-legend-line",
                         style = sprintf("border-top:%s %s %s;", if (dashed) "2px" else "3px",
                                         if (dashed) "dashed" else "solid", colour))
             }
             tags$span(class = "me-3 text-nowrap", mark, entries$label[k])
           }))
}

# The repairs as print() lists them (app_repairs_shown()): each with its
# reason, the free directions it leaves, the edit of the syntax, and an
# Apply button where it can be applied and the editor holds the model it
# was found for (`current`); the rest are counted.
app_repair_list <- function(repairs, ns, current) {
  tags <- shiny::tags
  shown <- app_repairs_shown(repairs)
  item <- function(k) {
    repair <- utils::modifyList(list(text = "", reason = "", left = 0L, edit = ""), repairs[[k]])
    edit <- nzchar(repair$edit) && !identical(repair$edit, repair$text)
    left <- if (repair$left > 0L) sprintf("; %d free %s left", repair$left, plural(repair$left, "direction")) else ""
    tags$li(class = "velmora-repair-item",
            tags$div(class = "velmora-repair-head",
                     if (current && isTRUE(repair$apply)) {
                       tags$button(type = "button", class = "btn btn-sm btn-outline-success",
                                   id = ns(paste0("repair-", k)),
                                   onclick = sprintf("Shiny.setInputValue('%s', %d, {priority: 'event'})",
                                                     ns("repair"), k),
                                   "Apply")
                     },
                     tags$span(.noWS = "inside", tags$span(class = "velmora-repair-text", .noWS = "outside", repair$text),
                               if (nzchar(repair$reason) || nzchar(left)) paste0(": ", repair$reason, left)
                               else if (edit) ":")),
            if (edit) tags$code(class = "velmora-repair-edit", gsub("\n", "; ", repair$edit, fixed = TRUE)))
  }
  shiny::tagList(
    if (length(shown$full)) shiny::tagList(
      tags$h5("Repairs that identify the model, each verified"),
      tags$ul(class = "list-unstyled velmora-repairs", lapply(shown$full, item))),
    if (length(shown$partial)) shiny::tagList(
      tags$h5("Repairs that remove a free direction, each verified"),
      tags$ul(class = "list-unstyled velmora-repairs", lapply(shown$partial, item))),
    if (shown$more > 0L) tags$p(class = "small text-muted mb-0", id = ns("repairs-more"), sprintf(
      "... and %d more %s: summary(fit)$repairs lists them all in R (see Share for the code).", shown$more,
      plural(shown$more, "repair"))))
}
