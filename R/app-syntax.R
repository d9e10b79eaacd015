# The grammar of lavaan's model syntax that the page takes from a visitor.
# lavaan evaluates the modifiers of a term (`c(...)`, `start(...)`) as R code
# while it reads a model, and turns the sides of `:=`, `==`, `<` and `>` into
# R functions that it calls when it fits; whatever a visitor could smuggle
# into either would run on the server. So the page never hands lavaan the
# visitor's text. It tokenizes the text once, parses the tokens with the
# grammar below, and writes what the grammar accepted back out as canonical
# syntax, one statement per line, every token spaced; lavaan (and velmora())
# only ever read that text. Whatever the grammar does not know is refused,
# with the line and the reason.
#
#   model      = { statement } , statements end at a line break or ";"
#   statement  = block | formula | constraint
#   block      = ("group" | "level" | "block" | "class") ":" (name | number)
#   formula    = lhs ("=~" | "<~" | "~~" | "~" | "~*~" | "|") ["+"] term { "+" term }
#   lhs        = { "efa(" string ")" "*" } name { "+" ... }
#   term       = { modifier "*" } variable | number "?" variable
#   variable   = name | name ":" name | "1" | "0"
#   modifier   = literal | name | call
#   call       = ("c" | "start" | "label" | "equal" | "lower" | "upper") "(" [arg { "," arg }] ")"
#   arg        = literal | name | "c(" ... ")"
#   literal    = ["-"] number | "NA" | ["-"] "Inf" | string
#   constraint = name ":=" expr | expr ("==" | "<" | ">") expr
#   expr       = arithmetic (+ - * / ^, unary -, parentheses) over names,
#                numbers and the functions in app_math_functions
#
# A statement goes on over a line break inside parentheses, after a token
# that needs more ("+", "*", an operator, ","), or before a line that starts
# with "+", as lavaan joins such lines. Comments (from "#" or "!" to the end
# of the line) are kept as comments of the canonical text, which ends every
# line with a line break, so that lavaan drops them whole. Strings hold only
# what a label or a parameter's name holds (letters, digits, ".", "_", "=",
# "~", spaces): lavaan deletes the quotes of constraint lines and cuts
# comments without regard to quotes, so nothing else may hide in one.

# The functions that constraints and defined parameters may call: arithmetic,
# every one of them a function of numbers to a number.
app_math_functions <- c("sqrt", "exp", "log", "log10", "log2", "log1p", "expm1", "abs",
                        "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
                        "pnorm", "qnorm", "dnorm", "plogis", "qlogis")

# lavaan's modifiers of a right-hand side term, and of a left-hand side one.
app_modifiers <- c("c", "start", "label", "equal", "lower", "upper")
app_lhs_modifiers <- "efa"

# Bounds on what one visitor may send: a 3,000-variable tree is 40 kB.
app_syntax_limits <- list(characters = 200000L, statements = 20000L, depth = 30L, name = 200L, string = 100L)

# R's reserved words, which lavaan refuses as names, and the constants that
# R would read as values rather than as a label.
app_reserved <- c("if", "else", "repeat", "while", "function", "for", "in", "next", "break", "TRUE", "FALSE",
                  "NULL", "Inf", "NaN", "NA", "NA_integer_", "NA_real_", "NA_character_", "NA_complex_")

#' Read a visitor's model with the grammar of lavaan's syntax.
#' @param text The model as typed (a single string).
#' @return A list: `ok`; `syntax`, the canonical text (when ok); `error`, the
#'   reason in words (when not).
#' @noRd
app_read_syntax <- function(text) {
  refuse <- function(message) list(ok = FALSE, syntax = NULL, error = message)
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(refuse("The model should be text."))
  if (!validUTF8(text)) return(refuse("The model holds bytes that are not UTF-8 text: paste it as plain text."))
  if (nchar(text) > app_syntax_limits$characters) {
    return(refuse(sprintf("The model has %s characters; the page takes at most %s. Run a larger model in R.",
                          format(nchar(text), big.mark = ","),
                          format(app_syntax_limits$characters, big.mark = ","))))
  }
  tokens <- app_tokenize(text)
  out <- tryCatch(app_parse_tokens(tokens), app_syntax_refusal = function(e) e)
  if (inherits(out, "app_syntax_refusal")) return(refuse(conditionMessage(out)))
  list(ok = TRUE, syntax = out, error = NULL)
}

# The tokens of the text, in one pass of one pattern over it: each match is
# the longest token at its place, the alternatives tried in order, and a
# character that starts no token is a token of kind "bad" of its own.
app_token_pattern <- paste0(
  "(?s)(?<comment>[#!][^\\n]*)|(?<newline>\\n)|(?<space>[ \\t\\r\\f\\x{00A0}]+)",
  "|(?<string>\"[^\"\\\\\\n]*\"|'[^'\\\\\\n]*')",
  "|(?<number>(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?)",
  "|(?<name>[A-Za-z][A-Za-z0-9._]*|\\.[A-Za-z_][A-Za-z0-9._]*)",
  "|(?<op>=~|<~|~\\*~|~~|:=|==|~|<|>|\\||\\+|-|\\*|/|\\^|\\(|\\)|,|;|:|\\?)",
  "|(?<bad>.)")

app_tokenize <- function(text) {
  # lavaan reads the small tilde of word processors as "~"; so does the page.
  text <- gsub("\u02dc", "~", text, fixed = TRUE)
  m <- gregexpr(app_token_pattern, text, perl = TRUE)[[1L]]
  if (m[1L] < 0L) return(list(kind = character(0), text = character(0), line = integer(0)))
  starts <- attr(m, "capture.start")
  lengths <- attr(m, "capture.length")
  kind <- colnames(starts)[max.col(lengths > 0L, ties.method = "first")]
  value <- substring(text, m, m + attr(m, "match.length") - 1L)
  line <- 1L + c(0L, cumsum(kind == "newline")[-length(kind)])
  list(kind = kind, text = value, line = line)
}

# The tokens at `i` (indices or a logical vector): tokens are three
# parallel vectors, which subset far faster than the rows of a data frame.
app_tokens_at <- function(t, i) list(kind = t$kind[i], text = t$text[i], line = t$line[i])

app_syntax_refuse <- function(line, message) {
  text <- if (is.null(line)) message else sprintf("Line %d: %s", line, message)
  stop(structure(class = c("app_syntax_refusal", "error", "condition"),
                 list(message = text, call = NULL)))
}

# A token as the message shows it.
app_show_token <- function(t) {
  if (t$kind == "bad") {
    ch <- t$text
    code <- utf8ToInt(ch)
    return(sprintf("the character \"%s\" (U+%04X)", if (code < 32L) "?" else ch, code))
  }
  sprintf("\"%s\"", t$text)
}

# The statements of the token stream, joined over the line breaks where
# lavaan goes on, each parsed and written out. The depth of parentheses and
# the neighbours of every break are found for all tokens at once, so that
# the work grows with the length of the text, not its square.
app_parse_tokens <- function(tokens) {
  kind <- tokens$kind
  text <- tokens$text
  line <- tokens$line
  n <- length(text)
  bad <- which(kind == "bad")
  if (length(bad)) {
    i <- bad[1L]
    if (text[i] %in% c("\"", "'")) app_syntax_refuse(line[i], paste(
      "a string that does not end on its line, or holds a backslash: write labels as \"a1\", in straight",
      "quotes, on one line"))
    app_syntax_refuse(line[i], sprintf(
      "%s is not part of lavaan's syntax. Names use the letters A-Z and a-z, digits, \".\" and \"_\"; %s",
      app_show_token(app_tokens_at(tokens, i)), "the page takes lavaan's operators, modifiers and arithmetic only."))
  }
  op <- kind == "op"
  semicolon <- op & text == ";"
  breaks <- which(kind == "newline" | semicolon)
  significant <- !kind %in% c("space", "comment", "newline") & !semicolon
  # depth[i]: the parentheses open after token i.
  depth <- cumsum((op & text == "(") - (op & text == ")"))
  if (n && min(depth) < 0L) {
    app_syntax_refuse(line[which(depth < 0L)[1L]], "a \")\" that closes no \"(\"")
  }
  if (n && max(depth) > app_syntax_limits$depth) {
    app_syntax_refuse(line[which(depth > app_syntax_limits$depth)[1L]],
                      sprintf("parentheses nested deeper than %d", app_syntax_limits$depth))
  }
  if (n && depth[n] > 0L) app_syntax_refuse(line[n], "a \"(\" that is never closed")
  inside <- which(semicolon & depth > 0L)
  if (length(inside)) app_syntax_refuse(line[inside[1L]], "a \";\" inside parentheses: close them first")
  # The significant token at or before each token, and the one after it.
  index <- seq_len(n)
  before <- cummax(ifelse(significant, index, 0L))
  after <- rev(cummin(rev(ifelse(significant, index, n + 1L))))
  continues <- c("+", "-", "*", "/", "^", "(", ",", "=~", "<~", "~~", "~", "~*~", "|", ":=", "==", "<", ">", "?", ":")
  # A break ends the statement unless it is inside parentheses, follows a
  # token that needs more, or comes before a line that starts with + or *.
  cut <- integer(0)
  start <- 1L
  for (b in breaks) {
    if (depth[b] > 0L) next
    last <- before[b]
    if (last < start) {
      cut <- c(cut, b)
      start <- b + 1L
      next
    }
    following <- if (b < n) after[b + 1L] else n + 1L
    goes_on <- text[last] %in% continues || (following <= n && text[following] %in% c("+", "*"))
    if (!goes_on) {
      cut <- c(cut, b)
      start <- b + 1L
    }
  }
  starts <- c(1L, cut + 1L)
  ends <- c(cut - 1L, n)
  keep <- starts <= ends
  starts <- starts[keep]
  ends <- ends[keep]
  count <- sum(vapply(seq_along(starts), function(k) any(significant[starts[k]:ends[k]]), TRUE))
  if (count > app_syntax_limits$statements) {
    app_syntax_refuse(NULL, sprintf("The model has more than %s statements; the page takes no more.",
                                    format(app_syntax_limits$statements, big.mark = ",")))
  }
  out <- unlist(lapply(seq_along(starts), function(k) {
    range <- starts[k]:ends[k]
    comments <- vapply(text[range[kind[range] == "comment"]], app_comment, "", USE.NAMES = FALSE)
    used <- range[significant[range]]
    if (!length(used)) return(comments)
    paste(c(app_parse_statement(app_tokens_at(tokens, used)), comments), collapse = "  ")
  }))
  if (!length(out) || all(startsWith(out, "#"))) {
    app_syntax_refuse(NULL, "The model is empty: write it in lavaan syntax, for example \"M ~ T\", or pick an example.")
  }
  paste0(paste(out, collapse = "\n"), "\n")
}

# A comment kept in the canonical text: its marker and words, control
# characters made spaces. lavaan drops it up to the line break that follows.
app_comment <- function(text) {
  body <- gsub("[[:cntrl:]]", " ", substring(text, 2L))
  paste0("#", body)
}

# One statement: its tokens (no spaces, comments or breaks), written out.
app_parse_statement <- function(t) {
  line <- t$line[1L]
  n <- length(t$text)
  depth <- cumsum((t$text == "(") - c(0L, (t$text == ")")[-n]))
  top <- depth == 0L & t$kind == "op"
  formula_ops <- c("=~", "<~", "~~", "~", "~*~", "|")
  constraint_ops <- c(":=", "==", "<", ">")
  # A block header: group: 1, group: boys, level: 2.
  if (n == 3L && t$kind[1L] == "name" && t$text[2L] == ":" && t$kind[3L] %in% c("name", "number")) {
    header <- tolower(t$text[1L])
    if (!header %in% c("group", "level", "block", "class")) {
      app_syntax_refuse(line, sprintf("\"%s:\" is no block of lavaan's: write group: 1 (or level:, block:, class:)",
                                      t$text[1L]))
    }
    return(sprintf("%s: %s", header, t$text[3L]))
  }
  at <- which(top & t$text %in% c(formula_ops, constraint_ops))
  if (!length(at)) {
    app_syntax_refuse(line, sprintf(paste("%s has no operator of lavaan's (=~, ~, ~~, :=, ==, <, >). End the line",
                                          "before with \"+\" if it goes on from there."),
                                    app_excerpt(t)))
  }
  if (length(at) > 1L) {
    app_syntax_refuse(line, sprintf("two operators (%s and %s) in one statement: put each on a line of its own",
                                    t$text[at[1L]], t$text[at[2L]]))
  }
  op <- t$text[at]
  left <- app_tokens_at(t, seq_len(at - 1L))
  right <- app_tokens_at(t, seq.int(at + 1L, length.out = n - at))
  if (!length(left$text)) app_syntax_refuse(line, sprintf("nothing before %s", op))
  if (!length(right$text)) app_syntax_refuse(line, sprintf("nothing after %s", op))
  if (op %in% constraint_ops) {
    if (op == ":=") {
      if (length(left$text) != 1L || left$kind != "name") {
        app_syntax_refuse(line, "a defined parameter needs a name before \":=\", as in \"ab := a*b\"")
      }
      lhs <- app_name(app_tokens_at(left, 1L), line)
    } else {
      lhs <- app_parse_expression(left, line)
    }
    return(paste(lhs, op, app_parse_expression(right, line)))
  }
  lhs <- vapply(app_split_top(left, "+"), function(term) app_parse_lhs_term(term, line), "")
  if (right$text[1L] == "+") right <- app_tokens_at(right, -1L)
  if (!length(right$text)) app_syntax_refuse(line, sprintf("nothing after %s", op))
  terms <- app_split_top(right, "+")
  rhs <- vapply(terms, function(term) app_parse_term(term, op, line), "")
  paste(paste(lhs, collapse = " + "), op, paste(rhs, collapse = " + "))
}

# The text of a few tokens, for messages.
app_excerpt <- function(t, limit = 40L) {
  text <- paste(t$text, collapse = " ")
  if (nchar(text) > limit) text <- paste0(substr(text, 1L, limit), " ...")
  sprintf("\"%s\"", text)
}

# The token runs between the separators `sep` at the top level (outside
# parentheses); an empty run is an error.
app_split_top <- function(t, sep) {
  n <- length(t$text)
  if (!n) return(list())
  depth <- cumsum((t$text == "(") - c(0L, (t$text == ")")[-n]))
  cut <- which(t$text == sep & t$kind == "op" & depth == 0L)
  starts <- c(1L, cut + 1L)
  ends <- c(cut - 1L, n)
  lapply(seq_along(starts), function(k) {
    if (starts[k] > ends[k]) {
      app_syntax_refuse(t$line[1L], sprintf("an empty term: two \"%s\" in a row, or one at an end", sep))
    }
    app_tokens_at(t, starts[k]:ends[k])
  })
}

# A name as lavaan takes it: no reserved word, not too long.
app_name <- function(token, line) {
  if (token$kind != "name") {
    app_syntax_refuse(line, sprintf("%s where a name should be", app_show_token(token)))
  }
  if (token$text %in% app_reserved) {
    app_syntax_refuse(line, sprintf("\"%s\" is a reserved word of R and cannot name a variable or label",
                                    token$text))
  }
  if (nchar(token$text) > app_syntax_limits$name) {
    app_syntax_refuse(line, sprintf("a name of more than %d characters", app_syntax_limits$name))
  }
  token$text
}

# A string as lavaan takes it for a label or a parameter's name, written in
# double quotes.
app_string <- function(token, line) {
  body <- substr(token$text, 2L, nchar(token$text) - 1L)
  if (!nzchar(body)) app_syntax_refuse(line, "an empty string: give the label, as in label(\"a1\")")
  if (nchar(body) > app_syntax_limits$string) {
    app_syntax_refuse(line, sprintf("a string of more than %d characters", app_syntax_limits$string))
  }
  if (!grepl("^[A-Za-z0-9._=~ ]+$", body)) {
    app_syntax_refuse(line, sprintf(paste("the string %s holds characters that no label or parameter name has:",
                                          "use letters, digits, \".\", \"_\", \"=\", \"~\" and spaces"),
                                    app_excerpt(token, 30L)))
  }
  paste0("\"", body, "\"")
}

# A term of a left-hand side: a name, with efa("...") blocks before it.
app_parse_lhs_term <- function(t, line) {
  parts <- app_split_top(t, "*")
  name <- parts[[length(parts)]]
  if (length(name$text) != 1L) app_syntax_refuse(line, sprintf("%s where a name should be", app_excerpt(name)))
  mods <- vapply(parts[-length(parts)], function(m) {
    if (length(m$text) == 4L && m$text[1L] %in% app_lhs_modifiers && m$text[2L] == "(" && m$kind[3L] == "string" &&
        m$text[4L] == ")") {
      return(sprintf("%s(%s)", m$text[1L], app_string(app_tokens_at(m, 3L), line)))
    }
    app_syntax_refuse(line, sprintf("%s before %s: the left-hand side takes only efa(\"name\")* as a modifier",
                                    app_excerpt(m), name$text))
  }, "")
  paste(c(mods, app_name(app_tokens_at(name, 1L), line)), collapse = "*")
}

# A term of a right-hand side: modifiers, then the variable.
app_parse_term <- function(t, op, line) {
  # lavaan's start value shorthand 0.5?x is start(0.5)*x.
  q <- which(t$text == "?" & t$kind == "op")
  if (length(q)) {
    value <- app_tokens_at(t, seq_len(q[1L] - 1L))
    if (length(q) > 1L || !app_is_number(value)) {
      app_syntax_refuse(line, "\"?\" gives a start value and needs a number before it, as in 0.5?x")
    }
    rest <- app_tokens_at(t, -seq_len(q[1L]))
    return(paste0("start(", paste(value$text, collapse = ""), ")*", app_parse_variable(rest, op, line)))
  }
  parts <- app_split_top(t, "*")
  variable <- app_parse_variable(parts[[length(parts)]], op, line)
  mods <- vapply(parts[-length(parts)], function(m) app_parse_modifier(m, line), "")
  paste(c(mods, variable), collapse = "*")
}

app_is_number <- function(t) {
  (length(t$text) == 1L && t$kind == "number") || (length(t$text) == 2L && t$text[1L] == "-" && t$kind[2L] == "number")
}

# The variable of a term: a name, an interaction of two names (in a
# regression), or the intercept 1 (the constant 0 in a regression).
app_parse_variable <- function(t, op, line) {
  if (length(t$text) == 1L && t$kind == "number") {
    if (t$text %in% c("1", "0")) return(t$text)
    app_syntax_refuse(line, sprintf("the number %s where a variable should be (1 is the intercept)", t$text))
  }
  if (length(t$text) == 1L) return(app_name(app_tokens_at(t, 1L), line))
  if (length(t$text) == 3L && t$text[2L] == ":" && op == "~") {
    return(paste0(app_name(app_tokens_at(t, 1L), line), ":", app_name(app_tokens_at(t, 3L), line)))
  }
  if (length(t$text) >= 2L && t$kind[1L] == "name" && t$text[2L] == "(") {
    app_syntax_refuse(line, sprintf("%s is a call where a variable should be: end a modifier with \"*\"",
                                    app_excerpt(t)))
  }
  app_syntax_refuse(line, sprintf("%s where a variable should be", app_excerpt(t)))
}

# A modifier: a number, NA, a label (a name or a string), or one of lavaan's
# modifiers whose arguments are such literals or c() of them.
app_parse_modifier <- function(t, line, inside = FALSE) {
  if (app_is_number(t)) return(paste(t$text, collapse = ""))
  if (length(t$text) == 1L && t$text == "NA" && t$kind == "name") return("NA")
  if (inside && ((length(t$text) == 1L && t$text == "Inf") || (length(t$text) == 2L && t$text[1L] == "-" && t$text[2L] == "Inf"))) {
    return(paste(t$text, collapse = ""))
  }
  if (length(t$text) == 1L && t$kind == "string") return(app_string(app_tokens_at(t, 1L), line))
  if (length(t$text) == 1L && t$kind == "name") return(app_name(app_tokens_at(t, 1L), line))
  if (length(t$text) >= 3L && t$kind[1L] == "name" && t$text[2L] == "(" && t$text[length(t$text)] == ")") {
    f <- t$text[1L]
    allowed <- if (inside) "c" else app_modifiers
    if (!f %in% allowed) {
      app_syntax_refuse(line, if (inside) {
        sprintf("%s() within a modifier: its arguments are numbers, NA, labels and c() of them", f)
      } else {
        sprintf(paste("%s() is none of lavaan's modifiers (%s). The page reads lavaan's syntax only and runs no",
                      "other R code: to use R in a model, run velmora() in your own R session."),
                f, paste0(app_modifiers, "()", collapse = ", "))
      })
    }
    inner <- app_tokens_at(t, seq.int(3L, length.out = length(t$text) - 3L))
    args <- if (length(inner$text)) app_split_top(inner, ",") else list()
    values <- vapply(args, function(a) app_parse_modifier(a, line, inside = TRUE), "")
    return(sprintf("%s(%s)", f, paste(values, collapse = ", ")))
  }
  app_syntax_refuse(line, sprintf(paste("%s is no modifier lavaan takes: write a number (0.5*x), NA*x, a label",
                                        "(a1*x), or c(), start(), label(), equal(), lower(), upper() of numbers",
                                        "and labels"), app_excerpt(t)))
}

# An expression of a constraint or a defined parameter, written out token by
# token after the grammar has read it: names, numbers, + - * / ^,
# parentheses and the functions of app_math_functions.
app_parse_expression <- function(t, line) {
  n <- length(t$text)
  pos <- 1L
  out <- character(0)
  peek <- function() if (pos <= n) t$text[pos] else ""
  take <- function(text) {
    out[length(out) + 1L] <<- text
    pos <<- pos + 1L
  }
  fail <- function() {
    if (pos > n) app_syntax_refuse(line, "an expression that ends too soon")
    tok <- app_tokens_at(t, pos)
    if (tok$kind == "string") {
      app_syntax_refuse(line, "a string in a constraint or defined parameter: these take labels, numbers and arithmetic")
    }
    app_syntax_refuse(line, sprintf(paste("%s in a constraint or defined parameter, which take labels, numbers,",
                                          "+ - * / ^, parentheses and %s"),
                                    app_show_token(tok), paste0(app_math_functions[1:4], "()", collapse = ", ")))
  }
  depth <- 0L
  sum <- function() {
    product()
    while (peek() %in% c("+", "-")) {
      take(peek())
      product()
    }
  }
  product <- function() {
    unary()
    while (peek() %in% c("*", "/")) {
      take(peek())
      unary()
    }
  }
  unary <- function() {
    if (peek() %in% c("-", "+")) {
      take(peek())
      return(unary())
    }
    power()
  }
  power <- function() {
    atom()
    if (peek() == "^") {
      take("^")
      unary()
    }
  }
  atom <- function() {
    if (pos > n) fail()
    depth <<- depth + 1L
    if (depth > 2L * app_syntax_limits$depth) app_syntax_refuse(line, "an expression nested too deeply")
    on.exit(depth <<- depth - 1L)
    tok <- app_tokens_at(t, pos)
    if (tok$kind == "number") return(take(tok$text))
    if (tok$kind == "name" && pos < n && t$text[pos + 1L] == "(") {
      if (!tok$text %in% app_math_functions) {
        app_syntax_refuse(line, sprintf(paste("%s() in a constraint or defined parameter: the page takes the",
                                              "functions %s only"),
                                        tok$text, paste0(app_math_functions, "()", collapse = ", ")))
      }
      take(tok$text)
      take("(")
      sum()
      while (peek() == ",") {
        take(",")
        sum()
      }
      if (peek() != ")") fail()
      return(take(")"))
    }
    if (tok$kind == "name") return(take(app_name(tok, line)))
    if (tok$text == "(") {
      take("(")
      sum()
      if (peek() != ")") fail()
      return(take(")"))
    }
    fail()
  }
  sum()
  if (pos <= n) fail()
  app_join_expression(out)
}

# Tokens of an expression as text: binary operators spaced, the rest close.
app_join_expression <- function(tokens) {
  text <- ""
  prev <- ""
  for (k in seq_along(tokens)) {
    tok <- tokens[k]
    binary <- tok %in% c("+", "-", "*", "/") && !prev %in% c("", "(", ",", "+", "-", "*", "/", "^")
    text <- if (binary) paste0(text, " ", tok, " ") else if (tok == ",") paste0(text, ", ") else paste0(text, tok)
    prev <- tok
  }
  text
}

# The parameters of lavaan's group.partial, as the page takes them: entries
# such as "F =~ x2" or "x1 ~ 1", separated by commas, semicolons or line
# breaks, each read with the grammar and written as lavaan names them
# ("F=~x2", "x1~1").
app_read_partial <- function(text) {
  if (is.null(text) || !length(text) || is.na(text[1L]) || !nzchar(trimws(text[1L]))) {
    return(list(ok = TRUE, value = character(0)))
  }
  text <- text[1L]
  if (!is.character(text) || nchar(text) > 5000L || !validUTF8(text)) {
    return(list(ok = FALSE, error = "group.partial: give at most a few hundred parameters, such as F =~ x2, x1 ~ 1."))
  }
  tokens <- app_tokenize(text)
  tokens <- app_tokens_at(tokens, !tokens$kind %in% c("space", "comment"))
  tokens$kind[tokens$text %in% c(",", ";") | tokens$kind == "newline"] <- "sep"
  bad <- which(tokens$kind == "bad" | tokens$kind == "string")
  if (length(bad)) return(list(ok = FALSE, error = sprintf(
    "group.partial: %s is not part of a parameter's name; write entries such as F =~ x2, x1 ~ 1",
    app_show_token(app_tokens_at(tokens, bad[1L])))))
  cut <- which(tokens$kind == "sep")
  runs <- split(seq_len(length(tokens$text)), cumsum(seq_len(length(tokens$text)) %in% cut))
  values <- character(0)
  for (run in runs) {
    run <- run[tokens$kind[run] != "sep"]
    if (!length(run)) next
    t <- app_tokens_at(tokens, run)
    ok <- length(t$text) == 3L && t$kind[1L] == "name" && t$text[2L] %in% c("=~", "~~", "~", "<~") &&
      (t$kind[3L] == "name" || (t$text[2L] == "~" && t$text[3L] == "1")) &&
      !any(t$text[c(1L, 3L)] %in% app_reserved)
    if (!ok) return(list(ok = FALSE, error = sprintf(
      "group.partial: %s is not a parameter; write entries such as F =~ x2, x1 ~~ x1, x1 ~ 1", app_excerpt(t))))
    values <- c(values, paste0(t$text, collapse = ""))
  }
  if (length(values) > 500L) return(list(ok = FALSE, error = "group.partial: give at most 500 parameters."))
  list(ok = TRUE, value = unique(values))
}
