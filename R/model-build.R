# The model object, built in one pass from a reading (model-forms.R,
# model-lavaan.R): lavaan's parameter table checked in the user's words, the
# variables of every group, the entries of the RAM form bound to the free
# parameters, the constraints, and the views derived from the table: the RAM
# form of the engine, the mixed graph of the first group and the tree route.

model_object <- function(reading, call) {
  words <- c(reading$syntax, reading$options$constraints)
  words <- if (length(words) == 0L) NULL else paste(words, collapse = "\n")
  table <- check_table(reading$table, words, call)
  groups <- table_groups(table, reading$order)
  variable_rows <- which(table$op %in% variable_ops)
  latent <- unique(table$lhs[variable_rows][table$op[variable_rows] %in% c("=~", "<~")])
  ordinal <- ordinal_part(table, groups, reading$ordinal, call)
  entries <- table_entries(table, setdiff(variable_rows, ordinal$derived), groups)
  if (!is.null(ordinal)) entries <- ordinal_order(entries, ordinal_entries(table, groups, ordinal))
  params <- bind_parameters(table, entries)
  entries$param <- params$of_row[entries$row_id]
  constraints <- read_constraints(table, params, words, call)
  spec <- ordinal_view(ram_view(groups, entries, params, constraints), ordinal)
  graph <- graph_view(table, groups[[1]])
  route <- tree_route(table, graph, groups, latent, entries, spec, constraints, ordinal)
  labels <- attr(table, "group_labels")
  group_ids <- unique(vapply(groups, `[[`, 0L, "group"))
  if (length(labels) != length(group_ids)) labels <- as.character(group_ids)
  structure(list(
    names = graph$names,
    index = graph$index,
    parents = if (route$tree) graph$directed[, "from"] else NULL,
    directed = graph$directed,
    bidirected = graph$bidirected,
    tree = route$tree,
    problem = route$problem,
    source = reading$source,
    observed = groups[[1]]$observed,
    latent = latent,
    groups = labels,
    parameters = params$table,
    table = table,
    spec = spec,
    constraints = constraints,
    syntax = reading$syntax,
    fun = reading$fun,
    options = reading$options,
    reading = reading$reading,
    ordinal = ordinal,
    variables = lapply(groups, `[[`, "names"),
    entry_rows = entries$row_id
  ), class = "velmora_model")
}

# The elements whose value the syntax writes ("Y ~ 0.3*T", "F =~ 1*x1"), as
# "lhs op rhs"; NULL when the model was not given as syntax.
written_values <- function(syntax) {
  if (is.null(syntax)) return(NULL)
  flat <- tryCatch(lavaan::lavParseModelString(syntax, as.data.frame. = TRUE, warn = FALSE),
                   error = function(e) NULL)
  if (is.null(flat)) return(NULL)
  fixed <- nzchar(flat$fixed) & flat$fixed != "NA"
  op <- flat$op
  key <- paste(flat$lhs, op, flat$rhs)
  unique(c(key[fixed], paste(flat$rhs, op, flat$lhs)[fixed & op == "~~"]))
}
