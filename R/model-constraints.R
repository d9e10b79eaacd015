# The constraints and defined parameters of a table as programs of the
# engine. Simple equalities were bound into shared parameters already; a
# linear constraint is kept as it is; a nonlinear one must define one
# parameter explicitly (label == expression, the label in no other
# constraint), and the definitions are ordered so that each uses only
# parameters drawn or defined before it. The label of a fixed parameter
# stands for its value, as lavaan substitutes it. Anything else is refused
# with the user's own text, as the syntax writes it.
read_constraints <- function(table, params, syntax, call) {
  if (!any(table$op %in% constraint_ops)) return(no_constraints())
  name_row <- params$name_row
  of_row <- params$of_row
  defined_rows <- which(table$op == ":=")
  defined_walks <- list()
  walked <- function(walk) {
    hit <- "walked"
    attr(hit, "walked") <- walk
    hit
  }
  lookup <- function(name) {
    if (!is.null(defined_walks[[name]])) return(walked(defined_walks[[name]]))
    k <- name_row[[name]]
    if (is.null(k)) return(NULL)
    if (!is.na(of_row[k])) return(of_row[k])
    if (table$exo[k] == 0L && !is.na(table$ustart[k])) {
      return(walked(list(program = decimal_token(table$ustart[k]), degree = 0, symbols = integer(0), problem = NULL)))
    }
    NULL
  }
  # The user's text of the constraints or definitions `k` of the table.
  written <- function(k) {
    text <- statement_text(syntax, paste0(table$lhs[k], table$op[k], table$rhs[k]))
    plain <- is.na(text)
    text[plain] <- user_words(sprintf("%s %s %s", table$lhs[k][plain], table$op[k][plain], table$rhs[k][plain]),
                              table)
    text
  }
  # Defined parameters, each with references to earlier ones inlined.
  defined <- column_frame(list(name = table$lhs[defined_rows], text = table$rhs[defined_rows],
                               ok = logical(length(defined_rows)), note = rep(NA_character_, length(defined_rows))))
  defined_programs <- list()
  for (i in seq_along(defined_rows)) {
    expr <- parse_expression(defined$text[i])
    walk <- if (is.null(expr)) list(problem = "it is not an R expression") else expression_program(expr, lookup)
    if (is.null(walk$problem)) {
      defined$ok[i] <- TRUE
      defined_walks[[defined$name[i]]] <- walk
      defined_programs[[length(defined_programs) + 1L]] <- walk$program
    } else {
      defined$note[i] <- sprintf("%s: %s", written(defined_rows[i]), walk$problem)
    }
  }

  rows <- setdiff(which(table$op == "=="), params$merged)
  texts <- written(rows)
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
  # (no_constraints() is this list for a table without constraint rows.)
  list(programs = constraint_list,
       equalities = column_frame(list(text = texts[order], linear = linear[order])),
       merged = written(params$merged),
       inequalities = written(inequalities),
       defined = defined, defined_programs = defined_programs)
}

# What read_constraints() reads of a table without constraints and
# definitions.
no_constraints <- function() {
  list(programs = list(), equalities = column_frame(list(text = character(0), linear = logical(0))),
       merged = character(0), inequalities = character(0),
       defined = column_frame(list(name = character(0), text = character(0), ok = logical(0),
                                   note = character(0))),
       defined_programs = list())
}
