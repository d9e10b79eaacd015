# A lavaan parameter table in RAM form, the input of the generic engine. In
# each group, A holds the regressions, loadings and composite weights
# (A[y, x] is the coefficient of x in the equation of y), S the variances
# and covariances, m the intercepts, and F selects the observed variables:
# Sigma = F (I - A)^-1 S (I - A)^-T F' and mu = F (I - A)^-1 m. Every free
# row of the table is an entry bound to a parameter; rows that share a free
# number or are equated by a simple equality (a shared label, group.equal)
# bind one parameter. Fixed rows are known constants, exogenous covariates
# under fixed.x are known moments ("data"), rows fixed at zero are absent.

variable_ops <- c("=~", "~", "<~", "~~", "~1")
constraint_ops <- c("==", "<", ">", ":=")

# The pieces of a model object read from a parameter table: the RAM form
# (the engine's input), the free parameters in lavaan's words, the
# constraints and defined parameters, and the mixed graph of the first group
# (for drawing and for the tree algorithm). `source` names the form it came from.
table_model <- function(table, source, call) {
  table <- check_table(table, call)
  op <- table$op
  rows <- which(op %in% variable_ops)
  latent <- unique(table$lhs[rows][op[rows] %in% c("=~", "<~")])
  group_ids <- sort(unique(table$group[rows]))
  labels <- attr(table, "group_labels")
  if (length(labels) != length(group_ids)) labels <- as.character(group_ids)

  # Variables of each group in written order (for Y ~ X: Y, then X), then in
  # the order velmora numbers them: parents before children where possible.
  groups <- lapply(group_ids, function(g) {
    r <- rows[table$group[rows] == g]
    vars <- unique(as.vector(rbind(table$lhs[r], ifelse(op[r] == "~1", table$lhs[r], table$rhs[r]))))
    edges <- path_rows(table, r)
    order <- closest_topological_order(length(vars), match(edges$from, vars), match(edges$to, vars))
    names <- if (length(order) < length(vars)) vars else vars[order]
    list(id = g, written = vars, names = names, observed = names[!(names %in% latent)], edges = edges,
         means = any(op[r] == "~1"))
  })

  entries <- table_entries(table, rows, groups)
  params <- bind_parameters(table, entries, call)
  entries$param <- params$of_row[entries$row_id]
  constraints <- read_constraints(table, params, call)
  graph <- first_group_graph(table, groups[[1]], source, call)

  spec <- list(
    groups = lapply(groups, function(g) {
      list(n = length(g$names), observed = match(g$observed, g$names), means = g$means)
    }),
    entries = data.frame(group = entries$group, matrix = entries$matrix, row = entries$row, col = entries$col,
                         kind = entries$kind, param = ifelse(entries$kind == "free", entries$param, NA_integer_),
                         value = entries$value, stringsAsFactors = FALSE),
    n_parameters = params$count,
    constraints = constraints$programs,
    defined = constraints$defined_programs
  )
  list(spec = spec, table = table, parameters = params$table, constraints = constraints,
       groups = groups, group_labels = labels, latent = latent, entries = entries, graph = graph)
}

# Refusals that name the user's own rows, and the columns every later step
# reads.
check_table <- function(table, call) {
  op <- table$op
  categorical <- which(op %in% c("|", "~*~"))
  if (length(categorical) > 0L) {
    k <- categorical[1]
    refuse_categorical(sprintf("%s %s %s", table$lhs[k], op[k], table$rhs[k]), call)
  }
  if (!is.null(table$level) && length(unique(table$level[op %in% variable_ops])) > 1L) {
    velmora_stop("multilevel models (level: blocks) are not supported: identify the model of each level on its own",
                 "unsupported", call)
  }
  if (!is.null(table$efa) && any(nzchar(table$efa[!is.na(table$efa)]))) {
    velmora_stop("exploratory factor blocks (efa()) are not supported: write the loadings as a confirmatory model",
                 "unsupported", call)
  }
  unknown <- which(!(op %in% c(variable_ops, constraint_ops)))
  if (length(unknown) > 0L) {
    k <- unknown[1]
    velmora_stop(sprintf("the operator %s (in %s %s %s) is not supported", op[k], table$lhs[k], op[k], table$rhs[k]),
                 "unsupported", call)
  }
  if (!any(op %in% variable_ops)) {
    velmora_stop("the model has no variables: write at least one regression, loading or covariance",
                 "bad_argument", call)
  }
  table$label[is.na(table$label)] <- ""
  table$plabel[is.na(table$plabel)] <- ""
  table$group <- as.integer(table$group)
  table$free <- as.integer(table$free)
  table$exo <- as.integer(table$exo)
  table$user <- as.integer(table$user)
  table
}

# The directed paths of the rows `r`, from cause to effect.
path_rows <- function(table, r) {
  op <- table$op[r]
  loading <- op == "=~"
  path <- op %in% c("~", "<~")
  zero <- fixed_at_zero(table, r)
  keep <- (loading | path) & !zero
  from <- ifelse(loading, table$lhs[r], table$rhs[r])
  to <- ifelse(loading, table$rhs[r], table$lhs[r])
  data.frame(from = from[keep], to = to[keep], row_id = r[keep], stringsAsFactors = FALSE)
}

fixed_at_zero <- function(table, r) {
  table$free[r] == 0L & !is.na(table$ustart[r]) & table$ustart[r] == 0 & table$exo[r] == 0L
}

# One entry of the RAM matrices per row that is free, fixed at a value other
# than zero, or fixed by the data.
table_entries <- function(table, rows, groups) {
  rows <- rows[!fixed_at_zero(table, rows)]
  g <- match(table$group[rows], vapply(groups, `[[`, 0L, "id"))
  op <- table$op[rows]
  index <- function(name, k) match(name, groups[[g[k]]]$names)
  lhs <- vapply(seq_along(rows), function(k) index(table$lhs[rows[k]], k), 0L)
  rhs <- vapply(seq_along(rows), function(k) if (op[k] == "~1") NA_integer_ else index(table$rhs[rows[k]], k), 0L)
  matrix <- ifelse(op == "~~", "S", ifelse(op == "~1", "M", "A"))
  row <- ifelse(op == "=~", rhs, ifelse(op == "~~", pmin(lhs, rhs), lhs))
  col <- ifelse(op == "=~", lhs, ifelse(op == "~~", pmax(lhs, rhs), rhs))
  free <- table$free[rows] > 0L
  known <- !free & !is.na(table$ustart[rows]) & table$exo[rows] == 0L
  kind <- ifelse(free, "free", ifelse(known, "fixed", "data"))
  value <- ifelse(kind == "fixed", vapply(table$ustart[rows], decimal_token, ""), NA_character_)
  # Draw order of the parameters: the directed entries by child and parent,
  # the covariances by pair, the variances, the intercepts (for a graph of
  # observed variables, the order of the mixed-graph test).
  rank <- ifelse(matrix == "A", 1L, ifelse(matrix == "M", 4L, ifelse(row == col, 3L, 2L)))
  o <- order(g, rank, row, col)
  data.frame(row_id = rows, group = g, matrix = matrix, row = as.integer(row), col = as.integer(col),
             kind = kind, value = value, order = order(o), stringsAsFactors = FALSE)
}

# The free parameters: free rows joined by a shared free number or by a
# simple equality of two labels; numbered in draw order (the matrices by
# group: A, covariances, variances, intercepts). Returns list(count, of_row
# (parameter of each row of the table, NA for rows not free), table (one row
# per free row of the table in lavaan's words), merged (rows of the table
# that were simple equalities)).
bind_parameters <- function(table, entries, call) {
  n <- nrow(table)
  parent <- seq_len(n)
  find <- function(i) {
    while (parent[i] != i) i <- parent[i]
    i
  }
  join <- function(i, j) {
    a <- find(i)
    b <- find(j)
    if (a != b) parent[max(a, b)] <<- min(a, b)
  }
  free <- which(table$free > 0L)
  by_number <- split(free, table$free[free])
  for (set in by_number) for (i in set[-1]) join(set[1], i)
  name_row <- label_rows(table)
  simple <- integer(0)
  for (k in which(table$op == "==")) {
    a <- name_row[[trimws(table$lhs[k])]]
    b <- name_row[[trimws(table$rhs[k])]]
    if (length(a) == 1L && length(b) == 1L && table$free[a] > 0L && table$free[b] > 0L) {
      join(a, b)
      simple <- c(simple, k)
    }
  }
  # Rows with one label are one parameter too (lavaan equates them with ==
  # rows; a table with ceq.simple shares the free number).
  roots <- vapply(seq_len(n), find, 0L)
  free_entries <- entries[entries$kind == "free", , drop = FALSE]
  first <- tapply(free_entries$order, roots[free_entries$row_id], min)
  numbering <- stats::setNames(rank(first, ties.method = "first"), names(first))
  of_row <- rep(NA_integer_, n)
  of_row[free] <- as.integer(numbering[as.character(roots[free])])
  rows <- sort(free)
  params <- data.frame(
    row_id = rows, lhs = table$lhs[rows], op = table$op[rows], rhs = table$rhs[rows],
    group = table$group[rows], label = table$label[rows], parameter = of_row[rows],
    user = table$user[rows] %in% c(1L), stringsAsFactors = FALSE)
  list(count = length(first), of_row = of_row, table = params, merged = simple, name_row = name_row)
}

# The row of the table that each label and plabel names (first free row of a
# user label shared by several rows: they are one parameter).
label_rows <- function(table) {
  free <- table$free > 0L
  out <- list()
  for (i in which(nzchar(table$plabel) & table$op %in% variable_ops)) out[[table$plabel[i]]] <- i
  for (i in which(nzchar(table$label) & table$op %in% variable_ops)) {
    if (is.null(out[[table$label[i]]]) || (!free[out[[table$label[i]]]] && free[i])) out[[table$label[i]]] <- i
  }
  out
}

# The user's text of a row: "F1 =~ x2", with lavaan's plabels (.p2.) put
# back into the user's words (the label, or lhs op rhs of the row).
row_text <- function(table, k) {
  if (table$op[k] == "~1") return(sprintf("%s ~ 1", table$lhs[k]))
  sprintf("%s %s %s", table$lhs[k], table$op[k], table$rhs[k])
}

user_words <- function(text, table) {
  plabels <- regmatches(text, gregexpr("\\.p[0-9]+\\.", text))[[1]]
  for (p in unique(plabels)) {
    k <- match(p, table$plabel)
    if (is.na(k)) next
    word <- if (nzchar(table$label[k])) table$label[k] else sprintf("(%s)", row_text(table, k))
    text <- gsub(p, word, text, fixed = TRUE)
  }
  text
}

# The mixed graph of the first group, in the object velmora_model() has
# always returned (names, index, parents, directed, bidirected, tree,
# problem, source); latent variables are nodes of it too.
first_group_graph <- function(table, group, source, call) {
  # Covariances of exogenous covariates under fixed.x are known moments, not
  # pairs of the model.
  r <- which(table$op == "~~" & table$group == group$id & table$lhs != table$rhs & table$exo == 0L)
  r <- r[!fixed_at_zero(table, r)]
  pairs <- matrix(c(table$lhs[r], table$rhs[r]), ncol = 2L)
  directed <- matrix(c(group$edges$from, group$edges$to), ncol = 2L)
  build_model(group$written, directed, pairs, source, call)
}

# The constraints and defined parameters of a table as programs of the
# engine. Simple equalities were bound into shared parameters already; a
# linear constraint is kept as it is; a nonlinear one must define one
# parameter explicitly (label == expression, the label in no other
# constraint), and the definitions are ordered so that each uses only
# parameters drawn or defined before it. Anything else is refused with the
# user's own text.
read_constraints <- function(table, params, call) {
  name_row <- params$name_row
  of_row <- params$of_row
  defined_rows <- which(table$op == ":=")
  defined_walks <- list()
  lookup <- function(name) {
    if (!is.null(defined_walks[[name]])) {
      hit <- "defined"
      attr(hit, "walked") <- defined_walks[[name]]
      return(hit)
    }
    k <- name_row[[name]]
    if (is.null(k) || is.na(of_row[k])) return(NULL)
    of_row[k]
  }
  # Defined parameters, each with references to earlier ones inlined.
  defined <- data.frame(name = table$lhs[defined_rows], text = table$rhs[defined_rows],
                        ok = logical(length(defined_rows)), note = rep(NA_character_, length(defined_rows)),
                        stringsAsFactors = FALSE)
  defined_programs <- list()
  for (i in seq_along(defined_rows)) {
    expr <- parse_expression(defined$text[i])
    walked <- if (is.null(expr)) list(problem = "it is not an R expression") else expression_program(expr, lookup)
    if (is.null(walked$problem)) {
      defined$ok[i] <- TRUE
      defined_walks[[defined$name[i]]] <- walked
      defined_programs[[length(defined_programs) + 1L]] <- walked$program
    } else {
      defined$note[i] <- sprintf("%s := %s: %s", defined$name[i], user_words(defined$text[i], table), walked$problem)
    }
  }

  rows <- setdiff(which(table$op == "=="), params$merged)
  texts <- vapply(rows, function(k) user_words(sprintf("%s == %s", table$lhs[k], table$rhs[k]), table), "")
  walks <- lapply(rows, function(k) {
    sides <- lapply(c(table$lhs[k], table$rhs[k]), function(s) {
      e <- parse_expression(s)
      if (is.null(e)) list(problem = "it is not an R expression") else expression_program(e, lookup)
    })
    sides
  })
  refuse <- function(i, why) {
    velmora_stop(sprintf(paste0("the constraint %s %s. velmora takes linear constraints (a == b, a + b == 1, ",
                                "a == 2*b) and explicit ones that define one parameter (a == b*c, with a in no ",
                                "other constraint); write it so, or leave it out"), texts[i], why),
                 "unsupported", call)
  }
  linear <- logical(length(rows))
  target <- rep(NA_integer_, length(rows))
  programs <- vector("list", length(rows))
  uses <- vector("list", length(rows))
  for (i in seq_along(rows)) {
    s <- walks[[i]]
    for (side in s) if (!is.null(side$problem)) refuse(i, sprintf("cannot be read: %s", side$problem))
    programs[[i]] <- c(s[[1]]$program, s[[2]]$program, "-")
    linear[i] <- max(s[[1]]$degree, s[[2]]$degree) <= 1
    uses[[i]] <- unique(c(s[[1]]$symbols, s[[2]]$symbols))
    if (!linear[i]) {
      single <- function(side) side$degree == 1 && length(side$symbols) == 1L && length(side$program) == 1L
      if (single(s[[1]]) && !(s[[1]]$symbols %in% s[[2]]$symbols)) {
        target[i] <- s[[1]]$symbols
      } else if (single(s[[2]]) && !(s[[2]]$symbols %in% s[[1]]$symbols)) {
        target[i] <- s[[2]]$symbols
        programs[[i]] <- c(s[[2]]$program, s[[1]]$program, "-")
      } else {
        refuse(i, "is not linear and does not define a single parameter by an expression of the others")
      }
    }
  }
  for (i in which(!linear)) {
    elsewhere <- vapply(seq_along(rows)[-i], function(j) target[i] %in% uses[[j]], TRUE)
    if (any(elsewhere)) {
      refuse(i, sprintf("is not linear, and the parameter it defines appears in %s too",
                        texts[seq_along(rows)[-i]][which(elsewhere)[1]]))
    }
  }
  # Definitions in an order in which each uses only parameters drawn (or
  # defined) before it.
  nonlinear <- which(!linear)
  ordered <- integer(0)
  while (length(nonlinear) > 0L) {
    ready <- vapply(nonlinear, function(i) !any(setdiff(uses[[i]], target[i]) %in% target[nonlinear]), TRUE)
    if (!any(ready)) refuse(nonlinear[1], "defines a parameter in a circle of definitions")
    ordered <- c(ordered, nonlinear[ready])
    nonlinear <- nonlinear[!ready]
  }
  order <- c(which(linear), ordered)
  constraint_list <- lapply(order, function(i) {
    list(program = programs[[i]], linear = linear[i], target = target[i])
  })
  inequalities <- which(table$op %in% c("<", ">"))
  list(programs = constraint_list,
       equalities = data.frame(text = texts[order], linear = linear[order], stringsAsFactors = FALSE),
       merged = vapply(params$merged, function(k) user_words(sprintf("%s == %s", table$lhs[k], table$rhs[k]), table), ""),
       inequalities = vapply(inequalities, function(k) {
         user_words(sprintf("%s %s %s", table$lhs[k], table$op[k], table$rhs[k]), table)
       }, ""),
       defined = defined, defined_programs = defined_programs)
}
