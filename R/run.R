#' Identify the parameters of a model
#'
#' Decides, for every free parameter of a linear structural equation model
#' (loadings, regressions, variances and covariances, intercepts and means,
#' in every group), whether it can be recovered from the moments of the data
#' (the covariance matrix of every group, and its means when the model has
#' a mean structure), and says so in lavaan's words; see
#' \code{\link{as.data.frame.velmora}}, \code{\link{summary.velmora}} and
#' \code{\link{plot.velmora}}. Syntax is read as the lavaan function named
#' by \code{fun} reads it (see \code{\link{velmora_model}}).
#'
#' Two methods decide, and the result says which:
#' \describe{
#'   \item{the exact tree algorithm (\code{method = "tree"})}{For the
#'     edges of a model of observed variables, one group, whose directed
#'     edges form a tree (one root, every other variable with one parent)
#'     with every parameter free and its own, whatever its correlated errors:
#'     every edge is identified with the root as instrument, through an
#'     identifying cycle (with one or two admissible values), along a path
#'     from another identified edge, or not at all, with the formula or the
#'     cycle as witness. The other free parameters (variances, covariances,
#'     intercepts) follow from the edges and the moments when every edge is
#'     identified, and are decided by the generic test otherwise.}
#'   \item{the generic rank test (\code{method = "generic"})}{For every
#'     other model: latent variables, fixed values, shared labels,
#'     constraints, groups, several parents, feedback loops. Every free
#'     parameter is either generically (locally) identified (finitely many
#'     values give the same moments; the test does not count them) or not (a
#'     whole curve of values does). It is decided exactly by the rank of the
#'     Jacobian of the map from the parameters to the moments, constraint
#'     rows stacked under it, at a random point of the constraint set over a
#'     prime field: a parameter is identified when no direction of the null
#'     space moves it, a defined parameter when its gradient lies in the row
#'     space. For a model that is not identified, a basis of the null space
#'     in reduced echelon form names the parameters that move together, and
#'     the changes a modeller would make to pin them (exclusions, a random
#'     effect's variance at 0, a scale, equalities of one role, known
#'     values, whole-model options and the smallest sets of these) are tried
#'     by running the test again: the verified repairs. \code{print()} gives
#'     the verdict and the repairs in lavaan's words and names no method;
#'     \code{summary()} names it.}
#' }
#'
#' Both decisions are algebraic and randomised over a prime field (see
#' \code{\link{velmora_identify}}); a wrong answer needs an unlucky draw,
#' whose probability \code{print()} bounds, rounded up, by the bound that the
#' route's own derivation gives (Schwartz-Zippel): for the exact tree
#' algorithm \eqn{(2n^3 + 8n^4 + 4n^5)/(p - 1)}{(2n^3 + 8n^4 + 4n^5)/(p - 1)}
#' for \eqn{n} variables, for the generic test of a mixed graph
#' \eqn{(n + (q + 1)(r + 1)(n + 2))/(p - 1)}{(n + (q + 1)(r + 1)(n + 2))/(p - 1)},
#' and for every other model
#' \eqn{(q + d + 1)(r + 1)(3N\delta + 2 + \delta')/(p - 1)}{(q + d + 1)(r + 1)(3N delta + 2 + delta')/(p - 1)}
#' (\eqn{q} free and \eqn{d} defined parameters, \eqn{r} a rank, \eqn{N}
#' variables in all groups, \eqn{\delta}{delta} and \eqn{\delta'}{delta'}
#' degrees of the constraints; see the sources). A run is fixed
#' by its seed and its prime, which the result keeps: passing them back
#' repeats the run exactly. Without a seed, one is drawn from R's random
#' number generator (two uniform draws per model make its 64 bits), so
#' \code{set.seed()} makes the run reproducible. Without a prime, one is
#' searched from the seed with \pkg{gmp}. A draw at which \eqn{I - A}{I - A}
#' is singular (a feedback loop whose coefficients multiply out to one) is
#' reported as an error of class \code{velmora_unlucky_draw}, and another
#' seed decides.
#'
#' Given a list of models, \code{velmora()} draws every model's seed first, in
#' list order, and then identifies the models through
#' \code{future.apply::future_lapply()}: the plan set with
#' \code{future::plan()} spreads them over cores or machines, and the results
#' do not depend on it. Progress is reported through \pkg{progressr} (wrap the
#' call in \code{progressr::with_progress()} to see it). Every model is checked
#' before the first is identified; an error names the model's position.
#'
#' @section Syntax runs as R code:
#' lavaan reads the modifiers of a term (\code{c(...)}, \code{start(...)},
#' \code{label(...)}, ...) by evaluating them as R code, and a fit turns the
#' sides of \code{:=}, \code{==}, \code{<} and \code{>} into R functions
#' that it calls. Syntax therefore runs whatever R code it holds, with the
#' rights of the R session that reads it: do not give \code{velmora()} (or lavaan)
#' syntax from someone you do not trust. \code{\link{velmora_app}} reads a
#' visitor's syntax with a grammar of lavaan's and gives lavaan only
#' canonical syntax whose modifiers hold numbers and labels.
#'
#' @param model A \code{\link{velmora_model}}, anything
#'   \code{\link{velmora_model}} accepts as its only argument (lavaan syntax, a
#'   fitted lavaan model, a parameter table, an edge list without bidirected
#'   pairs, an adjacency matrix, an igraph graph), or a plain list of these.
#' @param seed \code{NULL} to draw a seed from R's generator, or a seed: a
#'   decimal string of an unsigned 64-bit number (such as the \code{seed} of an
#'   earlier result) or a whole number up to \eqn{2^{53}}{2^53}. For a list of
#'   models, one seed per model or a single seed for all.
#' @param prime \code{NULL} to search a prime, or a decimal string of a prime
#'   between \eqn{2^{58}}{2^58} and \eqn{2^{59}}{2^59} (such as the
#'   \code{prime} of an earlier result). For a list of models, one per model or
#'   a single prime for all.
#' @param fun How syntax is read: the lavaan function that reads it
#'   (\code{"sem"}, \code{"cfa"}, \code{"growth"}, or \code{"lavaan"} for
#'   \code{lavaan::lavaan()}, which adds nothing), as for
#'   \code{\link{velmora_model}}.
#' @param ... For \code{velmora()}, lavaan's options, as for
#'   \code{\link{velmora_model}} (\code{std.lv = TRUE}, \code{ngroups = 2},
#'   ...); ignored by \code{print()}.
#' @return An object of class \code{"velmora"}, a list with:
#' \describe{
#'   \item{model}{The \code{\link{velmora_model}}.}
#'   \item{method}{\code{"tree"} (the exact tree algorithm decided the
#'     edges) or \code{"generic"} (the generic rank test).}
#'   \item{raw}{For a tree, the list that
#'     \code{velmora_identify(model$bidirected, model$parents, seed, prime)}
#'     returns, in internal node numbers; \code{NULL} otherwise.}
#'   \item{engine}{The generic test's answer over the free parameters
#'     (numbered as in \code{model$parameters$parameter}): \code{identified}
#'     (logical, one per parameter), \code{defined} (one per defined
#'     parameter), \code{rank}, \code{n_parameters}, \code{free_directions},
#'     \code{identified_model}, \code{moments}, \code{constraint_rank},
#'     \code{directions} (the supports of a basis of the null space),
#'     \code{seed} and \code{prime}. \code{NULL} for a tree whose edges are
#'     all identified, which needs no generic test.}
#'   \item{parameters}{The table of \code{\link{as.data.frame.velmora}}.}
#'   \item{directions}{The free directions in names (see
#'     \code{\link{summary.velmora}}).}
#'   \item{count}{The number of values of every free parameter over the
#'     complex solutions, by Gröbner bases at two random points of the run's
#'     counting stream (or, for a tree, from its cycles): \code{values} and
#'     \code{values_modulo} (per free parameter: distinct values, and those
#'     up to the sign flips of latent variables; 0 when not identified,
#'     \code{NA} when not counted), \code{defined_values},
#'     \code{solutions} and \code{solutions_modulo} (\code{Inf} for a
#'     model that is not identified, \code{NA} when not counted),
#'     \code{flips} (the latent variables of each sign flip),
#'     \code{flipped_by}, \code{determined}, \code{reason} (why counts are
#'     missing, naming the limit of \code{options(velmora.count_limit = )}
#'     that applied), and \code{counting_primes}. \code{NULL} for a tree
#'     with an edge that is not identified and no generic test.}
#'   \item{repairs}{The verified repairs (see \code{\link{summary.velmora}}),
#'     \code{NULL} for an identified model.}
#'   \item{seed, prime}{The seed and prime of the run, decimal strings.}
#' }
#' For a list of models, a list of such objects with the list's names.
#' @seealso \code{\link{velmora_model}} for the forms of a model.
#' @examples
#' # A fixed value is known: with T -> Y fixed at 0.3, the mediation model
#' # with a confounded treatment and outcome is identified.
#' velmora("M ~ T\nY ~ M + 0.3*T\nT ~~ Y", seed = "1", prime = "288230376151711813")
#'
#' # A factor with two indicators: what moves together, and verified repairs.
#' velmora("F =~ x1 + x2", seed = "1", prime = "288230376151711813")
#'
#' # The mediation model with a direct effect and a confounded treatment and
#' # outcome: not a tree, so the generic test decides. The paths through the
#' # mediator are identified, the direct effect and the confounding are not.
#' med <- velmora("M ~ T\nY ~ M + T\nT ~~ Y", seed = "1",
#'                prime = "288230376151711813")
#' med
#' as.data.frame(med)
#'

#' # A mediator M of a treatment T, with M and the outcome Y confounded, and
#' # an instrument Z of the treatment.
#' fit <- velmora("T ~ Z\nM ~ T\nY ~ M\nM ~~ Y", seed = "1",
#'                prime = "288230376151711813")
#' fit
#' as.data.frame(fit)
#'
#' # set.seed() makes a run without a seed reproducible.
#' set.seed(7)
#' a <- velmora("X ~ Z\nY ~ X\nX ~~ Y", prime = "288230376151711813")
#' set.seed(7)
#' b <- velmora("X ~ Z\nY ~ X\nX ~~ Y", prime = "288230376151711813")
#' identical(a, b)
#'
#' # A list of models gives a list of results.
#' fits <- velmora(list(chain = "X ~ Z\nY ~ X\nX ~~ Y",
#'                      simplex = "y2 ~ y1\ny3 ~ y2\ny4 ~ y3\ny2 ~~ y4"),
#'                 prime = "288230376151711813")
#' fits$simplex
#' @export
velmora <- function(model, seed = NULL, prime = NULL, fun = "sem", ...) {
  call <- sys.call()
  run_options(call)
  if (missing(model)) {
    velmora_stop("model is missing: give a model, for example as lavaan syntax \"M ~ T\\nY ~ M\"",
                 "bad_argument", call)
  }
  if (identical(class(model), "list")) return(velmora_many(model, seed, prime, call, fun, ...))
  model <- as_velmora_model(model, call, fun, ...)
  seed <- seed_argument(seed, 1L, call)
  prime <- prime_argument(prime, 1L, call)
  if (is.null(seed)) seed <- draw_seeds(1L)
  identify_model(model, seed, prime[1])
}

velmora_many <- function(models, seed, prime, call, fun, ...) {
  count <- length(models)
  seed <- seed_argument(seed, count, call)
  prime <- prime_argument(prime, count, call)
  labels <- names(models)
  models <- lapply(seq_len(count), function(k) {
    tryCatch(as_velmora_model(models[[k]], call, fun, ...), velmora_error = function(e) {
      label <- if (!is.null(labels) && nzchar(labels[k])) sprintf(" (%s)", labels[k]) else ""
      e$message <- sprintf("model %d%s of the list: %s", k, label, conditionMessage(e))
      stop(e)
    })
  })
  if (is.null(seed)) seed <- draw_seeds(count)
  seed <- rep_len(seed, count)
  prime <- if (is.null(prime)) vector("list", count) else as.list(rep_len(prime, count))
  jobs <- lapply(seq_len(count), function(k) list(model = models[[k]], seed = seed[[k]], prime = prime[[k]]))
  progress <- progressr::progressor(steps = count)
  # The worker is a function of the namespace, so that each future carries
  # only its own jobs; it uses no random numbers of R's. The package's
  # options (memory limit, threads, count limit) travel with it, since a
  # worker in another R process does not see this session's options.
  settings <- options()[grep("^velmora[.]", names(options()))]
  results <- future.apply::future_lapply(jobs, identify_job, progress = progress, settings = settings,
                                         future.seed = NULL)
  stats::setNames(results, labels)
}

identify_job <- function(job, progress, settings = list()) {
  old <- options(settings)
  on.exit(options(old), add = TRUE)
  result <- identify_model(job$model, job$seed, job$prime)
  progress()
  result
}

# A model in any accepted form, or an error of velmora_model() attributed to
# the caller.
as_velmora_model <- function(model, call, fun = "sem", ...) {
  if (inherits(model, "velmora_model") && length(list(...)) == 0L) return(model)
  withCallingHandlers(
    tryCatch(velmora_model(model, fun = fun, ...), velmora_error = function(e) {
      e$call <- call
      stop(e)
    }),
    velmora_warning = function(w) {
      w$call <- call
      warning(w)
      invokeRestart("muffleWarning")
    })
}

# A tree goes to the exact algorithm for its edges; every other free
# parameter, and every other model, to the generic engine. When the tree
# algorithm identifies every edge, the rest follows without the engine: the
# error covariances are (I - Lambda)' Sigma (I - Lambda) and the intercepts
# (I - Lambda)' mu, functions of the edges and the moments.
identify_model <- function(model, seed, prime, engine = ram_identify) {
  raw <- NULL
  result <- NULL
  if (model$tree) {
    raw <- core_call(velmora_identify(model$bidirected, model$parents, seed, prime), seed)
    seed <- raw$seed
    prime <- raw$prime
    edges_identified <- all(vapply(raw$identification[-1L], function(e) e$identifiability > 0L, TRUE))
    # The tree algorithm takes models of tens of thousands of variables; the
    # generic test of the other parameters is left out beyond a size where it
    # would take far longer than the tree itself (their verdicts are then NA).
    if (!edges_identified && model$spec$n_parameters <= tree_engine_limit) {
      result <- engine_run(model, seed, prime, engine)
    }
  } else {
    result <- engine_run(model, seed, prime, engine)
    seed <- result$seed
    prime <- result$prime
  }
  count <- if (model$tree && is.null(result)) count_tree(model, raw, seed, prime) else count_model(model, seed, prime, result)
  fit <- structure(list(model = model, method = if (model$tree) "tree" else "generic", raw = raw, engine = result,
                        count = count, seed = seed, prime = prime), class = "velmora")
  fit$parameters <- result_parameters(fit)
  fit$directions <- direction_names(fit)
  fit$repairs <- find_repairs(fit)
  fit
}

tree_engine_limit <- 5000L

# The generic engine on a model's RAM form; `engine` is ram_identify
# (replaceable so that the rare unlucky draw can be tested). The failures of
# the core become the package's conditions in core_call().
engine_run <- function(model, seed, prime, engine = ram_identify) {
  core_call(engine(model$spec, seed, prime), seed)
}

# Refuses a result that the exact tree algorithm did not decide, for the
# functions that build on its witnesses (fractions, cycles and paths); `what`
# names the caller, e.g. "velmora_estimate()". Returns the fit invisibly.
require_tree_fit <- function(fit, what, call = sys.call(-1L)) {
  if (identical(fit$method, "tree")) return(invisible(fit))
  velmora_stop(sprintf(paste0("%s needs a model whose directed edges form a tree, and here %s. velmora decided ",
                              "this model by the generic rank test, which tells which parameters are identified ",
                              "(as.data.frame() of the result) but gives no formula to compute them from the ",
                              "covariance matrix: estimate it with lavaan::sem() instead, after fixing or ",
                              "leaving out the parameters that are not identified"),
                       what, fit$model$problem),
               "not_a_tree", call)
}

# --- seeds and primes --------------------------------------------------------

# `count` seeds of 64 bits from R's generator, as decimal strings: two uniform
# draws per seed, the high and the low 32 bits, drawn seed after seed so that
# a list of models gets the seeds that one call per model would.
draw_seeds <- function(count) {
  u <- floor(stats::runif(2L * count) * 2^32)
  high <- u[c(TRUE, FALSE)]
  low <- u[c(FALSE, TRUE)]
  as.character(gmp::as.bigz(high) * gmp::as.bigz(2)^32 + gmp::as.bigz(low))
}

two_64 <- "18446744073709551616"

seed_argument <- function(seed, count, call) {
  if (is.null(seed)) return(NULL)
  # velmora(model, pairs): the bidirected pairs belong to the model.
  if (is.data.frame(seed) || is.matrix(seed)) {
    velmora_stop(sprintf(paste0("seed is %s, which looks like the bidirected pairs of the model; velmora() takes ",
                                "the model, then the seed: give the pairs to velmora_model(edges, pairs) and ",
                                "identify that, velmora(velmora_model(edges, pairs))"),
                         describe_value(seed)),
                 c("misplaced_argument", "bad_argument"), call)
  }
  if (inherits(seed, "bigz")) seed <- as.character(seed)
  if (is.numeric(seed) && !anyNA(seed) && all(seed >= 0 & seed == round(seed) & seed <= 2^53)) {
    seed <- format_number(seed)
  }
  if (!decimal_strings(seed, count)) {
    velmora_stop(sprintf(paste0("seed should be NULL or %s of a number from 0 to 2^64 - 1 ",
                                "(the seed of an earlier result), not %s"),
                         decimal_strings_wanted(count), short_value(seed)),
                 "bad_argument", call)
  }
  too_big <- gmp::as.bigz(seed) >= gmp::as.bigz(two_64)
  if (any(too_big)) {
    velmora_stop(sprintf("seed %s is too large: a seed is a number from 0 to 2^64 - 1", seed[which(too_big)[1]]),
                 "bad_argument", call)
  }
  seed
}

prime_argument <- function(prime, count, call) {
  if (is.null(prime)) return(NULL)
  if (inherits(prime, "bigz")) prime <- as.character(prime)
  if (!decimal_strings(prime, count)) {
    velmora_stop(sprintf(paste0("prime should be NULL or %s such as \"288230376151711813\" ",
                                "(numbers lose digits beyond 2^53), not %s"),
                         decimal_strings_wanted(count), short_value(prime)),
                 "bad_argument", call)
  }
  value <- gmp::as.bigz(prime)
  bad <- which(value < gmp::pow.bigz(2, 58) | value >= gmp::pow.bigz(2, 59) | gmp::isprime(value) == 0L)
  if (length(bad) > 0L) {
    velmora_stop(sprintf("prime %s should be a prime between 2^58 and 2^59, such as the prime of an earlier result",
                         prime[bad[1]]), "bad_argument", call)
  }
  as.character(value)
}

# Whether x holds 1 or `count` strings of decimal digits, none missing.
decimal_strings <- function(x, count) {
  is.character(x) && length(x) %in% c(1L, count) && !anyNA(x) && all(grepl("^[0-9]+$", x))
}

# "a decimal string" for one model, "1 or 5 decimal strings" for five.
decimal_strings_wanted <- function(count) {
  if (count == 1L) "a decimal string" else sprintf("1 or %d decimal strings", count)
}

short_value <- function(x) {
  text <- paste(deparse(x, width.cutoff = 60L)[1], collapse = "")
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}
