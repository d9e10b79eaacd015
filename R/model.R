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
#' Syntax is read as the lavaan function named by \code{fun} reads it: its
#' parameter table is the one that \code{lavaan::sem()}, \code{cfa()},
#' \code{growth()} or \code{lavaan()} builds when it fits the model to a
#' data frame with the options given, through lavaan's own parser and
#' lavaan's own resolution of the options; velmora adds nothing. With
#' \code{fun = "sem"} (the default) or \code{"cfa"}: each latent variable
#' scaled by its first loading, residual variances, covariances of exogenous
#' latent variables and of pure outcomes, and the variances and covariances
#' of exogenous observed covariates fixed at their sample values
#' (\code{fixed.x}: known moments, not parameters); \code{"growth"} adds the
#' mean structure of a growth model. \code{fun = "lavaan"} adds nothing:
#' lavaan's \code{auto.*} options are off, so a variance that the syntax does
#' not write is fixed at 0, as \code{lavaan::lavaan()} fixes it; its options
#' (\code{auto.var = TRUE}, \code{auto.fix.first = TRUE}, ...) pass through
#' as lavaan takes them. \code{print()} of a result names the function and
#' says what its defaults added and what they fixed at 0. Options of lavaan
#' pass through \code{...} (\code{std.lv}, \code{orthogonal},
#' \code{meanstructure}, \code{int.ov.free}, \code{group.equal},
#' \code{group.partial}, \code{fixed.x}, \code{estimator}, ...), and
#' \code{ngroups = k} builds a model of \code{k} groups without data. Such a
#' model has a mean structure, as lavaan fits several groups of a data frame
#' with \code{group = }; \code{meanstructure = FALSE} reads the covariance
#' matrices alone, as lavaan fits a list of covariance matrices unless
#' \code{group.equal} asks for equal intercepts or means; the print says
#' which was taken. A fitted lavaan model, or its parameter table, brings its
#' own model: its options, groups and labels.
#'
#' Every kind of parameter is read as lavaan defines it: a value written in
#' the syntax (\code{0.5*x}, \code{1*x}) is known, not free, and
#' \code{NA*x} frees a parameter; a label shared within or across groups
#' (\code{c(a, a)*x}), \code{group.equal}, \code{group.partial} and an
#' equality of two labels make one parameter; other linear constraints
#' (\code{a == 2*b + 1}) are constraints, and so is a nonlinear one that
#' defines one parameter (\code{a == b*c}, with \code{a} in no other
#' constraint); the label of a fixed parameter in a constraint stands for
#' its value, as lavaan substitutes it (effects coding:
#' \code{p1 + p2 + p3 == 3} with \code{p1} the label of a fixed marker);
#' \code{<} and \code{>} bound values and do not change generic local
#' identifiability; each defined parameter (\code{:=}) gets its own
#' verdict; composites (\code{<~}) are latent variables with weights.
#' Refused, with the user's own text: other nonlinear constraints. Arrow strings such as \code{"T -> M"} are not lavaan
#' syntax: the message says to write \code{M ~ T}. A warning (class
#' \code{velmora_warning}) says when lavaan reads the syntax otherwise than it
#' looks: two names with only a space between them, which lavaan joins into
#' one variable (\code{y ~ x1 x2} has the variable \code{x1x2}), and a latent
#' variable that is an indicator of another one (a second-order factor).
#'
#' @section Two-level models and efa() blocks:
#' A model of two levels is written as lavaan writes it, in
#' \code{level: 1} (within) and \code{level: 2} (between) blocks (or
#' \code{level: within} and \code{level: between}); several groups write
#' each group's levels after its \code{group:} line. It is read as lavaan
#' fits it to clustered data: with a mean structure, each level a block of
#' its own with the defaults of \code{fun}, the within intercepts of a
#' variable of both levels fixed at 0. Its data are the moments of lavaan's
#' two-level likelihood: the within-cluster covariance matrix of the
#' variables of the within level, the between-cluster covariance matrix of
#' those of the between level, and the means of the observed variables,
#' where a variable of both levels has one mean, the sum of its within and
#' between intercepts (so that freeing both is not identified). A variable
#' written at one level only is a variable of that level only. Without data
#' \code{cluster} is not needed; when given it must be the name of the
#' cluster variable (\code{cluster = "school"}), which the print repeats. A
#' fitted lavaan model or a \code{do.fit = FALSE} object brings its own
#' levels and clusters. The results have lavaan's column \code{level}, and
#' the parameters are named with their level (\code{"y1 ~~ y1 (level 2)"});
#' repairs are verified, their syntax edited in the block of their level. An \code{efa()} block is
#' identified as lavaan identifies it before rotation: the factors of the
#' block have unit variances and are uncorrelated, and the upper triangle of
#' their loadings is fixed at 0 (lavaan's own rows); the rotated loadings
#' and factor correlations are functions of these, so they are identified
#' when the unrotated ones are. \code{print()} says both.
#'
#' @section Ordinal variables:
#' Ordinal indicators are read as lavaan fits them with its estimators of
#' ordinal data (WLSMV by default): \code{ordered = } names them as lavaan
#' takes it (\code{TRUE} for every observed variable that is not an
#' exogenous covariate, or the names), and a variable whose thresholds the
#' syntax writes (\code{u1 | t1 + t2 + t3}) is ordinal too. lavaan counts
#' the categories in the data; velmora decides before there are data, so
#' the number of categories of each ordinal variable comes from the written
#' thresholds (one fewer than the categories) or from the option
#' \code{categories = } (velmora's own: \code{categories = 4} for every
#' ordinal variable, or \code{categories = c(u1 = 4, u2 = 2)}); without
#' either, the model is refused with a message that says so. lavaan's table
#' then holds the thresholds (\code{|}), the scale factors (\code{~*~}) and
#' the intercepts of the latent responses (fixed at 0), and
#' \code{parameterization = "delta"} (lavaan's default: the scale factors are
#' parameters, fixed at 1 in the first group, and the residual variances of
#' the latent responses follow from them) or \code{"theta"} (the residual
#' variances are parameters, fixed at 1 in the first group, and the scale
#' factors follow from them) says how the scale of each latent response is
#' fixed. Binary and polytomous items, continuous variables beside ordinal
#' ones, covariates (whose moments are known, and which fix the scale given
#' them under \code{conditional.x}, lavaan's default for ordinal data),
#' several groups with \code{group.equal} (\code{"thresholds"},
#' \code{"loadings"}, \code{"intercepts"}, \code{"residuals"}, ...) and
#' \code{group.partial}, and fitted ordinal models are read, with their
#' options. A parameter table does not say its parameterization: it is
#' given with the table (\code{velmora(table, parameterization = "theta")}),
#' or read from the rows that the table frees (free scale factors under
#' delta, free residual variances of ordinal variables under theta), or
#' else taken as lavaan's default, delta, which the print says. The moments are
#' those of lavaan's estimators: per group, the thresholds, the polychoric
#' and polyserial correlations, and the means and variances of the
#' continuous variables. Under delta the variance of each latent response is
#' taken as exactly one over its squared scale factor; lavaan computes the
#' same residual variances when no ordinal variable has a path to another.
#' Refused: thresholds of an exogenous covariate, a free residual variance
#' of an ordinal variable under delta and a free scale factor under theta
#' (lavaan derives both). The print names the parameterization and what
#' lavaan's defaults fixed; the number of values of an ordinal model is not
#' counted.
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
#' These are mixed graphs of observed variables, read as written: they become
#' rows of lavaan's parameter table, every edge coefficient, every pair's
#' covariance and every variance a free parameter of its own.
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
#' @param fun The lavaan function that reads syntax: \code{"sem"} (the
#'   default), \code{"cfa"}, \code{"growth"} or \code{"lavaan"}
#'   (\code{lavaan::lavaan()}, which adds nothing).
#' @param ... Options of lavaan for syntax, taken as lavaan takes them, such
#'   as \code{std.lv = TRUE}, \code{orthogonal = TRUE}, \code{auto.var =
#'   TRUE}, \code{group.equal = c("loadings", "intercepts")},
#'   \code{constraints = "a == b"}, \code{ngroups = k}, \code{cluster =
#'   "name"} for a model of two levels, and for ordinal variables
#'   \code{ordered}, \code{categories} and \code{parameterization} (see the
#'   section on ordinal variables). With a parameter table only
#'   \code{parameterization} may be given. Unknown options are refused, and so are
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
#'   \item{table}{lavaan's parameter table of the model, its one
#'     representation: every other element is derived from it.}
#'   \item{spec}{The RAM form of every block (a group, or a level of a
#'     group), the input of the generic engine, with the pairs of levels of
#'     a two-level model in \code{levels}.}
#'   \item{constraints}{The constraints and defined parameters in the
#'     user's words.}
#'   \item{syntax, fun, options}{The syntax, the function and the options it
#'     was read with (\code{NULL}, \code{NA} and an empty list for other
#'     forms).}
#'   \item{reading}{For syntax, how it was read: \code{fun} and
#'     \code{means} (\code{taken}: whether the model has a mean structure;
#'     \code{why}: \code{"groups"}, \code{"option"}, \code{"syntax"},
#'     \code{"levels"}, \code{"implied"} or \code{"default"}); \code{NULL}
#'     for other forms.}
#'   \item{variables, entry_rows}{The variables of every group in internal
#'     order, and the row of the table of every entry of \code{spec}.}
#'   \item{ordinal}{For a model with ordinal variables: \code{variables},
#'     \code{thresholds} (per group, the number of thresholds of each
#'     observed variable, 0 for a continuous one), \code{parameterization},
#'     \code{conditional} (the scale given the covariates), \code{derived}
#'     (the rows of the table that lavaan derives, which are no
#'     parameters) and \code{how} (\code{"options"}, \code{"fit"} or
#'     \code{"table"}); \code{NULL} otherwise.}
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
#' # Four items of four categories, two groups with equal thresholds and
#' # loadings, in the theta parameterization.
#' velmora_model("f =~ u1 + u2 + u3 + u4", fun = "cfa", ordered = TRUE,
#'               categories = 4, ngroups = 2,
#'               group.equal = c("thresholds", "loadings"),
#'               parameterization = "theta")$ordinal$thresholds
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
    # A parameter table does not say how it fixes the scale of ordinal
    # variables: the parameterization may be given with it.
    table_options <- if (is.data.frame(x)) setdiff(names(options), "parameterization") else names(options)
    if (is.data.frame(x) && !is.null(options$parameterization) &&
        !(identical(options$parameterization, "delta") || identical(options$parameterization, "theta"))) {
      velmora_stop(sprintf("parameterization should be \"delta\" or \"theta\", not %s",
                           short_value(options$parameterization)), "bad_argument", call)
    }
    if (!is.character(x) && length(table_options) > 0L) {
      velmora_stop(sprintf(paste0("%s brings its own model (its options, groups and labels): leave out %s, or ",
                                  "give the syntax with the options"),
                           if (inherits(x, "lavaan")) "a fitted lavaan model" else "a parameter table",
                           and_list(table_options)), "bad_argument", call)
    }
  } else if (length(options) > 0L) {
    velmora_stop(sprintf(paste0("%s: lavaan's options apply to lavaan syntax; edge lists, adjacency matrices, igraph ",
                                "graphs and parent vectors are read as written, every parameter free"),
                         and_list(names(options))), "bad_argument", call)
  }
  model_object(read_model_form(x, bidirected, fun, options, call), call)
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
