# The generic test for every model in RAM form (compiled core:
# src/ram.cpp). Internal: the model layer builds the RAM form of a model
# (the RAM view of its parameter table), and the result layer reads the
# answer. The compiled bridge refuses what it cannot read; everything else
# of the form is checked by the core.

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
#'       defined parameter;}
#'     \item{levels}{optional: for a two-level model, one list per group
#'       with \code{within} and \code{between} (its two groups of the
#'       spec, within first, both with means) and \code{within_position},
#'       \code{between_position} (the positions, in each one's
#'       \code{observed}, of the variables of both levels, whose mean is
#'       one moment: the sum of the two groups' means).}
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
#'   \code{error_bound} (the bound on the probability of a wrong answer that
#'   the path's own derivation gives), \code{seed} and \code{prime} (decimal
#'   strings).
#'
#'   Errors: \code{velmora_bad_argument} for a malformed \code{spec},
#'   \code{velmora_insufficient_memory} for a model that cannot fit in the
#'   memory available (or in \code{options(velmora.max_memory = )}),
#'   \code{velmora_out_of_memory} when an allocation fails all the same, and
#'   \code{velmora_unlucky_draw} for a random point where a denominator
#'   vanishes. Ctrl-C and \code{setTimeLimit()} stop a run at any stage.
#' @noRd
ram_identify <- function(spec, seed = NULL, prime = NULL) {
  core_call(velmora_ram_bridge(spec, seed, prime), seed)
}
