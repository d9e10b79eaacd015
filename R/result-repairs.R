# Verified repairs of a model that is not identified. The candidates are the
# changes a modeller would make to the parameters that move along the free
# directions (R/repair-candidates.R, in rank order), the options of the whole
# model that its kind makes meaningful, and the smallest sets of changes that
# remove every free direction. Each is tried by running the engine again on
# the changed RAM form (the prepared model, not the syntax read again), with
# the run's seed and prime, and kept only if it removes a free direction.
# Each repair carries the lavaan syntax that makes it, when the model was
# given as syntax.

# The largest number of changed models run for a model: each costs one run
# of the engine on a model that is no plain mixed graph, whose time grows
# about as the square of the free parameters; 60 up to 100 parameters, fewer
# beyond, and none beyond 500 (the free directions are still named). A number
# of the model alone, so that the same model gets the same repairs on any
# machine. The search for sets has a budget of its own, of the same size;
# most models use a fraction of either, a few changes of each kind for each
# free direction.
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
  roles <- variable_roles(model)
  candidates <- repair_candidates(model, engine$directions, skip, roles)
  # Each entry of `batch` is a list of changes made together; the engine runs
  # every changed model of the batch on the RAM form read once (the model's
  # own, or `spec`), on threads of its own until wait() (NA for a change it
  # refuses).
  launch <- function(batch, spec = model$spec) {
    pending <- tryCatch(velmora_ram_changes_start(spec, lapply(batch, change_steps), fit$seed, fit$prime),
                        error = function(e) NULL)
    refused <- rep(NA_integer_, length(batch))
    list(ready = function() is.null(pending) || velmora_ram_changes_ready(pending),
         wait = function() {
           if (is.null(pending)) return(refused)
           tryCatch(as.integer(core_call(velmora_ram_changes_wait(pending, spec$n_parameters), fit$seed)),
                    velmora_error = function(e) refused)
         })
  }
  trials <- option_trials(fit, launch, roles)
  # A change is kept when the rerun has fewer free directions and, for a
  # model given as syntax, when the change can be written in it (a template
  # is written by the user, once its value is known).
  #
  # The changed models run on threads while R writes the syntax of the
  # changes in order, as far as it gets before they are done; the rest is
  # written for those kept. Which syntax is written ahead depends on the
  # machine, the syntax itself does not.
  verify <- function(changes) {
    changes <- utils::head(changes, max(0L, budget))
    if (length(changes) == 0L) return(structure(list(), positions = integer(0)))
    budget <<- budget - length(changes)
    written <- vector("list", length(changes))
    runs <- launch(lapply(changes, list))
    ahead <- 0L
    while (ahead < length(changes) && !runs$ready()) {
      ahead <- ahead + 1L
      written[ahead] <- list(changes_syntax(model, changes[ahead]))
    }
    after <- runs$wait()
    kept <- list()
    positions <- integer(0)
    for (i in which(!is.na(after) & after < before)) {
      change <- changes[[i]]
      syntax <- if (is.null(written[[i]])) changes_syntax(model, list(change)) else written[[i]]
      if (!is.null(model$syntax) && is.na(syntax) && change$type != "template") next
      kept[[length(kept) + 1L]] <- c(change, list(after = after[i], syntax = syntax))
      positions <- c(positions, i)
    }
    # Where each kept change stands among those tried.
    attr(kept, "positions") <- positions
    kept
  }
  classes <- vapply(candidates, `[[`, "", "class")
  verified <- verify_by_direction(candidates[classes != "different roles"], verify, length(engine$directions))
  # An equality of different roles only for a direction that nothing else
  # pins.
  pinned <- unique(unlist(lapply(verified, `[[`, "directions")))
  last <- candidates[classes == "different roles"]
  last <- last[!vapply(last, function(change) all(change$directions %in% pinned), TRUE)]
  verified <- c(verified, verify_by_direction(last, verify, length(engine$directions)))
  options <- option_repairs(fit, before, trials)
  budget <- repair_budget(model$spec$n_parameters)
  sets <- repair_sets(model, verified, launch, list(left = function() budget, charge = function(n) budget <<- budget - n),
                      length(engine$directions))
  named <- parameter_names(model, seq_len(model$spec$n_parameters))
  rows <- c(lapply(verified, function(v) single_row(model, v, named)), options, sets)
  if (length(rows) == 0L) return(empty_repairs())
  columns <- c(names(empty_repairs()), "rank")
  out <- as.data.frame(lapply(stats::setNames(columns, columns), function(column) {
    unlist(lapply(rows, `[[`, column))
  }), stringsAsFactors = FALSE)
  out <- out[!duplicated(out$repair), , drop = FALSE]
  # Repairs that identify the model first, the fewest changes first, then
  # by class and as found.
  rank <- match(out$kind, c(repair_classes, "whole model"))
  rank[out$type %in% c("set", "option")] <- out$rank[out$type %in% c("set", "option")]
  out <- out[order(out$free_directions > 0L, out$changes, rank, seq_len(nrow(out))), , drop = FALSE]
  out$rank <- NULL
  rownames(out) <- NULL
  out
}

# The candidates of each free direction are tried in rank order, a few of
# every direction and kind at a time, until each direction has
# `per_kind` verified changes of each kind or has none left: the best
# changes of every kind for every direction, in as few batches as there are
# rounds. A change counts for every direction whose parameters it touches.
# The verified changes are returned in rank order.
repairs_per_kind <- 3L

verify_by_direction <- function(candidates, verify, directions, per_kind = repairs_per_kind) {
  if (length(candidates) == 0L) return(list())
  # member[i, d]: candidate i touches direction d.
  member <- matrix(FALSE, length(candidates), directions)
  member[cbind(rep(seq_along(candidates), lengths(lapply(candidates, `[[`, "directions"))),
               unlist(lapply(candidates, `[[`, "directions")))] <- TRUE
  kind <- match(vapply(candidates, `[[`, "", "class"), repair_classes)
  tried <- rep(FALSE, length(candidates))
  found <- matrix(0L, directions, length(repair_classes))
  kept <- list()
  rank <- integer(0)
  repeat {
    batch <- integer(0)
    for (d in seq_len(directions)) {
      of_d <- which(!tried & member[, d])
      for (k in unique(kind[of_d])) {
        wanted <- per_kind - found[d, k]
        if (wanted > 0L) batch <- c(batch, utils::head(of_d[kind[of_d] == k], wanted))
      }
    }
    batch <- sort(unique(batch))
    if (length(batch) == 0L) break
    tried[batch] <- TRUE
    verified <- verify(candidates[batch])
    kept <- c(kept, verified)
    rank <- c(rank, batch[attr(verified, "positions")])
    for (v in verified) {
      k <- match(v$class, repair_classes)
      found[v$directions, k] <- found[v$directions, k] + 1L
    }
  }
  kept[order(rank)]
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
single_row <- function(model, v, named = NULL) {
  list(direction = as.integer(v$direction), type = v$type, kind = v$class, repair = change_words(model, v, named),
       reason = v$reason, free_directions = v$after, changes = 1L, syntax = v$syntax, options = NA_character_,
       rank = match(v$class, repair_classes))
}

# `named` holds every parameter's name when the caller has them (a search
# words many changes of one model).
change_words <- function(model, change, named = NULL) {
  name_of <- function(k) if (is.null(named)) parameter_names(model, k) else named[k]
  if (change$type == "equal") {
    return(sprintf("set %s equal to %s", name_of(change$parameter), name_of(change$other)))
  }
  names <- name_of(change$parameter)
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
# direction, found greedily: from the best change of each kind that leaves
# directions, the next change in rank order that removes one more, until
# none is left. A set is kept once, the textbook set (the best ranked)
# first.
#
# The greedy walk tries one change at a time, each with the changes taken so
# far; its runs are made in batches by predicting the walk (removes_more()).
# The batch holds the run of every change of the predicted walk, each with
# the changes predicted before it, up to the change that would remove the
# last direction. Its runs are read in order: each is the walk's
# own run as long as every prediction before it held, so the walk takes its
# outcome, and the first outcome that was not predicted ends the batch (the
# runs after it were made with the wrong changes before them and are
# dropped). The set found is the one that one change at a time finds; the
# budget counts the changes the walk tries, as one at a time would.
#
# `launch` starts a batch and gives its ready() and wait(): the syntax of the
# set that the predicted walk ends in is written while the batch runs, and
# kept when the walk ends there.
repair_sets <- function(model, verified, launch, budget, directions) {
  partial <- Filter(function(v) v$after > 0L && v$type != "template", verified)
  if (length(partial) < 2L) return(list())
  found <- list()
  keys <- character(0)
  # The starts: the best change of each kind, up to three kinds, so that a
  # set of one kind (the random intercepts of a cross-lagged panel at 0) is
  # found beside one of exclusions.
  starts <- utils::head(which(!duplicated(vapply(partial, `[[`, "", "class"))), 3L)
  classes <- vapply(partial, `[[`, "", "class")
  for (start in starts) {
    chosen <- partial[start]
    left <- partial[[start]]$after
    used <- c(partial[[start]]$parameter, partial[[start]]$other)
    # The next change that removes one more direction, those of the start's
    # kind first and then in rank order. A change that also fixes
    # covariances already fixed by the set keeps the rest of itself.
    queue <- setdiff(c(which(classes == classes[start]), which(classes != classes[start])), start)
    at <- 1L
    size <- set_batch
    predicted <- NULL
    first <- TRUE
    while (left > 0L && at <= length(queue) && budget$left() > 0L) {
      batch <- list()
      expect <- logical(0)
      ahead <- list(chosen = chosen, used = used, left = left)
      while (at <= length(queue) && length(batch) < min(size, budget$left())) {
        candidate <- without_used(partial[[queue[at]]], ahead$used)
        if (!is.null(candidate)) {
          news <- removes_more(candidate, ahead$chosen, directions)
          batch[[length(batch) + 1L]] <- c(candidate, list(position = at, context = list(ahead$chosen)))
          expect <- c(expect, news)
          if (news) {
            ahead$chosen <- c(ahead$chosen, list(candidate))
            ahead$used <- c(ahead$used, candidate$parameter, candidate$other)
            ahead$left <- ahead$left - 1L
            if (ahead$left <= 0L) {
              at <- at + 1L
              break
            }
          }
        }
        at <- at + 1L
      }
      if (length(batch) == 0L) break
      changes <- lapply(batch, function(b) c(b$context[[1]], list(b[setdiff(names(b), c("position", "context"))])))
      runs <- launch(changes)
      # Only on a start's first batch: a walk once missed is as likely missed
      # again, and writing its set would be work thrown away.
      if (first && ahead$left <= 0L && !runs$ready()) {
        predicted <- list(chosen = ahead$chosen, syntax = changes_syntax(model, ahead$chosen))
      }
      after <- runs$wait()
      first <- FALSE
      tried <- 0L
      for (j in seq_along(batch)) {
        tried <- j
        b <- batch[[j]]
        better <- !is.na(after[j]) && after[j] < left
        if (better) {
          chosen <- c(chosen, list(b[setdiff(names(b), c("position", "context"))]))
          left <- after[j]
          used <- c(used, b$parameter, b$other)
        }
        if (better != expect[j] || left == 0L) {
          at <- b$position + 1L
          break
        }
      }
      budget$charge(tried)
      # A walk that the prediction missed soon gets a shorter batch next,
      # twice the runs that held.
      size <- if (tried < length(batch)) max(4L, 2L * tried) else set_batch
    }
    if (left != 0L) next
    key <- paste(sort(vapply(chosen, change_key, "")), collapse = "; ")
    if (key %in% keys) next
    keys <- c(keys, key)
    syntax <- if (!is.null(predicted) && identical(predicted$chosen, chosen)) predicted$syntax else {
      changes_syntax(model, chosen)
    }
    if (!is.null(model$syntax) && is.na(syntax)) next
    kinds <- vapply(chosen, `[[`, "", "class")
    found[[length(found) + 1L]] <- list(
      direction = NA_integer_, type = "set",
      kind = if (any(kinds == "different roles")) "different roles" else "smallest set",
      repair = paste(vapply(chosen, function(v) change_words(model, v), ""), collapse = "; "),
      reason = paste(unique(vapply(chosen, `[[`, "", "reason")), collapse = "; "),
      free_directions = 0L, changes = length(chosen), syntax = syntax, options = NA_character_,
      rank = max(match(kinds, repair_classes)) + mean(match(kinds, repair_classes)) / 10)
  }
  found
}

# Whether a change is expected to remove one more direction from a set: the
# directions it touches, with those of the changes of the set that touch any
# of them, are more than those changes removed alone (each removed
# `directions` less its free directions after). Fixing a second loading of
# one specific factor touches the direction that the first already removed;
# a second exclusion of a reciprocal pair touches the pair's two directions,
# of which the first removed one. A wrong guess costs runs, never the set.
removes_more <- function(change, chosen, directions) {
  touches <- lapply(chosen, `[[`, "directions")
  meets <- vapply(touches, function(t) any(t %in% change$directions), TRUE)
  region <- unique(c(change$directions, unlist(touches[meets])))
  removed <- sum(directions - vapply(chosen[meets], `[[`, 0L, "after"))
  length(region) > removed
}

# The most runs of a batch of the search for sets.
set_batch <- 16L

# The change without the parameters that a set already fixed: NULL when it
# changes one of them itself; a fix of a variance with its covariances keeps
# the covariances not yet fixed.
without_used <- function(change, used) {
  if (change$parameter[1] %in% used || isTRUE(change$other %in% used)) return(NULL)
  keep <- c(TRUE, !change$parameter[-1] %in% used)
  change$parameter <- change$parameter[keep]
  change$value <- change$value[keep]
  change
}

# A change as the steps of the engine's changed models: each parameter fixed
# at its value, or the parameter made equal to the other; parameters as
# numbered in the model.
change_steps <- function(changes) {
  if (length(changes) == 1L) return(change_step(changes[[1]]))
  steps <- lapply(changes, change_step)
  list(parameter = unlist(lapply(steps, `[[`, "parameter")), value = unlist(lapply(steps, `[[`, "value")),
       other = unlist(lapply(steps, `[[`, "other")))
}

change_step <- function(change) {
  if (change$type == "equal") {
    return(list(parameter = as.integer(change$parameter), value = NA_character_, other = as.integer(change$other)))
  }
  list(parameter = as.integer(change$parameter), value = as.character(change$value),
       other = rep(NA_integer_, length(change$parameter)))
}
