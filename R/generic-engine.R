# The generic test for every model in RAM form (compiled core:
# src/ram.cpp), and the conditions of the package that every call of the
# generic test raises. Internal: the model layer builds the RAM form of a
# lavaan model and reads the answer.

#' Generic identifiability of every free parameter of a model in RAM form
#'
#' With \eqn{B_g = (I - A_g)^{-1}}{B_g = (I - A_g)^-1}, group g has the
#' moments \eqn{\Sigma_g = F_g B_g S_g B_g^T F_g^T}{Sigma_g = F_g B_g S_g
#' B_g' F_g'} and, with means, \eqn{\mu_g = F_g B_g m_g}{mu_g = F_g B_g m_g}.
#' A free parameter is identified when its unit vector lies in the row space
#' of the Jacobian of the moments, with the gradients of the constraints
#' below, at a random point of the constraint set; a defined parameter when
#' its gradient does. Decided exactly over the run's prime field (see
#' \code{src/ram.h} for the draw order and \code{src/ram.cpp} for the bound
#' on the probability of a wrong answer); plain mixed graphs are decided by
#' the fast path of \code{generic_identify()}, with its draws.
#'
#' @param spec A list:
#'   \describe{
#'     \item{groups}{one list per group with \code{n} (variables of the
#'       group, observed and latent), \code{observed} (1-based indices of the
#'       observed variables, in the order of the moments) and \code{means}
#'       (\code{TRUE} when the group's means are data);}
#'     \item{entries}{a data frame with one row per nonzero entry of the
#'       matrices and columns \code{group}, \code{matrix} (\code{"A"} for the
#'       path \code{col -> row}, \code{"S"} for the (co)variance of
#'       \code{row} and \code{col}, \code{"M"} for the intercept of
#'       \code{row}, \code{col} NA), \code{row}, \code{col}, \code{kind}
#'       (\code{"free"}, \code{"fixed"} or \code{"data"}: a constant of the
#'       data, drawn at random), \code{param} (the free parameter, NA
#'       otherwise) and \code{value} (the decimal string of a fixed value,
#'       read exactly; NA otherwise);}
#'     \item{n_parameters}{the number q of free parameters;}
#'     \item{constraints}{a list (possibly empty) of equality constraints,
#'       each with \code{program} (a postfix program whose value is 0),
#'       \code{linear} (\code{TRUE} when it is affine) and \code{target} (for
#'       a nonlinear one, the parameter that it defines explicitly; NA for a
#'       linear one);}
#'     \item{defined}{a list (possibly empty) of postfix programs, one per
#'       defined parameter.}
#'   }
#'   Programs are character vectors of tokens: decimal constants, parameters
#'   \code{"p12"}, the operators \code{"+"}, \code{"-"}, \code{"*"},
#'   \code{"/"}, the unary \code{"neg"} and integer powers \code{"^k"}.
#' @param seed,prime \code{NULL} or decimal strings, as for
#'   \code{velmora_identify()}; a run is repeated from its seed and prime.
#' @return A list: \code{identified} (logical, per free parameter),
#'   \code{defined} (logical, per defined parameter), \code{rank} (of the
#'   stacked Jacobian), \code{n_parameters}, \code{free_directions}
#'   (\code{n_parameters - rank}), \code{identified_model}, \code{moments}
#'   (number of moments), \code{constraint_rank} (rank of the constraint rows
#'   alone), \code{directions} (one integer vector per basis vector of the
#'   null space in reduced echelon form: the parameters that move together),
#'   \code{seed} and \code{prime} (decimal strings).
#'
#'   Errors: \code{velmora_bad_argument} for a malformed \code{spec},
#'   \code{velmora_insufficient_memory} for a model that cannot fit in the
#'   memory available (or in \code{options(velmora.max_memory = )}),
#'   \code{velmora_out_of_memory} when an allocation fails all the same, and
#'   \code{velmora_unlucky_draw} for a random point where a denominator
#'   vanishes. Ctrl-C and \code{setTimeLimit()} stop a run at any stage.
#' @noRd
ram_identify <- function(spec, seed = NULL, prime = NULL) {
  spec <- ram_spec(spec)
  engine_call(velmora_ram_bridge(spec, seed, prime), seed)
}

# Runs a call of the compiled generic test and raises its failures as the
# package's conditions: a refused model as velmora_insufficient_memory, a
# failed allocation as velmora_out_of_memory, an invalid argument as
# velmora_bad_argument and, when `unlucky` is TRUE, an unlucky random point
# as velmora_unlucky_draw naming the seed. R's own interrupt and the error of
# setTimeLimit() pass through unchanged.
engine_call <- function(expr, seed, unlucky = TRUE) {
  unlucky_draw <- function(e) {
    if (!unlucky) stop(e)
    velmora_stop(sprintf(paste0("%s: run again with another seed (this was seed %s; velmora(model) without a ",
                                "seed draws a fresh one)"),
                         sub("[.: ]*run again with another seed$", "", conditionMessage(e)),
                         if (is.null(seed)) "drawn afresh" else seed),
                 "unlucky_draw", call = NULL)
  }
  tryCatch(
    expr,
    "velmora::InsufficientMemory" = function(e) {
      velmora_stop(paste0(conditionMessage(e), " (the limit is options(velmora.max_memory = ) when set, ",
                          "otherwise the memory the machine has available): identify a smaller model, ",
                          "free memory, or raise the limit"), "insufficient_memory", call = NULL)
    },
    "velmora::OutOfMemory" = function(e) velmora_stop(conditionMessage(e), "out_of_memory", call = NULL),
    "std::invalid_argument" = function(e) velmora_stop(conditionMessage(e), "bad_argument", call = NULL),
    "velmora::DivisionByZero" = unlucky_draw,
    "std::runtime_error" = unlucky_draw)
}

# --- the RAM form, checked and normalised -------------------------------------

# `spec` with every element of the type the compiled core reads; a
# velmora_bad_argument error that names the element otherwise. The core
# checks the rest (ranges, repeated entries, the programs and the rules of
# the definitions).
ram_spec <- function(spec) {
  bad <- function(what, wanted) {
    velmora_stop(sprintf("`spec$%s` should be %s.", what, wanted), "bad_argument", call = NULL)
  }
  if (!is.list(spec) || !all(c("groups", "entries", "n_parameters") %in% names(spec))) {
    bad("groups`, `spec$entries` and `spec$n_parameters", "present: spec is a list with these elements")
  }
  whole <- function(x, lowest, na = FALSE) {
    is.numeric(x) && (na || !anyNA(x)) && all(is.na(x) | (x >= lowest & x == trunc(x) & x <= .Machine$integer.max))
  }
  if (!is.list(spec$groups) || length(spec$groups) == 0L) bad("groups", "a list with one element per group")
  groups <- lapply(seq_along(spec$groups), function(g) {
    group <- spec$groups[[g]]
    at <- sprintf("groups[[%d]]", g)
    if (!is.list(group)) bad(at, "a list with n, observed and means")
    if (!whole(group$n, 1) || length(group$n) != 1L) bad(paste0(at, "$n"), "a single whole number, at least 1")
    if (!whole(group$observed, 1)) bad(paste0(at, "$observed"), "whole numbers, the indices of the observed variables")
    if (!is.logical(group$means) || length(group$means) != 1L || is.na(group$means)) {
      bad(paste0(at, "$means"), "TRUE or FALSE")
    }
    list(n = as.integer(group$n), observed = as.integer(group$observed), means = group$means)
  })

  entries <- spec$entries
  columns <- c("group", "matrix", "row", "col", "kind", "param", "value")
  if (!is.list(entries) || !all(columns %in% names(entries)) ||
      length(unique(lengths(entries[columns]))) != 1L) {
    bad("entries", paste("a data frame with the columns", paste(columns, collapse = ", ")))
  }
  matrix <- as.character(entries$matrix)
  kind <- as.character(entries$kind)
  check_values <- function(x, allowed, what) {
    wrong <- which(is.na(x) | !x %in% allowed)
    if (length(wrong)) {
      bad(sprintf("entries$%s[%d]", what, wrong[1]),
          sprintf("one of %s, not %s", paste0('"', allowed, '"', collapse = ", "), short_value(x[wrong[1]])))
    }
  }
  check_values(matrix, c("A", "S", "M"), "matrix")
  check_values(kind, c("free", "fixed", "data"), "kind")
  if (!whole(entries$group, 1)) bad("entries$group", "whole numbers of groups, from 1")
  if (!whole(entries$row, 1)) bad("entries$row", "whole numbers of variables, from 1")
  if (!whole(entries$col, 1, na = TRUE) || anyNA(entries$col[matrix != "M"])) {
    bad("entries$col", "whole numbers of variables, from 1 (NA only for the intercepts, matrix \"M\")")
  }
  if (!whole(entries$param, 1, na = TRUE) || anyNA(entries$param[kind == "free"])) {
    bad("entries$param", "whole numbers of parameters, from 1, for every free entry (NA otherwise)")
  }
  value <- entries$value
  if (is.numeric(value)) value <- ifelse(is.na(value), NA_character_, as.character(value))
  if (!is.character(value) && !all(is.na(value))) bad("entries$value", "decimal strings such as \"0.3\"")
  value <- as.character(value)
  if (anyNA(value[kind == "fixed"])) bad("entries$value", "a decimal string for every fixed entry")
  entries <- list(group = as.integer(entries$group), matrix = matrix, row = as.integer(entries$row),
                  col = as.integer(entries$col), kind = kind, param = as.integer(entries$param), value = value)

  q <- spec$n_parameters
  if (!whole(q, 0) || length(q) != 1L) bad("n_parameters", "a single whole number, at least 0")
  constraints <- if (is.null(spec$constraints)) list() else spec$constraints
  if (!is.list(constraints)) bad("constraints", "a list of constraints")
  constraints <- lapply(seq_along(constraints), function(i) {
    k <- constraints[[i]]
    at <- sprintf("constraints[[%d]]", i)
    if (!is.list(k) || !is.character(k$program) || anyNA(k$program)) {
      bad(paste0(at, "$program"), "a character vector of tokens")
    }
    if (!is.logical(k$linear) || length(k$linear) != 1L || is.na(k$linear)) bad(paste0(at, "$linear"), "TRUE or FALSE")
    target <- if (is.null(k$target)) NA_integer_ else k$target
    if (length(target) != 1L || !(is.na(target) || whole(target, 1))) {
      bad(paste0(at, "$target"), "NA or the whole number of the parameter that the constraint defines")
    }
    list(program = k$program, linear = k$linear, target = as.integer(target))
  })
  defined <- if (is.null(spec$defined)) list() else spec$defined
  if (!is.list(defined) || !all(vapply(defined, function(d) is.character(d) && !anyNA(d), logical(1)))) {
    bad("defined", "a list of character vectors of tokens")
  }
  list(groups = groups, entries = entries, n_parameters = as.numeric(q), constraints = constraints,
       defined = defined)
}
