# The examples menu of the page: each a model in lavaan syntax with the
# options it is meant to be read with (those of app_state()).

app_examples <- function() {
  list(
    "README model" = app_example("
edu    ~ ses
health ~ ses
income ~ ses
job    ~ edu
sat    ~ income
ses ~~ edu + health + income + sat
sat ~~ edu + health + job + income
"),
    "Two-solution chain" = app_example("
X2 ~ X1
X3 ~ X2
X4 ~ X3
X1 ~~ X2 + X3 + X4
"),
    "Mediation with confounding" = app_example("
M ~ T
Y ~ M + T
T ~~ Y
"),
    "Front-door model" = app_example("
M ~ X
Y ~ M
X ~~ Y
"),
    "Feedback loop" = app_example("
X ~ Y + Z1
Y ~ X + Z2
X ~~ Y
"),
    "PoliticalDemocracy SEM" = app_example("
# measurement model
ind60 =~ x1 + x2 + x3
dem60 =~ y1 + y2 + y3 + y4
dem65 =~ y5 + y6 + y7 + y8
# regressions
dem60 ~ ind60
dem65 ~ ind60 + dem60
# residual correlations
y1 ~~ y5
y2 ~~ y4 + y6
y3 ~~ y7
y4 ~~ y8
y6 ~~ y8
"),
    "HolzingerSwineford1939 CFA" = app_example("
visual  =~ x1 + x2 + x3
textual =~ x4 + x5 + x6
speed   =~ x7 + x8 + x9
", fun = "cfa"),
    # Scalar invariance across two groups: loadings and intercepts equal by
    # shared labels, the latent mean fixed at 0 in the first group and free
    # in the second.
    "Two-group invariance" = app_example("
F =~ x1 + c(l2, l2)*x2 + c(l3, l3)*x3 + c(l4, l4)*x4
x1 ~ c(i1, i1)*1
x2 ~ c(i2, i2)*1
x3 ~ c(i3, i3)*1
x4 ~ c(i4, i4)*1
F ~ c(0, NA)*1
", fun = "cfa", ngroups = 2L),
    # The same invariance as lavaan users write it: group.equal makes the
    # loadings and intercepts equal across groups and frees the second
    # group's latent mean.
    "Invariance with group.equal" = app_example("
F =~ x1 + x2 + x3 + x4
", fun = "cfa", ngroups = 2L, group_equal = c("loadings", "intercepts")),
    # Four items rated on four categories, read as lavaan's estimators of
    # ordinal data fit them: the thresholds and polychoric correlations are
    # the moments.
    "Ordinal CFA" = app_example("
F =~ u1 + u2 + u3 + u4
", fun = "cfa", ordered = "TRUE", categories = "4"),
    # Students within schools: a factor at each level (lavaan's level:
    # blocks; the cluster variable comes with the data).
    "Two-level CFA" = app_example("
level: 1
fw =~ y1 + y2 + y3
level: 2
fb =~ y1 + y2 + y3
")
  )
}

app_example <- function(syntax, fun = "sem", std_lv = FALSE, ngroups = 1L, group_equal = character(0), ...) {
  c(list(syntax = sub("^\n", "", syntax), fun = fun, std_lv = std_lv, ngroups = ngroups, group_equal = group_equal),
    list(...))
}
