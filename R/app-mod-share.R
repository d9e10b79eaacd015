# Taking the analysis away: a reproducible R snippet of the run shown and the
# page's link, which carries the model and its options.

mod_share_ui <- function(id) {
  ns <- shiny::NS(id)
  tags <- shiny::tags
  copy <- function(target) {
    tags$button(type = "button", class = "btn btn-sm btn-outline-secondary",
                onclick = sprintf("velmoraCopy(this, '%s')", target), "Copy")
  }
  shiny::tagList(
    tags$div(class = "velmora-card",
             tags$h5("Reproduce it in R"),
             tags$pre(id = ns("snippet"), class = "shiny-text-output velmora-snippet"),
             copy(ns("snippet")),
             tags$p(id = ns("method"), class = "small text-muted mt-2 mb-0 shiny-text-output")),
    tags$div(class = "velmora-card",
             tags$h5("Link to this model"),
             tags$p(class = "small text-muted",
                    "The page's address keeps the model and its options; this link reopens them."),
             tags$input(id = ns("link"), class = "form-control form-control-sm mb-2", readonly = NA,
                        type = "text", value = ""),
             copy(ns("link")))
  )
}

#' @param shown The last analysis that worked (a reactive).
#' @param url The page's bookmarked address (a reactive).
#' @noRd
mod_share_server <- function(id, shown, url) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::setBookmarkExclude("link")
    output$snippet <- shiny::renderText({
      r <- shown()
      shiny::req(r)
      app_snippet(r$syntax, r$options, r$fit$seed, r$fit$prime)
    })
    # How the verdict was decided, which print() leaves to summary().
    output$method <- shiny::renderText({
      r <- shown()
      shiny::req(r)
      r$method
    })
    shiny::observe({
      session$sendCustomMessage("velmora-link", list(id = session$ns("link"), url = url()))
    })
  })
}
