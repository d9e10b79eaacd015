# The moments that a model's RAM form implies at given values:
# `value(k)` is the number of entry k of model$spec$entries (free, fixed or
# data). Sigma_g = F (I - A)^-1 S (I - A)^-T F' and mu_g = F (I - A)^-1 m,
# named by the group's observed variables.
ram_moments <- function(model, value) {
  spec <- model$spec
  e <- spec$entries
  lapply(seq_along(spec$groups), function(g) {
    group <- spec$groups[[g]]
    n <- group$n
    A <- S <- matrix(0, n, n)
    m <- numeric(n)
    for (k in which(e$group == g)) {
      v <- value(k)
      switch(e$matrix[k],
             A = A[e$row[k], e$col[k]] <- v,
             S = S[e$row[k], e$col[k]] <- S[e$col[k], e$row[k]] <- v,
             M = m[e$row[k]] <- v)
    }
    B <- solve(diag(n) - A)
    names <- model$variables[[g]][group$observed]
    sigma <- (B %*% S %*% t(B))[group$observed, group$observed, drop = FALSE]
    dimnames(sigma) <- list(names, names)
    mu <- if (group$means) stats::setNames((B %*% m)[group$observed], names) else NULL
    list(cov = sigma, mean = mu)
  })
}

# A fitted model's estimates through its RAM form: every entry takes
# the estimate of its row of lavaan's table (free rows the parameter's
# estimate, fixed rows their value, fixed.x rows the sample moments).
fitted_moments <- function(fit) {
  model <- velmora_model(fit)
  table <- lavaan::parTable(fit)
  e <- model$spec$entries
  ram_moments(model, function(k) {
    if (e$kind[k] == "fixed") as.numeric(e$value[k]) else table$est[model$entry_rows[k]]
  })
}

# Real fits of lavaan's tutorial models and of the options that shape a
# model, each with the call that reads the same model from syntax.
tutorial_syntax <- list(
  hs = "visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6\nspeed =~ x7 + x8 + x9",
  pd = paste("ind60 =~ x1 + x2 + x3", "dem60 =~ y1 + a*y2 + b*y3 + c*y4", "dem65 =~ y5 + a*y6 + b*y7 + c*y8",
             "dem60 ~ ind60", "dem65 ~ ind60 + dem60", "y1 ~~ y5", "y2 ~~ y4 + y6", "y3 ~~ y7", "y4 ~~ y8",
             "y6 ~~ y8", sep = "\n"),
  growth = paste("i =~ 1*t1 + 1*t2 + 1*t3 + 1*t4", "s =~ 0*t1 + 1*t2 + 2*t3 + 3*t4", "i ~ x1 + x2",
                 "s ~ x1 + x2", "t1 ~ c1", "t2 ~ c2", "t3 ~ c3", "t4 ~ c4", sep = "\n")
)

tutorial_fits <- function() {
  hs <- lavaan::HolzingerSwineford1939
  quiet <- function(expr) suppressWarnings(expr)
  list(
    hs = list(quiet(lavaan::cfa(tutorial_syntax$hs, data = hs)), list(tutorial_syntax$hs, fun = "cfa")),
    hs_std = list(quiet(lavaan::cfa(tutorial_syntax$hs, data = hs, std.lv = TRUE)),
                  list(tutorial_syntax$hs, fun = "cfa", std.lv = TRUE)),
    hs_orthogonal_means = list(quiet(lavaan::cfa(tutorial_syntax$hs, data = hs, orthogonal = TRUE, meanstructure = TRUE)),
                               list(tutorial_syntax$hs, fun = "cfa", orthogonal = TRUE, meanstructure = TRUE)),
    hs_scalar = list(quiet(lavaan::cfa(tutorial_syntax$hs, data = hs, group = "school",
                                       group.equal = c("loadings", "intercepts"), group.partial = "visual =~ x2")),
                     list(tutorial_syntax$hs, fun = "cfa", ngroups = 2, group.equal = c("loadings", "intercepts"),
                          group.partial = "visual =~ x2")),
    pd = list(quiet(lavaan::sem(tutorial_syntax$pd, data = lavaan::PoliticalDemocracy)), list(tutorial_syntax$pd)),
    growth = list(quiet(lavaan::growth(tutorial_syntax$growth, data = lavaan::Demo.growth)),
                  list(tutorial_syntax$growth, fun = "growth"))
  )
}

# lavaan's own Jacobian of the moments (delta, every group stacked, with the
# Jacobian of the constraints under it) at random values of the free
# parameters, the rows bound to one parameter at one value. Returns the
# number of free directions and, per free row of velmora's parameter table,
# whether the row's parameter is identified (its column is orthogonal to the
# null space).
lavaan_jacobian_verdict <- function(syntax, model, fun = "sem", ...) {
  set.seed(3)
  obs <- unique(unlist(lapply(seq_along(model$variables), function(g) {
    model$variables[[g]][model$spec$groups[[g]]$observed]
  })))
  S <- stats::rWishart(1, 3 * length(obs), diag(length(obs)))[, , 1] / (3 * length(obs))
  dimnames(S) <- list(obs, obs)
  groups <- length(model$groups)
  covs <- rep(list(S), groups)
  means <- rep(list(stats::setNames(rep(0, length(obs)), obs)), groups)
  f <- get(fun, envir = asNamespace("lavaan"))
  # No fit, standard errors, tests or baseline: a model whose implied Sigma
  # is singular at the start values (a variance fixed at 0) still gives its
  # Jacobian.
  f <- function(...) {
    suppressWarnings(get(fun, envir = asNamespace("lavaan"))(..., se = "none", test = "none", baseline = FALSE,
                                                             loglik = FALSE, h1 = FALSE, check.start = FALSE,
                                                             check.post = FALSE))
  }
  base <- suppressWarnings(f(syntax, sample.cov = if (groups > 1L) covs else S,
                             sample.mean = if (groups > 1L) means else means[[1]],
                             sample.nobs = rep(500, groups), do.fit = FALSE, ...))
  pt <- lavaan::parTable(base)
  rows <- model$parameters$row_id
  param <- model$parameters$parameter
  draw <- stats::runif(max(param), 0.3, 0.9) * sample(c(-1, 1), max(param), replace = TRUE)
  value <- draw[param]
  variance <- pt$op[rows] == "~~" & pt$lhs[rows] == pt$rhs[rows]
  value[variance] <- 1 + abs(value[variance])
  pt$start[rows] <- value
  pt$est[rows] <- value
  # A table of start values leaves fixed.x at lavaan's default off: the
  # second fit keeps the first one's.
  given <- list(...)
  given$fixed.x <- lavaan::lavInspect(base, "options")$fixed.x
  fit <- suppressWarnings(do.call(f, c(list(syntax, sample.cov = if (groups > 1L) covs else S,
                                            sample.mean = if (groups > 1L) means else means[[1]],
                                            sample.nobs = rep(500, groups), do.fit = FALSE, start = pt), given)))
  stopifnot(identical(lavaan::parTable(fit)$free, pt$free))
  delta <- lavaan::lavInspect(fit, "delta")
  if (is.list(delta)) delta <- do.call(rbind, delta)
  jac <- unclass(delta)
  con <- fit@Model@con.jac
  if (length(con) > 0L && nrow(con) > 0L) jac <- rbind(jac, unclass(con))
  s <- svd(jac, nv = ncol(jac))
  rank <- sum(s$d > s$d[1] * 1e-8)
  null <- s$v[, seq_len(ncol(jac)) > rank, drop = FALSE]
  identified <- if (ncol(null) == 0L) rep(TRUE, ncol(jac)) else apply(abs(null), 1L, max) < 1e-6
  column <- pt$free[rows]
  list(free_directions = ncol(jac) - rank, identified = identified[column])
}
