# The scenes that plot() draws, read from the model's parameter table: one
# scene per group. A scene holds every variable (a rectangle for an observed
# variable, an ellipse for a latent one), every directed edge (a loading from
# the factor to its indicator, a composite weight from the item to the
# composite, a regression from cause to effect) and every covariance of two
# variables, each styled by the status of its parameter in that group.
#
# What is drawn: the edges and covariances of the model, free ones in the
# colour of their status, fixed ones (the first loading at 1, a direct
# effect written 0.3*T) grey with their value on them. What is not: the
# variances, intercepts and means, and the moments that fixed.x takes from
# the data (covariances of exogenous covariates), which the table lists;
# but a variable whose variance, intercept or mean is not identified gets a
# frame in the colour of "not identified", since a picture with every edge
# identified would otherwise hide where the model fails (scalar invariance
# with both latent means free fails only in the means).
#
# All the scenes of a model hold the same variables and edges, those of any
# group, with an edge absent from a group (fixed at zero there) not drawn in
# it, so that every panel has the same layout.

model_scenes <- function(model) table_scenes(model, NULL)

result_scenes <- function(x) {
  p <- current_parameters(x)
  table_scenes(x$model, p$status[seq_len(nrow(x$model$parameters))])
}

# The first group's scene.
model_scene <- function(model) model_scenes(model)[[1]]
result_scene <- function(x) result_scenes(x)[[1]]

# `status`: the status of every row of model$parameters (the free rows of the
# table), NULL for a model without results.
table_scenes <- function(model, status) {
  table <- model$table
  rows <- which(table$op %in% variable_ops)
  # A model of two levels has one scene per level of each group.
  unit <- if (length(model$spec$levels) > 0L) table$block else table$group
  groups <- sort(unique(unit[rows]))
  row_status <- rep(NA_character_, nrow(table))
  if (!is.null(status)) row_status[model$parameters$row_id] <- ifelse(is.na(status), "not decided", status)
  row_status[table$free == 0L] <- "fixed"
  names <- unique(c(model$names, table$lhs[rows], table$rhs[rows][table$op[rows] != "~1"]))
  latent <- names %in% model$latent
  pair_word <- if (any(latent)) "covariance" else "residual covariance"

  per_group <- lapply(groups, function(g) group_edges(table, rows[unit[rows] == g], names))
  key <- function(e) paste(e$from, e$to, e$type)
  # Every edge of any group, with the kind and row of the first group that
  # has it; directed edges first, by child and parent, then pairs by their
  # ends (the order of the model's mixed graph).
  union <- do.call(rbind, per_group)
  union <- union[!duplicated(key(union)), , drop = FALSE]
  union <- union[order(union$type != "->", ifelse(union$type == "->", union$to, union$from),
                       ifelse(union$type == "->", union$from, union$to)), , drop = FALSE]
  rownames(union) <- NULL
  marks <- node_marks(table, rows, row_status, names, latent, unit)

  lapply(seq_along(groups), function(i) {
    e <- per_group[[i]]
    at <- match(key(union), key(e))
    drawn <- !is.na(at)
    row_id <- ifelse(drawn, e$row_id[at], union$row_id)
    edge_status <- row_status[row_id]
    value <- ifelse(edge_status %in% "fixed" & !is.na(table$ustart[row_id]),
                    as.character(signif(table$ustart[row_id], 3)), NA_character_)
    edges <- data.frame(union[, c("from", "to", "type", "kind")], value = value, drawn = drawn,
                        edge_style(union$type, edge_status, pair_word), stringsAsFactors = FALSE)
    mark <- marks[[i]]
    # The panels of a two-level model share one layout, but each level
    # shows only its own variables: the others keep their place, unseen.
    here <- rows[unit[rows] == groups[i]]
    present <- if (length(model$spec$levels) == 0L) rep(TRUE, length(names)) else {
      names %in% c(table$lhs[here], table$rhs[here][table$op[here] != "~1"])
    }
    nodes <- data.frame(name = names, shape = ifelse(latent, "ellipse", "rectangle"),
                        frame = ifelse(is.na(mark), "grey40", status_colours[["not identified"]]), mark = mark,
                        present = present, stringsAsFactors = FALSE)
    group <- table$group[rows][match(groups[i], unit[rows])]
    title <- if (length(model$spec$levels) > 0L) level_title(model, groups[i], group) else if (length(groups) > 1L) {
      group_title(i, model$groups[i])
    }
    list(nodes = nodes, edges = edges, tree = isTRUE(model$tree) && length(groups) == 1L, latent = any(latent),
         title = title, group = group)
  })
}

# The title of the scene of block `block` of a two-level model: its level,
# after its group when there are several.
level_title <- function(model, block, group) {
  level <- table_levels(model$table)[match(block, model$table$block)]
  words <- sprintf("%s level (level: %s)", c("within", "between")[level], level_labels(model$table)[level])
  if (length(model$groups) > 1L) sprintf("%s, %s", group_title(group, model$groups[group]), words) else capitalise(words)
}

# The directed edges and pairs of one group's rows `r`, by number among
# `names`: from, to, type, kind (loading, weight, regression, covariance)
# and the row of the table. Rows fixed at zero are no edges, nor are the
# covariances of exogenous covariates that fixed.x takes from the data.
group_edges <- function(table, r, names) {
  d <- path_rows(table, r)
  p <- r[table$op[r] == "~~" & table$lhs[r] != table$rhs[r] & table$exo[r] == 0L]
  p <- p[!fixed_at_zero(table, p)]
  a <- match(table$lhs[p], names)
  b <- match(table$rhs[p], names)
  kinds <- c("=~" = "loading", "<~" = "weight", "~" = "regression")
  e <- data.frame(from = c(match(d$from, names), pmin(a, b)), to = c(match(d$to, names), pmax(a, b)),
                  type = rep(c("->", "<->"), c(nrow(d), length(p))),
                  kind = c(unname(kinds[table$op[d$row_id]]), rep("covariance", length(p))),
                  row_id = c(d$row_id, p), stringsAsFactors = FALSE)
  e[!duplicated(e[, c("from", "to", "type")]), , drop = FALSE]
}

# For every group, the legend label of each variable whose own variance,
# intercept or mean is not identified in that group (NA for the others). One
# label for all the groups, naming the kinds that occur in any of them.
node_marks <- function(table, rows, row_status, names, latent, unit = table$group) {
  own <- rows[(table$op[rows] == "~~" & table$lhs[rows] == table$rhs[rows]) | table$op[rows] == "~1"]
  own <- own[row_status[own] %in% "not identified"]
  v <- match(table$lhs[own], names)
  kind <- ifelse(table$op[own] == "~~", "variance", ifelse(latent[v], "mean", "intercept"))
  kinds <- intersect(c("variance", "intercept", "mean"), kind)
  label <- paste(and_list(kinds, "or"), "not identified")
  lapply(sort(unique(unit[rows])), function(g) {
    mark <- rep(NA_character_, length(names))
    mark[v[unit[own] == g]] <- label
    mark
  })
}

# "Group 1" or, when the group has a label of its own, "Group 1 [Pasteur]",
# as lavaan's output names groups.
group_title <- function(i, label) {
  if (is.na(label) || identical(label, as.character(i))) sprintf("Group %d", i) else sprintf("Group %d [%s]", i, label)
}
