# Writes tests/testthat/fixtures/count-truths.json: the number of values of
# every free parameter, and of the solutions, of small models, computed by
# Singular (another Gröbner-basis engine) over the rationals, so that the
# tests compare velmora's counts with them without needing Singular.
#
#   Rscript tools/count_truths.R        (needs Singular: apt-get install singular)
#
# Graph models are read with lavaan() and auto.var = TRUE, so that no
# covariances between their outcomes are added. The equations are written independently of velmora's counter: for every
# group Sigma(theta) = F B S B' F' and mu = F B m with B = I + A + A^2 + ...
# (A acyclic) as Singular computes them from the RAM matrices, every free
# parameter an unknown (nothing eliminated); for a group with a directed
# cycle (every variable observed), (I - A) Sigma0 (I - A)' = S(theta) with
# t det(I - A) = 1. Sigma0 is the moments at a point of small random
# integers. A parameter's number of values is the number of distinct roots of
# the generator of its elimination ideal (0 when that ideal is zero: not
# identified); the solutions are counted as vdim of the radical when the
# ideal is zero-dimensional.
#
# Ordinal variables (lavaan's WLS moments): one auxiliary unknown per ordinal
# variable, the scale e = delta / delta(theta0) of the theta
# parameterization (e^2 Var(y*) = Var(y*)(theta0), so that no square root is
# taken), or the residual variance of the latent response under delta
# (delta^2 Var(y*) = 1); the correlations and thresholds are scaled by e or
# delta. The equations then also hold at the sign flips of the latent
# responses, whose scales are negative: the model's solutions are the real
# ones with every scale positive, which Singular finds numerically (solve.lib,
# after checking that it found as many as vdim), and each parameter's number
# of values is counted among them. Under conditional.x the scale is that of
# y* given the exogenous covariates. A variable of both levels of a
# two-level model has one mean equation, the sum of its two levels' means.
suppressPackageStartupMessages(library(velmora))
ns <- asNamespace("velmora")

models <- list(
  list(name = "two-cycle with one valid instrument", syntax = "X ~ Z + Y\nY ~ X\nX ~~ Y"),
  list(name = "loop with an invalid instrument", syntax = "X ~ Z + Y\nY ~ X\nX ~~ Y\nZ ~~ Y"),
  list(name = "feedback loop with two instruments", syntax = "X ~ Z1 + Y\nY ~ Z2 + X\nX ~~ Y"),
  list(name = "three values inside a model that is not identified",
       syntax = "v2 ~ v1\nv3 ~ v1 + v4\nv4 ~ v2\nv1 ~ v3\nv1 ~~ v4\nw ~ u\nu ~~ w", fun = "lavaan", options = list(auto.var = TRUE)),
  list(name = "every edge two values",
       syntax = "b ~ a + e\nc ~ a\nd ~ b\na ~~ b + c + d + e\nc ~~ e\nd ~~ e", fun = "lavaan", options = list(auto.var = TRUE)),
  list(name = "tree whose edges have two values each", syntax = "b ~ a\nc ~ a\nd ~ c\na ~~ b\na ~~ c\na ~~ d", fun = "lavaan", options = list(auto.var = TRUE)),
  list(name = "tree of four edges with two values each",
       syntax = "b ~ a\nc ~ a\nd ~ c\ne ~ a\na ~~ b\na ~~ c\na ~~ d\na ~~ e\nb ~~ c\nc ~~ e", fun = "lavaan", options = list(auto.var = TRUE)),
  list(name = "tree with one value and two values",
       syntax = "b ~ a\nc ~ a\nd ~ a\ne ~ a\na ~~ b\na ~~ c\na ~~ d\nc ~~ e\nd ~~ e", fun = "lavaan", options = list(auto.var = TRUE)),
  list(name = "mediation with a confounded treatment", syntax = "M ~ T\nY ~ M + T\nT ~~ Y"),
  list(name = "CFA, two factors scaled by their variances",
       syntax = "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6", fun = "cfa", options = list(std.lv = TRUE)),
  list(name = "CFA, two factors scaled by a marker", syntax = "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6", fun = "cfa"),
  list(name = "CFA with a factor of two indicators, orthogonal",
       syntax = "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5\nF1 ~~ 0*F2", fun = "cfa", options = list(std.lv = TRUE)),
  list(name = "latent regression, factors scaled by their variances",
       syntax = "F1 =~ x1 + x2 + x3\nF2 =~ x4 + x5 + x6\nF2 ~ F1", options = list(std.lv = TRUE)),
  list(name = "two groups, loadings equal, with means",
       syntax = "F =~ x1 + x2 + x3", fun = "cfa",
       options = list(ngroups = 2, group.equal = c("loadings", "intercepts"), meanstructure = TRUE)),
  list(name = "ordinal CFA of binary items, std.lv, theta", syntax = "F =~ y1 + y2 + y3 + y4", fun = "cfa",
       options = list(ordered = c("y1", "y2", "y3", "y4"), categories = 2, std.lv = TRUE, parameterization = "theta")),
  list(name = "ordinal CFA of binary items, marker, theta", syntax = "F =~ y1 + y2 + y3 + y4", fun = "cfa",
       options = list(ordered = c("y1", "y2", "y3", "y4"), categories = 2, parameterization = "theta")),
  list(name = "ordinal CFA of 4-category items, std.lv, delta", syntax = "F =~ y1 + y2 + y3", fun = "cfa",
       options = list(ordered = c("y1", "y2", "y3"), categories = 4, std.lv = TRUE, parameterization = "delta")),
  list(name = "ordinal CFA of binary and 4-category items and a continuous one, std.lv, theta",
       syntax = "F =~ y1 + y2 + y3 + x", fun = "cfa",
       options = list(ordered = c("y1", "y2", "y3"), categories = c(y1 = 2, y2 = 4, y3 = 2), std.lv = TRUE,
                      parameterization = "theta")),
  list(name = "ordinal CFA in two groups, thresholds equal, std.lv, theta", syntax = "F =~ y1 + y2 + y3", fun = "cfa",
       options = list(ordered = c("y1", "y2", "y3"), categories = 3, ngroups = 2, group.equal = "thresholds",
                      std.lv = TRUE, parameterization = "theta")),
  list(name = "ordinal CFA in two groups, thresholds and loadings equal, delta", syntax = "F =~ y1 + y2 + y3",
       fun = "cfa", options = list(ordered = c("y1", "y2", "y3"), categories = 3, ngroups = 2,
                                   group.equal = c("thresholds", "loadings"), parameterization = "delta")),
  list(name = "two-level CFA with a free within intercept of a variable of both levels",
       syntax = "level: 1\n fw =~ y1 + y2 + y3 + y4\n y1 ~ NA*1\nlevel: 2\n fb =~ y1 + y2 + y3 + y4\n y1 ~ 0*1"),
  list(name = "two-level CFA whose within and between intercepts of y1 move together",
       syntax = "level: 1\n f =~ y1 + y2 + y3\n y1 ~ NA*1\nlevel: 2\n f =~ y1 + y2 + y3"),
  list(name = "Demo.twolevel's model", syntax = paste("level: 1", " fw =~ y1 + y2 + y3", " fw ~ x1 + x2 + x3",
                                                      "level: 2", " fb =~ y1 + y2 + y3", " fb ~ w1 + w2", sep = "\n")),
  list(name = "ordinal CFA with a covariate, conditional.x, delta", syntax = "f =~ u1 + u2 + u3\nf ~ x",
       options = list(ordered = c("u1", "u2", "u3"), categories = 3)),
  list(name = "ordinal CFA with a covariate, conditional.x, std.lv, theta", syntax = "f =~ u1 + u2 + u3\nf ~ x",
       options = list(ordered = c("u1", "u2", "u3"), categories = 2, std.lv = TRUE, parameterization = "theta")),
  list(name = "ordinal CFA of binary items in two groups, thresholds and loadings equal, theta",
       syntax = "f =~ u1 + u2 + u3 + u4", fun = "cfa",
       options = list(ordered = c("u1", "u2", "u3", "u4"), categories = 2, ngroups = 2,
                      group.equal = c("thresholds", "loadings"), parameterization = "theta")),
  list(name = "ordinal CFA in two groups, loadings equal, std.lv, theta", syntax = "f =~ u1 + u2 + u3", fun = "cfa",
       options = list(ordered = c("u1", "u2", "u3"), categories = 3, ngroups = 2, group.equal = "loadings",
                      std.lv = TRUE, parameterization = "theta"))
)
# Only the models named on the command line (all without), printed rather
# than written (Rscript tools/count_truths.R "Demo.twolevel's model"): each model's point is drawn from the seed of its place in
# the list.
only <- commandArgs(trailingOnly = TRUE)

singular_number <- function(text) {
  d <- regmatches(text, regexec("^([+-]?)([0-9]*)\\.?([0-9]*)(?:[eE]([+-]?[0-9]+))?$", text))[[1]]
  if (length(d) == 0L) stop("not a decimal: ", text)
  digits <- paste0(d[3], d[4])
  exponent <- -nchar(d[4]) + if (nzchar(d[5])) as.integer(d[5]) else 0L
  num <- sub("^0+(?=.)", "", digits, perl = TRUE)
  value <- if (exponent >= 0) paste0(num, strrep("0", exponent)) else sprintf("%s/1%s", num, strrep("0", -exponent))
  paste0(if (d[2] == "-") "-" else "", value)
}

singular_code <- function(model, point) {
  spec <- model$spec
  q <- spec$n_parameters
  e <- spec$entries
  cyclic <- vapply(seq_along(spec$groups), function(g) {
    a <- e[e$group == g & e$matrix == "A", ]
    n <- spec$groups[[g]]$n
    order <- ns$closest_topological_order(n, a$col, a$row)
    length(order) < n
  }, TRUE)
  # Ordinal variables: one auxiliary unknown each, a_k, in group and
  # observed order: the scale e = delta / delta(theta0) of the theta
  # parameterization, 1 at the point, or the residual variance of the delta
  # one, whose value at the point solves delta^2 Var(y*) = 1 there.
  ordinal <- do.call(rbind, lapply(seq_along(spec$groups), function(g) {
    th <- spec$groups[[g]]$thresholds
    if (is.null(th) || !any(th > 0)) return(NULL)
    i <- which(th > 0)
    data.frame(group = g, position = i, variable = spec$groups[[g]]$observed[i], thresholds = th[i])
  }))
  o <- if (is.null(ordinal)) 0L else nrow(ordinal)
  theta_scaling <- identical(spec$parameterization, "theta")
  # Under conditional.x the scale is that of the latent responses given the
  # exogenous covariates: their variances over the entries that are not data
  # (SO, Sigma's "own" part).
  conditional <- o > 0L && isTRUE(spec$conditional)
  aux <- sprintf("a%d", seq_len(o))
  ts <- sprintf("t%d", which(cyclic))
  vars <- c(sprintf("p%d", seq_len(q)), aux, ts)
  point_of <- function(aux_values) sprintf("map th0 = r, %s;", paste(c(point$theta, aux_values, ts), collapse = ","))
  lines <- c('LIB "primdec.lib";', 'LIB "linalg.lib";', 'LIB "solve.lib";',
             sprintf("ring r = 0, (%s), dp;", paste(vars, collapse = ",")), "ideal I; poly f; int i; int j; int k;",
             if (o == 0L || theta_scaling) point_of(rep("1", o)))
  data_values <- point$data
  d <- 0L
  scale_of <- function(g, position) {
    k <- which(ordinal$group == g & ordinal$position == position)
    if (length(k) == 0L) return("1")
    if (theta_scaling) return(aux[k])
    row <- which(e$group == g & e$matrix == "D" & e$row == ordinal$variable[k])
    if (length(row) == 0L) return("1")
    if (e$kind[row] == "free") sprintf("p%d", e$param[row]) else singular_number(e$value[row])
  }
  # A variable of both levels has one mean: the sum of its two blocks'.
  shared_within <- list()
  shared_between <- list()
  for (pair in spec$levels) {
    shared_within[[length(shared_within) + 1L]] <- cbind(pair$within, pair$within_position)
    shared_between[[length(shared_between) + 1L]] <- cbind(pair$between, pair$between_position, pair$within,
                                                           pair$within_position)
  }
  shared_within <- do.call(rbind, shared_within)
  shared_between <- do.call(rbind, shared_between)
  equations <- character(0)
  for (g in seq_along(spec$groups)) {
    grp <- spec$groups[[g]]
    n <- grp$n
    p <- length(grp$observed)
    lines <- c(lines, sprintf("matrix A%d[%d][%d]; matrix S%d[%d][%d]; matrix M%d[%d][1]; matrix F%d[%d][%d];",
                              g, n, n, g, n, n, g, n, g, p, n), sprintf("matrix SO%d[%d][%d];", g, n, n),
               sprintf("matrix T%d[%d][%d];", g, n, max(c(1L, grp$thresholds))))
    for (i in seq_len(p)) lines <- c(lines, sprintf("F%d[%d,%d] = 1;", g, i, grp$observed[i]))
    rows <- which(e$group == g)
    for (k in rows) {
      value <- switch(e$kind[k], free = sprintf("p%d", e$param[k]), fixed = singular_number(e$value[k]),
                      data = { d <- d + 1L; as.character(data_values[d]) })
      cell <- switch(e$matrix[k],
        A = sprintf("A%d[%d,%d] = %s;", g, e$row[k], e$col[k], value),
        S = sprintf("S%d[%d,%d] = %s; S%d[%d,%d] = %s;", g, e$row[k], e$col[k], value, g, e$col[k], e$row[k], value),
        M = sprintf("M%d[%d,1] = %s;", g, e$row[k], value),
        T = sprintf("T%d[%d,%d] = %s;", g, e$row[k], e$col[k], value),
        D = character(0))
      if (e$matrix[k] == "S" && e$kind[k] != "data") {
        cell <- c(cell, sprintf("SO%d[%d,%d] = %s; SO%d[%d,%d] = %s;", g, e$row[k], e$col[k], value, g, e$col[k],
                                e$row[k], value))
      }
      lines <- c(lines, cell)
    }
    if (o > 0L && !theta_scaling) {
      for (k in which(ordinal$group == g)) {
        lines <- c(lines, sprintf("S%d[%d,%d] = %s; SO%d[%d,%d] = %s;", g, ordinal$variable[k], ordinal$variable[k],
                                  aux[k], g, ordinal$variable[k], ordinal$variable[k], aux[k]))
      }
    }
    if (!cyclic[g]) {
      lines <- c(lines, sprintf("matrix B%d = unitmat(%d); matrix P%d = unitmat(%d);", g, n, g, n),
                 sprintf("for (k = 1; k < %d; k++) { P%d = P%d * A%d; B%d = B%d + P%d; }", n, g, g, g, g, g, g),
                 sprintf("matrix Sig%d = F%d * B%d * S%d * transpose(B%d) * transpose(F%d);", g, g, g, g, g, g),
                 sprintf("matrix Mu%d = F%d * B%d * M%d;", g, g, g, g),
                 sprintf("matrix SigO%d = F%d * B%d * SO%d * transpose(B%d) * transpose(F%d);", g, g, g, g, g, g))
      for (i in seq_len(p)) {
        si <- scale_of(g, i)
        ordinal_i <- si != "1" || any(ordinal$group == g & ordinal$position == i)
        for (j in i:p) {
          sj <- scale_of(g, j)
          if (i == j && ordinal_i) {
            v <- if (conditional) "SigO" else "Sig"
            equations <- c(equations, if (theta_scaling) sprintf("%s^2 * %s%d[%d,%d]", si, v, g, i, i) else
              sprintf("(%s)^2 * %s%d[%d,%d] - 1", si, v, g, i, i))
          } else {
            equations <- c(equations, sprintf("(%s) * (%s) * Sig%d[%d,%d]", si, sj, g, i, j))
          }
        }
        if (!isTRUE(grp$means)) next
        if (ordinal_i) {
          for (t in seq_len(grp$thresholds[i])) {
            equations <- c(equations, sprintf("(%s) * (T%d[%d,%d] - Mu%d[%d,1])", si, g, grp$observed[i], t, g, i))
          }
        } else if (!is.null(shared_within) && any(shared_within[, 1] == g & shared_within[, 2] == i)) {
          next
        } else if (!is.null(shared_between) && any(shared_between[, 1] == g & shared_between[, 2] == i)) {
          w <- shared_between[shared_between[, 1] == g & shared_between[, 2] == i, , drop = FALSE]
          equations <- c(equations, sprintf("Mu%d[%d,1] + Mu%d[%d,1]", g, i, w[1, 3], w[1, 4]))
        } else {
          equations <- c(equations, sprintf("Mu%d[%d,1]", g, i))
        }
      }
    } else {
      if (o > 0L || length(spec$levels) > 0L) stop("a cyclic group is written here without ordinal variables or levels only")
      # Every variable observed, in the order of `observed`.
      lines <- c(lines,
                 sprintf("matrix IA%d = unitmat(%d) - A%d; matrix IA0%d = th0(IA%d); matrix S0%d = th0(S%d);",
                         g, n, g, g, g, g, g),
                 sprintf("matrix B0%d = inverse(IA0%d); matrix Sigf%d = B0%d * S0%d * transpose(B0%d);", g, g, g, g, g, g),
                 sprintf("matrix R%d = IA%d * Sigf%d * transpose(IA%d) - S%d;", g, g, g, g, g),
                 sprintf("for (i = 1; i <= %d; i++) { for (j = i; j <= %d; j++) { I = I, R%d[i,j]; } }",
                         n, n, g),
                 sprintf("I = I, t%d * det(IA%d) - 1;", g, g))
      if (isTRUE(grp$means)) stop("a cyclic group with means is not written here")
    }
  }
  if (o > 0L && !theta_scaling) {
    # The residual variances at the point: the linear equations
    # delta^2 Var(y*) = 1 with the parameters at theta0.
    diagonal <- grep("- 1$", equations, value = TRUE)
    lines <- c(lines, sprintf("map thp = r, %s;", paste(c(point$theta, aux, ts), collapse = ",")),
               "ideal L;", sprintf("f = %s; L = L, thp(f);", diagonal), "L = std(L);",
               point_of(sprintf("reduce(%s, L)", aux)))
  }
  # Each moment's equation: its polynomial less its value at the point (the
  # delta parameterization's diagonal is 1 already).
  for (f in equations) {
    lines <- c(lines, if (grepl("- 1$", f)) sprintf("I = I, %s;", f) else sprintf("f = %s; I = I, f - th0(f);", f))
  }
  others <- function(k) paste(vars[-k], collapse = "*")
  lines <- c(lines, "I = simplify(I, 2);", "ideal J; poly g; int dg; ideal G;")
  if (o > 0L) {
    # The solutions, numerically: the real model's are those whose scales
    # are positive.
    lines <- c(lines, "G = std(I);", 'if (dim(G) != 0) { print("total -1"); quit; }',
               'print("total " + string(vdim(std(radical(I)))));',
               'def R = solve(G, 30, 0, 40, "nodisplay"); setring R;',
               paste0('for (i = 1; i <= size(SOL); i++) { string s = "sol"; for (j = 1; j <= size(SOL[i]); j++) { ',
                      's = s + " " + string(repart(SOL[i][j])) + " " + string(impart(SOL[i][j])); } print(s); kill s; }'),
               "quit;")
    return(paste(lines, collapse = "\n"))
  }
  for (k in seq_len(q)) {
    lines <- c(lines, sprintf("J = std(eliminate(I, %s));", others(k)),
               sprintf('if (J[1] == 0) { print("value %d 0"); } else { g = J[1]; dg = deg(g) - deg(gcd(g, diff(g, p%d))); print("value %d " + string(dg)); }',
                       k, k, k))
  }
  lines <- c(lines, "G = std(I);",
             'if (dim(G) == 0) { print("total " + string(vdim(std(radical(I))))); } else { print("total -1"); }',
             "quit;")
  paste(lines, collapse = "\n")
}

# The real model's solutions of an ordinal model from Singular's numerical
# ones: real, with every scale positive (the auxiliary e of the theta
# parameterization, every free scale factor of the delta one); each
# parameter's number of distinct values among them, and their number.
positive_solutions <- function(model, out) {
  spec <- model$spec
  q <- spec$n_parameters
  sols <- lapply(strsplit(sub("^sol ", "", grep("^sol ", out, value = TRUE)), " "), as.numeric)
  sols <- do.call(rbind, lapply(sols, function(x) complex(real = x[c(TRUE, FALSE)], imaginary = x[c(FALSE, TRUE)])))
  size <- max(1, Mod(sols))
  real <- apply(Mod(Im(sols)) < 1e-8 * size, 1, all)
  o <- sum(unlist(lapply(spec$groups, function(g) g$thresholds)) > 0)
  scales <- if (identical(spec$parameterization, "theta")) q + seq_len(o) else {
    unique(spec$entries$param[spec$entries$matrix == "D" & spec$entries$kind == "free"])
  }
  keep <- real & apply(Re(sols)[, scales, drop = FALSE] > 0, 1, all)
  x <- Re(sols)[keep, seq_len(q), drop = FALSE]
  distinct <- function(v) {
    v <- sort(v)
    1L + sum(diff(v) > 1e-6 * max(1, abs(v)))
  }
  list(values = apply(x, 2, distinct), solutions = sum(keep), complex = nrow(sols), real = sum(real))
}

truth_of <- function(entry, seed) {
  options <- if (is.null(entry$options)) list() else entry$options
  model <- do.call(velmora_model, c(list(entry$syntax, fun = if (is.null(entry$fun)) "sem" else entry$fun), options))
  set.seed(seed)
  q <- model$spec$n_parameters
  data_count <- sum(model$spec$entries$kind == "data")
  point <- list(theta = sample(2:9, q, replace = TRUE), data = sample(2:9, data_count, replace = TRUE))
  file <- tempfile(fileext = ".sing")
  writeLines(singular_code(model, point), file)
  out <- system2("Singular", c("-q", file), stdout = TRUE, stderr = TRUE)
  if (any(grepl("^ *\\? ", out))) stop("Singular failed on ", entry$name, ":\n", paste(grep("^ *\\? ", out, value = TRUE), collapse = "\n"))
  values <- as.integer(sub("^value [0-9]+ ", "", grep("^value ", out, value = TRUE)))
  total <- as.integer(sub("^total ", "", grep("^total ", out, value = TRUE)))
  if (!is.null(model$ordinal)) {
    if (identical(total, -1L)) stop(entry$name, ": the fibre is not finite")
    positive <- positive_solutions(model, out)
    if (positive$complex != total) stop(entry$name, ": Singular's numerical solutions are not all of them")
    values <- positive$values
    total <- positive$solutions
  }
  if (length(values) != q || length(total) != 1L) stop("Singular failed on ", entry$name, ":\n", paste(out, collapse = "\n"))
  p <- model$parameters
  first <- match(seq_len(q), p$parameter)
  list(name = entry$name, syntax = entry$syntax, fun = if (is.null(entry$fun)) "sem" else entry$fun,
       options = options,
       parameters = data.frame(lhs = p$lhs[first], op = p$op[first], rhs = p$rhs[first], group = p$group[first],
                               level = if (is.null(model$table$level)) "" else
                                 as.character(model$table$level[match(p$row_id[first], model$table$id)]),
                               values = values),
       solutions = if (total < 0) NA_integer_ else total)
}

chosen <- if (length(only) > 0L) which(vapply(models, function(m) m$name %in% only, TRUE)) else seq_along(models)
truths <- lapply(chosen, function(k) {
  cat(models[[k]]$name, "\n")
  flush.console()
  truth_of(models[[k]], 100 + k)
})
if (length(only) > 0L) {
  str(truths)
  quit(save = "no")
}
dir.create("tests/testthat/fixtures", showWarnings = FALSE)
jsonlite::write_json(truths, "tests/testthat/fixtures/count-truths.json", auto_unbox = TRUE, pretty = TRUE,
                     dataframe = "rows", na = "null")
