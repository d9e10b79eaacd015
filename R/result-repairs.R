# Verified repairs of a model that is not identified. The candidates are the
# changes a modeller would make to the parameters that move along the free
# directions (R/repair-candidates.R, in rank order), the options of the whole
# model that its kind makes meaningful, and the smallest sets of changes that
# remove every free direction. Each is tried by running the engine again on
# the changed RAM form (the prepared model, not the syntax read again), with
# the run's seed and prime, and kept only if it removes a free direction.
# Each repair carries the lavaan syntax that makes it, when the model was
# given as syntax.

# The number of changes tried for a model: each costs one run of the engine
# on a model that is no plain mixed graph, whose time grows about as the
# square of the free parameters; 60 up to 100 parameters, fewer beyond, and
# none beyond 500 (the free directions are still named). A number of the
# model alone, so that the same model gets the same repairs on any machine.
# The search for sets has a budget of its own, of the same size.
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
  budget <- repair_budget(model$spec$n_parameters)
  if (budget == 0L) {
    out <- empty_repairs()
    attr(out, "note") <- "repairs are not searched for models of more than 500 free parameters"
    return(out)
  }
  # Parameters inside a constraint (==) keep it: fixing one would rewrite the
  # constraint. Those of defined parameters (:=) are repaired like any other.
  skip <- constrained_parameters(model$spec)
  candidates <- repair_candidates(model, engine$directions, skip)
  run <- function(changes) {
    spec <- tryCatch(apply_changes(model$spec, changes), error = function(e) NULL)
    if (is.null(spec)) return(NA_integer_)
    tryCatch(engine_run(list(spec = spec), fit$seed, fit$prime)$free_directions,
             velmora_error = function(e) NA_integer_)
  }
  verified <- list()
  # A change is kept when the rerun has fewer free directions and, for a
  # model given as syntax, when the change can be written in it (a template
  # is written by the user, once its value is known).
  try_single <- function(change) {
    budget <<- budget - 1L
    after <- run(list(change))
    if (is.na(after) || after >= before) return(NULL)
    syntax <- changes_syntax(model, list(change))
    if (!is.null(model$syntax) && is.na(syntax) && change$type != "template") return(NULL)
    c(change, list(after = as.integer(after), syntax = syntax))
  }
  classes <- vapply(candidates, `[[`, "", "class")
  for (change in candidates[classes != "different roles"]) {
    if (budget <= 0L) break
    kept <- try_single(change)
    if (!is.null(kept)) verified[[length(verified) + 1L]] <- kept
  }
  # An equality of different roles only for a direction that nothing else
  # pins.
  pinned <- unique(vapply(verified, `[[`, 0L, "direction"))
  for (change in candidates[classes == "different roles"]) {
    if (budget <= 0L) break
    if (change$direction %in% pinned) next
    kept <- try_single(change)
    if (!is.null(kept)) verified[[length(verified) + 1L]] <- kept
  }
  options <- option_repairs(fit, before)
  sets <- repair_sets(model, verified, run, repair_budget(model$spec$n_parameters))
  rows <- c(lapply(verified, function(v) single_row(model, v)), options, sets)
  if (length(rows) == 0L) return(empty_repairs())
  out <- do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE))
  out <- out[!duplicated(out$repair), , drop = FALSE]
  # Repairs that identify the model first, the fewest changes first, then
  # by class and as found.
  rank <- match(out$kind, c(repair_classes, "whole model"))
  rank[out$type == "set"] <- out$rank[out$type == "set"]
  out <- out[order(out$free_directions > 0L, out$changes, rank, seq_len(nrow(out))), , drop = FALSE]
  out$rank <- NULL
  rownames(out) <- NULL
  out
}

empty_repairs <- function() {
  data.frame(direction = integer(0), type = character(0), kind = character(0), repair = character(0),
             reason = character(0), free_directions = integer(0), changes = integer(0), syntax = character(0),
             options = character(0), stringsAsFactors = FALSE)
}

constrained_parameters <- function(spec) {
  tokens <- unlist(lapply(spec$constraints, `[[`, "program"))
  as.integer(sub("^p", "", grep("^p[0-9]+$", tokens, value = TRUE)))
}

# A verified change as a row of the table.
single_row <- function(model, v) {
  list(direction = as.integer(v$direction), type = v$type, kind = v$class, repair = change_words(model, v),
       reason = v$reason, free_directions = v$after, changes = 1L, syntax = v$syntax, options = NA_character_,
       rank = match(v$class, repair_classes))
}

change_words <- function(model, change) {
  if (change$type == "equal") {
    return(sprintf("set %s equal to %s", parameter_names(model, change$parameter),
                   parameter_names(model, change$other)))
  }
  names <- parameter_names(model, change$parameter)
  if (change$type == "template") {
    lhs <- model$parameters$lhs[match(change$parameter, model$parameters$parameter)]
    return(sprintf("fix %s at (1 - reliability) * var(%s)", names[1], lhs))
  }
  text <- sprintf("fix %s at %s", names[1], change$value[1])
  if (length(names) > 1L) {
    text <- sprintf("%s, with its %s %s", text, plural(length(names) - 1L, "covariance"), and_list(names[-1]))
  }
  text
}

# The smallest sets of verified changes that together remove every free
# direction, found greedily: from each of the first few changes that leave
# directions, the next change in rank order that removes one more, until
# none is left. A set is kept once, the textbook set (the best ranked)
# first.
repair_sets <- function(model, verified, run, budget) {
  partial <- Filter(function(v) v$after > 0L && v$type != "template", verified)
  if (length(partial) < 2L) return(list())
  found <- list()
  keys <- character(0)
  for (start in utils::head(seq_along(partial), 3L)) {
    chosen <- partial[start]
    left <- partial[[start]]$after
    used <- partial[[start]]$parameter
    for (j in seq_along(partial)) {
      if (left == 0L || budget <= 0L) break
      candidate <- partial[[j]]
      if (j == start || any(c(candidate$parameter, candidate$other) %in% used)) next
      budget <- budget - 1L
      after <- run(c(chosen, list(candidate)))
      if (!is.na(after) && after < left) {
        chosen <- c(chosen, list(candidate))
        left <- after
        used <- c(used, candidate$parameter, candidate$other)
      }
    }
    if (left != 0L) next
    key <- paste(sort(vapply(chosen, change_key, "")), collapse = "; ")
    if (key %in% keys) next
    keys <- c(keys, key)
    syntax <- changes_syntax(model, chosen)
    if (!is.null(model$syntax) && is.na(syntax)) next
    classes <- vapply(chosen, `[[`, "", "class")
    found[[length(found) + 1L]] <- list(
      direction = NA_integer_, type = "set",
      kind = if (any(classes == "different roles")) "different roles" else "smallest set",
      repair = paste(vapply(chosen, function(v) change_words(model, v), ""), collapse = "; "),
      reason = paste(unique(vapply(chosen, `[[`, "", "reason")), collapse = "; "),
      free_directions = 0L, changes = length(chosen), syntax = syntax, options = NA_character_,
      rank = max(match(classes, repair_classes)) + mean(match(classes, repair_classes)) / 10)
  }
  found
}

# The RAM form with a list of changes made one after the other; the
# parameters keep their numbers of the original form in `changes`, and are
# renumbered as each change removes one.
apply_changes <- function(spec, changes) {
  now <- seq_len(spec$n_parameters)
  gone <- function(k) {
    now[which(now == k)] <<- NA_integer_
    later <- which(now > k)
    now[later] <<- now[later] - 1L
  }
  for (change in changes) {
    if (change$type == "equal") {
      k <- now[change$parameter]
      other <- now[change$other]
      if (is.na(k) || is.na(other) || k == other) stop("the change meets an earlier one")
      spec <- change_spec(spec, list(type = "equal", parameter = k, other = other))
      now[which(now == k)] <- other
      later <- which(now > k)
      now[later] <- now[later] - 1L
      next
    }
    for (i in seq_along(change$parameter)) {
      k <- now[change$parameter[i]]
      if (is.na(k)) stop("the change meets an earlier one")
      spec <- change_spec(spec, list(type = "fix", parameter = k, value = change$value[i]))
      gone(k)
    }
  }
  spec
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
