# A visitor's model must not run R code on the page's server: lavaan evaluates
# the modifiers of a term while it reads the syntax, and the constraints and
# defined parameters while it fits.

test_that("R code in a model is refused before lavaan reads or fits it", {
  marker <- withr::local_tempfile()
  m <- function(text) gsub("MARKER", marker, text, fixed = TRUE)
  hostile <- list(
    list("modifier", m('y ~ c(file.create("MARKER"))*x'), "file.create()"),
    list("spaced call", m('y ~ c(file.create ("MARKER"))*x'), "file.create()"),
    list("after a semicolon", m('y ~ x; z ~ start(file.create("MARKER"))*x'), "file.create()"),
    list("string called", m('y ~ c("file.create"("MARKER"))*x'), "S()"),
    list("namespace", m('y ~ c(base::file.create("MARKER"))*x'), "\"::\""),
    list("call of a call", m('y ~ c((file.create)("MARKER"))*x'), "a call of R code"),
    list("lambda", m('y ~ c((\\(p) 0)("MARKER"))*x'), '"\\"'),
    list("backquoted", m('y ~ c(`file.create`("MARKER"))*x'), "\"`\""),
    list("defined parameter", m('y ~ a*x\nd := a + 0*file.create("MARKER")'), "file.create()"),
    list("a function rebound and called", m('y ~ c(c(file.create -> sqrt) + sqrt("MARKER"))*x'), "assignment"),
    list("rebound within parentheses", m('y ~ start(c(sqrt <- file.create) + sqrt("MARKER"))*x'), "assignment"),
    list("rebound by name", m('y ~ c(c(sqrt = file.create))*x'), "assignment"),
    list("a huge range", "y ~ c(1:1e9)*x", "range"),
    list("T as a number", "y ~ c(T:2e9)*x", "range"))
  for (case in hostile) {
    a <- velmora:::app_analyse(velmora:::app_state(case[[2]]))
    expect_false(a$ok, label = case[[1]])
    expect_match(a$error, case[[3]], fixed = TRUE, label = case[[1]])
    expect_match(a$error, "would run as R code", label = case[[1]])
    expect_error(velmora:::app_check(velmora:::app_state(case[[2]]), data.frame(x = 1:5, y = 5:1)),
                 class = "velmora_bad_argument")
    expect_false(file.exists(marker), label = case[[1]])
  }
})

test_that("lavaan's own syntax passes the screen", {
  ordinary <- c(
    lapply(velmora:::app_examples(), `[[`, "syntax"),
    list('# the model (as in Bollen, 1989); a comment\nF =~ NA*x1 + start(0.8)*x2 + label("l 3")*x3 + equal("F=~x2")*x4',
         "y ~ c(a, b)*x + c(1, NA)*z + lower(0)*w\ny ~ x1:x2",
         "y ~ a*x + b*z\nd := sqrt(a^2 + exp(-b)) / (1 + a)\na == 2*b; b > 0.1; a < (b + 1); b < -1",
         "efa(\"e\")*f1 + efa(\"e\")*f2 =~ x1 + x2 + x3"))
  for (syntax in ordinary) expect_null(velmora:::app_screen_syntax(syntax), label = syntax)
})
