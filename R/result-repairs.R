# Verified repairs of a model that is not identified. For each free direction
# (the support of a basis vector of the Jacobian's null space: parameters
# that move together), the single changes that could pin it: fix one of its
# parameters (a loading, variance or composite weight at 1; a regression,
# covariance or intercept at 0), set it equal to another parameter of the
# same kind, or scale the latent variables by std.lv = TRUE. Each is tried by
# running the engine again on the changed model, with the run's seed and
# prime, and kept only if it removes a free direction. Each repair carries
# the lavaan syntax that makes it, when the model was given as syntax.

# The number of changes tried for a model: each costs one run of the engine
# on a model that is no plain mixed graph, whose time grows about as the
# square of the free parameters; 60 up to 100 parameters, fewer beyond, and
# none beyond 500 (the free directions are still named). A number of the
# model alone, so that the same model gets the same repairs on any machine.
repair_budget <- function(q) {
  if (q > 500L) return(0L)
  if (q <= 100L) return(60L)
  max(5L, as.integer(floor(60 * (100 / q)^2)))
}

find_repairs <- function(fit) {
  engine <- fit$engine
  if (is.null(engine) || isTRUE(engine$identified_model) || length(engine$directions) == 0L) return(NULL)
  model <- fit$model
  before <- engine$free_directions
  params <- model$parameters
  in_constraints <- constrained_parameters(model$spec)
  tried <- character(0)
  rows <- list()
  budget <- repair_budget(model$spec$n_parameters)
  if (budget == 0L) {
    out <- empty_repairs()
    attr(out, "note") <- "repairs are not searched for models of more than 500 free parameters"
    return(out)
  }
  for (d in seq_along(engine$directions)) {
    for (k in engine$directions[[d]]) {
      if (k %in% in_constraints) next
      first <- match(k, params$parameter)
      candidates <- list(list(type = "fix", parameter = k, value = fix_value(params$op[first], params$lhs[first] == params$rhs[first])))
      same <- same_kind(params, first, model$latent)
      for (r in utils::head(setdiff(same, c(k, in_constraints)), 2L)) {
        candidates[[length(candidates) + 1L]] <- list(type = "equal", parameter = k, other = r)
      }
      for (change in candidates) {
        id <- change_key(change)
        if (id %in% tried || budget <= 0L) next
        tried <- c(tried, id)
        budget <- budget - 1L
        after <- tryCatch(engine_run(list(spec = change_spec(model$spec, change)), fit$seed, fit$prime)$free_directions,
                          velmora_error = function(e) NA_integer_)
        if (!is.na(after) && after < before) {
          rows[[length(rows) + 1L]] <- repair_row(fit, d, change, after)
        }
      }
    }
  }
  std <- std_lv_repair(fit, before)
  if (!is.null(std)) rows <- c(rows, list(std))
  if (length(rows) == 0L) return(empty_repairs())
  out <- data.frame(lapply(stats::setNames(names(rows[[1]]), names(rows[[1]])),
                           function(column) unlist(lapply(rows, `[[`, column))), stringsAsFactors = FALSE)
  out <- out[!duplicated(out[, c("direction", "repair")]), , drop = FALSE]
  rownames(out) <- NULL
  out
}

empty_repairs <- function() {
  data.frame(direction = integer(0), type = character(0), repair = character(0), free_directions = integer(0),
             syntax = character(0), options = character(0), stringsAsFactors = FALSE)
}

change_key <- function(change) {
  if (change$type == "fix") sprintf("fix %d", change$parameter) else {
    sprintf("equal %d %d", min(change$parameter, change$other), max(change$parameter, change$other))
  }
}

# Loadings, variances, weights and the scale factors of ordinal variables
# are fixed at 1 (the scale of a latent variable or response), the others at
# 0 (leaving the path or covariance out).
fix_value <- function(op, diagonal) {
  if (op %in% c("=~", "<~", "~*~") || (op == "~~" && diagonal)) "1" else "0"
}

# Free parameters of the same kind as row `first` of the parameter table:
# same operator and group, both variances or both covariances, of latent
# variables or of observed ones alike (a factor's variance is not equated
# with a residual variance).
same_kind <- function(params, first, latent) {
  variance <- params$lhs == params$rhs
  of_latent <- params$lhs %in% latent & params$op %in% c("~~", "~1")
  k <- params$op == params$op[first] & params$group == params$group[first] & variance == variance[first] &
    of_latent == of_latent[first]
  unique(params$parameter[k])
}

constrained_parameters <- function(spec) {
  tokens <- unlist(c(lapply(spec$constraints, `[[`, "program"), spec$defined))
  as.integer(sub("^p", "", grep("^p[0-9]+$", tokens, value = TRUE)))
}

# The RAM form with one parameter fixed at a value or made equal to
# another; the parameters after it are renumbered.
change_spec <- function(spec, change) {
  k <- change$parameter
  e <- spec$entries
  hit <- e$kind == "free" & e$param %in% k
  if (change$type == "fix") {
    if (change$value == "0") {
      e <- e[!hit, , drop = FALSE]
    } else {
      e$kind[hit] <- "fixed"
      e$value[hit] <- change$value
      e$param[hit] <- NA_integer_
    }
    replacement <- change$value
  } else {
    e$param[hit] <- change$other
    replacement <- sprintf("p%d", change$other)
  }
  shift <- function(j) ifelse(j > k, j - 1L, j)
  e$param <- shift(e$param)
  rewrite <- function(program) {
    program[program == sprintf("p%d", k)] <- replacement
    numbered <- grepl("^p[0-9]+$", program)
    program[numbered] <- sprintf("p%d", shift(as.integer(sub("^p", "", program[numbered]))))
    program
  }
  spec$entries <- e
  spec$n_parameters <- spec$n_parameters - 1L
  spec$constraints <- lapply(spec$constraints, function(cc) {
    cc$program <- rewrite(cc$program)
    if (!is.na(cc$target)) cc$target <- shift(cc$target)
    cc
  })
  spec$defined <- lapply(spec$defined, rewrite)
  spec
}

repair_row <- function(fit, direction, change, after) {
  model <- fit$model
  name <- parameter_names(model, change$parameter)
  text <- if (change$type == "fix") {
    sprintf("fix %s at %s", name, change$value)
  } else {
    sprintf("set %s equal to %s", name, parameter_names(model, change$other))
  }
  list(direction = as.integer(direction), type = change$type, repair = text, free_directions = as.integer(after),
       syntax = repair_syntax(model, change), options = NA_character_)
}

# std.lv = TRUE for a model with latent variables read from syntax: every
# latent variable scaled by its variance instead of a first loading.
std_lv_repair <- function(fit, before) {
  model <- fit$model
  if (length(model$latent) == 0L || is.null(model$syntax) || isTRUE(model$options$std.lv)) return(NULL)
  # Only a direction that moves a loading or a latent variable's variance can
  # be pinned by the scale of the latent variables.
  p <- model$parameters
  scale <- unique(p$parameter[p$op == "=~" | (p$op == "~~" & p$lhs == p$rhs & p$lhs %in% model$latent)])
  if (!any(unlist(fit$engine$directions) %in% scale)) return(NULL)
  options <- utils::modifyList(model$options, list(std.lv = TRUE))
  changed <- tryCatch(do.call(velmora_model, c(list(model$syntax, fun = model$fun), options)),
                      velmora_error = function(e) NULL)
  if (is.null(changed)) return(NULL)
  after <- tryCatch(engine_run(changed, fit$seed, fit$prime)$free_directions, velmora_error = function(e) NA_integer_)
  if (is.na(after) || after >= before) return(NULL)
  list(direction = NA_integer_, type = "option", repair = "std.lv = TRUE", free_directions = as.integer(after),
       syntax = model$syntax, options = "std.lv = TRUE")
}
