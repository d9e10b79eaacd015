# The printed form of a result: the model in a line, the parameters by kind
# and by group, what the defaults added, the verdict in the same words as
# summary(), and for a model that is not identified the parameters that move
# together, the verified repairs and the counts. Lines wrap at the console
# width.

#' @rdname velmora
#' @param x A result of \code{velmora()}.
#' @param max The largest number of edges of a tree, and of names in a list,
#'   to print; the rest are counted.
#' @method print velmora
#' @export
print.velmora <- function(x, max = 20L, ...) {
  print_count(max, "max", Inf, sys.call())
  model <- x$model
  table <- current_parameters(x)
  x$parameters <- table
  say(model_header(model))
  # Trees are talked about only where the tree route answered: why another
  # model is no tree is in summary()$problem.
  if (model$tree && !is.null(model$problem)) say(sprintf("  %s", model$problem), exdent = 4L)
  groups <- sort(unique(table$group[table$group > 0L]))
  for (g in groups) {
    if (length(groups) > 1L) say(sprintf("%s:", capitalise(group_name(model, g))))
    for (part in level_parts(model, table[table$group == g, , drop = FALSE])) {
      if (!is.null(part$title)) say(part$title, indent = 1L)
      rows <- part$rows
      for (kind in unique(parameter_kinds[rows$op])) {
        kind_rows <- rows[parameter_kinds[rows$op] == kind, , drop = FALSE]
        if (identical(x$method, "tree") && kind == "regressions") {
          print_tree_edges(x, kind_rows, max)
        } else {
          say(kind_line(kind, kind_rows, max), indent = 2L, exdent = 6L)
        }
      }
    }
  }
  defined <- table[table$op == ":=", , drop = FALSE]
  if (nrow(defined) > 0L) say(kind_line("defined", defined, max, words = defined_words(defined)), indent = 2L, exdent = 6L)
  for (note in stats::na.omit(model$constraints$defined$note)) {
    say(sprintf("  %s; it is identified when every parameter it uses is", note), exdent = 4L)
  }
  for (line in model_reading_lines(model, max)) say(line, exdent = 2L)
  fixed <- fixed_line(model, max)
  if (!is.null(fixed)) say(fixed, exdent = 2L)
  constraint_lines(model)
  counts <- model_counts(x)
  verdict <- sprintf("The model is %s.", verdict_words(x))
  if (!summary_identified(x)) {
    say(verdict)
    print_directions(x, max)
    print_repairs(x$repairs)
    say(sprintf(paste0("Counts, which do not decide identification: %d free %s, %d %s, df %d."),
                counts$parameters, plural(counts$parameters, "parameter"), counts$moments,
                plural(counts$moments, "moment"), counts$df))
  } else {
    say(sprintf("%s %d free %s, %d %s, df %d.", verdict, counts$parameters, plural(counts$parameters, "parameter"),
                counts$moments, plural(counts$moments, "moment"), counts$df))
  }
  legend <- legend_line(x)
  if (nzchar(legend)) say(legend, exdent = 2L)
  say(bound_line(x), exdent = 2L)
  invisible(x)
}

# One printed line, wrapped at the console width.
say <- function(text, indent = 0L, exdent = 0L) {
  width <- max(40L, getOption("width", 80L) - 1L)
  lead <- nchar(text) - nchar(sub("^ +", "", text))
  # A line that fits keeps its spacing (the columns of a table of edges).
  if (nchar(text) + indent <= width) return(cat(strrep(" ", indent), text, "\n", sep = ""))
  cat(wrap_words(text, width = width, indent = indent + lead, exdent = exdent), sep = "\n")
}

# strwrap() that never breaks a line inside a parameter's name (F1 =~ x2,
# y ~ 1, edu ~~ sat) or a count ("df -1"): the spaces around its operator
# are held together.
wrap_words <- function(text, width, indent = 0L, exdent = 0L) {
  glue <- "\u00a0"
  text <- gsub("(\\S) (=~|~~|~|<~|:=|==) (?=\\S)", paste0("\\1", glue, "\\2", glue), text, perl = TRUE)
  text <- gsub("~ 1\\b", paste0("~", glue, "1"), text, perl = TRUE)
  text <- gsub("\\bdf (-?[0-9]+)", paste0("df", glue, "\\1"), text, perl = TRUE)
  gsub(glue, " ", strwrap(text, width = width, indent = indent, exdent = exdent, prefix = ""), fixed = TRUE)
}

capitalise <- function(text) paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))

model_header <- function(model) {
  observed <- length(first_group_observed(model))
  latent <- length(model$latent)
  text <- sprintf("velmora: %d observed %s", observed, plural(observed, "variable"))
  if (latent > 0L) text <- sprintf("%s and %d latent (%s)", text, latent, shorten(model$latent, 6L))
  if (length(model$groups) > 1L) {
    labels <- model$groups
    named <- !identical(labels, as.character(seq_along(labels)))
    text <- sprintf("%s, %d groups%s", text, length(labels),
                    if (named) sprintf(" (%s)", paste(labels, collapse = ", ")) else "")
  }
  if (model$tree) text <- sprintf("%s, root %s", text, model$names[1])
  pairs <- nrow(model$bidirected)
  if (latent == 0L && length(model$groups) == 1L) {
    text <- sprintf("%s, %d %s, %d residual %s", text, nrow(model$directed),
                    plural(nrow(model$directed), "regression"), pairs, plural(pairs, "covariance"))
  }
  if (!is.na(model$fun)) text <- sprintf("%s; read as lavaan::%s() reads it", text, model$fun)
  text
}

# "loadings: 6 identified" or "variances and covariances: 8 identified,
# 3 not identified: x1 ~~ x1, x2 ~~ x2, F ~~ F".
kind_line <- function(kind, rows, max, words = row_words(rows)) {
  status <- ifelse(is.na(rows$status), "not decided", rows$status)
  order <- c(counted_status_order(status), generic_status, "not identified", "not decided")
  parts <- vapply(intersect(order, status), function(s) {
    k <- status == s
    listed <- if (s %in% c("identified", "one value") && !all(k)) "" else if (s %in% c("not identified", "not decided") || grepl("^(two values|[0-9]+ values)", s)) {
      sprintf(": %s", shorten(words[k], max))
    } else ""
    sprintf("%d %s%s%s", sum(k), if (grepl("value", s)) "with " else "", s, listed)
  }, "")
  sprintf("%s: %s", kind, paste(parts, collapse = "; "))
}

row_words <- function(rows) {
  ifelse(rows$op == "~1", paste(rows$lhs, "~ 1"), paste(rows$lhs, rows$op, rows$rhs))
}

defined_words <- function(rows) sprintf("%s := %s", rows$lhs, rows$rhs)

# The edges that the tree algorithm decided, one line each with the route.
print_tree_edges <- function(x, rows, max) {
  edges <- rows[!is.na(rows$type), , drop = FALSE]
  shown <- utils::head(edges, max)
  edge <- ifelse(shown$type == "->", paste(shown$to, "~", shown$from), paste(shown$from, "~~", shown$to))
  prefix <- paste0("  ", format(edge), "  ", format(shown$status), "  ")
  route <- route_description(shown, x)
  width <- max(40L, getOption("width", 80L) - 1L)
  for (r in seq_along(route)) {
    room <- width - nchar(prefix[r])
    if (!nzchar(route[r])) {
      cat(sub(" +$", "", prefix[r]), "\n", sep = "")
    } else if (room >= 20L) {
      parts <- wrap_words(route[r], width = room)
      cat(paste0(c(prefix[r], rep(strrep(" ", nchar(prefix[r])), length(parts) - 1L)), parts), sep = "\n")
    } else {
      say(paste0(prefix[r], route[r]), exdent = 6L)
    }
  }
  if (nrow(edges) > max) {
    say(sprintf("  ... and %d more %s (as.data.frame() lists them all)", nrow(edges) - max,
                plural(nrow(edges) - max, "edge")))
  }
}

# The values the user fixed (other than zero), which are known, not free.
fixed_line <- function(model, max) {
  table <- model$table
  k <- which(table$user == 1L & table$op %in% variable_ops & table$free == 0L & !is.na(table$ustart) &
               table$ustart != 0 & table$exo == 0L & written_fixed(model))
  if (length(k) == 0L) return(NULL)
  words <- sprintf("%s at %s", ifelse(table$op[k] == "~1", paste(table$lhs[k], "~ 1"),
                                      paste(table$lhs[k], table$op[k], table$rhs[k])),
                   vapply(table$ustart[k], decimal_token, ""))
  sprintf("Fixed, so known: %s.", shorten(unique(words), max))
}

constraint_lines <- function(model) {
  cons <- model$constraints
  p <- model$parameters
  shared <- unique(p$parameter[duplicated(p$parameter)])
  equal <- shared[vapply(shared, function(k) {
    rows <- which(p$parameter == k)
    across_groups(p, rows) && !any(nzchar(p$label[rows]) & !grepl("^\\.p[0-9]+\\.$", p$label[rows]))
  }, TRUE)]
  if (length(equal) > 0L) {
    say(sprintf("Equal across groups, one parameter each: %s.", shorten(parameter_names(model, equal), 6L)),
        exdent = 2L)
  }
  shared <- setdiff(shared, equal)
  if (length(shared) > 0L) {
    words <- vapply(shared, function(k) {
      rows <- which(p$parameter == k)
      rows_words <- paste(parameter_name(model, rows), collapse = " = ")
      name <- parameter_names(model, k)
      if (name %in% parameter_name(model, rows)) rows_words else sprintf("%s: %s", name, rows_words)
    }, "")
    say(sprintf("Shared labels and equalities, one parameter each: %s.", shorten(words, 6L)), exdent = 2L)
  }
  if (nrow(cons$equalities) > 0L) say(sprintf("Constraints: %s.", paste(cons$equalities$text, collapse = "; ")), exdent = 2L)
  if (length(cons$inequalities) > 0L) {
    say(sprintf(paste0("Inequalities (%s) do not change generic local identifiability: they bound the values, ",
                       "they do not pin them."), paste(cons$inequalities, collapse = "; ")), exdent = 2L)
  }
}

# The model's verdict, in the same words in print() and summary():
# "identified, with one solution", "identified, with two solutions",
# "identified (the number of solutions is not counted)", "not identified:
# 2 free directions".
verdict_words <- function(x) {
  if (x$model$spec$n_parameters == 0L) return("identified: every parameter is fixed, so none is left to recover")
  if (!summary_identified(x)) {
    free <- free_direction_count(x)
    if (is.na(free)) return("not identified")
    return(sprintf("not identified: %d free %s", free, plural(free, "direction")))
  }
  solutions <- solution_count(x)
  if (is.na(solutions)) return("identified (the number of solutions is not counted)")
  if (is.infinite(solutions)) return("identified")
  sprintf("identified, with %s", count_solution_words(x, solutions))
}

summary_identified <- function(x) {
  if (!is.null(x$engine)) return(isTRUE(x$engine$identified_model))
  all(x$parameters$identified[x$parameters$op != ":="] %in% TRUE)
}

free_direction_count <- function(x) if (is.null(x$engine)) NA_integer_ else as.integer(x$engine$free_directions)

# 2^c for a tree identified by its edges, where c counts the cycles with
# two admissible values; NA where the solutions are not counted.
solution_count <- function(x) {
  if (!summary_identified(x)) return(NA_real_)
  if (!is.null(x$count)) return(if (x$count$determined) as.numeric(x$count$solutions) else NA_real_)
  if (!identical(x$method, "tree")) return(NA_real_)
  p <- x$parameters
  2^sum(p$route %in% "cycle" & p$values %in% 2L)
}

number_words <- function(k) {
  if (k <= 9) return(count_word(k))
  format(k, big.mark = ",", scientific = FALSE)
}

# A short legend for the statuses that appear, in a lavaan user's words;
# how they were decided is in summary() and the help page.
legend_line <- function(x) {
  statuses <- unique(stats::na.omit(x$parameters$status))
  counted <- counted_status_order(statuses)
  parts <- c(
    if (length(counted) > 0L) {
      sprintf("%s: how many values of the parameter give the same moments",
              paste(unique(sub(" \\(.*$", "", counted)), collapse = ", "))
    },
    flip_legend(statuses),
    if (generic_status %in% statuses) {
      sprintf("identified: finitely many values, not counted%s",
              if (!is.null(x$count$reason)) {
                sprintf(" (%s)", sub("^The values were not counted: *", "", sub("\\.$", "", x$count$reason)))
              } else "")
    },
    if ("not identified" %in% statuses) "not identified: a curve of values fits the same moments",
    if (anyNA(x$parameters$status)) {
      "not decided: no verdict (a defined parameter whose expression uses parameters that are not identified)"
    })
  paste(parts, collapse = "; ")
}

print_directions <- function(x, max) {
  for (direction in x$directions) {
    say(sprintf("  %s %s together.", and_list(direction),
                if (length(direction) == 1L) "moves alone: it is not identified" else "move"), exdent = 4L)
  }
}

# At most five verified repairs: those that identify the model first (the
# textbook one first), then, when fewer than two do, those that remove a
# free direction; the rest are counted. Each with its reason.
print_repairs <- function(repairs, shown = 5L) {
  if (is.null(repairs)) return(invisible())
  note <- attr(repairs, "note")
  if (!is.null(note)) say(sprintf("  (%s)", note), exdent = 4L)
  if (nrow(repairs) == 0L) return(invisible())
  full <- repairs[repairs$free_directions == 0L, , drop = FALSE]
  partial <- repairs[repairs$free_directions > 0L, , drop = FALSE]
  line <- function(r) {
    left <- if (r$free_directions > 0L) {
      sprintf("; %d free %s left", r$free_directions, plural(r$free_directions, "direction"))
    } else ""
    say(sprintf("  %s: %s%s", r$repair, r$reason, left), exdent = 6L)
  }
  count <- 0L
  if (nrow(full) > 0L) {
    say("Repairs that identify the model, each verified:")
    for (r in seq_len(min(shown, nrow(full)))) line(full[r, , drop = FALSE])
    count <- min(shown, nrow(full))
  }
  if (nrow(partial) > 0L && nrow(full) < 2L) {
    say("Repairs that remove a free direction, each verified:")
    room <- shown - count
    for (r in seq_len(min(room, nrow(partial)))) line(partial[r, , drop = FALSE])
    count <- count + min(room, nrow(partial))
  }
  if (nrow(repairs) > count) {
    say(sprintf("  ... and %d more in summary(x)$repairs", nrow(repairs) - count))
  }
  invisible()
}

# The route of each row in words: the instrument and its fraction, the cycle
# and why one value, or the edge a path follows.
route_description <- function(table, x) {
  names <- x$model$names
  parents <- c(NA, x$model$parents)
  root <- names[1]
  vapply(seq_len(nrow(table)), function(r) {
    entry <- x$raw$identification[[table$to_node[r]]]
    switch(table$route[r],
      instrument = sprintf("instrument %s: %s", root, table$witness[r]),
      cycle = {
        walk <- paste(names[entry$nodes], collapse = " - ")
        reason <- reason_text(entry, names, parents)
        if (is.null(reason)) sprintf("cycle %s", walk) else sprintf("cycle %s: %s", walk, reason)
      },
      path = {
        source <- entry$nodes[length(entry$nodes)]
        sprintf("path via %s ~ %s, along %s", names[source], names[parents[source]], table$witness[r])
      },
      "")
  }, "")
}

# Whether each row of the table had its value written by the user (a
# modifier such as 0.3*T), rather than fixed by a default (the scaling of a
# latent variable by its first loading).
written_fixed <- function(model) {
  table <- model$table
  written <- written_values(model$syntax)
  if (is.null(written)) return(rep(TRUE, nrow(table)))
  paste(table$lhs, table$op, table$rhs) %in% written
}
