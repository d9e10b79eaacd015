#' velmora: identification of the parameters of linear SEMs
#'
#' Start with \code{\link{velmora}}, which takes a model in lavaan syntax (or
#' any form of \code{\link{velmora_model}}) and says for every directed edge
#' whether and how its parameter can be recovered from the covariance matrix:
#' exactly, with the formula, when the directed edges form a tree, and by the
#' generic rank test (every edge and error covariance) otherwise.
#' \code{\link{velmora_identify}} is the routine underneath, in node numbers.
#'
#' @name velmora-package
#' @aliases velmora-package
#' @keywords internal
"_PACKAGE"

#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
