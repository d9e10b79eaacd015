# Two-level models, read as lavaan fits them. lavaan writes a two-level
# model in `level:` blocks and fits it to clustered data (cluster = the
# name of the cluster variable); its parameter table holds one block per
# level of every group. The data of a group are the moments that lavaan's
# two-level likelihood reads (lav_mvnorm_cluster_implied22l()): the
# within-cluster covariance matrix of the variables of the within level,
# the between-cluster covariance matrix of the variables of the between
# level, and the means of the observed variables, where the mean of a
# variable of both levels is the sum of its within and its between
# intercepts (lavaan fixes the within one at 0 unless the syntax frees it).
# Each block is a group of the engine with its own RAM matrices; the pairs
# of levels tell it which means are one moment.

# The levels and groups that the syntax writes (`level: 1`, `group: 1`
# lines of lavaan's flat table): the level labels in the order written, and
# the number of groups given by group: blocks (0 without them).
syntax_levels <- function(flat) {
  marks <- flat$op == ":"
  key <- tolower(flat$lhs[marks])
  list(levels = unique(flat$rhs[marks][key == "level"]), groups = length(unique(flat$rhs[marks][key == "group"])))
}

# The option cluster, checked: without data it can only name the cluster
# variable. Returns the name, or NULL when not given.
check_cluster <- function(cluster, call) {
  if (is.null(cluster)) return(NULL)
  if (!is.character(cluster) || length(cluster) != 1L || is.na(cluster) || !nzchar(cluster)) {
    velmora_stop(sprintf(paste0("cluster should name the cluster variable, as a string such as cluster = \"school\", ",
                                "not %s: velmora needs no data, so the name is all it reads (a model of two levels ",
                                "needs no cluster = at all; give the fitted lavaan model to read its clusters)"),
                         short_value(cluster)), "bad_argument", call)
  }
  cluster
}

# The refusals of level: blocks that lavaan would not fit, in the user's
# words: one level only, and ngroups = k for syntax whose groups are not
# written as group: blocks (lavaan fits several groups of a two-level model
# only from group: blocks, each with its levels).
check_syntax_levels <- function(levels, options, call) {
  if (length(levels$levels) == 0L) return(invisible())
  if (length(levels$levels) != 2L) {
    velmora_stop(sprintf(paste0("the syntax writes %s (%s): lavaan fits a model of two levels, with a level: 1 (within) ",
                                "and a level: 2 (between) block, each with its own model"),
                         if (length(levels$levels) == 1L) "one level: block" else sprintf("%d levels", length(levels$levels)),
                         and_list(sprintf("level: %s", levels$levels))),
                 "unsupported", call)
  }
  k <- options$ngroups
  if (!is.null(k) && k > 1L && levels$groups == 0L) {
    velmora_stop(sprintf(paste0("ngroups = %d with level: blocks: lavaan fits several groups of a two-level model only ",
                                "when the syntax writes each group's levels, as group: 1 followed by its level: 1 ",
                                "and level: 2 blocks, then group: 2 and its levels; write the groups so and leave ",
                                "out ngroups"), k),
                 "bad_argument", call)
  }
  invisible()
}

# The level of each row of the table, 1 (within) or 2 (between), from the
# level column that lavaan's table holds for a two-level model (the labels
# of the syntax, "1" or "within", in the order written); 1 for every row of
# a model of one level.
table_levels <- function(table) {
  if (is.null(table$level)) return(rep(1L, nrow(table)))
  level <- as.character(table$level)
  labels <- unique(level[table$op %in% variable_ops & !is.na(level)])
  out <- match(level, labels)
  out[is.na(out)] <- 1L
  out
}

is_multilevel <- function(table) !is.null(table$level) && length(unique(table_levels(table)[table$op %in% variable_ops])) > 1L

# The level labels of the table, within first: "1" and "2", or the names
# the syntax gave ("within", "between").
level_labels <- function(table) {
  if (is.null(table$level)) return("1")
  unique(as.character(table$level[table$op %in% variable_ops & !is.na(table$level)]))
}

# The pairs of levels of the engine: for every group of a two-level model,
# its within and between blocks (positions in `groups`, the blocks of
# table_groups()) and the variables observed in both, by their positions in
# each block's observed variables. Their means are one moment when both
# blocks have means.
level_pairs <- function(groups) {
  levels <- vapply(groups, `[[`, 0L, "level")
  if (all(levels == 1L)) return(list())
  of <- vapply(groups, `[[`, 0L, "group")
  pairs <- lapply(unique(of), function(g) {
    within <- which(of == g & levels == 1L)
    between <- which(of == g & levels == 2L)
    if (length(within) != 1L || length(between) != 1L) return(NULL)
    w <- groups[[within]]
    b <- groups[[between]]
    both <- if (w$means && b$means) intersect(b$observed, w$observed) else character(0)
    list(within = within, between = between, within_position = match(both, w$observed),
         between_position = match(both, b$observed))
  })
  Filter(Negate(is.null), pairs)
}

# How the levels were read, for print(): the variables of each level (of
# the first group) and what the means are. NULL for a model of one level.
level_reading_lines <- function(model, max) {
  pair <- model$spec$levels
  if (length(pair) == 0L) return(NULL)
  pair <- pair[[1]]
  names_of <- function(k) model$variables[[k]][model$spec$groups[[k]]$observed]
  within <- names_of(pair$within)
  between <- names_of(pair$between)
  labels <- level_labels(model$table)
  cluster <- if (is.null(model$options$cluster)) attr(model$table, "cluster") else model$options$cluster
  means <- model$spec$groups[[pair$within]]$means || model$spec$groups[[pair$between]]$means
  words <- sprintf(paste0("Two levels%s: the within-cluster covariances of %s (level: %s) and the between-cluster ",
                          "covariances of %s (level: %s)%s."),
                   if (length(cluster) == 0L) "" else sprintf(" (clusters of %s)", and_list(cluster)),
                   shorten(within, max), labels[1], shorten(between, max), labels[2],
                   if (means) ", with the means of the observed variables" else "")
  only_within <- setdiff(within, between)
  only_between <- setdiff(between, within)
  one_level <- c(if (length(only_within) > 0L) sprintf("within level only: %s", shorten(only_within, max)),
                 if (length(only_between) > 0L) sprintf("between level only: %s", shorten(only_between, max)))
  both <- model$variables[[pair$between]][model$spec$groups[[pair$between]]$observed[pair$between_position]]
  c(words,
    if (length(one_level) > 0L) paste0(capitalise(paste(one_level, collapse = "; ")), "."),
    if (length(both) > 0L) {
      sprintf("The mean of %s, of both levels, is one moment: the sum of %s within and between intercepts.",
              shorten(both, max), if (length(both) == 1L) "its" else "their")
    })
}

# The level labels of rows `row` of model$parameters.
parameter_level_labels <- function(model, row) {
  level_labels(model$table)[table_levels(model$table)[model$parameters$row_id[row]]]
}

# The table of a result with lavaan's column level after group, for a model
# of two levels (as lavaan's own table has it): the label of each row's
# level, NA for the defined parameters.
with_levels <- function(out, model) {
  if (length(model$spec$levels) == 0L) return(out)
  level <- rep(NA_character_, nrow(out))
  rows <- seq_len(nrow(model$parameters))
  level[rows] <- parameter_level_labels(model, rows)
  at <- match("group", names(out))
  cbind(out[seq_len(at)], level = level, out[-seq_len(at)], stringsAsFactors = FALSE)
}

# The parts of the printed parameters of one group: the whole group, or for
# a model of two levels each level with its title.
level_parts <- function(model, rows) {
  if (is.null(rows$level)) return(list(list(title = NULL, rows = rows)))
  labels <- level_labels(model$table)
  names <- c("Within level", "Between level")
  lapply(seq_along(labels), function(l) {
    list(title = sprintf("%s (level: %s):", names[l], labels[l]), rows = rows[rows$level %in% labels[l], , drop = FALSE])
  })
}

# The observed variables of the first group, at every level.
first_group_observed <- function(model) {
  blocks <- if (length(model$spec$levels) > 0L) c(model$spec$levels[[1]]$within, model$spec$levels[[1]]$between) else 1L
  unique(unlist(lapply(blocks, function(k) model$variables[[k]][model$spec$groups[[k]]$observed])))
}
