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
#
# Each pair of a direction and one of its parameters contributes, in this
# order, the fixes of the parameter, its equalities with others of the same
# kind and role (at most two, those of the direction first) and its
# equalities of different roles (at most two); a change found again for a
# later pair is kept with its first. The fixes and the partners of a
# parameter do not depend on the direction, so they are computed once for
# each parameter; only the choice of partners is made per pair, for all
# pairs at once.
repair_candidates <- function(model, directions, skip, roles = variable_roles(model)) {
  p <- model$parameters
  first_row <- match(seq_len(model$spec$n_parameters), p$parameter)
  # The block (group and level) and the level of each row: a parameter is
  # equated with one of its own level only.
  table <- model$table
  place <- list(block = if (is.null(table$block)) p$group else table$block[p$row_id],
                level = if (is.null(table$level)) rep(1L, nrow(p)) else table$level[p$row_id])
  wave <- wave_keys(p, table, place$block)
  eq <- equality_keys(roles, p, first_row, wave, place)
  member <- rep(seq_along(directions), lengths(directions))
  flat <- unlist(directions)
  pair_direction <- member[!flat %in% skip]
  pair_parameter <- flat[!flat %in% skip]
  if (length(pair_parameter) == 0L) return(list())
  ks <- unique(pair_parameter)
  pair_k <- match(pair_parameter, ks)
  # Whether parameter j moves along direction d.
  moves <- matrix(FALSE, model$spec$n_parameters, length(directions))
  moves[cbind(flat, member)] <- TRUE

  # The fixes of each parameter, once (a parameter in several directions has
  # the same fixes in each).
  fixes <- lapply(ks, function(k) parameter_changes(model, roles, p, first_row[k], k, skip))
  fix_list <- unlist(fixes, recursive = FALSE)
  n_fix <- lengths(fixes)
  fix_start <- cumsum(c(0L, n_fix))[seq_along(ks)]
  rows_fix <- rep(seq_along(pair_k), n_fix[pair_k])
  fix_at <- fix_start[pair_k][rows_fix] + sequence(n_fix[pair_k])

  # The partners of each parameter, by relation, and the choice per pair.
  partners <- equality_partners(eq, wave, ks, skip)
  pick <- function(part) {
    of_k <- split(seq_along(part$k), factor(part$k, levels = seq_along(ks)))[pair_k]
    at <- unlist(of_k, use.names = FALSE)
    pair <- rep(seq_along(pair_k), lengths(of_k))
    if (length(at) == 0L) return(list(pair = integer(0), at = integer(0), rank = integer(0)))
    inside <- moves[cbind(part$j[at], pair_direction[pair])]
    o <- order(pair, !inside, at)
    pair <- pair[o]
    rank <- seq_along(pair) - match(pair, pair) + 1L
    keep <- rank <= 2L
    list(pair = pair[keep], at = at[o][keep], rank = rank[keep])
  }
  same <- pick(partners$same)
  kin <- pick(partners$kin)
  kin_reason <- "equates parameters of different roles, since no other change removes this free direction"

  # All candidates of all pairs as columns, in the order of the pairs.
  fix_classes <- vapply(fix_list, `[[`, "", "class")
  fix_reasons <- vapply(fix_list, `[[`, "", "reason")
  # The key of a fix of one parameter written at once; those of several
  # parameters by change_key().
  fix_parameters <- lapply(fix_list, `[[`, "parameter")
  fix_keys <- paste0(vapply(fix_list, `[[`, "", "type"), " ", unlist(lapply(fix_parameters, `[`, 1L)), "=",
                     vapply(fix_list, function(x) x$value[1], ""))
  several <- lengths(fix_parameters) > 1L
  fix_keys[several] <- vapply(fix_list[several], change_key, "")
  fix_keys <- fix_keys[seq_along(fix_list)]
  eq_j <- c(partners$same$j[same$at], partners$kin$j[kin$at])
  eq_pair <- c(same$pair, kin$pair)
  eq_k <- ks[pair_k[eq_pair]]
  pair <- c(rows_fix, eq_pair)
  kind <- c(rep(1L, length(rows_fix)), rep(2L, length(same$pair)), rep(3L, length(kin$pair)))
  position <- order(pair, kind, c(sequence(n_fix[pair_k]), same$rank, kin$rank))
  source <- c(fix_at, rep(NA_integer_, length(eq_pair)))
  other <- c(rep(NA_integer_, length(rows_fix)), eq_j)
  class <- c(fix_classes[fix_at], rep("equality", length(same$pair)), rep("different roles", length(kin$pair)))
  reason <- c(fix_reasons[fix_at], partners$same$reason[same$at], rep(kin_reason, length(kin$pair)))
  key <- c(fix_keys[fix_at], sprintf("equal %d %d", pmin(eq_k, eq_j), pmax(eq_k, eq_j)))
  parameter <- c(ks[pair_k[rows_fix]], eq_k)
  position <- position[!duplicated(key[position])]
  if (length(position) == 0L) return(list())
  # Within a class: exclusions that keep an indirect path (an instrument,
  # full mediation) before other regressions, then loadings, covariances and
  # intercepts.
  op_rank <- c("~" = 2L, "=~" = 3L, "<~" = 3L, "~~" = 4L, "~1" = 5L)
  sub <- op_rank[p$op[first_row[parameter[position]]]]
  sub[grepl(" only through ", reason[position], fixed = TRUE)] <- 1L
  chosen <- position[order(match(class[position], repair_classes), sub, pair_direction[pair[position]],
                           seq_along(position))]

  # Every direction whose parameters the change touches.
  fixed <- !is.na(source[chosen])
  touched <- fix_parameters[source[chosen[fixed]]]
  equal <- which(!fixed)
  change_of <- c(rep(which(fixed), lengths(touched)), equal, equal)
  hit <- moves[c(unlist(touched), parameter[chosen[equal]], other[chosen[equal]]), , drop = FALSE]
  code <- sort(unique((change_of[row(hit)[hit]] - 1L) * length(directions) + col(hit)[hit] - 1L))
  touched_directions <- split(code %% length(directions) + 1L,
                              factor(code %/% length(directions) + 1L, levels = seq_along(chosen)))
  touched_directions <- unname(touched_directions)
  out <- vector("list", length(chosen))
  for (i in seq_along(chosen)) {
    r <- chosen[i]
    out[[i]] <- if (is.na(source[r])) {
      list(type = "equal", parameter = parameter[r], other = other[r], class = class[r], reason = reason[r],
           direction = pair_direction[pair[r]], directions = touched_directions[[i]])
    } else {
      c(fix_list[[source[r]]], list(direction = pair_direction[pair[r]], directions = touched_directions[[i]]))
    }
  }
  out
}

# The fixes of one parameter that its role makes meaningful.
parameter_changes <- function(model, roles, p, f, k, skip) {
  op <- p$op[f]
  lhs <- p$lhs[f]
  rhs <- p$rhs[f]
  fix <- function(class, value, reason, also = integer(0)) {
    parameter <- if (length(also) == 0L) k else c(k, setdiff(also, c(k, skip)))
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
# names of each row (whose numbers place it in time), and the pairs of variables that the model links
# from one wave to another (a regression of one on the other): factors F1
# and F2 of one occasion are no waves.
wave_keys <- function(p, table, block = p$group) {
  strip <- function(x) gsub("[0-9]+", "#", x)
  numbered <- grepl("[0-9]", p$lhs) | grepl("[0-9]", p$rhs)
  text <- paste(p$lhs, p$rhs)
  paths <- table$op == "~"
  list(key = ifelse(numbered, paste(strip(p$lhs), p$op, strip(p$rhs), block, p$lhs == p$rhs), NA_character_),
       text = text,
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

# The partners of each parameter ks[k], as pairs (k, j) in the order in
# which a modeller would take them: `same`, the parameters of the same kind
# and role (the loadings of its factor, the residual variances of its
# factor's indicators, itself in another group, itself at another wave),
# each relation in the order of the parameters and a partner kept at its
# first relation, with the reason of that relation; `kin`, the others of the
# same operator and group (different roles), in the order of the parameters.
equality_partners <- function(eq, wave, ks, skip) {
  expand <- function(relation) {
    id <- eq$ids[[relation]][ks]
    has <- which(!is.na(id))
    of <- eq$members[[relation]][id[has]]
    k <- rep(has, lengths(of))
    j <- as.integer(unlist(of, use.names = FALSE))
    keep <- j != ks[k] & !j %in% skip
    list(k = k[keep], j = j[keep])
  }
  loadings <- expand("loadings")
  residuals <- expand("residuals")
  groups <- expand("groups")
  across <- eq$group[groups$j] != eq$group[ks[groups$k]]
  groups <- lapply(groups, `[`, across)
  waves <- expand("waves")
  linked <- paste(eq$lhs[waves$j], eq$lhs[ks[waves$k]]) %in% wave$linked
  waves <- lapply(waves, `[`, linked)
  # The numbers in the names, read only for the rows of the pairs left.
  f <- eq$first_row[ks[waves$k]]
  g <- eq$first_row[waves$j]
  rows <- unique(c(f, g))
  numbers <- vector("list", length(wave$text))
  numbers[rows] <- lapply(regmatches(wave$text[rows], gregexpr("[0-9]+", wave$text[rows])), as.integer)
  stepped <- vapply(seq_along(f), function(i) wave_step(numbers, f[i], g[i]), TRUE)
  waves <- lapply(waves, `[`, stepped)
  k <- c(loadings$k, residuals$k, groups$k, waves$k)
  j <- c(loadings$j, residuals$j, groups$j, waves$j)
  relation <- rep(1:4, c(length(loadings$k), length(residuals$k), length(groups$k), length(waves$k)))
  reason <- c(sprintf("equal loadings of %s", eq$lhs[ks[loadings$k]]),
              sprintf("equal residual variances of the indicators of %s", eq$first_factor[ks[residuals$k]]),
              rep("the same in every group", length(groups$k)), rep("the same at every wave", length(waves$k)))
  o <- order(k, relation, j)
  width <- max(0, j, ks) + 1
  code <- k[o] * width + j[o]
  first <- o[!duplicated(code)]
  kin <- expand("roles")
  kin <- lapply(kin, `[`, !(kin$k * width + kin$j) %in% code)
  list(same = list(k = k[first], j = j[first], reason = reason[first]), kin = kin)
}

change_key <- function(change) {
  if (change$type == "equal") {
    return(sprintf("equal %d %d", min(change$parameter, change$other), max(change$parameter, change$other)))
  }
  o <- order(change$parameter)
  sprintf("%s %s", change$type, paste(change$parameter[o], change$value[o], sep = "=", collapse = ","))
}
