# lavaan's constraints (==) and defined parameters (:=) as programs of the
# engine: postfix token vectors over the free parameters ("p3"), decimal
# constants, + - * /, "neg" and integer powers "^k". Only rational functions
# of the parameters have such a program; anything else (sqrt(), exp(), a
# fractional power) is reported as unsupported with the user's own text.

# An R expression in lavaan's labels to a program. `lookup(name)` returns
# the parameter index of a label, or a program (character vector) for a
# defined parameter to inline, or NULL for an unknown name. Returns
# list(program, degree, symbols, problem): `degree` is the polynomial degree
# in the parameters (Inf for a quotient by a non-constant), `symbols` the
# parameter indices used, `problem` NULL or a phrase saying what is not
# rational.
expression_program <- function(expr, lookup) {
  fail <- function(problem) list(program = NULL, degree = NA_real_, symbols = integer(0), problem = problem)
  walk <- function(e) {
    if (is.numeric(e) && length(e) == 1L && is.finite(e)) {
      return(list(program = decimal_token(e), degree = 0, symbols = integer(0), problem = NULL))
    }
    if (is.symbol(e)) {
      name <- as.character(e)
      hit <- lookup(name)
      if (is.null(hit)) return(fail(sprintf("%s is neither a label of a parameter nor a defined parameter", name)))
      if (is.character(hit)) return(attr(hit, "walked"))
      return(list(program = sprintf("p%d", hit), degree = 1, symbols = as.integer(hit), problem = NULL))
    }
    if (!is.call(e)) return(fail(sprintf("%s is not a number, a label or an operation", deparse1(e))))
    f <- as.character(e[[1]])
    args <- as.list(e)[-1]
    if (f == "(" && length(args) == 1L) return(walk(args[[1]]))
    if (f %in% c("+", "-") && length(args) == 1L) {
      a <- walk(args[[1]])
      if (!is.null(a$problem) || f == "+") return(a)
      return(list(program = c(a$program, "neg"), degree = a$degree, symbols = a$symbols, problem = NULL))
    }
    if (f %in% c("+", "-", "*", "/") && length(args) == 2L) {
      a <- walk(args[[1]])
      if (!is.null(a$problem)) return(a)
      b <- walk(args[[2]])
      if (!is.null(b$problem)) return(b)
      degree <- switch(f, "+" = max(a$degree, b$degree), "-" = max(a$degree, b$degree), "*" = a$degree + b$degree,
                       "/" = if (b$degree == 0) a$degree else Inf)
      return(list(program = c(a$program, b$program, f), degree = degree,
                  symbols = unique(c(a$symbols, b$symbols)), problem = NULL))
    }
    if (f == "^" && length(args) == 2L) {
      k <- constant_value(args[[2]])
      if (is.null(k) || k != round(k) || abs(k) > 1000) {
        return(fail(sprintf("the power %s is not a whole number", deparse1(args[[2]]))))
      }
      a <- walk(args[[1]])
      if (!is.null(a$problem)) return(a)
      degree <- if (k >= 0) a$degree * k else if (a$degree == 0) 0 else Inf
      return(list(program = c(a$program, sprintf("^%d", as.integer(k))), degree = degree,
                  symbols = a$symbols, problem = NULL))
    }
    fail(sprintf("%s() is not a rational operation (+, -, *, / and whole powers)", f))
  }
  walk(expr)
}

# A constant expression such as 2 or -1 (a call of unary minus), or NULL.
constant_value <- function(e) {
  if (is.numeric(e) && length(e) == 1L) return(as.numeric(e))
  if (is.call(e) && as.character(e[[1]]) %in% c("-", "+", "(") && length(e) == 2L) {
    v <- constant_value(e[[2]])
    if (is.null(v)) return(NULL)
    return(if (as.character(e[[1]]) == "-") -v else v)
  }
  NULL
}

# A number as the decimal string that R prints for it (15 significant
# digits, so 0.3 stays "0.3"), which the engine reads as an exact rational.
decimal_token <- function(v) {
  text <- format(v, digits = 15, scientific = FALSE, trim = TRUE)
  if (nchar(text) > 40L) text <- format(v, digits = 15, scientific = TRUE, trim = TRUE)
  text
}

# decimal_token() of every value of a vector, each distinct value formatted
# once (a table fixes many rows at the same 1 or 0). A whole number below
# 10^15 has at most 15 digits, all of which format() writes, without a
# decimal mark: "%.0f" writes the same digits (and 0 for -0, as format()
# does) without format()'s cost.
decimal_tokens <- function(v) {
  distinct <- unique(v)
  whole <- !is.na(distinct) & abs(distinct) < 1e15 & distinct == round(distinct)
  tokens <- character(length(distinct))
  tokens[whole] <- sprintf("%.0f", distinct[whole])
  tokens[whole & distinct == 0] <- "0"
  tokens[!whole] <- vapply(distinct[!whole], decimal_token, "")
  tokens[match(v, distinct)]
}

parse_expression <- function(text) {
  tryCatch(str2lang(text), error = function(e) NULL)
}
