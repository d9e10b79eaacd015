# The page of velmora, for shiny::runApp() and the browser tests.
velmora::velmora_app()
