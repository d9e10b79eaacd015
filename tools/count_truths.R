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
       options = list(ngroups = 2, group.equal = c("loadings", "intercepts"), meanstructure = TRUE))
)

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
  ts <- sprintf("t%d", which(cyclic))
  vars <- c(sprintf("p%d", seq_len(q)), ts)
  lines <- c('LIB "primdec.lib";', 'LIB "linalg.lib";', sprintf("ring r = 0, (%s), dp;", paste(vars, collapse = ",")),
             "ideal I;", sprintf("map th0 = r, %s;", paste(c(point$theta, ts), collapse = ",")))
  data_values <- point$data
  d <- 0L
  for (g in seq_along(spec$groups)) {
    grp <- spec$groups[[g]]
    n <- grp$n
    p <- length(grp$observed)
    lines <- c(lines, sprintf("matrix A%d[%d][%d]; matrix S%d[%d][%d]; matrix M%d[%d][1]; matrix F%d[%d][%d];",
                              g, n, n, g, n, n, g, n, g, p, n))
    for (i in seq_len(p)) lines <- c(lines, sprintf("F%d[%d,%d] = 1;", g, i, grp$observed[i]))
    rows <- which(e$group == g)
    for (k in rows) {
      value <- switch(e$kind[k], free = sprintf("p%d", e$param[k]), fixed = singular_number(e$value[k]),
                      data = { d <- d + 1L; as.character(data_values[d]) })
      cell <- switch(e$matrix[k],
        A = sprintf("A%d[%d,%d] = %s;", g, e$row[k], e$col[k], value),
        S = sprintf("S%d[%d,%d] = %s; S%d[%d,%d] = %s;", g, e$row[k], e$col[k], value, g, e$col[k], e$row[k], value),
        M = sprintf("M%d[%d,1] = %s;", g, e$row[k], value))
      lines <- c(lines, cell)
    }
    if (!cyclic[g]) {
      lines <- c(lines, sprintf("matrix B%d = unitmat(%d); matrix P%d = unitmat(%d);", g, n, g, n),
                 sprintf("int k; for (k = 1; k < %d; k++) { P%d = P%d * A%d; B%d = B%d + P%d; }", n, g, g, g, g, g, g),
                 sprintf("matrix Sig%d = F%d * B%d * S%d * transpose(B%d) * transpose(F%d);", g, g, g, g, g, g),
                 sprintf("matrix Sig0%d = th0(Sig%d);", g, g),
                 sprintf("int i; int j; for (i = 1; i <= %d; i++) { for (j = i; j <= %d; j++) { I = I, Sig%d[i,j] - Sig0%d[i,j]; } }",
                         p, p, g, g))
      if (isTRUE(grp$means)) {
        lines <- c(lines, sprintf("matrix Mu%d = F%d * B%d * M%d; matrix Mu0%d = th0(Mu%d);", g, g, g, g, g, g),
                   sprintf("for (i = 1; i <= %d; i++) { I = I, Mu%d[i,1] - Mu0%d[i,1]; }", p, g, g))
      }
    } else {
      # Every variable observed, in the order of `observed`.
      perm <- grp$observed
      lines <- c(lines,
                 sprintf("matrix IA%d = unitmat(%d) - A%d; matrix IA0%d = th0(IA%d); matrix S0%d = th0(S%d);",
                         g, n, g, g, g, g, g),
                 sprintf("matrix B0%d = inverse(IA0%d); matrix Sigf%d = B0%d * S0%d * transpose(B0%d);", g, g, g, g, g, g),
                 sprintf("matrix R%d = IA%d * Sigf%d * transpose(IA%d) - S%d;", g, g, g, g, g),
                 sprintf("int i; int j; for (i = 1; i <= %d; i++) { for (j = i; j <= %d; j++) { I = I, R%d[i,j]; } }",
                         n, n, g),
                 sprintf("I = I, t%d * det(IA%d) - 1;", g, g))
      if (isTRUE(grp$means)) stop("a cyclic group with means is not written here")
    }
  }
  others <- function(k) paste(vars[-k], collapse = "*")
  lines <- c(lines, "I = simplify(I, 2);", "ideal J; poly g; int dg; ideal G;")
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
  if (length(values) != q || length(total) != 1L) stop("Singular failed on ", entry$name, ":\n", paste(out, collapse = "\n"))
  p <- model$parameters
  first <- match(seq_len(q), p$parameter)
  list(name = entry$name, syntax = entry$syntax, fun = if (is.null(entry$fun)) "sem" else entry$fun,
       options = options,
       parameters = data.frame(lhs = p$lhs[first], op = p$op[first], rhs = p$rhs[first], group = p$group[first],
                               values = values),
       solutions = if (total < 0) NA_integer_ else total)
}

truths <- lapply(seq_along(models), function(k) {
  cat(models[[k]]$name, "\n")
  flush.console()
  truth_of(models[[k]], 100 + k)
})
dir.create("tests/testthat/fixtures", showWarnings = FALSE)
jsonlite::write_json(truths, "tests/testthat/fixtures/count-truths.json", auto_unbox = TRUE, pretty = TRUE,
                     dataframe = "rows", na = "null")
