# The changes a modeller would consider for a free direction, ranked by what
# modellers do, each with its reason in words. A change fixes parameters at
# values or sets one parameter equal to another; it is a candidate only when
# the value means something for the parameter's role:
#   1 exclusion: a regression, a cross-loading or a covariance left out (0);
#   2 no variance: a random effect's variance, or an indicator's residual
#     variance, at 0 (with the covariances of that variable, which a zero
#     variance leaves without meaning);
#   3 scale: a marker loading or a unit variance for a latent variable whose
#     scale is free, and a latent mean at 0 in the first group;
#   4 equality of parameters of one kind and role: the loadings of one
#     factor, the residual variances of one factor's indicators, the same
#     parameter across groups or across waves;
#   5 a known value: an observed intercept at 0, and the residual variance of
#     a single indicator at (1 - reliability) x its variance, a template whose
#     value the user fills in;
#   6 an equality of parameters of different roles, tried only for a free
#     direction that nothing else removes.
# A residual variance is never fixed at 1, nor a path at any value but 0.

repair_classes <- c("exclusion", "no variance", "scale", "equality", "known value", "different roles")

# What the table says about each variable, computed once for a model: the
# factors each indicator measures, the indicators of each latent variable,
# whether its scale is free (no loading fixed at a value other than 0 and a
# free variance), whether it is a random effect (two or more indicators,
# every loading fixed, as the factors of a growth model), and whether a
# variable is explained by regressions.
variable_roles <- function(model) {
  table <- model$table
  measure <- table$op %in% c("=~", "<~") & (table$free > 0L | is.na(table$ustart) | table$ustart != 0)
  indicators <- split(table$rhs[measure], table$lhs[measure])
  factors <- split(table$lhs[measure], table$rhs[measure])
  fixed_loading <- measure & table$free == 0L
  marked <- unique(table$lhs[fixed_loading])
  variance <- table$op == "~~" & table$lhs == table$rhs
  fixed_variance <- unique(table$lhs[variance & table$free == 0L])
  latent <- model$latent
  scale_free <- latent[!latent %in% marked & !latent %in% fixed_variance]
  all_fixed <- vapply(latent, function(f) {
    k <- table$lhs == f & measure
    sum(k) >= 2L && all(table$free[k] == 0L)
  }, TRUE)
  unit_marked <- unique(table$lhs[fixed_loading & table$ustart %in% 1])
  # The factors of each indicator within its block: the levels of a
  # two-level model measure the same names by factors of their own.
  block <- if (is.null(table$block)) table$group else table$block
  list(indicators = indicators, factors = factors, scale_free = scale_free, unit_marked = unit_marked,
       random = latent[all_fixed], explained = unique(table$lhs[table$op == "~"]), latent = latent,
       block_factors = split(table$lhs[measure], paste(table$rhs[measure], block[measure])))
}

# The candidate changes for the parameters of the free directions, as a list
# of changes in rank order (class, then operator: regressions before
# covariances, then the direction and the parameter).
repair_candidates <- function(model, directions, skip) {
  p <- model$parameters
  roles <- variable_roles(model)
  first_row <- match(seq_len(model$spec$n_parameters), p$parameter)
  # The block (group and level) and the level of each row: a parameter is
  # equated with one of its own level only.
  table <- model$table
  place <- list(block = if (is.null(table$block)) p$group else table$block[p$row_id],
                level = if (is.null(table$level)) rep(1L, nrow(p)) else table$level[p$row_id])
  wave <- wave_keys(p, table, place$block)
  eq <- equality_keys(roles, p, first_row, wave, place)
  # A parameter in several directions has the same fixes in each (they are
  # made once); its equalities depend on the direction, which they prefer.
  fixes <- vector("list", model$spec$n_parameters)
  out <- list()
  for (d in seq_along(directions)) {
    for (k in directions[[d]]) {
      if (k %in% skip) next
      if (is.null(fixes[[k]])) fixes[[k]] <- list(parameter_changes(model, roles, p, first_row[k], k, skip))
      changes <- c(fixes[[k]][[1]], equality_changes(eq, p, wave, k, directions[[d]], skip))
      out <- c(out, lapply(changes, function(change) c(change, list(direction = d))))
    }
  }
  if (length(out) == 0L) return(out)
  keys <- vapply(out, change_key, "")
  out <- out[!duplicated(keys)]
  # Within a class: exclusions that keep an indirect path (an instrument,
  # full mediation) before other regressions, then loadings, covariances and
  # intercepts.
  op_rank <- c("~" = 2L, "=~" = 3L, "<~" = 3L, "~~" = 4L, "~1" = 5L)
  sub <- op_rank[p$op[first_row[vapply(out, function(x) x$parameter[1], 0L)]]]
  sub[grepl(" only through ", vapply(out, `[[`, "", "reason"))] <- 1L
  order <- order(match(vapply(out, `[[`, "", "class"), repair_classes), sub,
                 vapply(out, `[[`, 0L, "direction"), seq_along(out))
  # Every direction whose parameters the change touches.
  member <- rep(seq_along(directions), lengths(directions))
  flat <- unlist(directions)
  lapply(out[order], function(change) {
    change$directions <- sort(unique(member[flat %in% c(change$parameter, change$other)]))
    change
  })
}

# The fixes of one parameter that its role makes meaningful.
parameter_changes <- function(model, roles, p, f, k, skip) {
  op <- p$op[f]
  lhs <- p$lhs[f]
  rhs <- p$rhs[f]
  fix <- function(class, value, reason, also = integer(0)) {
    parameter <- c(k, setdiff(also, c(k, skip)))
    list(type = "fix", parameter = parameter, value = rep(value, length(parameter)), class = class, reason = reason)
  }
  if (op == "~") return(list(fix("exclusion", "0", exclusion_reason(model, lhs, rhs))))
  if (op %in% c("=~", "<~")) {
    out <- list()
    if (length(roles$factors[[rhs]]) > 1L) {
      alone <- sprintf("%s measures %s alone", rhs, and_list(setdiff(roles$factors[[rhs]], lhs)))
      out <- c(out, list(fix("exclusion", "0", alone)))
    }
    if (lhs %in% roles$scale_free) {
      out <- c(out, list(fix("scale", "1", sprintf("%s as the marker of %s, which sets its scale", rhs, lhs))))
    } else if (lhs %in% roles$unit_marked && op == "=~") {
      tau <- sprintf("a loading equal to the marker's (%s's indicators tau-equivalent)", lhs)
      out <- c(out, list(fix("equality", "1", tau)))
    }
    return(out)
  }
  if (op == "~~" && lhs != rhs) {
    residual <- lhs %in% roles$explained || rhs %in% roles$explained || lhs %in% names(roles$factors) ||
      rhs %in% names(roles$factors)
    words <- sprintf("no %scovariance of %s and %s", if (residual) "residual " else "", lhs, rhs)
    return(list(fix("exclusion", "0", words)))
  }
  if (op == "~~") {
    covariances <- p$parameter[p$op == "~~" & p$lhs != p$rhs & (p$lhs == lhs | p$rhs == lhs) & p$group == p$group[f]]
    if (lhs %in% roles$random) {
      return(list(fix("no variance", "0", sprintf("no random effect of %s, which becomes the same for everyone", lhs),
                      also = covariances)))
    }
    if (lhs %in% roles$scale_free) return(list(fix("scale", "1", sprintf("a unit variance sets the scale of %s", lhs))))
    # The residual variance of the single indicator of a latent variable:
    # no measurement error, or the error that its reliability implies. An
    # indicator among several keeps its residual (a zero one is a Heywood
    # case, not a model).
    single <- lhs %in% names(roles$factors) && !lhs %in% roles$latent &&
      any(vapply(roles$factors[[lhs]], function(f) length(roles$indicators[[f]]) == 1L, TRUE))
    if (single) {
      return(list(
        fix("no variance", "0", sprintf("no measurement error in %s", lhs), also = covariances),
        list(type = "template", parameter = k, value = "0.5", class = "known value",
             reason = sprintf("the error variance that the reliability of %s implies; put in the value you know",
                              lhs))))
    }
    return(list())
  }
  # The scale factor of an ordinal variable in a later group: at 1, its
  # latent response has the first group's scale.
  if (op == "~*~") {
    return(list(fix("scale", "1", sprintf("the latent response of %s on the first group's scale", lhs))))
  }
  if (op == "~1") {
    if (lhs %in% roles$latent) {
      if (length(model$groups) > 1L && p$group[f] == min(p$group)) {
        return(list(fix("scale", "0", sprintf("the first group as the reference for the mean of %s", lhs))))
      }
      if (length(model$groups) == 1L) return(list(fix("scale", "0", sprintf("a zero mean sets the origin of %s", lhs))))
      return(list())
    }
    return(list(fix("known value", "0", sprintf("a known intercept of %s", lhs))))
  }
  list()
}

# Why leaving out Y ~ X is an exclusion restriction a modeller would make: X
# still acts on Y through the variables between them.
exclusion_reason <- function(model, y, x) {
  table <- model$table
  paths <- table$op == "~" & (table$free > 0L | is.na(table$ustart) | table$ustart != 0)
  into_y <- table$rhs[paths & table$lhs == y]
  from_x <- table$lhs[paths & table$rhs == x]
  through <- setdiff(intersect(into_y, from_x), c(x, y))
  if (length(through) == 0L) return(sprintf("no effect of %s on %s", x, y))
  feedback <- any(paths & table$lhs %in% through & table$rhs == y)
  sprintf("%s acts on %s only through %s%s", x, y, and_list(through),
          if (feedback) sprintf(", so %s becomes an instrument", x) else " (full mediation)")
}

# The same parameter at several waves: its variables' names with their
# numbers taken out (y1 ~~ y1 and y2 ~~ y2, wx2 ~ wx1 and wx3 ~ wx2), the
# numbers of each row, and the pairs of variables that the model links
# from one wave to another (a regression of one on the other): factors F1
# and F2 of one occasion are no waves.
wave_keys <- function(p, table, block = p$group) {
  strip <- function(x) gsub("[0-9]+", "#", x)
  numbered <- grepl("[0-9]", p$lhs) | grepl("[0-9]", p$rhs)
  text <- paste(p$lhs, p$rhs)
  paths <- table$op == "~"
  list(key = ifelse(numbered, paste(strip(p$lhs), p$op, strip(p$rhs), block, p$lhs == p$rhs), NA_character_),
       numbers = lapply(regmatches(text, gregexpr("[0-9]+", text)), as.integer),
       linked = c(paste(table$lhs[paths], table$rhs[paths]), paste(table$rhs[paths], table$lhs[paths])))
}

# Whether rows f and j of the parameters are one parameter a number of waves
# apart: every number in their names moves by the same step (y1 ~~ y1 and
# y2 ~~ y2, wx2 ~ wx1 and wx3 ~ wx2; not y1 ~ x1 and y1 ~ x2).
wave_step <- function(numbers, f, j) {
  a <- numbers[[f]]
  b <- numbers[[j]]
  length(a) == length(b) && length(unique(b - a)) == 1L && (b - a)[1] != 0L
}

# The parameters that an equality may join, by relation, computed once for
# a model: for each relation a key per parameter (NA where it does not
# apply), parameters of one key being candidates of one another.
#   loadings of one factor; residual variances of the indicators of one
#   factor; one element across groups; one parameter across waves; and, of
#   different roles, the same operator and group, both variances or both
#   covariances, of latent variables or of observed ones alike.
equality_keys <- function(roles, p, first_row, wave, place) {
  f <- first_row
  op <- p$op[f]
  lhs <- p$lhs[f]
  group <- p$group[f]
  block <- place$block[f]
  variance <- p$lhs[f] == p$rhs[f]
  indicator <- op == "~~" & variance & lhs %in% names(roles$factors) & !lhs %in% roles$latent
  first_factor <- vapply(roles$block_factors, `[`, "", 1L)[paste(lhs, block)]
  indicator <- indicator & !is.na(first_factor)
  of_latent <- lhs %in% roles$latent & op %in% c("~~", "~1")
  keys <- list(
    loadings = ifelse(op == "=~", paste(lhs, block), NA_character_),
    residuals = ifelse(indicator, paste(first_factor, block), NA_character_),
    groups = paste(lhs, op, p$rhs[f], place$level[f]),
    waves = ifelse(indicator, NA_character_, wave$key[f]),
    roles = paste(op, variance, block, of_latent))
  # Each key as the number of its value, so that a parameter's partners are
  # found by position.
  ids <- lapply(keys, function(key) ifelse(is.na(key), NA_integer_, match(key, unique(key))))
  members <- lapply(ids, function(id) split(seq_along(id), factor(id, levels = seq_len(max(0L, id, na.rm = TRUE)))))
  list(ids = ids, members = members,
       lhs = lhs, group = group, first_factor = unname(first_factor), first_row = f)
}

# The equalities of parameter k with others of the same kind and role, at
# most two, those of its own direction first; the equalities of different
# roles are kept apart, of class "different roles".
equality_changes <- function(eq, p, wave, k, direction, skip) {
  partners <- function(relation) {
    id <- eq$ids[[relation]][k]
    if (is.na(id)) return(integer(0))
    j <- eq$members[[relation]][[id]]
    j[!j %in% c(k, skip)]
  }
  other <- integer(0)
  reason <- character(0)
  add <- function(j, why) {
    j <- j[!j %in% other]
    other <<- c(other, j)
    reason <<- c(reason, rep(why, length(j)))
  }
  add(partners("loadings"), sprintf("equal loadings of %s", eq$lhs[k]))
  add(partners("residuals"), sprintf("equal residual variances of the indicators of %s", eq$first_factor[k]))
  across <- partners("groups")
  add(across[eq$group[across] != eq$group[k]], "the same in every group")
  waves <- partners("waves")
  waves <- waves[paste(eq$lhs[waves], eq$lhs[k]) %in% wave$linked]
  waves <- waves[vapply(waves, function(j) wave_step(wave$numbers, eq$first_row[k], eq$first_row[j]), TRUE)]
  add(waves, "the same at every wave")
  pick <- function(j, class, why) {
    chosen <- j[order(!j %in% direction)][seq_len(min(2L, length(j)))]
    lapply(chosen, function(r) list(type = "equal", parameter = k, other = r, class = class,
                                    reason = why[match(r, j)]))
  }
  kin <- partners("roles")
  kin <- kin[!kin %in% other]
  c(pick(other, "equality", reason),
    pick(kin, "different roles",
         rep("equates parameters of different roles, since no other change removes this free direction",
             length(kin))))
}

change_key <- function(change) {
  if (change$type == "equal") {
    return(sprintf("equal %d %d", min(change$parameter, change$other), max(change$parameter, change$other)))
  }
  o <- order(change$parameter)
  sprintf("%s %s", change$type, paste(change$parameter[o], change$value[o], sep = "=", collapse = ","))
}
