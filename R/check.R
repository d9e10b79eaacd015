#' Check a lavaan fit against every solution
#'
#' Identifies the model of a fitted lavaan model, computes every solution from
#' lavaan's sample covariance matrix (see \code{\link{velmora_estimate}}) and
#' compares lavaan's estimates of the directed edges with them: which solution
#' lavaan found, and for every edge with two values a warning of class
#' \code{"velmora_other_solution"} that names the edge, lavaan's value and the
#' other solution's value with its admissibility. lavaan reports one of the
#' two without a word, whichever its start values led to.
#'
#' @param lavaan_fit A fitted lavaan model of the supported class (observed
#'   variables, directed edges forming a tree, correlated errors). Other
#'   models get the refusal of \code{\link{velmora}}.
#' @param seed,prime Passed to \code{\link{velmora}}.
#' @return An object of class \code{"velmora_check"}, a list with
#' \describe{
#'   \item{edges}{A data frame with one row per directed edge: \code{from},
#'     \code{to}, \code{status}, \code{lavaan} (lavaan's estimate),
#'     \code{solution} (the solution lavaan found; 1 for an edge with one
#'     value, \code{NA} when not identified), \code{velmora} (the value of that
#'     solution), \code{difference} (lavaan's minus velmora's), \code{other}
#'     (the other solution's value, \code{NA} for an edge with one value) and
#'     \code{other_admissible}.}
#'   \item{found}{The row of the complete joint solutions
#'     (\code{estimate$joint}) that lavaan found, \code{NA} when there are
#'     none to enumerate.}
#'   \item{estimate}{The \code{\link{velmora_estimate}} from lavaan's sample
#'     covariance.}
#'   \item{fit}{The \code{\link{velmora}} identification.}
#' }
#' @examples
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   L <- matrix(0, 4, 4)
#'   L[cbind(1:3, 2:4)] <- c(0.8, 0.5, -0.6)
#'   O <- diag(4)
#'   O[1, 2:4] <- O[2:4, 1] <- c(0.3, -0.2, 0.25)
#'   A <- solve(diag(4) - L)
#'   S <- t(A) %*% O %*% A
#'   dimnames(S) <- list(paste0("X", 1:4), paste0("X", 1:4))
#'   model <- "X2 ~ X1\nX3 ~ X2\nX4 ~ X3\nX1 ~~ X2 + X3 + X4"
#'   lav <- lavaan::sem(model, sample.cov = S, sample.nobs = 500, fixed.x = FALSE)
#'   check <- withCallingHandlers(
#'     velmora_check(lav, seed = "1", prime = "288230376151711813"),
#'     velmora_other_solution = function(w) invokeRestart("muffleWarning"))
#'   check
#' }
#' @export
velmora_check <- function(lavaan_fit, seed = NULL, prime = NULL) {
  call <- sys.call()
  if (!inherits(lavaan_fit, "lavaan")) {
    velmora_stop(sprintf("lavaan_fit should be a fitted lavaan model, not %s", class(lavaan_fit)[1L]),
                 "bad_argument", call)
  }
  fit <- tryCatch(velmora(lavaan_fit, seed = seed, prime = prime), velmora_error = function(e) {
    e$call <- call
    stop(e)
  })
  require_tree_fit(fit, "velmora_check()", call)
  est <- velmora_estimate(fit, lavaan_fit)
  pt <- lavaan::parameterTable(lavaan_fit)
  reg <- pt[pt$op == "~" & pt$group %in% c(0L, 1L), , drop = FALSE]
  edges <- est$edges
  lav <- reg$est[match(paste(edges$from, edges$to), paste(reg$rhs, reg$lhs))]
  edges$lavaan <- lav
  plan <- est$plan
  G <- plan$groups
  # Per group: the solution nearer to lavaan's values on its edges.
  found <- vapply(seq_len(G), function(g) {
    d <- vapply(1:2, function(s) {
      r <- edges$group %in% g & edges$solution == s
      sum((edges$estimate[r] - edges$lavaan[r])^2)
    }, 0)
    if (all(is.na(d))) NA_integer_ else which.min(d)
  }, 0L)
  rows <- lapply(unique(edges$to_node), function(k) {
    r <- edges[edges$to_node == k, , drop = FALSE]
    g <- r$group[1L]
    if (is.na(g)) {
      data.frame(from = r$from, to = r$to, status = r$status, lavaan = r$lavaan,
                 solution = if (r$status == "not identified") NA_integer_ else 1L,
                 velmora = r$estimate, other = NA_real_, other_admissible = NA,
                 stringsAsFactors = FALSE)
    } else {
      s <- found[g]
      o <- if (is.na(s)) NA_integer_ else 3L - s
      data.frame(from = r$from[1L], to = r$to[1L], status = r$status[1L], lavaan = r$lavaan[1L],
                 solution = s, velmora = if (is.na(s)) NA_real_ else r$estimate[s],
                 other = if (is.na(o)) NA_real_ else r$estimate[o],
                 other_admissible = if (is.na(o)) NA else r$admissible[o],
                 stringsAsFactors = FALSE)
    }
  })
  out <- do.call(rbind, rows)
  out$difference <- out$lavaan - out$velmora
  out <- out[, c("from", "to", "status", "lavaan", "solution", "velmora", "difference", "other",
                 "other_admissible")]
  joint_found <- NA_integer_
  if (!is.null(est$joint) && G > 0L && !anyNA(found)) {
    cols <- as.matrix(est$joint[, paste0("group", seq_len(G)), drop = FALSE])
    joint_found <- which(apply(cols, 1L, function(x) all(x == found)))
  } else if (!is.null(est$joint) && G == 0L) {
    joint_found <- 1L
  }
  for (r in which(out$status == "two values")) {
    if (is.na(out$other[r])) next
    velmora_warn(sprintf(paste("%s -> %s has two values: lavaan's estimate %s is solution %d;",
                               "the other solution, %s, fits the same covariance equations and is %s"),
                         out$from[r], out$to[r], format(signif(out$lavaan[r], 5L)), out$solution[r],
                         format(signif(out$other[r], 5L)),
                         if (isTRUE(out$other_admissible[r])) "admissible" else "not admissible"),
                 "other_solution", call)
  }
  structure(list(edges = out, found = joint_found, estimate = est, fit = fit), class = "velmora_check")
}

#' @exportS3Method print velmora_check
print.velmora_check <- function(x, digits = 4L, ...) {
  e <- x$edges
  cat(sprintf("velmora check of a lavaan fit: %d directed edges, %d with two values\n",
              nrow(e), sum(e$status == "two values")))
  fmt <- function(v) ifelse(is.na(v), "", formatC(v, digits = digits, format = "f"))
  tab <- data.frame(edge = paste(e$from, "->", e$to), status = e$status, lavaan = fmt(e$lavaan),
                    solution = ifelse(is.na(e$solution), "", e$solution), velmora = fmt(e$velmora),
                    other = fmt(e$other),
                    other_admissible = ifelse(is.na(e$other_admissible), "",
                                              ifelse(e$other_admissible, "yes", "no")),
                    stringsAsFactors = FALSE)
  print(tab, row.names = FALSE)
  two <- e$status == "two values" & !is.na(e$other)
  if (any(two)) {
    cat(sprintf("lavaan found joint solution %s; the other solution fits as well.\n",
                if (is.na(x$found)) "?" else x$found))
  }
  invisible(x)
}

#' @export
as.data.frame.velmora_check <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$edges
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}
