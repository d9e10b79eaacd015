# The verdict of every free parameter in lavaan's words: one row per free row
# of the parameter table (rows that share a parameter share its verdict),
# then one per defined parameter. Edges between observed variables keep the
# tree algorithm's columns (from, to, type, route, witness).

status_words <- c("not identified", "one value", "two values")
generic_status <- "identified"
all_statuses <- c("one value", "two values", generic_status, "not identified")
route_words <- c(fraction = "instrument", cycle = "cycle", path = "path")
method_words <- c(tree = "exact tree algorithm", generic = "generic rank test of the Jacobian at a random point")

# The kind of each row, for printing by kind.
parameter_kinds <- c("=~" = "loadings", "<~" = "composite weights", "~" = "regressions",
                     "~~" = "variances and covariances", "~1" = "intercepts and means", "|" = "thresholds",
                     "~*~" = "scale factors", ":=" = "defined")

result_parameters <- function(fit) {
  model <- fit$model
  p <- model$parameters
  engine <- fit$engine
  q <- model$spec$n_parameters
  undecided <- is.null(engine) && identical(fit$method, "tree") &&
    !all(vapply(fit$raw$identification[-1L], function(e) e$identifiability > 0L, TRUE))
  identified <- if (undecided) rep(NA, q) else if (is.null(engine)) rep(TRUE, q) else as.logical(engine$identified)
  ok <- identified[p$parameter]
  first_group <- p$group == p$group[1]
  observed <- model$observed
  edge <- p$op == "~" & p$lhs %in% observed & p$rhs %in% observed & first_group
  pair <- p$op == "~~" & p$lhs != p$rhs & p$lhs %in% observed & p$rhs %in% observed & first_group
  index <- model$index
  a <- index[p$lhs]
  b <- index[p$rhs]
  from_node <- ifelse(edge, b, ifelse(pair, pmin(a, b), NA_integer_))
  to_node <- ifelse(edge, a, ifelse(pair, pmax(a, b), NA_integer_))
  out <- data.frame(
    lhs = p$lhs, op = p$op, rhs = p$rhs, group = p$group, label = p$label,
    identified = ok,
    status = ifelse(is.na(ok), NA_character_, ifelse(ok, generic_status, "not identified")),
    values = ifelse(ok %in% FALSE, 0L, NA_integer_),
    from = ifelse(edge | pair, model$names[from_node], NA_character_),
    to = ifelse(edge | pair, model$names[to_node], NA_character_),
    type = ifelse(edge, "->", ifelse(pair, "<->", NA_character_)),
    route = ifelse(edge | pair, ifelse(is.na(ok), NA_character_, ifelse(ok, "generic", "none")), NA_character_),
    witness = rep(NA_character_, nrow(p)),
    from_node = as.integer(from_node), to_node = as.integer(to_node),
    parameter = p$parameter, user = p$user,
    stringsAsFactors = FALSE)
  if (identical(fit$method, "tree")) out <- tree_rows(out, fit)
  if (!is.null(fit$count)) {
    counted <- fit$count$values[p$parameter]
    known <- !is.na(counted) & out$identified %in% TRUE
    out$values[known] <- counted[known]
    out$status[known] <- count_words_of(fit$count, p$parameter[known])
  }
  rownames(out) <- NULL
  with_levels(rbind(out, defined_rows(fit, identified)), model)
}

# The tree algorithm's answer on the directed edges: values, route and
# witness as it has always given them. The other parameters are functions of
# the edges and the moments; when every edge has one value, so have they.
tree_rows <- function(out, fit) {
  entries <- fit$raw$identification
  model <- fit$model
  parents <- c(NA, model$parents)
  edge <- which(out$type %in% "->")
  k <- out$to_node[edge]
  values <- vapply(entries[k], function(e) as.integer(e$identifiability), 0L)
  out$values[edge] <- values
  out$status[edge] <- status_words[values + 1L]
  out$identified[edge] <- values > 0L
  out$route[edge] <- vapply(entries[k], function(e) if (is.null(e$type)) "none" else route_words[[e$type]], "")
  out$witness[edge] <- vapply(entries[k], witness_text, "", names = model$names, parents = parents)
  if (is.null(fit$engine) && all(values == 1L)) {
    rest <- setdiff(seq_len(nrow(out)), edge)
    out$status[rest] <- "one value"
    out$values[rest] <- 1L
  }
  out
}

# "one value", "two values", "3 values", ...
count_words <- function(values) {
  ifelse(values == 1L, "one value", ifelse(values == 2L, "two values", paste(values, "values")))
}

# The defined parameters (:=): identified when the gradient lies in the row
# space of the Jacobian. An expression that is not a rational function (with
# sqrt(), exp(), ...) is identified when every parameter it uses is, and
# otherwise left undecided (NA) with a note quoting it.
defined_rows <- function(fit, identified) {
  d <- fit$model$constraints$defined
  if (nrow(d) == 0L) return(NULL)
  verdict <- rep(NA, nrow(d))
  if (!is.null(fit$engine)) verdict[d$ok] <- as.logical(fit$engine$defined)
  for (i in which(is.na(verdict))) {
    used <- defined_symbols(d$text[i], fit$model, d)
    if (!anyNA(used) && all(identified[used] %in% TRUE)) verdict[i] <- TRUE
  }
  counted <- count_defined(fit, d$ok, verdict)
  data.frame(lhs = d$name, op = ":=", rhs = d$text, group = 0L, label = d$name, identified = verdict,
             status = ifelse(!is.na(counted$status), counted$status,
                             ifelse(is.na(verdict), NA_character_, ifelse(verdict, generic_status, "not identified"))),
             values = ifelse(!is.na(counted$values), counted$values, ifelse(is.na(verdict) | verdict, NA_integer_, 0L)),
             from = NA_character_, to = NA_character_, type = NA_character_, route = NA_character_,
             witness = NA_character_, from_node = NA_integer_, to_node = NA_integer_, parameter = NA_integer_,
             user = TRUE, stringsAsFactors = FALSE)
}

# The parameters an expression uses, through other defined parameters; NA
# for a name that is no parameter.
defined_symbols <- function(text, model, d, depth = 0L) {
  expr <- parse_expression(text)
  if (is.null(expr) || depth > 50L) return(NA_integer_)
  names <- all.vars(expr)
  unlist(lapply(names, function(name) {
    k <- match(name, d$name)
    if (!is.na(k)) return(defined_symbols(d$text[k], model, d, depth + 1L))
    row <- parameter_row(model, name)
    if (is.na(row)) NA_integer_ else model$parameters$parameter[row]
  }))
}

# The row of model$parameters that a label or plabel names, or NA.
parameter_row <- function(model, name) {
  table <- model$table
  k <- which((table$label == name | table$plabel == name) & table$free > 0L)
  if (length(k) == 0L) return(NA_integer_)
  match(k[1], model$parameters$row_id)
}

# A parameter in the user's words: its label, or the row "F1 =~ x2", with
# the group when the model has several.
parameter_name <- function(model, row) {
  p <- model$parameters
  text <- ifelse(p$op[row] == "~1", paste(p$lhs[row], "~ 1"), paste(p$lhs[row], p$op[row], p$rhs[row]))
  # One vector per kind of place, each with an element per row.
  where <- list(if (length(model$groups) > 1L) group_name(model, p$group[row]),
                if (length(model$spec$levels) > 0L) sprintf("level %s", parameter_level_labels(model, row)))
  where <- Filter(Negate(is.null), where)
  if (length(where) > 0L) {
    text <- sprintf("%s (%s)", text, do.call(paste, c(where, sep = ", ")))
  }
  text
}

group_name <- function(model, g) {
  labels <- model$groups
  ids <- sort(unique(model$parameters$group))
  k <- match(g, ids)
  label <- labels[k]
  ifelse(is.na(label) | label == as.character(g), sprintf("group %d", g), sprintf("group %s", label))
}

# The names of one parameter: its label when it has one, else every row
# bound to it ("F1 =~ x2 (group 1) = F1 =~ x2 (group 2)" reads as one
# parameter by its first row).
parameter_names <- function(model, parameters) {
  p <- model$parameters
  parameters <- as.integer(parameters)
  first <- match(parameters, p$parameter)
  # Most parameters are bound to one row and are named by it, all at once;
  # those of several rows by a label or the groups they span.
  several <- parameters %in% p$parameter[duplicated(p$parameter)]
  out <- character(length(parameters))
  single <- !several & !is.na(first)
  if (any(single)) out[single] <- parameter_name(model, first[single])
  for (i in which(several | is.na(first))) {
    k <- parameters[i]
    rows <- which(p$parameter == k)
    label <- p$label[rows][nzchar(p$label[rows]) & !grepl("^\\.p[0-9]+\\.$", p$label[rows])]
    out[i] <- if (length(label) > 0L && length(rows) > 1L) label[1] else if (across_groups(p, rows)) {
      text <- ifelse(p$op[rows[1]] == "~1", paste(p$lhs[rows[1]], "~ 1"),
                     paste(p$lhs[rows[1]], p$op[rows[1]], p$rhs[rows[1]]))
      groups <- sort(unique(p$group[rows]))
      if (length(groups) == length(model$groups)) sprintf("%s (every group)", text) else {
        sprintf("%s (groups %s)", text, and_list(vapply(groups, function(g) sub("^group ", "", group_name(model, g)), "")))
      }
    } else {
      parameter_name(model, rows[1])
    }
  }
  out
}

# Whether the rows bound to one parameter are one element in several groups
# (group.equal, or a label shared across groups).
across_groups <- function(p, rows) {
  length(rows) > 1L && length(unique(p$group[rows])) == length(rows) &&
    nrow(unique(p[rows, c("lhs", "op", "rhs")])) == 1L
}

# The free directions in names: for each basis vector of the null space, the
# parameters that move together along it.
direction_names <- function(fit) {
  if (is.null(fit$engine) || length(fit$engine$directions) == 0L) return(list())
  lapply(fit$engine$directions, function(support) parameter_names(fit$model, support))
}

# Moments of the data: p(p + 1) / 2 covariances per group, and p means when
# the group has a mean structure.
moment_count <- function(spec) {
  sum(vapply(spec$groups, function(g) {
    p <- length(g$observed)
    p * (p + 1) / 2 + if (isTRUE(g$means)) p else 0
  }, 0))
}

# The counts users confuse with identification: moments, free parameters
# and degrees of freedom (moments less the parameters that the constraints
# leave free). The variances, covariances and means of exogenous covariates
# under fixed.x are the data's own values, entries of kind "data": they are
# moments that no parameter has to reproduce, so they are not counted, as
# lavaan counts its degrees of freedom (y ~ x1 + x2 has df 0).
model_counts <- function(fit) {
  q <- fit$model$spec$n_parameters
  moments <- if (is.null(fit$engine)) moment_count(fit$model$spec) else fit$engine$moments
  moments <- moments - sum(fit$model$spec$entries$kind == "data")
  constraint_rank <- if (is.null(fit$engine)) 0L else fit$engine$constraint_rank
  list(moments = as.integer(moments), parameters = as.integer(q),
       df = as.integer(moments - (q - constraint_rank)))
}
