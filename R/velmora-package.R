#' @keywords internal
"_PACKAGE"

#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
