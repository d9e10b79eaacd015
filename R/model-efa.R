# efa() blocks, identified as lavaan identifies them. For the factors
# f1, ..., fm of an efa block (efa("name")*f1 + ... =~ items), lavaan's table
# holds the unrotated solution in echelon form: every factor of unit
# variance, the factors uncorrelated, and the loading of factor j on the
# first j - 1 items fixed at 0 (the upper triangle), which removes the m(m -
# 1)/2 directions of rotation. lavaan marks these rows (user = 7; the unit
# variances are its std.lv of the block's factors). Rotation is done after
# the fit: the rotated loadings and factor correlations are functions of the
# unrotated solution, so a parameter of the block is identified when the
# unrotated one is. velmora reads the table as it is; here, how to say it.

# The efa blocks of the first group: per block, its name, its factors in
# the order written, and the rows of lavaan's identification (the zero
# loadings and covariances, the unit variances). An empty list without efa
# blocks.
efa_blocks <- function(table) {
  if (is.null(table$efa)) return(list())
  efa <- ifelse(is.na(table$efa), "", table$efa)
  first <- table$block == min(table$block[table$op %in% variable_ops])
  loading <- which(table$op == "=~" & nzchar(efa) & first)
  lapply(unique(efa[loading]), function(name) {
    rows <- loading[efa[loading] == name]
    factors <- unique(table$lhs[rows])
    fixed <- table$free == 0L & !is.na(table$ustart)
    zero <- rows[fixed[rows] & table$ustart[rows] == 0]
    var <- which(first & table$op == "~~" & table$lhs == table$rhs & table$lhs %in% factors)
    cov <- which(first & table$op == "~~" & table$lhs != table$rhs & table$lhs %in% factors & table$rhs %in% factors)
    # A pair of factors without a row of its own has no covariance.
    pairs <- length(factors) * (length(factors) - 1L) / 2
    free_pairs <- cov[!(fixed[cov] & table$ustart[cov] == 0)]
    regressed <- intersect(factors, table$lhs[first & table$op == "~"])
    list(name = name, factors = factors, zero = zero, unit = var[fixed[var] & table$ustart[var] == 1],
         uncorrelated = pairs > 0L && length(free_pairs) == 0L, correlated = free_pairs, regressed = regressed)
  })
}

# The rows of every group that lavaan wrote for the identification of the
# efa blocks (user = 7) or that scale their factors: not "added by the
# defaults" of the function, but the identification the efa lines describe.
efa_identification_rows <- function(table) {
  if (is.null(table$efa) || !any(nzchar(ifelse(is.na(table$efa), "", table$efa)))) return(integer(0))
  factors <- unique(table$lhs[table$op == "=~" & !is.na(table$efa) & nzchar(table$efa)])
  unit <- table$op == "~~" & table$lhs == table$rhs & table$lhs %in% factors & table$free == 0L
  which(table$user == 7L | unit)
}

# One line per efa block: how lavaan identifies its factors, in lavaan's
# words, and what follows for the rotated solution.
efa_reading_lines <- function(model, max) {
  table <- model$table
  vapply(efa_blocks(table), function(b) {
    residual <- intersect(b$regressed, table$lhs[b$unit])
    parts <- c(if (length(b$unit) == length(b$factors)) "unit variances" else if (length(b$unit) > 0L) {
      sprintf("the variances of %s fixed at 1", and_list(table$lhs[b$unit]))
    },
    if (length(residual) > 0L) sprintf("(residual variances of %s, regressed in the model)", and_list(residual)),
    if (b$uncorrelated) "uncorrelated",
    if (length(b$zero) > 0L) {
      sprintf("%s fixed at 0", shorten(sprintf("%s =~ %s", table$lhs[b$zero], table$rhs[b$zero]), max))
    })
    sprintf(paste0("The %s %s of efa block %s %s identified as lavaan identifies %s before rotation%s; the rotated ",
                   "loadings%s are functions of these."),
            if (length(b$factors) == 1L) "factor" else "factors", and_list(b$factors), b$name,
            if (length(b$factors) == 1L) "is" else "are", if (length(b$factors) == 1L) "it" else "them",
            if (length(parts) > 0L) paste0(": ", gsub(", \\(", " (", paste(parts, collapse = ", "))) else "",
            if (length(b$factors) > 1L) " and factor correlations" else "")
  }, "")
}
