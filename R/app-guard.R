# What of a visitor's model may reach lavaan. lavaan's parser evaluates the
# modifiers of a term (the `c(...)` in `c(a, b)*x2`, `start(0.5)*x`, ...) as R
# code in the base environment, and a fit turns the right-hand sides of
# `:=`, `==`, `<` and `>` into R functions that it calls. Whatever function a
# modifier names therefore runs on the server: `c(system("..."))*x` is a
# shell command. The page hands lavaan only syntax whose every call is a
# modifier of lavaan's or a function of arithmetic, and none of R's other
# ways to call, index, assign outside or build large vectors.

# lavaan's modifiers, and the functions of arithmetic that constraints and
# defined parameters may use.
app_allowed_calls <- c("c", "start", "lower", "upper", "equal", "label", "rv", "prior", "efa",
                       "sqrt", "exp", "log", "log10", "log2", "log1p", "expm1", "abs",
                       "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
                       "pnorm", "qnorm", "dnorm", "plogis", "qlogis")

# R's ways to call or reach a function without naming it before "(", to
# assign outside the evaluation, or to ask for help: `base::f`, `x$f`,
# `x[[1]]`, `{...}`, backquoted and `\(x)` functions, `<<-`, `->>`, `%op%`, `?`.
app_forbidden_tokens <- c("::" = "::", "$" = "\\$", "@" = "@", "[" = "\\[", "{" = "\\{", "`" = "`",
                          "\\" = "\\\\", "<<-" = "<<", "->>" = ">>", "%" = "%", "?" = "\\?")

#' @return NULL when the syntax may go to lavaan, else the reason in words.
#' @noRd
app_screen_syntax <- function(syntax) {
  # The text as lavaan reads it: comments that a newline ends dropped (a
  # comment on the last line without one stays, as lavaan keeps it), ";"
  # as a new line, spaces and tabs removed, so that "system (" is the call
  # lavaan would see.
  text <- gsub("[#!].*(?=\n)", "", syntax, perl = TRUE)
  text <- gsub(";", "\n", text, fixed = TRUE)
  text <- gsub("[ \t]+", "", text, perl = TRUE)
  # Quoted strings are data; each becomes a name, so that a string called
  # as a function ("system"("...")) is still refused below.
  text <- gsub("\"([^\"\\\\]|\\\\.)*\"|'([^'\\\\]|\\\\.)*'", "S", text, perl = TRUE)
  refuse <- function(what) {
    sprintf(paste("The model uses %s, which lavaan would run as R code on this page's server. The page takes",
                  "lavaan syntax with its modifiers (%s) and arithmetic: remove it, or run the model in your own",
                  "R session."), what, paste0(c("c", "start", "label", "equal", "lower", "upper"), "()",
                                              collapse = ", "))
  }
  for (token in names(app_forbidden_tokens)) {
    if (grepl(app_forbidden_tokens[[token]], text)) return(refuse(sprintf("\"%s\"", token)))
  }
  # Inside the parentheses of a modifier or a function nothing is assigned:
  # `c(c(system -> sqrt) + sqrt("..."))` would bind sqrt to system in the
  # evaluation and call it. "->" is no lavaan operator anywhere; "<-" and a
  # lone "=" are refused within parentheses (outside them "a<-1" is the
  # inequality a < -1 with the spaces removed).
  if (grepl("->", text, fixed = TRUE)) return(refuse("\"->\" (an assignment)"))
  chars <- strsplit(text, "", fixed = TRUE)[[1L]]
  depth <- cumsum((chars == "(") - (chars == ")"))
  inside <- paste(ifelse(depth > 0L, chars, " "), collapse = "")
  if (grepl("<-|(^|[^=<>!])=($|[^=])", inside)) return(refuse("an assignment within parentheses"))
  # A range a:b builds a vector of any length (c(1:1e9)); lavaan's ":" joins
  # two variables (an interaction) or begins ":=". Each ":" of a range must
  # stand between two names that are no numbers of R's (T, pi, ...).
  colons <- regmatches(text, gregexpr("[A-Za-z0-9._]*:(?!=)[A-Za-z0-9._]*", text, perl = TRUE))[[1L]]
  sides <- unlist(strsplit(colons, ":", fixed = TRUE))
  if (length(colons) && (length(sides) != 2L * length(colons) || !all(grepl("^[A-Za-z]", sides)) ||
                         any(sides %in% c("T", "F", "TRUE", "FALSE", "pi", "Inf", "NaN", "NA")))) {
    return(refuse("\":\" between numbers (a range of values)"))
  }
  # Every "(" follows an operator, a comma, another "(" or the start of a
  # line (grouping), or the name of an allowed function.
  opens <- gregexpr("(", text, fixed = TRUE)[[1L]]
  for (at in opens[opens > 0L]) {
    prefix <- substr(text, 1L, at - 1L)
    if (!nzchar(prefix) || grepl("[-+*/^,(=~<>|&!:\n]$", prefix)) next
    name <- regmatches(prefix, regexpr("[A-Za-z.][A-Za-z0-9._]*$", prefix))
    if (!length(name)) return(refuse("a call of R code"))
    rest <- substr(prefix, 1L, nchar(prefix) - nchar(name))
    if (name %in% app_allowed_calls && (!nzchar(rest) || grepl("[-+*/^,(=~<>|&!:\n]$", rest))) next
    return(refuse(sprintf("%s()", name)))
  }
  NULL
}
