# The attack corpus of fixtures/app-attacks.json, each case with MARKER
# replaced by the path of a file that the attack would create.

# The attacks on the model's text, with `text` the syntax to send (a
# repeated part written out); those on the other inputs are read by
# option_attacks().
syntax_attacks <- function(marker) {
  corpus <- jsonlite::fromJSON(test_path("fixtures", "app-attacks.json"), simplifyDataFrame = FALSE)
  corpus <- Filter(function(case) !is.null(case$syntax), corpus)
  lapply(corpus, function(case) {
    text <- gsub("MARKER", marker, case$syntax, fixed = TRUE)
    if (!is.null(case$`repeat`)) text <- paste0(text, strrep(case$`repeat`, case$times))
    c(case, list(text = text))
  })
}

# The attacks on inputs other than the model's text, each over an ordinal
# CFA that reads.
option_attacks <- function(marker) {
  corpus <- jsonlite::fromJSON(test_path("fixtures", "app-attacks.json"), simplifyDataFrame = FALSE)
  mark <- function(x) if (is.list(x)) lapply(x, mark) else if (is.character(x)) gsub("MARKER", marker, x, fixed = TRUE) else x
  lapply(Filter(function(case) !is.null(case$inputs), corpus), function(case) {
    case$inputs <- mark(case$inputs)
    case
  })
}
