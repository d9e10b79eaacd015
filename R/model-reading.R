# How a model given as lavaan syntax was read, in words for print(): what
# the defaults of the lavaan function added to the written model (free
# parameters, the fixed scale of a latent variable) or fixed at zero in it
# (the variances that lavaan() leaves out), and for several groups whether
# the model has a mean structure and why.

model_reading_lines <- function(model, max) {
  # The levels, the efa blocks and the ordinal variables are said for every
  # form of the model.
  structure <- c(level_reading_lines(model, max), efa_reading_lines(model, max))
  if (is.na(model$fun)) return(c(structure, ordinal_lines(model, max)))
  table <- model$table
  rows <- table$op %in% variable_ops & table$exo == 0L
  rows[efa_identification_rows(table)] <- FALSE
  # The rows that lavaan derives for ordinal variables, and their
  # intercepts, are told by ordinal_lines().
  ordinal <- model$ordinal
  if (!is.null(ordinal)) {
    rows[ordinal$derived] <- FALSE
    rows[table$op %in% c("~1", "~~") & table$lhs %in% ordinal$variables & table$lhs == table$rhs] <- FALSE
    rows[table$op == "~1" & table$lhs %in% ordinal$variables] <- FALSE
  }
  first <- rows & table$group == min(table$group[rows])
  by_default <- first & (table$user != 1L | (table$free == 0L & !written_fixed(model)))
  known <- !is.na(table$ustart)
  zero <- by_default & table$user != 1L & table$free == 0L & known & table$ustart == 0
  added <- by_default & (table$free > 0L | (known & table$ustart != 0))
  each <- if (length(model$groups) > 1L) " (in each group)" else ""
  by <- defaults_words(model)
  # A model of two levels says the rows of each level apart: the same names
  # are other variables at the other level.
  level <- table_levels(table)
  multilevel <- length(model$spec$levels) > 0L
  lines <- unlist(lapply(sort(unique(level[first])), function(l) {
    at <- if (multilevel) sprintf(" at level %s", level_labels(table)[l]) else ""
    a <- which(added & level == l)
    z <- which(zero & level == l)
    c(if (length(a) > 0L) sprintf("Added by %s%s%s: %s.", by, at, each, element_list(table, a, max)),
      if (length(z) > 0L) {
        sprintf("Fixed at 0 by %s()'s defaults%s%s: %s%s.", model$fun, at, each, element_list(table, z, max),
                zero_hint(model, table, z))
      })
  }))
  c(lines, means_line(model), ordinal_lines(model, max), structure)
}

# "sem()'s defaults", or for lavaan() the options of lavaan's that add or fix
# rows when they were passed: "lavaan() with auto.var = TRUE".
defaults_words <- function(model) {
  if (!identical(model$fun, "lavaan")) return(sprintf("%s()'s defaults", model$fun))
  shaping <- c("auto.fix.first", "auto.fix.single", "auto.var", "auto.cov.lv.x", "auto.cov.y", "int.ov.free",
               "int.lv.free", "std.lv", "orthogonal", "effect.coding", "fixed.x", "meanstructure")
  given <- model$options[intersect(shaping, names(model$options))]
  if (length(given) == 0L) return("lavaan()'s defaults")
  sprintf("lavaan() with %s", and_list(sprintf("%s = %s", names(given), vapply(given, short_value, ""))))
}

# The rows `k` in words: single rows as lavaan writes them (with their value
# when fixed at a value other than 0), then the variances and the
# intercepts, each by their variables.
element_list <- function(table, k, max) {
  words <- ifelse(table$op[k] == "~1", paste(table$lhs[k], "~ 1"), paste(table$lhs[k], table$op[k], table$rhs[k]))
  fixed <- table$free[k] == 0L
  valued <- fixed & table$ustart[k] != 0
  words[valued] <- sprintf("%s fixed at %s", words[valued], vapply(table$ustart[k][valued], decimal_token, ""))
  variance <- table$op[k] == "~~" & table$lhs[k] == table$rhs[k] & !valued
  intercept <- table$op[k] == "~1" & !valued
  paste(c(if (any(!variance & !intercept)) shorten(words[!variance & !intercept], max),
          if (any(variance)) sprintf("the variances of %s", shorten(table$lhs[k][variance], max)),
          if (any(intercept)) sprintf("the intercepts of %s", shorten(table$lhs[k][intercept], max))),
        collapse = "; ")
}

# The option that would free what lavaan()'s defaults fixed at zero.
zero_hint <- function(model, table, k) {
  if (!identical(model$fun, "lavaan")) return("")
  variance <- any(table$op[k] == "~~" & table$lhs[k] == table$rhs[k])
  intercept <- any(table$op[k] == "~1")
  hints <- c(if (variance && !isTRUE(model$options$auto.var)) "auto.var = TRUE",
             if (intercept && !isTRUE(model$options$int.ov.free)) "int.ov.free = TRUE")
  if (length(hints) == 0L) "" else sprintf(" (%s would free them)", and_list(hints, "or"))
}

# For several groups: the mean structure that the model has, and why.
means_line <- function(model) {
  means <- model$reading$means
  if (is.null(means) || length(model$groups) < 2L) return(NULL)
  if (!means$taken) {
    return("Without a mean structure (meanstructure = FALSE): the covariance matrices of the groups alone.")
  }
  switch(means$why,
    groups = sprintf(paste0("With a mean structure, as lavaan's %s() fits %d groups of a data frame with group = ",
                            "(meanstructure = FALSE reads the covariance matrices alone)."),
                     model$fun, length(model$groups)),
    NULL)
}
