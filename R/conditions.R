# Conditions signalled by velmora's R layer. Every error carries the class
# "velmora_error" and one class of its kind ("velmora_<kind>"), so that
# callers can catch one kind without parsing the message; warnings likewise
# carry "velmora_warning".

velmora_stop <- function(message, kind, call = sys.call(-1L)) {
  stop(errorCondition(message, class = c(paste0("velmora_", kind), "velmora_error"), call = call))
}

velmora_warn <- function(message, kind, call = sys.call(-1L)) {
  warning(warningCondition(message, class = c(paste0("velmora_", kind), "velmora_warning"), call = call))
}
