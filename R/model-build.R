# Assembling the model object: the mixed graph that velmora has always kept
# (names, parents, directed, bidirected, tree, problem), and for every model
# the RAM form of the generic engine with the free parameters in
# lavaan's words.

# A model read from lavaan (syntax, a fit or a parameter table).
lavaan_model <- function(form, fun, options, call) {
  parts <- table_model(form$table, "lavaan", call)
  model <- parts$graph
  model$latent <- parts$latent
  model$groups <- parts$group_labels
  model$spec <- parts$spec
  model$parameters <- parts$parameters
  model$constraints <- parts$constraints
  model$table <- parts$table
  model$syntax <- form$syntax
  model$fun <- if (is.null(form$syntax)) NA_character_ else fun
  model$options <- options
  model$observed <- parts$groups[[1]]$observed
  model$variables <- lapply(parts$groups, `[[`, "names")
  model$entry_rows <- parts$entries$row_id
  route <- tree_route(model, parts)
  model$tree <- route$tree
  model["problem"] <- list(route$problem)
  if (!model$tree) model$parents <- NULL
  model
}

# A model given as a mixed graph (edge lists, adjacency matrices, igraph,
# parent vectors): as written, every parameter free. Its parameters are
# numbered in the order of the mixed-graph test: the directed edges, the
# bidirected pairs, the variances by variable.
graph_model <- function(model) {
  n <- length(model$names)
  d <- model$directed
  b <- model$bidirected
  names <- model$names
  entries <- data.frame(
    group = 1L,
    matrix = rep(c("A", "S", "S"), c(nrow(d), nrow(b), n)),
    row = as.integer(c(d[, "to"], b[, "from"], seq_len(n))),
    col = as.integer(c(d[, "from"], b[, "to"], seq_len(n))),
    kind = "free", param = seq_len(nrow(d) + nrow(b) + n), value = NA_character_, stringsAsFactors = FALSE)
  table <- data.frame(
    lhs = c(names[d[, "to"]], names[b[, "from"]], names),
    op = rep(c("~", "~~", "~~"), c(nrow(d), nrow(b), n)),
    rhs = c(names[d[, "from"]], names[b[, "to"]], names),
    user = 1L, block = 1L, group = 1L, free = seq_len(nrow(entries)), ustart = NA_real_, exo = 0L,
    label = "", plabel = sprintf(".p%d.", seq_len(nrow(entries))), stringsAsFactors = FALSE)
  model$latent <- character(0)
  model$groups <- "1"
  model$spec <- list(groups = list(list(n = n, observed = seq_len(n), means = FALSE)), entries = entries,
                     n_parameters = nrow(entries), constraints = list(), defined = list())
  model$parameters <- data.frame(row_id = seq_len(nrow(table)), table[, c("lhs", "op", "rhs", "group", "label")],
                                 parameter = seq_len(nrow(table)), user = TRUE, stringsAsFactors = FALSE)
  model$constraints <- no_constraints()
  model$table <- table
  model$syntax <- NULL
  model$fun <- NA_character_
  model$options <- list()
  model$observed <- names
  model$variables <- list(names)
  model$entry_rows <- seq_len(nrow(entries))
  model
}

no_constraints <- function() {
  list(programs = list(), equalities = data.frame(text = character(0), linear = logical(0)),
       merged = character(0), inequalities = character(0),
       defined = data.frame(name = character(0), text = character(0), ok = logical(0), note = character(0)),
       defined_programs = list())
}

# Whether the exact tree algorithm decides the edges: one group of observed
# variables whose directed edges form a tree, every parameter free and its
# own (no fixed value but the zeros of missing pairs and the known moments
# of fixed.x, no shared label, no constraint). Otherwise the sentence that
# says why not, in the user's words.
tree_route <- function(model, parts) {
  why <- function(text) list(tree = FALSE, problem = text)
  if (length(parts$latent) > 0L) {
    return(why(sprintf("the model has %s (%s)",
                       if (length(parts$latent) == 1L) "a latent variable" else "latent variables",
                       shorten(parts$latent, 8L))))
  }
  if (length(parts$groups) > 1L) return(why(sprintf("the model has %d groups", length(parts$groups))))
  if (!model$tree) return(list(tree = FALSE, problem = model$problem))
  shape <- "the directed edges form a tree, but"
  # A zero is an absent edge or pair, which the tree reads as such; a
  # variance fixed at zero is a restriction on the errors that it does not.
  t <- parts$table
  r <- which(t$op == "~~" & t$lhs == t$rhs)
  zero <- r[fixed_at_zero(t, r)]
  if (length(zero) > 0L) {
    return(why(sprintf("%s %s (the exact tree algorithm takes every error variance as unknown)", shape,
                       and_list(sprintf("var(%s) is fixed at 0", utils::head(t$lhs[zero], 3L))))))
  }
  e <- parts$entries
  fixed <- which(e$kind == "fixed")
  if (length(fixed) > 0L) {
    k <- e$row_id[fixed]
    what <- sprintf("%s is fixed at %s", vapply(k, function(i) entry_words(parts$table, i), ""), e$value[fixed])
    return(why(sprintf("%s %s (the exact tree algorithm takes every parameter as unknown)", shape,
                       and_list(utils::head(what, 3L)))))
  }
  free <- e[e$kind == "free", , drop = FALSE]
  shared <- free$param[duplicated(free$param)]
  if (length(shared) > 0L) {
    k <- free$row_id[free$param == shared[1]]
    return(why(sprintf("%s %s are one parameter (a shared label or an equality)", shape,
                       and_list(vapply(k, function(i) entry_words(parts$table, i), "")))))
  }
  if (length(parts$spec$constraints) > 0L) {
    return(why(sprintf("%s the constraint %s ties its parameters", shape, parts$constraints$equalities$text[1])))
  }
  list(tree = TRUE, problem = NULL)
}

# A row of the table as an edge in words: "T -> Y", "X <-> Y", "var(Y)",
# "the intercept of Y", "F =~ x2".
entry_words <- function(table, k) {
  lhs <- table$lhs[k]
  rhs <- table$rhs[k]
  switch(table$op[k],
    "~" = sprintf("%s -> %s", rhs, lhs),
    "<~" = sprintf("%s <~ %s", lhs, rhs),
    "=~" = sprintf("%s =~ %s", lhs, rhs),
    "~~" = if (lhs == rhs) sprintf("var(%s)", lhs) else sprintf("%s <-> %s", lhs, rhs),
    "~1" = sprintf("the intercept of %s", lhs),
    sprintf("%s %s %s", lhs, table$op[k], rhs))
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
