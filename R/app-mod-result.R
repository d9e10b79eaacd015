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
    tags$div(class = "velmora-card",
             shiny::plotOutput(ns("diagram"), height = "430px"),
             shiny::uiOutput(ns("legend")),
             tags$div(class = "velmora-toolbar",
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

#' @param analysis The current analysis (a reactive).
#' @param shown The last analysis that worked (a reactive, NULL before one).
#' @return The repair the user applied (a reactive event: the repair's list).
#' @noRd
mod_result_server <- function(id, analysis, shown) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude("repair")
    ns <- session$ns
    tags <- shiny::tags

    output$verdict <- shiny::renderUI({
      r <- shown()
      a <- analysis()
      if (is.null(r)) {
        return(tags$div(class = "velmora-verdict not-identified",
                        tags$div(class = "verdict-text", "No model read yet.")))
      }
      stale <- !isTRUE(a$ok)
      tags$div(
        if (stale) tags$div(class = "velmora-note",
                            "The model in the editor does not read (see the message under it); this is the last model that did."),
        tags$div(class = paste("velmora-verdict", if (r$identified) "identified" else "not-identified",
                               if (stale) "velmora-stale"),
                 tags$div(class = "verdict-text", id = ns("verdict-text"), r$verdict),
                 tags$div(class = "verdict-meta", paste(c(r$counts, r$method), collapse = ". "))),
        lapply(r$notes, function(n) tags$div(class = "velmora-note", n)))
    })

    # The diagram follows the verdict and the table in a flush of its own:
    # drawing takes longer than the analysis, and the answer should not
    # wait for it. The legend is drawn in the page, where it wraps on a
    # narrow screen; the downloads keep the package's own legend.
    drawn <- shiny::reactiveVal(NULL)
    shiny::observeEvent(shown(), {
      answer <- shown()
      session$onFlushed(function() drawn(answer), once = TRUE)
    })
    output$diagram <- shiny::renderPlot({
      r <- drawn()
      shiny::req(r)
      graphics::plot(r$fit, legend = FALSE)
    }, res = 96)

    output$legend <- shiny::renderUI({
      r <- drawn()
      if (is.null(r)) return(NULL)
      app_legend(r$fit)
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
               if (length(r$repairs)) shiny::tagList(
                 tags$h5("Verified repairs"),
                 tags$ul(class = "list-unstyled", lapply(seq_along(r$repairs), function(k) {
                   repair <- r$repairs[[k]]
                   edit <- nzchar(repair$edit) && !identical(repair$edit, repair$text)
                   tags$li(class = "mb-1",
                           if (current && isTRUE(repair$apply)) {
                             tags$button(type = "button", class = "btn btn-sm btn-outline-success me-2",
                                         id = ns(paste0("repair-", k)),
                                         onclick = sprintf("Shiny.setInputValue('%s', %d, {priority: 'event'})",
                                                           ns("repair"), k),
                                         "Apply")
                           },
                           if (edit) paste0(repair$text, ":") else repair$text,
                           if (edit) tags$code(gsub("\n", "; ", repair$edit, fixed = TRUE)))
                 }))))
    })

    # Downloads of what is shown.
    draw_to <- function(device) function(file) {
      r <- shown()
      shiny::req(r)
      device(file)
      on.exit(grDevices::dev.off())
      graphics::plot(r$fit)
    }
    output$png <- shiny::downloadHandler("velmora-diagram.png", draw_to(function(file) {
      grDevices::png(file, width = 1200, height = 900, res = 144)
    }))
    output$svg <- shiny::downloadHandler("velmora-diagram.svg", draw_to(function(file) {
      grDevices::svg(file, width = 8.5, height = 6.5)
    }))
    output$csv <- shiny::downloadHandler("velmora-parameters.csv", function(file) {
      r <- shown()
      shiny::req(r)
      utils::write.csv(as.data.frame(r$fit), file, row.names = FALSE)
    })

    shiny::eventReactive(input$repair, {
      r <- shown()
      shiny::req(r, isTRUE(analysis()$ok), input$repair <= length(r$repairs))
      list(state = r$state, repair = r$repairs[[input$repair]])
    })
  })
}

# The legend of the diagram as HTML, where it wraps on a narrow screen: one
# entry per style of the drawing (its colour, line type and label, as
# plot() draws them).
app_legend <- function(fit) {
  tags <- shiny::tags
  edges <- result_scene(fit)$edges
  styles <- edges[!duplicated(edges$label), c("colour", "lty", "label"), drop = FALSE]
  # R's colour names ("grey40") as the browser reads them.
  styles$colour <- grDevices::rgb(t(grDevices::col2rgb(styles$colour)), maxColorValue = 255)
  tags$div(class = "small text-center velmora-legend",
           lapply(seq_len(nrow(styles)), function(k) {
             dashed <- styles$lty[k] != 1L
             tags$span(class = "me-3 text-nowrap",
                       tags$span(style = sprintf(paste0("display:inline-block;width:1.6em;margin-right:0.3em;",
                                                        "vertical-align:middle;border-top:%s %s %s;"),
                                                 if (dashed) "2px" else "3px", if (dashed) "dashed" else "solid",
                                                 styles$colour[k])),
                       styles$label[k])
           }))
}
