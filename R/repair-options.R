# Repairs of the whole model: lavaan's options that scale or free many
# parameters at once, offered only where the model's kind makes them
# meaningful, and each verified by reading the model again with the option
# and running the engine on it.
#   std.lv = TRUE     for common factors, measured by free loadings, whose
#                     loadings or variances move (not for the fixed loadings
#                     of a growth model or a random intercept);
#   orthogonal = TRUE for common factors whose covariances move (the usual
#                     bifactor model; not the random effects of growth);
#   auto.fix.first    for lavaan(), where a latent variable has no marker;
#   auto.fix.single   for lavaan(), where the residual variance of a single
#                     indicator moves;
#   group.equal       for several groups, where parameters of a later group
#                     move: the kinds they are of, each with the steps of
#                     measurement invariance below it (equal intercepts
#                     presuppose equal loadings), added to those the model
#                     has.

# The options tried for a model, with the runs of those that are changes of
# the prepared model (orthogonal = TRUE, and std.lv = TRUE where lavaan's
# reading of it is plain) started on threads of their own: option_trials()
# is called before the search of single changes, which goes on meanwhile,
# and option_repairs() reads their results after it. `launch` is the
# search's own (find_repairs()), `roles` the model's variable_roles().
option_trials <- function(fit, launch, roles = variable_roles(fit$model)) {
  model <- fit$model
  if (is.null(model$syntax) || length(model$latent) == 0L) return(list())
  p <- model$parameters
  moving <- p[p$parameter %in% unlist(fit$engine$directions), , drop = FALSE]
  options <- model$options
  variance <- moving$op == "~~" & moving$lhs == moving$rhs
  common <- setdiff(unique(p$lhs[p$op == "=~"]), roles$random)
  tried <- list()
  if (!isTRUE(options$std.lv) && any((moving$op == "=~" | variance) & moving$lhs %in% common)) {
    tried$std.lv <- "every latent variable scaled by a unit variance instead of a marker"
  }
  if (!isTRUE(options$orthogonal) &&
      any(moving$op == "~~" & !variance & moving$lhs %in% common & moving$rhs %in% common)) {
    tried$orthogonal <- "uncorrelated latent variables, as in the usual bifactor model"
  }
  if (identical(model$fun, "lavaan")) {
    if (!isTRUE(options$auto.fix.first) && any(roles$scale_free %in% c(moving$lhs, moving$rhs))) {
      tried$auto.fix.first <- "the first indicator of every latent variable as its marker"
    }
    single <- names(roles$factors)[vapply(names(roles$factors), function(v) {
      any(vapply(roles$factors[[v]], function(f) length(roles$indicators[[f]]) == 1L, TRUE))
    }, TRUE)]
    if (!isTRUE(options$auto.fix.single) && any(variance & moving$lhs %in% single)) {
      tried$auto.fix.single <- "no measurement error in the indicator of a latent variable measured once"
    }
  }
  lapply(names(tried), function(name) {
    trial <- list(name = name, reason = tried[[name]])
    if (name == "orthogonal") {
      # orthogonal = TRUE fixes at 0 the covariances of latent variables that
      # the defaults added (those the syntax writes stay free): a change of
      # the prepared model, run without reading the syntax again.
      added <- unique(p$parameter[p$op == "~~" & p$lhs != p$rhs & p$lhs %in% model$latent &
                                    p$rhs %in% model$latent & !p$user])
      if (length(added) == 0L) return(c(trial, list(skip = TRUE)))
      trial$runs <- launch(list(list(list(type = "fix", parameter = added, value = rep("0", length(added))))))
    } else if (name == "std.lv" && !is.null(std <- std_lv_change(model))) {
      if (length(std$fix) == 0L && identical(std$spec, model$spec)) return(c(trial, list(skip = TRUE)))
      trial$runs <- launch(list(list(list(type = "fix", parameter = std$fix, value = rep("1", length(std$fix))))),
                           std$spec)
    }
    trial
  })
}

option_repairs <- function(fit, before, trials) {
  model <- fit$model
  if (is.null(model$syntax)) return(list())
  if (length(model$latent) == 0L) return(group_equal_repairs(fit, model, NULL, before))
  p <- model$parameters
  moving <- p[p$parameter %in% unlist(fit$engine$directions), , drop = FALSE]
  out <- group_equal_repairs(fit, model, moving, before)
  for (trial in trials) {
    if (isTRUE(trial$skip)) next
    name <- trial$name
    after <- if (!is.null(trial$runs)) trial$runs$wait() else {
      changed <- utils::modifyList(model$options, stats::setNames(list(TRUE), name))
      again <- tryCatch(do.call(velmora_model, c(list(model$syntax, fun = model$fun), changed)),
                        velmora_error = function(e) NULL)
      if (is.null(again)) next
      tryCatch(engine_run(again, fit$seed, fit$prime)$free_directions, velmora_error = function(e) NA_integer_)
    }
    if (is.na(after) || after >= before) next
    text <- sprintf("%s = TRUE", name)
    out[[length(out) + 1L]] <- list(direction = NA_integer_, type = "option", kind = "whole model", repair = text,
                                    reason = trial$reason, free_directions = as.integer(after), changes = 1L,
                                    syntax = model$syntax, options = text, rank = length(repair_classes) + 1L)
  }
  out
}

# The steps of measurement invariance, in order, and the kind of group.equal
# that each operator's rows belong to.
invariance_steps <- c("loadings", "thresholds", "intercepts", "residuals")

group_equal_kind <- function(op, lhs, rhs, latent) {
  ifelse(op == "=~", "loadings",
  ifelse(op == "|", "thresholds",
  ifelse(op == "~1" & !lhs %in% latent, "intercepts",
  ifelse(op == "~1", "means",
  ifelse(op == "~", "regressions",
  ifelse(op == "~~" & lhs == rhs & !lhs %in% latent, "residuals",
  ifelse(op == "~~" & lhs != rhs & !lhs %in% latent, "residual.covariances",
  ifelse(op == "~~" & lhs == rhs, "lv.variances",
  ifelse(op == "~~", "lv.covariances", NA_character_)))))))))
}

group_equal_repairs <- function(fit, model, moving, before) {
  if (length(model$groups) < 2L || length(model$spec$levels) > 0L) return(list())
  p <- model$parameters
  if (is.null(moving)) moving <- p[p$parameter %in% unlist(fit$engine$directions), , drop = FALSE]
  later <- moving[moving$group > min(p$group), , drop = FALSE]
  if (nrow(later) == 0L) return(list())
  has <- as.character(model$options$group.equal)
  kinds <- unique(stats::na.omit(group_equal_kind(later$op, later$lhs, later$rhs, model$latent)))
  kinds <- setdiff(kinds, has)
  out <- list()
  for (kind in kinds) {
    step <- match(kind, invariance_steps)
    below <- if (is.na(step)) character(0) else invariance_steps[seq_len(step - 1L)]
    # Thresholds stand below intercepts only for ordinal models, and
    # lavaan's ordinal steps leave residuals aside.
    if (!"|" %in% p$op) below <- setdiff(below, "thresholds")
    wanted <- unique(c(has, below, kind))
    options <- utils::modifyList(model$options, list(group.equal = wanted))
    again <- tryCatch(suppressWarnings(do.call(velmora_model, c(list(model$syntax, fun = model$fun), options))),
                      velmora_error = function(e) NULL)
    if (is.null(again)) next
    after <- tryCatch(engine_run(again, fit$seed, fit$prime)$free_directions, velmora_error = function(e) NA_integer_)
    if (is.na(after) || after >= before) next
    text <- sprintf("group.equal = c(%s)", paste(encodeString(wanted, quote = "\""), collapse = ", "))
    out[[length(out) + 1L]] <- list(
      direction = NA_integer_, type = "option", kind = "whole model", repair = text,
      reason = sprintf("equal %s in every group%s", and_list(gsub(".", " ", wanted, fixed = TRUE)),
                       if (kind %in% invariance_steps) ", a step of measurement invariance" else ""),
      free_directions = as.integer(after), changes = 1L, syntax = model$syntax, options = text,
      # A step of invariance is the equality a modeller of groups reaches
      # for first, ranked before the equalities of single parameters.
      rank = if (kind %in% invariance_steps) match("equality", repair_classes) - 0.5 else length(repair_classes) + 1L)
  }
  out
}

# std.lv = TRUE as a change of the prepared RAM form, where lavaan's reading
# of the option is plain: it fixes the variance (or residual variance) of
# every latent variable at 1, unless the syntax gives it a value, and no
# longer fixes the first loading of each at 1, unless the syntax does. So
# the marker that the defaults chose becomes a free entry (a parameter after
# the model's last, which keeps the numbering of the others), and `fix`
# lists the variances to fix at 1. NULL where the option does more than
# that or the change would meet a label: several groups (std.lv with equal
# loadings frees the later groups' variances), levels, ordinal indicators,
# efa() blocks, formative factors, a labelled marker or variance, a variance
# shared with another row or held by a constraint, a variance fixed by the
# defaults at another value. The model is then read again with the option.
std_lv_change <- function(model) {
  table <- model$table
  spec <- model$spec
  if (is.null(model$syntax) || length(model$groups) != 1L || length(spec$levels) > 0L ||
      !is.null(model$ordinal) || any(table$op == "<~") || any(nzchar(table$efa %||% ""))) {
    return(NULL)
  }
  p <- model$parameters
  entries <- spec$entries
  constrained <- constrained_parameters(spec)
  fix <- integer(0)
  added <- 0L
  for (f in model$latent) {
    v <- which(table$op == "~~" & table$lhs == f & table$rhs == f)
    if (length(v) != 1L || nzchar(table$label[v])) return(NULL)
    if (table$free[v] > 0L) {
      k <- p$parameter[match(v, p$row_id)]
      if (is.na(k) || sum(p$parameter == k) != 1L || k %in% constrained) return(NULL)
      fix <- c(fix, k)
    } else if (table$user[v] == 0L && !identical(table$ustart[v], 1)) {
      return(NULL)
    }
    first <- which(table$op == "=~" & table$lhs == f)[1]
    if (is.na(first) || table$free[first] > 0L || !identical(table$ustart[first], 1)) next
    if (nzchar(table$label[first])) return(NULL)
    written <- written_value(model$syntax, table$lhs[first], "=~", table$rhs[first])
    if (is.null(written)) return(NULL)
    if (written) next
    e <- which(model$entry_rows == first)
    if (length(e) != 1L || entries$kind[e] != "fixed") return(NULL)
    added <- added + 1L
    entries$kind[e] <- "free"
    entries$param[e] <- spec$n_parameters + added
    entries$value[e] <- NA_character_
  }
  spec$entries <- entries
  spec$n_parameters <- spec$n_parameters + added
  list(spec = spec, fix = fix)
}

# Whether the syntax writes a value for the element (1*x1, not x1, a*x1 or
# NA*x1); NULL when no formula of it writes the element.
written_value <- function(syntax, lhs, op, rhs) {
  read <- parsed_statements(syntax)
  for (s in read$statements) {
    parsed <- s$parsed
    if (is.null(parsed)) next
    hit <- parsed$lhs == lhs & parsed$op == op & parsed$rhs == rhs
    if (any(hit)) return(any(nzchar(parsed$fixed[hit]) & parsed$fixed[hit] != "NA"))
  }
  NULL
}
