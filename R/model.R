#' Describe a model for velmora
#'
#' Reads a linear structural equation model from the form in which it is at
#' hand: lavaan model syntax, a fitted lavaan model or its parameter table,
#' edge lists, adjacency matrices, an igraph graph, or the parent vector and
#' bidirected matrix of \code{\link{velmora_identify}}. Every model becomes
#' the same object: its free parameters in lavaan's words and its RAM form
#' (A: regressions, loadings and composite weights; S: variances and
#' covariances; m: intercepts; F: the observed variables), for every group,
#' and the mixed graph of the first group (directed edges \code{X -> Y},
#' written \code{Y ~ X} in lavaan, and bidirected pairs \code{X <-> Y},
#' written \code{X ~~ Y}).
#'
#' @section lavaan syntax and what it means:
#' Syntax is read through lavaan's own parameter table
#' (\code{lavaan::lavaanify()}), with the defaults that the function named by
#' \code{fun} applies when it fits the model: the model the user would fit.
#' With \code{fun = "sem"} (the default) or \code{"cfa"}: each latent
#' variable scaled by its first loading, residual variances, covariances of
#' exogenous latent variables and of pure outcomes, and the variances and
#' covariances of exogenous observed covariates fixed at their sample values
#' (\code{fixed.x}: known moments, not parameters); \code{"growth"} adds
#' the mean structure of a growth model. \code{fun = "lavaan"} reads the
#' syntax as written, as \code{lavaan::lavaan()} would with a free variance
#' for every variable: no covariances added. \code{print()} of a result lists
#' what the defaults added. Options of lavaan pass through \code{...}
#' (\code{std.lv}, \code{orthogonal}, \code{meanstructure},
#' \code{int.ov.free}, \code{group.equal}, \code{group.partial},
#' \code{fixed.x}, \code{auto.cov.y}, ...), and \code{ngroups = k} builds a
#' model of \code{k} groups without data. A fitted lavaan model, or its
#' parameter table, brings its own model: its options, groups and labels.
#'
#' Every kind of parameter is read as lavaan defines it: a value written in
#' the syntax (\code{0.5*x}, \code{1*x}) is known, not free, and
#' \code{NA*x} frees a parameter; a label shared within or across groups
#' (\code{c(a, a)*x}), \code{group.equal}, \code{group.partial} and an
#' equality of two labels make one parameter; other linear constraints
#' (\code{a == 2*b + 1}) are constraints, and so is a nonlinear one that
#' defines one parameter (\code{a == b*c}, with \code{a} in no other
#' constraint); \code{<} and \code{>} bound values and do not change generic
#' local identifiability; each defined parameter (\code{:=}) gets its own
#' verdict; composites (\code{<~}) are latent variables with weights.
#' Refused, with the user's own text: other nonlinear constraints,
#' thresholds and categorical indicators (\code{|}), multilevel models.
#' Arrow strings such as \code{"T -> M"} are not lavaan syntax: the message
#' says to write \code{M ~ T}.
#'
#' @section Other forms of \code{x}:
#' \describe{
#'   \item{edge lists}{A two-column data frame or matrix of directed edges
#'     (from, to; a data frame may name its columns \code{from} and
#'     \code{to}), by variable name or by number, and \code{bidirected}: a
#'     two-column data frame or matrix of pairs, or \code{NULL} for none.}
#'   \item{adjacency matrices}{A square 0/1 matrix \code{L} with
#'     \code{L[i, j] = 1} for the edge \code{i -> j}, and in
#'     \code{bidirected} a symmetric 0/1 matrix \code{O} of pairs (its
#'     diagonal is ignored), or \code{NULL}. Dimnames give the names.}
#'   \item{an igraph graph}{A directed graph whose edge attribute \code{type}
#'     is \code{"directed"} or \code{"bidirected"} (or \code{"->"} and
#'     \code{"<->"}); without that attribute every edge is directed. Vertex
#'     names give the names.}
#'   \item{a parent vector}{The \code{directed} argument of
#'     \code{\link{velmora_identify}}: \code{c(p_2, ..., p_n)} with
#'     \code{1 <= p_k < k}, and in \code{bidirected} its two-column matrix of
#'     node pairs. The variables are named \code{"1"}, ..., \code{"n"}.}
#' }
#' These are mixed graphs of observed variables, read as written: every edge
#' coefficient, every pair's covariance and every variance a free parameter.
#' Variables given by number are named by their number. A square 0/1 matrix
#' is read as an adjacency matrix, any other two-column matrix as an edge
#' list. Any mixed graph is accepted: several parents, several roots,
#' directed cycles (feedback loops). Refused are a directed edge from a
#' variable to itself, a bidirected pair of a variable with itself and an
#' unknown variable.
#'
#' The variables are numbered internally so that every parent comes before
#' its child (for a tree, the root first), as close to the written order as
#' that allows; with a directed cycle they keep the written order. Because
#' the random draws of a run follow this numbering, a seed and prime repeat a
#' run exactly for the model written the same way.
#'
#' @section Syntax runs as R code:
#' lavaan reads the modifiers of a term (\code{c(...)}, \code{start(...)},
#' \code{label(...)}, ...) by evaluating them as R code, and a fit turns the
#' sides of \code{:=}, \code{==}, \code{<} and \code{>} into R functions
#' that it calls. Syntax therefore runs whatever R code it holds, with the
#' rights of the R session that reads it: do not give \code{velmora_model()} (or lavaan)
#' syntax from someone you do not trust. \code{\link{velmora_app}} reads a
#' visitor's syntax with a grammar of lavaan's and gives lavaan only
#' canonical syntax whose modifiers hold numbers and labels.
#'
#' @param x The model, in one of the forms above.
#' @param bidirected The bidirected pairs when \code{x} is an edge list, an
#'   adjacency matrix or a parent vector; \code{NULL} for none. Must be
#'   \code{NULL} for the other forms, which hold their pairs themselves.
#' @param fun The lavaan function whose defaults apply to syntax:
#'   \code{"sem"} (the default), \code{"cfa"}, \code{"growth"} or
#'   \code{"lavaan"} (as written).
#' @param ... Options of lavaan for syntax, such as \code{std.lv = TRUE},
#'   \code{orthogonal = TRUE}, \code{group.equal = c("loadings",
#'   "intercepts")}, \code{constraints = "a == b"} (as lavaan() takes
#'   them) and \code{ngroups = k}. Unknown options are refused, and so are
#'   data (\code{data}, \code{group}, \code{sample.cov}): identification
#'   needs none; give the fitted model instead. Options that
#'   \code{sem()}, \code{cfa()} and \code{growth()} set themselves
#'   (\code{int.ov.free}, \code{int.lv.free}, the \code{auto.*} options)
#'   are refused with those functions, which ignore them: use
#'   \code{fun = "lavaan"} to choose them.
#' @return An object of class \code{"velmora_model"}, a list with:
#' \describe{
#'   \item{names}{The variables of the first group in internal order: every
#'     parent before its child (for a tree, the root first), or the written
#'     order when the directed edges hold a cycle. Latent variables are
#'     among them.}
#'   \item{index}{Integer vector named by variable: the internal number of
#'     each variable (the inverse of \code{names}).}
#'   \item{parents}{For a model decided by the exact tree algorithm, the
#'     \code{directed} argument of \code{\link{velmora_identify}};
#'     \code{NULL} otherwise.}
#'   \item{directed}{Integer matrix with columns \code{from} and \code{to}
#'     (internal numbers), one row per directed edge of the first group,
#'     loadings included (from the latent variable to its indicator),
#'     ordered by \code{to}.}
#'   \item{bidirected}{Integer matrix with columns \code{from} and \code{to}
#'     (internal numbers, \code{from < to}), one row per covariance of two
#'     variables of the first group, rows sorted.}
#'   \item{tree}{Whether the exact tree algorithm decides the edges: one
#'     group of observed variables whose directed edges form a tree, every
#'     parameter free and its own.}
#'   \item{problem}{\code{NULL} for such a model, otherwise a sentence saying
#'     why not, in the user's words.}
#'   \item{source}{The form the model was read from: \code{"lavaan"},
#'     \code{"edges"}, \code{"adjacency"}, \code{"igraph"} or
#'     \code{"parents"}.}
#'   \item{observed, latent, groups}{The observed variables (first group),
#'     the latent variables, the group labels.}
#'   \item{parameters}{A data frame with one row per free row of the
#'     parameter table: \code{lhs}, \code{op}, \code{rhs}, \code{group},
#'     \code{label}, \code{parameter} (rows with one number are one
#'     parameter) and \code{user} (written, not added by the defaults).}
#'   \item{table}{lavaan's parameter table of the model.}
#'   \item{spec}{The RAM form of every group, the input of the generic
#'     engine.}
#'   \item{constraints}{The constraints and defined parameters in the
#'     user's words.}
#'   \item{syntax, fun, options}{The syntax, the function and the options it
#'     was read with (\code{NULL}, \code{NA} and an empty list for other
#'     forms).}
#' }
#' @seealso \code{\link{velmora}} to identify the model.
#' @examples
#' # An instrument chain in lavaan syntax: Z -> X -> Y, X and Y confounded.
#' velmora_model("X ~ Z\nY ~ X\nX ~~ Y")
#'
#' # The same model from edge lists and from adjacency matrices.
#' velmora_model(data.frame(from = c("Z", "X"), to = c("X", "Y")),
#'               bidirected = rbind(c("X", "Y")))
#' L <- matrix(0, 3, 3, dimnames = list(c("Z", "X", "Y"), c("Z", "X", "Y")))
#' L["Z", "X"] <- L["X", "Y"] <- 1
#' O <- L * 0
#' O["X", "Y"] <- O["Y", "X"] <- 1
#' velmora_model(L, O)
#'
#' # The mediation model T -> M -> Y with T -> Y is not a tree, nor is a
#' # feedback loop between X and Y with an instrument for each.
#' velmora_model("M ~ T\nY ~ M + T")$problem
#' velmora_model("X ~ Y + Z1\nY ~ X + Z2\nX ~~ Y")
#'
#' # A confirmatory factor model of two groups with equal loadings.
#' m <- velmora_model("visual =~ x1 + x2 + x3\ntextual =~ x4 + x5 + x6",
#'                    fun = "cfa", ngroups = 2, group.equal = "loadings")
#' head(m$parameters)
#' @export
velmora_model <- function(x, bidirected = NULL, fun = "sem", ...) {
  call <- sys.call()
  if (missing(x)) {
    velmora_stop("x is missing: give the model, for example as lavaan syntax \"M ~ T\\nY ~ M\"",
                 "bad_argument", call)
  }
  options <- list(...)
  if (!is.character(fun) || length(fun) != 1L || is.na(fun) || !(fun %in% lavaan_functions)) {
    velmora_stop(sprintf("fun should be one of \"sem\", \"cfa\", \"growth\" or \"lavaan\" (the lavaan function whose defaults apply), not %s",
                         short_value(fun)), "bad_argument", call)
  }
  if (inherits(x, "velmora_model")) {
    if (!is.null(bidirected)) {
      velmora_stop("bidirected should be NULL when x is already a velmora_model", "bad_argument", call)
    }
    if (length(options) > 0L) {
      velmora_stop("lavaan's options apply when the model is read: pass them with the syntax, not with a velmora_model",
                   "bad_argument", call)
    }
    return(x)
  }
  lavaan_form <- (is.character(x) && is.null(dim(x))) || inherits(x, "lavaan") ||
    (is.data.frame(x) && all(c("lhs", "op", "rhs") %in% names(x)))
  if (lavaan_form) {
    options <- check_lavaan_options(options, call, fun)
    if (!is.character(x) && length(options) > 0L) {
      velmora_stop(sprintf(paste0("%s brings its own model (its options, groups and labels): leave out %s, or ",
                                  "give the syntax with the options"),
                           if (inherits(x, "lavaan")) "a fitted lavaan model" else "a parameter table",
                           and_list(names(options))), "bad_argument", call)
    }
  } else if (length(options) > 0L) {
    velmora_stop(sprintf(paste0("%s: lavaan's options apply to lavaan syntax; edge lists, adjacency matrices, igraph ",
                                "graphs and parent vectors are read as written, every parameter free"),
                         and_list(names(options))), "bad_argument", call)
  }
  form <- read_model_form(x, bidirected, fun, options, call)
  if (!is.null(form$table)) return(lavaan_model(form, fun, options, call))
  graph_model(build_model(form$vars, form$directed, form$bidirected, form$source, call))
}

# Builds the model object from variables in the order the user wrote them and
# two-column character matrices of directed edges and bidirected pairs.
build_model <- function(vars, directed, bidirected, source, call) {
  vars <- unique(vars)
  if (length(vars) == 0L) velmora_stop("the model has no variables: give at least one edge", "bad_argument", call)
  check_edge_variables(vars, directed, bidirected, call)
  check_loops(directed, bidirected, call)

  directed <- unique(directed)
  if (nrow(bidirected) > 0L) {
    bidirected <- unique(cbind(pmin(bidirected[, 1], bidirected[, 2]), pmax(bidirected[, 1], bidirected[, 2])))
  }
  from <- match(directed[, 1], vars)
  to <- match(directed[, 2], vars)
  n <- length(vars)

  # Acyclic models: parents before children, as close to the written order as
  # that allows (for a tree, the root first). With a directed cycle no such
  # order exists, and the variables keep the written order.
  order <- closest_topological_order(n, from, to)
  problem <- if (length(order) < n) {
    cycle <- vars[find_cycle(n, from, to, order)]
    order <- seq_len(n)
    sprintf("the directed edges form a cycle (%s), a feedback loop, so they do not form a tree",
            paste(cycle, collapse = " -> "))
  } else {
    tree_problem(vars, from, to)
  }

  names <- vars[order]
  internal <- match(seq_len(n), order)          # user position -> internal number
  d_from <- internal[from]
  d_to <- internal[to]
  rows <- order(d_to, d_from)
  directed_matrix <- matrix(c(d_from[rows], d_to[rows]), ncol = 2L, dimnames = list(NULL, c("from", "to")))
  storage.mode(directed_matrix) <- "integer"

  b_a <- internal[match(bidirected[, 1], vars)]
  b_b <- internal[match(bidirected[, 2], vars)]
  b_from <- pmin(b_a, b_b)
  b_to <- pmax(b_a, b_b)
  rows <- order(b_from, b_to)
  bidirected_matrix <- matrix(as.integer(c(b_from[rows], b_to[rows])), ncol = 2L,
                              dimnames = list(NULL, c("from", "to")))

  structure(list(
    names = names,
    index = stats::setNames(seq_len(n), names),
    parents = if (is.null(problem)) directed_matrix[, "from"] else NULL,
    directed = directed_matrix,
    bidirected = bidirected_matrix,
    tree = is.null(problem),
    problem = problem,
    source = source
  ), class = "velmora_model")
}

check_edge_variables <- function(vars, directed, bidirected, call) {
  bad <- function(x) is.na(x) | !nzchar(x)
  if (any(bad(vars)) || any(bad(directed)) || any(bad(bidirected))) {
    velmora_stop("a variable name is missing or empty: give every variable a name", "bad_argument", call)
  }
  for (part in list(list("directed edge", directed, " -> "), list("bidirected pair", bidirected, " <-> "))) {
    rows <- part[[2]]
    unknown <- !(rows[, 1] %in% vars) | !(rows[, 2] %in% vars)
    if (any(unknown)) {
      k <- which(unknown)[1]
      name <- if (rows[k, 1] %in% vars) rows[k, 2] else rows[k, 1]
      velmora_stop(sprintf("%s %d (%s%s%s) names %s, which is not a variable of the model; known variables: %s",
                           part[[1]], k, rows[k, 1], part[[3]], rows[k, 2], name, shorten(vars, 10)),
                   "unknown_variable", call)
    }
  }
}

check_loops <- function(directed, bidirected, call) {
  loop <- which(directed[, 1] == directed[, 2])
  if (length(loop) > 0L) {
    v <- directed[loop[1], 1]
    velmora_stop(sprintf(paste0("the directed edge %s -> %s is a loop: an edge joins two different variables ",
                                "(a variable's effect on itself is not a parameter velmora can identify); ",
                                "leave it out"), v, v),
                 "unsupported", call)
  }
  self <- which(bidirected[, 1] == bidirected[, 2])
  if (length(self) > 0L) {
    v <- bidirected[self[1], 1]
    velmora_stop(sprintf(paste0("the bidirected pair %s <-> %s joins %s with itself: a pair joins the errors ",
                                "of two different variables (a variance is not a pair); leave it out"), v, v, v),
                 "bad_argument", call)
  }
}

# The order of the variables that puts every parent before its child and is
# closest to the written order: repeatedly the earliest-written variable whose
# parents are all placed (Kahn's algorithm taking the smallest position).
# Shorter than n when the directed edges hold a cycle.
closest_topological_order <- function(n, from, to) {
  waiting <- tabulate(to, n)
  children <- split(to, factor(from, levels = seq_len(n)))
  ready <- waiting == 0L
  order <- integer(0)
  while (any(ready)) {
    k <- which(ready)[1]
    ready[k] <- FALSE
    order <- c(order, k)
    for (child in children[[k]]) {
      waiting[child] <- waiting[child] - 1L
      if (waiting[child] == 0L) ready[child] <- TRUE
    }
  }
  order
}

# A directed cycle among the variables left out of the topological order:
# each of them has a parent among them, so walking to parents must repeat.
find_cycle <- function(n, from, to, placed) {
  left <- setdiff(seq_len(n), placed)
  parent_in_left <- function(v) from[to == v & from %in% left][1]
  path <- left[1]
  repeat {
    p <- parent_in_left(path[length(path)])
    if (p %in% path) break
    path <- c(path, p)
  }
  cycle <- rev(c(path[match(p, path):length(path)]))
  c(cycle, cycle[1])
}

# NULL when the directed edges (acyclic) form a tree, otherwise a sentence
# naming the variables that keep them from being one. velmora() then decides
# the model by the generic test, and print() shows the sentence.
tree_problem <- function(vars, from, to) {
  counts <- tabulate(to, length(vars))
  several <- which(counts > 1L)
  if (length(several) > 0L) {
    v <- several[1]
    parents <- vars[from[to == v]]
    return(sprintf("%s has %s parents (%s), so the directed edges do not form a tree",
                   vars[v], count_word(length(parents)), and_list(parents)))
  }
  roots <- which(counts == 0L)
  if (length(roots) > 1L) {
    isolated <- roots[!(roots %in% from)]
    if (length(isolated) > 0L && length(from) > 0L) {
      return(sprintf(paste0("no directed edge reaches %s, so the directed edges do not form a tree ",
                            "(in a tree every variable but the root has a parent)"), and_list(vars[isolated], "or")))
    }
    return(sprintf(paste0("more than one variable has no parent: %s (the directed edges do not form a tree, ",
                          "which has one root)"), paste(vars[roots], collapse = ", ")))
  }
  NULL
}

count_word <- function(k) {
  words <- c("one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
  if (k <= length(words)) words[k] else as.character(k)
}

# "A", "A and B", "A, B and C".
and_list <- function(x, last = "and") {
  if (length(x) <= 1L) return(paste(x, collapse = ""))
  paste(paste(x[-length(x)], collapse = ", "), last, x[length(x)])
}

# The first `limit` items, then a count of the rest.
shorten <- function(x, limit) {
  if (length(x) <= limit) return(paste(x, collapse = ", "))
  sprintf("%s, ... (%d more)", paste(x[seq_len(limit)], collapse = ", "), length(x) - limit)
}

#' @rdname velmora_model
#' @param max The largest number of edges and pairs to list; the rest are
#'   counted.
#' @param ... Ignored.
#' @method print velmora_model
#' @export
print.velmora_model <- function(x, max = 20L, ...) {
  print_count(max, "max", Inf, sys.call())
  n <- length(x$names)
  shape <- if (x$tree) sprintf("a tree rooted at %s", x$names[1]) else "not a tree"
  cat(sprintf("velmora model: %d %s, %d directed %s, %d bidirected %s; %s\n",
              n, plural(n, "variable"), nrow(x$directed), plural(nrow(x$directed), "edge"),
              nrow(x$bidirected), plural(nrow(x$bidirected), "pair"), shape))
  arrows <- function(m, sep) paste0(x$names[m[, 1]], sep, x$names[m[, 2]])
  if (nrow(x$directed) > 0L) cat("  directed:   ", list_cut(arrows(x$directed, " -> "), max), "\n", sep = "")
  if (nrow(x$bidirected) > 0L) cat("  bidirected: ", list_cut(arrows(x$bidirected, " <-> "), max), "\n", sep = "")
  if (!x$tree) cat("  ", x$problem, "\n", sep = "")
  invisible(x)
}

plural <- function(k, word) if (k == 1L) word else paste0(word, "s")

list_cut <- function(items, max) {
  if (length(items) <= max) return(paste(items, collapse = ", "))
  sprintf("%s, ... and %d more", paste(items[seq_len(max)], collapse = ", "), length(items) - max)
}
