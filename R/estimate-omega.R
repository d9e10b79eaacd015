#' The error covariance matrix of a joint solution
#'
#' @param estimate A \code{"velmora_estimate"} of \code{\link{velmora_estimate}}.
#' @param joint The row of \code{estimate$joint}, or a vector with one
#'   solution (1 or 2) per group of edges with two values.
#' @return The matrix \eqn{\Omega = (I - \Lambda)^T S (I - \Lambda)}{Omega =
#'   (I - Lambda)' S (I - Lambda)} named by the variables (in the model's
#'   internal order), with \code{NA} in the rows and columns of the variables
#'   whose edge is not identified, and the attribute \code{residuals}: a data
#'   frame of the missing bidirected pairs (\code{from}, \code{to},
#'   \code{residual}, the entry of \eqn{\Omega}{Omega}, and
#'   \code{standardised}, divided by the square root of the two error
#'   variances).
#' @examples
#' fit <- velmora("X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4",
#'                seed = "1", prime = "288230376151711813")
#' L <- matrix(0, 4, 4)
#' L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
#' O <- diag(4)
#' O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
#' A <- solve(diag(4) - L)
#' S <- t(A) %*% O %*% A
#' dimnames(S) <- list(paste0("X", 1:4), paste0("X", 1:4))
#' est <- velmora_estimate(fit, S)
#' velmora_omega(est, 1)
#' @export
velmora_omega <- function(estimate, joint = 1L) {
  call <- sys.call()
  if (!inherits(estimate, "velmora_estimate")) {
    velmora_stop("estimate should be a result of velmora_estimate()", "bad_argument", call)
  }
  plan <- estimate$plan
  G <- plan$groups
  rows <- if (is.null(estimate$joint)) 0L else nrow(estimate$joint)
  whole <- is.numeric(joint) && length(joint) > 0L && !anyNA(joint) && all(joint == round(joint))
  choice <- if (whole && length(joint) == 1L && rows > 0L && G != 1L) {
    if (joint %in% seq_len(rows)) as.integer(unlist(estimate$joint[joint, paste0("group", seq_len(G))])) else NULL
  } else if (whole && length(joint) == G && all(joint %in% 1:2)) as.integer(joint)
  if (is.null(choice) || length(choice) != G) {
    wanted <- c(if (rows > 0L) sprintf("the number of a joint solution, %s (the rows of estimate$joint)",
                                       if (rows == 1L) "1" else sprintf("1 to %d", rows)),
                if (G > 0L) sprintf("%d solution%s (1 or 2), one per group of edges with two values", G,
                                    if (G == 1L) "" else "s"))
    velmora_stop(sprintf("joint should be %s; not %s", paste(wanted, collapse = ", or "), short_value(joint)),
                 "bad_argument", call)
  }
  v <- estimate$values[cbind(seq_len(plan$n), c(1L, choice)[plan$group + 1L])]
  lambda <- ifelse(!is.na(v) & Im(v) == 0, Re(v), NA_real_)
  lambda[1L] <- 0
  omega <- omega_matrix(estimate$S, plan$par, lambda)
  names <- estimate$model$names
  dimnames(omega) <- list(names, names)
  up <- which(upper.tri(omega), arr.ind = TRUE)
  b <- estimate$model$bidirected
  missing <- !((up[, 1L] * 2^31 + up[, 2L]) %in% (b[, 1L] * 2^31 + b[, 2L]))
  up <- up[missing, , drop = FALSE]
  res <- omega[up]
  attr(omega, "residuals") <- data.frame(
    from = names[up[, 1L]], to = names[up[, 2L]], residual = res,
    standardised = unname(res / sqrt(abs(diag(omega)[up[, 1L]] * diag(omega)[up[, 2L]]))),
    stringsAsFactors = FALSE)
  omega
}
