# Printing and tables of an estimate.

#' @export
as.data.frame.velmora_estimate <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$edges
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

#' @exportS3Method print velmora_estimate
print.velmora_estimate <- function(x, digits = 4L, max = 30L, ...) {
  call <- sys.call()
  print_count(digits, "digits", 22, call)
  print_count(max, "max", Inf, call)
  say(estimate_header(x))
  if (!nrow(x$edges)) return(invisible(x))
  tab <- estimate_print_table(x$edges, digits)
  if (nrow(tab) > max) {
    print(tab[seq_len(max), , drop = FALSE], row.names = FALSE)
    cat(sprintf("... %d more rows; as.data.frame() gives them all\n", nrow(tab) - max))
  } else {
    print(tab, row.names = FALSE)
  }
  for (line in group_notes(x)) say(line, exdent = 2L)
  invisible(x)
}

# digits and max of the print methods: a whole number from 1 to `top`.
print_count <- function(value, name, top, call) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 1 || value > top ||
      (is.finite(value) && value != round(value))) {
    velmora_stop(sprintf("%s should be a whole number from 1 to %s, not %s", name, format(top), short_value(value)),
                 "bad_argument", call)
  }
}

estimate_header <- function(x) {
  n <- length(x$model$names)
  src <- if (is.na(x$nobs)) "a covariance matrix" else sprintf("%d observations", x$nobs)
  usable <- if (is.null(x$usable) || is.na(x$usable) || x$usable == x$B) "all usable" else {
    sprintf("%d usable", x$usable)
  }
  boot <- if (x$B > 0) sprintf("; bootstrap with %d resamples (%s), %g%% intervals", x$B, usable, 100 * x$level) else ""
  sprintf("velmora estimates: %d variable%s, %d directed edge%s, from %s%s", n, if (n == 1L) "" else "s",
          n - 1L, if (n == 2L) "" else "s", src, boot)
}

estimate_print_table <- function(edges, digits) {
  fmt <- function(v) ifelse(is.na(v), "", formatC(v, digits = digits, format = "f"))
  est <- fmt(edges$estimate)
  cx <- !is.na(edges$complex)
  est[cx] <- format(signif(edges$complex[cx], digits))
  est[edges$status == "not identified"] <- "not identified"
  est[no_value(edges)] <- "no value"
  tab <- data.frame(edge = paste(edges$from, "->", edges$to),
                    solution = ifelse(edges$status == "two values", as.character(edges$solution), ""),
                    estimate = est, stringsAsFactors = FALSE)
  if (!is.null(edges$se)) {
    tab$se <- fmt(edges$se)
    tab$interval <- ifelse(is.na(edges$lower), "",
                           paste0("[", fmt(edges$lower), ", ", fmt(edges$upper), "]"))
  }
  tab$admissible <- ifelse(is.na(edges$admissible), "", ifelse(edges$admissible, "yes", "no"))
  tab
}

# Identified edges that these data give no value (the note says why).
no_value <- function(edges) {
  edges$status != "not identified" & is.na(edges$estimate) & is.na(edges$complex)
}

# What the admissibility says about the groups, in words, after the reasons
# of the edges without a value.
group_notes <- function(x) {
  g <- x$groups
  e <- x$edges
  lost <- which(no_value(e))
  label <- paste(e$from, "->", e$to)
  two <- e$status == "two values"
  label[two] <- sprintf("%s (solution %d)", label[two], e$solution[two])
  notes <- sprintf("No value for %s: %s.", label[lost], e$note[lost])
  for (r in seq_len(nrow(g))) {
    what <- sprintf("%d edge%s hanging on the cycle of %s", g$edges[r], if (g$edges[r] > 1L) "s" else "",
                    g$cycle[r])
    notes <- c(notes, if (g$complex[r]) {
      sprintf("The %s: complex roots with these data, so no real solution.", what)
    } else if (!is.na(g$settled[r])) {
      sprintf("The %s: only solution %d is admissible; the data settle the choice.", what, g$settled[r])
    } else if (isTRUE(g$admissible1[r]) && isTRUE(g$admissible2[r])) {
      sprintf("The %s: two joint solutions, both admissible.", what)
    } else {
      sprintf("The %s: neither solution is admissible.", what)
    })
  }
  if (!isTRUE(x$admissible)) notes <- c(notes, "No complete solution is admissible.")
  notes
}

#' @exportS3Method summary velmora_estimate
summary.velmora_estimate <- function(object, ...) {
  structure(list(header = estimate_header(object), edges = object$edges, groups = object$groups,
                 joint = object$joint, notes = group_notes(object), admissible = object$admissible,
                 counts = table(factor(object$edges$status[!duplicated(object$edges$to_node)],
                                       levels = c("one value", "two values", "not identified")))),
            class = "summary.velmora_estimate")
}

#' @exportS3Method print summary.velmora_estimate
print.summary.velmora_estimate <- function(x, digits = 4L, ...) {
  print_count(digits, "digits", 22, sys.call())
  say(x$header)
  say(sprintf("Edges: %d with one value, %d with two values, %d not identified.",
              x$counts[[1L]], x$counts[[2L]], x$counts[[3L]]))
  if (!is.null(x$joint) && nrow(x$groups)) {
    cat("Complete joint solutions:\n")
    j <- x$joint
    j$max_residual <- signif(j$max_residual, 3L)
    print(j, row.names = FALSE)
  } else if (!is.null(x$joint)) {
    say(sprintf("Largest standardised residual on the missing pairs: %s",
                format(signif(x$joint$max_residual, 3L))))
  }
  for (line in x$notes) say(line, exdent = 2L)
  invisible(x)
}
