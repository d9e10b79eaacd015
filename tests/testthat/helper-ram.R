# lavaan models in RAM form for the tests of the generic engine: a minimal
# reader of lavaan's parameter table (the model layer has the real one), a
# fit at random parameter values, and lavaan's own verdicts from the
# numerical rank of its Jacobian, lavInspect(fit, "delta"), with the
# Jacobian of its equality constraints below.

# The spec of ram_identify() for a fitted (or unfitted) lavaan model. Per
# group the observed variables come first, then the latent ones; free
# parameters keep lavaan's numbers; fixed.x moments are constants of the
# data; equality constraints between two labels are linear constraints.
ram_from_lavaan <- function(fit) {
  pt <- lavaan::parTable(fit)
  groups <- list()
  entries <- list()
  for (g in seq_len(lavaan::lavInspect(fit, "ngroups"))) {
    rows <- pt[pt$group == g & pt$op %in% c("=~", "~", "~~", "~1"), ]
    latent <- unique(rows$lhs[rows$op == "=~"])
    observed <- setdiff(unique(c(rows$lhs, rows$rhs[rows$rhs != ""])), latent)
    variables <- c(observed, latent)
    groups[[g]] <- list(n = length(variables), observed = seq_along(observed), means = any(rows$op == "~1"))
    index <- function(x) match(x, variables)
    matrix <- c("=~" = "A", "~" = "A", "~~" = "S", "~1" = "M")[rows$op]
    row <- ifelse(rows$op == "=~", index(rows$rhs), index(rows$lhs))
    col <- ifelse(rows$op == "=~", index(rows$lhs), ifelse(rows$op == "~1", NA, index(rows$rhs)))
    value <- ifelse(is.na(rows$ustart), rows$start, rows$ustart)
    kind <- ifelse(rows$free > 0, "free", ifelse(rows$exo == 1, "data", "fixed"))
    keep <- kind != "fixed" | value != 0
    entries[[g]] <- data.frame(group = g, matrix = unname(matrix), row = row, col = col, kind = kind,
                               param = ifelse(kind == "free", rows$free, NA),
                               value = ifelse(kind == "fixed", as.character(value), NA),
                               stringsAsFactors = FALSE)[keep, ]
  }
  free <- pt$free > 0
  number <- function(name) {
    k <- pt$free[free][match(name, pt$plabel[free])]
    ifelse(is.na(k), pt$free[free][match(name, pt$label[free])], k)
  }
  equal <- pt[pt$op == "==", ]
  constraints <- lapply(seq_len(nrow(equal)), function(i) {
    list(program = c(paste0("p", number(equal$lhs[i])), paste0("p", number(equal$rhs[i])), "-"),
         linear = TRUE, target = NA)
  })
  list(groups = groups, entries = do.call(rbind, entries), n_parameters = max(pt$free),
       constraints = constraints, defined = list())
}

# The same lavaan model at random values of its free parameters (positive
# variances, small covariances), with the right side of each equality
# constraint between two labels set to its left side, so that the point
# lies on the constraint set. `...` repeats the arguments of the fit.
lavaan_at_random <- function(fit, ..., seed = 1) {
  pt <- lavaan::parTable(fit)
  set.seed(seed)
  free <- pt$free > 0
  pt$est[free] <- ifelse(pt$op[free] == "~~" & pt$lhs[free] != pt$rhs[free],
                         stats::runif(sum(free), 0.05, 0.2), stats::runif(sum(free), 0.5, 1.5))
  for (i in which(pt$op == "==")) {
    side <- function(name) which(free & (pt$plabel == name | pt$label == name))[1]
    pt$est[side(pt$rhs[i])] <- pt$est[side(pt$lhs[i])]
  }
  suppressWarnings(lavaan::lavaan(pt, ..., start = pt, do.fit = FALSE))
}

# lavaan's verdicts at the fit's values: the numerical rank of
# [delta of every group; ceq.JAC] (singular values above 1e-8 of the
# largest) and, per free parameter, whether its unit vector adds nothing to
# that rank.
lavaan_verdicts <- function(fit) {
  delta <- lavaan::lavInspect(fit, "delta")
  if (is.list(delta)) delta <- do.call(rbind, delta)
  jacobian <- rbind(unname(delta), unname(fit@Model@ceq.JAC))
  rank_of <- function(m) {
    d <- svd(m)$d
    sum(d > max(d) * 1e-8)
  }
  rank <- rank_of(jacobian)
  identified <- vapply(seq_len(ncol(jacobian)), function(k) {
    rank_of(rbind(jacobian, diag(ncol(jacobian))[k, ])) == rank
  }, logical(1))
  list(rank = rank, identified = identified)
}
