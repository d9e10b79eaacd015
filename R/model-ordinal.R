# Ordinal variables, read as lavaan reads them. An ordinal variable is the
# discretised latent response of a continuous variable, cut at thresholds;
# lavaan's estimators of ordinal data (WLSMV by default) fit, per group, the
# thresholds, the polychoric and polyserial correlations, and the means and
# variances of the continuous variables (src/ram_ordinal.cpp derives their
# Jacobian). lavaan learns the categories of each ordinal variable from the
# data; velmora decides before there are data, so they come from the model:
# the thresholds written in the syntax (u1 | t1 + t2 + t3 for four
# categories) or the option categories = (velmora's own: 4 for every ordinal
# variable, or c(u1 = 4, u2 = 2)). lavaan's table then holds the thresholds
# (|), the scale factors (~*~) and, for each ordinal variable, the residual
# variance of its latent response, which one parameterization fixes and the
# other derives.

ordinal_ops <- c("|", "~*~")

# The ordinal variables of syntax and their thresholds, from `ordered` (TRUE
# for every observed variable that is no exogenous covariate, as lavaan()
# takes it, or names), the written thresholds and `categories`. Returns a
# named integer vector of thresholds per ordinal variable (empty without
# any).
ordinal_variables <- function(flat, options, call, lavaan_names = flat_names(flat)) {
  ordered <- options$ordered
  # Without ordered =, categories = or a written threshold no variable is
  # ordinal, and no name list is needed.
  if ((is.null(ordered) || identical(ordered, FALSE)) && is.null(options$categories) && !any(flat$op == "|")) {
    return(stats::setNames(integer(0), character(0)))
  }
  observed <- lavaan_names("ov")
  covariates <- lavaan_names("ov.x")
  if (is.null(ordered) || identical(ordered, FALSE)) {
    ordered <- character(0)
  } else if (isTRUE(ordered)) {
    ordered <- lavaan_names("ov.nox")
  } else if (!is.character(ordered) || anyNA(ordered)) {
    velmora_stop(sprintf(paste0("ordered should be TRUE (every observed variable that is not an exogenous ",
                                "covariate) or the names of the ordinal variables, as lavaan takes it, not %s"),
                         short_value(ordered)), "bad_argument", call)
  }
  ordered <- ordered[nzchar(ordered)]
  unknown <- setdiff(ordered, observed)
  if (length(unknown) > 0L) {
    velmora_stop(sprintf("ordered names %s, which %s not an observed variable of the model (its variables are %s)",
                         and_list(unknown), if (length(unknown) == 1L) "is" else "are", shorten(observed, 12L)),
                 "unknown_variable", call)
  }
  written <- flat$lhs[flat$op == "|"]
  covariate <- intersect(unique(written), covariates)
  if (length(covariate) > 0L) {
    velmora_stop(sprintf(paste0("%s writes thresholds of %s, an exogenous covariate: lavaan takes the covariates ",
                                "of a model of ordinal data as known values, without thresholds; leave out the ",
                                "thresholds, or make %s an outcome"),
                         threshold_words(flat, covariate[1]), covariate[1], covariate[1]),
                 "unsupported", call)
  }
  as_covariate <- intersect(ordered, covariates)
  if (length(as_covariate) > 0L) {
    velmora_warn(sprintf(paste0("%s %s ordered but %s exogenous: lavaan reads an exogenous covariate as a known ",
                                "value, without thresholds, so %s numeric"),
                         and_list(as_covariate), if (length(as_covariate) == 1L) "is" else "are",
                         if (length(as_covariate) == 1L) "is" else "are",
                         if (length(as_covariate) == 1L) "it stays" else "they stay"),
                 "ordered_covariate", call)
    ordered <- setdiff(ordered, covariates)
  }
  ordinal <- observed[observed %in% c(ordered, written)]
  counts <- table(factor(written, levels = ordinal))
  thresholds <- stats::setNames(as.integer(counts[ordinal]), ordinal)
  categories <- options$categories
  if (!is.null(categories)) {
    if (!is.numeric(categories) || length(categories) == 0L || anyNA(categories) || any(categories < 2) ||
        any(categories != round(categories)) || (length(categories) > 1L && is.null(names(categories)))) {
      velmora_stop(sprintf(paste0("categories should be the number of categories of every ordinal variable (a ",
                                  "whole number from 2), or one per variable by name such as c(u1 = 4, u2 = 2), ",
                                  "not %s"), short_value(categories)), "bad_argument", call)
    }
    if (is.null(names(categories))) categories <- stats::setNames(rep(categories, length(ordinal)), ordinal)
    stray <- setdiff(names(categories), ordinal)
    if (length(stray) > 0L) {
      velmora_stop(sprintf(paste0("categories names %s, which %s not ordinal: name %s in ordered = , or write %s ",
                                  "thresholds"), and_list(stray), if (length(stray) == 1L) "is" else "are",
                           if (length(stray) == 1L) "it" else "them", if (length(stray) == 1L) "its" else "their"),
                   "bad_argument", call)
    }
    for (v in names(categories)) {
      k <- as.integer(categories[[v]]) - 1L
      if (thresholds[[v]] > 0L && thresholds[[v]] != k) {
        velmora_stop(sprintf(paste0("%s writes %d %s of %s (%d categories), but categories gives %s %d categories: ",
                                    "write as many thresholds as there are categories less one"),
                             threshold_words(flat, v), thresholds[[v]], plural(thresholds[[v]], "threshold"), v,
                             thresholds[[v]] + 1L, v, k + 1L),
                     "bad_argument", call)
      }
      thresholds[[v]] <- k
    }
  }
  untold <- names(thresholds)[thresholds == 0L]
  if (length(untold) > 0L) {
    velmora_stop(sprintf(paste0("%s %s ordered, but velmora decides before there are data, so the number of ",
                                "categories of %s must be given: pass categories = 4 (for every ordinal variable) ",
                                "or categories = c(%s), or write the thresholds (%s | t1 + t2 + t3 for four ",
                                "categories)"),
                         and_list(untold), if (length(untold) == 1L) "is" else "are",
                         if (length(untold) == 1L) "it" else "each",
                         paste(sprintf("%s = 4", utils::head(untold, 2L)), collapse = ", "), untold[1]),
                 "bad_argument", call)
  }
  thresholds
}

# The thresholds of `v` as the syntax writes them: "u1 | t1 + t2".
threshold_words <- function(flat, v) {
  rhs <- flat$rhs[flat$op == "|" & flat$lhs == v]
  sprintf("\"%s | %s\"", v, paste(rhs, collapse = " + "))
}

# The ordinal part of a model read from its checked table: per block, the
# thresholds of each observed variable (0 for a continuous one); the
# parameterization and conditional.x that fix the scale of the latent
# responses (`how`: from the options of the reading, or taken from the
# table); the rows of the table that lavaan derives (the residual variances
# under delta, the scale factors under theta), which are no entries. NULL
# for a model without ordinal variables.
ordinal_part <- function(table, groups, how, call) {
  rows <- which(table$op == "|")
  if (length(rows) == 0L) return(NULL)
  variables <- unique(table$lhs[rows])
  scale <- table$op == "~*~"
  residual <- table$op == "~~" & table$lhs == table$rhs & table$lhs %in% variables
  parameterization <- how$parameterization
  assumed <- FALSE
  if (is.null(parameterization)) {
    # A table alone does not say: lavaan frees the residual variances of
    # latent responses only under theta, and their scale factors only
    # under delta; when it frees neither, lavaan's default is taken.
    parameterization <- if (any(residual & table$free > 0L)) "theta" else "delta"
    assumed <- !any((residual | scale) & table$free > 0L)
  }
  derived <- if (parameterization == "delta") residual else scale
  free <- which(derived & table$free > 0L)
  if (length(free) > 0L) {
    k <- free[1]
    other <- if (parameterization == "delta") "theta" else "delta"
    velmora_stop(sprintf(paste0("%s is free, but in the %s parameterization lavaan derives %s of %s from %s: ",
                                "fix it, or free %s under parameterization = \"%s\""),
                         row_text(table, k), parameterization,
                         if (parameterization == "delta") "the residual variance" else "the scale factor",
                         table$lhs[k],
                         if (parameterization == "delta") "its scale factor" else "its residual variance",
                         if (parameterization == "delta") sprintf("%s ~*~ %s", table$lhs[k], table$lhs[k]) else
                           sprintf("%s ~~ %s", table$lhs[k], table$lhs[k]),
                         other),
                 "unsupported", call)
  }
  exogenous <- intersect(variables, unique(table$lhs[table$op %in% variable_ops & table$exo == 1L &
                                                       table$op == "~~"]))
  if (length(exogenous) > 0L) {
    velmora_stop(sprintf(paste0("%s has thresholds but is an exogenous covariate, whose moments lavaan takes as ",
                                "known: leave out its thresholds, or pass fixed.x = FALSE"), exogenous[1]),
                 "unsupported", call)
  }
  counts <- lapply(groups, function(g) {
    r <- rows[table$block[rows] == g$id]
    as.integer(table(factor(table$lhs[r], levels = g$observed)))
  })
  conditional <- isTRUE(how$conditional) && any(table$exo == 1L & table$op == "~~")
  list(variables = variables, thresholds = counts, parameterization = parameterization,
       conditional = conditional, derived = which(derived), how = how$source, assumed = assumed)
}

# The entries of the thresholds and the scale factors (op | and ~*~): the
# thresholds of a variable in the order of their rows (a threshold fixed at
# 0 is no entry), the scale factors only under delta.
ordinal_entries <- function(table, groups, ordinal) {
  if (is.null(ordinal)) return(NULL)
  rows <- which(table$op %in% ordinal_ops)
  if (ordinal$parameterization == "theta") rows <- rows[table$op[rows] == "|"]
  rows <- rows[!(table$op[rows] == "|" & fixed_at_zero(table, rows))]
  g <- match(table$block[rows], vapply(groups, `[[`, 0L, "id"))
  variable <- integer(length(rows))
  for (k in seq_along(groups)) variable[g == k] <- match(table$lhs[rows[g == k]], groups[[k]]$names)
  # Each threshold is a moment of its own: its number is its place among
  # the thresholds of its variable in its group (lavaan lists t1, t2, ...).
  threshold <- ifelse(table$op[rows] == "|", stats::ave(rows, g, table$lhs[rows], table$op[rows],
                                                          FUN = seq_along), NA_integer_)
  free <- table$free[rows] > 0L
  kind <- ifelse(free, "free", "fixed")
  value <- rep(NA_character_, length(rows))
  value[!free] <- vapply(ifelse(is.na(table$ustart[rows][!free]), 1, table$ustart[rows][!free]), decimal_token, "")
  data.frame(row_id = rows, group = g, matrix = ifelse(table$op[rows] == "|", "T", "D"),
             row = as.integer(variable), col = as.integer(threshold), kind = kind, value = value,
             stringsAsFactors = FALSE)
}

# The ordinal variables in the RAM view: the thresholds of each group's
# observed variables, the parameterization and conditional.x.
ordinal_view <- function(spec, ordinal) {
  if (is.null(ordinal)) return(spec)
  for (k in seq_along(spec$groups)) spec$groups[[k]]$thresholds <- ordinal$thresholds[[k]]
  spec$parameterization <- ordinal$parameterization
  spec$conditional <- ordinal$conditional
  spec
}

# How the print says that the model has ordinal variables and what fixes
# the scale of their latent responses.
ordinal_lines <- function(model, max = 8L) {
  ordinal <- model$ordinal
  if (is.null(ordinal)) return(character(0))
  table <- model$table
  first <- min(table$group[table$op == "|"])
  counts <- ordinal$thresholds[[1]] + 1L
  names(counts) <- model$variables[[1]][model$spec$groups[[1]]$observed]
  counts <- counts[ordinal$variables]
  categories <- if (length(unique(counts)) == 1L) {
    sprintf("%d categories each", counts[1])
  } else {
    paste(sprintf("%s %d", names(counts), counts), collapse = ", ")
  }
  if (length(ordinal$variables) == 1L) categories <- sub(" each$", "", categories)
  several <- length(model$groups) > 1L
  which_group <- if (several) sprintf(" in group %s", model$groups[first]) else ""
  fixed_in_first <- function(op) {
    rows <- which(table$op == op & table$group == first & table$lhs %in% ordinal$variables & table$free == 0L)
    if (op == "~~") rows <- rows[table$lhs[rows] == table$rhs[rows]]
    unique(table$lhs[rows])
  }
  scale <- if (ordinal$parameterization == "delta") {
    fixed <- fixed_in_first("~*~")
    sprintf(paste0("Delta parameterization%s: the scale factors (~*~)%s %s fixed%s, and the residual variances of ",
                   "the latent responses follow from them%s."),
            if (isTRUE(ordinal$assumed)) {
              paste0(" (lavaan's default: the table frees neither scale factors nor residual variances, so it ",
                     "does not say; pass parameterization = \"theta\" with it for the other)")
            } else "",
            if (length(fixed) > 0L) sprintf(" of %s", shorten(fixed, max)) else "",
            if (length(fixed) > 0L) "are" else "are not", which_group,
            if (ordinal$conditional) " (given the exogenous covariates, conditional.x)" else "")
  } else {
    fixed <- fixed_in_first("~~")
    sprintf(paste0("Theta parameterization: the residual variances of the latent responses%s %s fixed%s, and ",
                   "the scale factors follow from them."),
            if (length(fixed) > 0L) sprintf(" of %s", shorten(fixed, max)) else "",
            if (length(fixed) > 0L) "are" else "are not", which_group)
  }
  intercepts <- which(table$op == "~1" & table$lhs %in% ordinal$variables & table$group == first &
                        table$free == 0L)
  c(sprintf(paste0("Ordinal: %s (%s), read as lavaan's estimators of ordinal data fit them: the moments are the ",
                   "thresholds, the polychoric and polyserial correlations%s."),
            shorten(ordinal$variables, max), categories,
            if (length(ordinal$variables) < length(model$observed)) {
              ", and the means and variances of the continuous variables"
            } else ""),
    scale,
    if (length(intercepts) > 0L) {
      sprintf("The intercepts of the latent responses of %s are fixed at %s%s (the thresholds stand in their place).",
              shorten(unique(table$lhs[intercepts]), max),
              paste(unique(vapply(table$ustart[intercepts], decimal_token, "")), collapse = ", "), which_group)
    })
}

# The entries of the variables and of the ordinal rows together, numbered
# in draw order as table_entries() numbers its own, the thresholds and then
# the scale factors after the intercepts of each group.
ordinal_order <- function(entries, ordinal) {
  ordinal$order <- NA_integer_
  all <- rbind(entries, ordinal[, names(entries)])
  rank <- match(all$matrix, c("A", "S", "S", "M", "T", "D"))
  rank[all$matrix == "S" & all$row == all$col] <- 3L
  rank[all$matrix == "M"] <- 4L
  o <- order(all$group, rank, all$row, all$col)
  all$order <- order(o)
  all
}
