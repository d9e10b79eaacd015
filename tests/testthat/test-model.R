# The same chain Z -> X -> Y with a branch X -> W, X and Y confounded and
# Z and W confounded, in every form velmora_model() reads.
chain_forms <- function() {
  vars <- c("Z", "X", "Y", "W")
  L <- matrix(0, 4, 4, dimnames = list(vars, vars))
  L["Z", "X"] <- L["X", "Y"] <- L["X", "W"] <- 1
  O <- L * 0
  O["X", "Y"] <- O["Y", "X"] <- O["Z", "W"] <- O["W", "Z"] <- 1
  edges <- data.frame(from = c("Z", "X", "X"), to = c("X", "Y", "W"))
  pairs <- rbind(c("X", "Y"), c("Z", "W"))
  graph <- igraph::graph_from_data_frame(
    data.frame(from = c(edges$from, pairs[, 1]), to = c(edges$to, pairs[, 2]),
               type = rep(c("directed", "bidirected"), c(3, 2))),
    vertices = vars)
  list(
    # lavaan() with every variance free, and fixed.x off as for a graph.
    syntax = list("X ~ Z\nY ~ X\nW ~ X\nX ~~ Y\nZ ~~ W", fun = "lavaan", auto.var = TRUE, fixed.x = FALSE),
    syntax_lines = list(c("X ~ Z", "Y + W ~ X", "Y ~~ X", "W ~~ Z"), fun = "lavaan", auto.var = TRUE,
                        fixed.x = FALSE),
    # lavaanify() alone fixes every variance at 0 (auto.var = FALSE); the
    # same model has them free.
    partable = list(lavaan::lavaanify("X ~ Z\nY ~ X\nW ~ X\nX ~~ Y\nZ ~~ W", auto.var = TRUE)),
    edge_frame = list(edges, pairs),
    edge_matrix = list(as.matrix(edges), as.data.frame(pairs)),
    frame_by_column_names = list(data.frame(weight = 1, to = edges$to, from = edges$from), pairs),
    factors = list(data.frame(from = factor(edges$from), to = factor(edges$to)), pairs),
    adjacency = list(L, O),
    adjacency_logical = list(L == 1, O == 1),
    igraph = list(graph),
    parents = list(c(1L, 2L, 2L), rbind(c(2, 3), c(1, 4)))
  )
}

test_that("every form of the same model gives the same model", {
  forms <- chain_forms()
  reference <- velmora_model(forms$syntax[[1]], fun = "lavaan", auto.var = TRUE, fixed.x = FALSE)
  expect_identical(reference$names, c("Z", "X", "Y", "W"))
  expect_identical(reference$parents, c(1L, 2L, 2L))
  expect_identical(reference$bidirected, matrix(c(1L, 2L, 4L, 3L), 2, dimnames = list(NULL, c("from", "to"))))
  expect_internal_form(reference)
  strip <- function(m) c(unname(m$index), m[c("parents", "directed", "bidirected", "tree", "problem")])
  # Read as written, every form has one free parameter per edge, pair and
  # variance, in the same draw order.
  free <- function(m) {
    e <- m$spec$entries[m$spec$entries$kind == "free", c("matrix", "row", "col", "param")]
    e <- e[order(e$matrix, e$row, e$col), ]
    rownames(e) <- NULL
    e
  }
  for (name in names(forms)) {
    model <- do.call(velmora_model, forms[[name]])
    expect_s3_class(model, "velmora_model")
    expect_identical(strip(model), strip(reference), label = name)
    if (name != "partable") expect_identical(free(model), free(reference), label = name)
    if (name != "parents") expect_identical(model$names, reference$names, label = name)
  }
  expect_identical(velmora_model(forms$parents[[1]], forms$parents[[2]])$names, c("1", "2", "3", "4"))
  expect_identical(velmora_model(reference), reference)
})

test_that("a fitted lavaan model gives its parameter table's model, added covariances included", {
  set.seed(11)
  data <- data.frame(Z = rnorm(200))
  data$X <- 0.5 * data$Z + rnorm(200)
  data$Y <- 0.4 * data$X + rnorm(200)
  data$W <- 0.3 * data$X + rnorm(200)
  fit <- lavaan::sem("X ~ Z\nY ~ X\nW ~ X", data = data)
  model <- velmora_model(fit)
  # lavaan frees the residual covariance of the two outcomes Y and W.
  expect_identical(named_edges(model), list(directed = c("X -> W", "X -> Y", "Z -> X"), bidirected = "W <-> Y"))
  expect_identical(model$source, "lavaan")
})

test_that("lavaan syntax: variances, intercepts, labels and zero-fixed rows add no edge", {
  model <- velmora_model("X ~ a*Z\nY ~ X\nX ~~ 0*Y\nZ ~~ Y\nY ~~ Y\nY ~ 1\nW ~ 0*Z\nW ~ X\nind := a*2",
                         fun = "lavaan", auto.var = TRUE)
  expect_identical(named_edges(model), list(directed = c("X -> W", "X -> Y", "Z -> X"), bidirected = "Y <-> Z"))
  # sem() adds the covariance of the two outcomes Y and W.
  expect_identical(named_edges(velmora_model("X ~ Z\nY ~ X\nW ~ X"))$bidirected, "W <-> Y")
})

test_that("the same model written differently gets the same answer for every edge", {
  reference <- velmora(example_syntax, seed = "3", prime = test_prime, fun = "lavaan", auto.var = TRUE)
  expected <- edge_answers(reference)
  expect_identical(expected$values[expected$from == "Z" & expected$to == "A"], 0L)
  table <- lavaan::lavaanify(example_syntax)
  directed <- table[table$op == "~", c("rhs", "lhs")]
  pairs <- table[table$op == "~~" & table$lhs != table$rhs, c("lhs", "rhs")]
  set.seed(5)
  variants <- list()
  for (k in 1:4) {
    d <- directed[sample(nrow(directed)), ]
    b <- pairs[sample(nrow(pairs)), ]
    flip <- runif(nrow(b)) < 0.5
    b[flip, ] <- b[flip, 2:1]
    variants[[paste("shuffled edges", k)]] <- list(setNames(d, c("from", "to")), b)
    # Duplicates, one in the other orientation (lavaan itself refuses
    # duplicate lines of syntax).
    variants[[paste("duplicated edges", k)]] <- list(setNames(rbind(d, d[1, ]), c("from", "to")), rbind(b, setNames(b[1, 2:1], names(b))))
    lines <- c(paste(d[, 2], "~", d[, 1]), paste(b[, 1], "~~", b[, 2]))
    variants[[paste("shuffled syntax", k)]] <- list(paste(sample(lines), collapse = "\n"), fun = "lavaan", auto.var = TRUE)
  }
  # Numbers instead of names, and adjacency matrices in yet another order.
  vars <- sample(unique(c(directed$rhs, directed$lhs)))
  number <- function(v) match(v, vars)
  numbered <- list(cbind(number(directed$rhs), number(directed$lhs)), cbind(number(pairs$lhs), number(pairs$rhs)))
  L <- matrix(0L, 8, 8, dimnames = list(vars, vars))
  L[cbind(directed$rhs, directed$lhs)] <- 1L
  O <- L * 0L
  O[cbind(pairs$lhs, pairs$rhs)] <- O[cbind(pairs$rhs, pairs$lhs)] <- 1L
  variants$adjacency <- list(L, O)
  for (name in names(variants)) {
    model <- do.call("velmora_model", variants[[name]])
    expect_internal_form(model)
    expect_identical(named_edges(model), named_edges(reference$model), label = name)
    expect_identical(edge_answers(velmora(model, seed = "3", prime = test_prime)), expected, label = name)
  }
  by_number <- velmora(do.call(velmora_model, numbered), seed = "3", prime = test_prime)
  answers <- edge_answers(by_number)
  answers$from <- vars[as.integer(answers$from)]
  answers$to <- vars[as.integer(answers$to)]
  pair <- answers$type == "<->"
  first <- ifelse(pair, pmin(answers$from, answers$to), answers$from)
  answers$to <- ifelse(pair, pmax(answers$from, answers$to), answers$to)
  answers$from <- first
  answers <- answers[order(answers$from, answers$to, answers$type), ]
  rownames(answers) <- NULL
  expect_identical(answers, expected)
})

test_that("variables are numbered in the written order, moved only behind their parents", {
  # label, model, internal order
  cases <- list(
    list("lavaan lists the outcome first", "Y ~ M\nM ~ T", c("T", "M", "Y")),
    list("written order kept where it can be", "B ~ R\nA ~ R\nC ~ A\nD ~ B", c("R", "B", "A", "C", "D")),
    list("numbers in numeric order", data.frame(from = c(10, 2, 2), to = c(3, 10, 1)), c("2", "1", "10", "3")),
    list("adjacency order", local({
      L <- matrix(0, 3, 3, dimnames = list(c("c", "b", "a"), c("c", "b", "a")))
      L["a", "c"] <- L["a", "b"] <- 1
      L
    }), c("a", "c", "b"))
  )
  for (case in cases) {
    model <- velmora_model(case[[2]])
    expect_identical(model$names, case[[3]], label = case[[1]])
    expect_internal_form(model)
  }
  # A parent vector keeps its numbering.
  expect_identical(velmora_model(c(1L, 1L, 2L, 2L, 4L))$parents, c(1L, 1L, 2L, 2L, 4L))
})

test_that("an edge-list matrix is never read as a parent vector", {
  edges <- cbind(c(1, 2, 2), c(2, 3, 4))
  model <- velmora_model(edges)
  expect_identical(named_edges(model)$directed, c("1 -> 2", "2 -> 3", "2 -> 4"))
  # The routine's argument order by mistake: a bidirected matrix as x and a
  # parent vector as bidirected.
  expect_error(velmora_model(cbind(c(1L, 2L), c(3L, 3L)), c(1L, 2L)),
               "takes the parent vector first", class = "velmora_bad_argument")
  # A 2 x 2 matrix of zeros and ones is an adjacency matrix, of other numbers an edge list.
  expect_identical(named_edges(velmora_model(rbind(c(0, 1), c(0, 0))))$directed, "1 -> 2")
  expect_identical(named_edges(velmora_model(rbind(c(1, 2), c(2, 3))))$directed, c("1 -> 2", "2 -> 3"))
  # A 2 x 2 edge list of names.
  expect_identical(named_edges(velmora_model(rbind(c("a", "b"), c("b", "c"))))$directed, c("a -> b", "b -> c"))
})

test_that("models that are not trees are described, with the reason in names, and decided generically", {
  # label, model, reason, internal order
  cases <- list(
    list("mediation", "M ~ T\nY ~ M + T",
         "Y has two parents (M and T), so the directed edges do not form a tree", c("T", "M", "Y")),
    list("three parents", "Y ~ A + B + C", "Y has three parents (A, B and C)", c("A", "B", "C", "Y")),
    list("two roots", "X ~ Z\nY ~ V", "more than one variable has no parent: Z, V", c("Z", "X", "V", "Y")),
    list("a variable in pairs only", "X ~ Z\nW ~~ X", "no directed edge reaches W", c("Z", "X", "W")),
    list("a variable in a variance only", "X ~ Z\nW ~~ W", "no directed edge reaches W", c("Z", "X", "W")),
    list("isolated adjacency row", matrix(c(0, 0, 0, 1, 0, 0, 0, 0, 0), 3,
                                          dimnames = list(c("a", "b", "c"), c("a", "b", "c"))),
         "no directed edge reaches c", c("a", "b", "c")),
    list("directed cycle, written order kept", "a ~ b\nb ~ c\nc ~ a\nd ~ a",
         "the directed edges form a cycle (c -> b -> a -> c), a feedback loop", c("a", "b", "c", "d")),
    list("feedback loop", "X ~ Y + Z1\nY ~ X + Z2", "the directed edges form a cycle (Y -> X -> Y)",
         c("X", "Y", "Z1", "Z2"))
  )
  for (case in cases) {
    model <- velmora_model(case[[2]])
    expect_false(model$tree, label = case[[1]])
    expect_null(model$parents, label = case[[1]])
    expect_identical(model$names, case[[4]], label = case[[1]])
    expect_internal_form(model)
    expect_true(startsWith(model$problem, case[[3]]), label = paste(case[[1]], ":", model$problem))
    expect_output(print(model), case[[3]], fixed = TRUE)
    expect_identical(velmora(model, seed = "1", prime = test_prime)$method, "generic", label = case[[1]])
    expect_identical(velmora(case[[2]], seed = "1", prime = test_prime)$model, model, label = case[[1]])
  }
})

test_that("every refusal is a classed condition that names the variables", {
  # label, expression, kind, text
  cases <- list(
    list("thresholds of a covariate", quote(velmora_model("y ~ x\nx | t1")), "unsupported",
         "\"x | t1\" writes thresholds of x, an exogenous covariate"),
    list("one level", quote(velmora_model("level: 1\ny ~ x")), "unsupported",
         "the syntax writes one level: block (level: 1)"),
    list("loop", quote(velmora_model(data.frame(from = c("a", "b"), to = c("b", "b")))), "unsupported",
         "the directed edge b -> b is a loop"),
    list("bidirected self-pair", quote(velmora_model(data.frame(from = "a", to = "b"), rbind(c("b", "b")))),
         "bad_argument", "the bidirected pair b <-> b joins b with itself"),
    list("unknown variable in a pair", quote(velmora_model(data.frame(from = "a", to = "b"), rbind(c("a", "b"), c("b", "q")))),
         "unknown_variable", "bidirected pair 2 (b <-> q) names q, which is not a variable of the model"),
    list("unknown variable in O", quote(velmora_model(matrix(c(0, 0, 1, 0), 2, dimnames = list(c("a", "b"), c("a", "b"))),
                                                      matrix(0, 1, 1, dimnames = list("q", "q")))),
         "unknown_variable", "bidirected names q"),
    list("asymmetric O", quote(velmora_model(rbind(c(0, 1), 0), rbind(c(0, 1), 0))), "bad_argument",
         "the entry [1, 2] is 1 but [2, 1] is 0"),
    list("differing dimnames", quote(velmora_model(matrix(0, 2, 2, dimnames = list(c("a", "b"), c("b", "a"))))),
         "bad_argument", "the row and column names of x differ"),
    list("pair out of the parent vector", quote(velmora_model(c(1L, 1L), rbind(c(1, 4)))), "unknown_variable",
         "bidirected names node 4, but the parent vector has 3 nodes"),
    list("parent after child", quote(velmora_model(c(1L, 3L))), "bad_argument", "x[2], the parent of node 3, is 3"),
    list("fractional parent", quote(velmora_model(c(1, 1.5))), "bad_argument", "x[2], the parent of node 3, is 1.5"),
    list("fractional number", quote(velmora_model(cbind(c(1, 2), c(2, 3.5)))), "bad_argument",
         "x holds 3.5, which is not a variable number"),
    list("zero", quote(velmora_model(data.frame(from = 0, to = 1))), "bad_argument",
         "x holds 0, which is not a variable number"),
    list("missing name", quote(velmora_model(data.frame(from = c("a", NA), to = c("b", "c")))), "bad_argument",
         "a variable name is missing or empty"),
    list("three columns", quote(velmora_model(matrix(c("a", "b", "c"), 1))), "bad_argument",
         "x should have two columns (from, to)"),
    list("a list", quote(velmora_model(list(1, 2))), "bad_argument", "x should be lavaan model syntax"),
    list("pairs for syntax", quote(velmora_model("y ~ x", rbind(c("x", "y")))), "bad_argument",
         "bidirected should be NULL when x is lavaan model syntax"),
    list("bad syntax", quote(velmora_model("y ~ x +")), "bad_argument", "lavaan could not read the model syntax"),
    list("no model", quote(velmora_model()), "bad_argument", "x is missing"),
    list("undirected igraph", quote(velmora_model(igraph::make_graph(c("a", "b"), directed = FALSE))),
         "bad_argument", "x is an undirected igraph graph"),
    list("igraph edge type", quote(velmora_model(igraph::set_edge_attr(igraph::make_graph(c("a", "b")), "type", value = "arc"))),
         "bad_argument", "edge 1 of x has type \"arc\"")
  )
  for (case in cases) {
    condition <- tryCatch(eval(case[[2]]), error = identity)
    expect_s3_class(condition, c(paste0("velmora_", case[[3]]), "velmora_error"), exact = FALSE)
    expect_identical(class(condition)[1:2], c(paste0("velmora_", case[[3]]), "velmora_error"), label = case[[1]])
    expect_true(grepl(case[[4]], conditionMessage(condition), fixed = TRUE),
                label = paste0(case[[1]], ": ", conditionMessage(condition)))
    expect_identical(conditionCall(condition)[[1]], quote(velmora_model), label = case[[1]])
  }
})

test_that("a model prints compactly in names, long lists cut with a count", {
  model <- velmora_model("X ~ Z\nY ~ X\nX ~~ Y")
  expect_identical(capture.output(result <- print(model)), c(
    "velmora model: 3 variables, 2 directed edges, 1 bidirected pair; a tree rooted at Z",
    "  directed:   Z -> X, X -> Y",
    "  bidirected: X <-> Y"
  ))
  expect_identical(result, model)
  long <- capture.output(print(velmora_model(seq_len(29))))
  expect_match(long[2], "20 -> 21, ... and 9 more$", fixed = FALSE)
})

test_that("over random models, syntax, its table, its fit and its edge list give the same verdicts", {
  # A random acyclic mixed graph of observed variables or a random model of
  # factors, as lavaan syntax.
  random_graph <- function(n) {
    vars <- paste0("v", seq_len(n))
    lines <- character(0)
    for (k in 2:n) {
      parents <- vars[seq_len(k - 1L)][stats::runif(k - 1L) < 0.5]
      if (length(parents) == 0L) parents <- vars[sample.int(k - 1L, 1L)]
      lines <- c(lines, sprintf("%s ~ %s", vars[k], paste(parents, collapse = " + ")))
    }
    pairs <- t(utils::combn(n, 2L))
    pairs <- pairs[stats::runif(nrow(pairs)) < 0.3, , drop = FALSE]
    c(lines, sprintf("%s ~~ %s", vars[pairs[, 1]], vars[pairs[, 2]]))
  }
  random_factors <- function(factors) {
    items <- matrix(sprintf("y%d_%d", rep(seq_len(factors), each = 3), 1:3), nrow = 3)
    lines <- sprintf("F%d =~ %s", seq_len(factors), apply(items, 2, paste, collapse = " + "))
    for (f in seq_len(factors)[-1]) if (stats::runif(1) < 0.6) lines <- c(lines, sprintf("F%d ~ F%d", f, f - 1L))
    pair <- sample(items, 2L)
    c(lines, sprintf("%s ~~ %s", pair[1], pair[2]))
  }
  verdicts <- function(fit) {
    t <- as.data.frame(fit)
    key <- ifelse(t$op == "~~", paste(pmin(t$lhs, t$rhs), "~~", pmax(t$lhs, t$rhs)), paste(t$lhs, t$op, t$rhs))
    stats::setNames(t$identified, key)[order(key)]
  }
  set.seed(20)
  models <- c(lapply(sample(4:6, 8L, replace = TRUE), function(n) list(random_graph(n), "lavaan")),
              lapply(sample(2:3, 4L, replace = TRUE), function(k) list(random_factors(k), "sem")))
  for (m in models) {
    syntax <- paste(m[[1]], collapse = "\n")
    options <- if (m[[2]] == "lavaan") list(auto.var = TRUE, fixed.x = FALSE) else list()
    reading <- do.call(velmora, c(list(syntax, fun = m[[2]], seed = "4", prime = test_prime), options))
    expected <- verdicts(reading)
    observed <- lavaan::lavNames(lavaan::lavaanify(syntax), "ov")
    data <- as.data.frame(matrix(stats::rnorm(100 * length(observed)), ncol = length(observed),
                                 dimnames = list(NULL, observed)))
    fit <- suppressWarnings(do.call(m[[2]], c(list(syntax, data = data, do.fit = FALSE), options),
                                    envir = asNamespace("lavaan")))
    forms <- list(table = reading$model$table, fit = fit, parameter_table = lavaan::parTable(fit))
    if (m[[2]] == "lavaan") {
      table <- reading$model$table
      pair <- table$op == "~~" & table$lhs != table$rhs
      forms$edges <- list(data.frame(from = table$rhs[table$op == "~"], to = table$lhs[table$op == "~"]),
                          if (any(pair)) cbind(table$lhs[pair], table$rhs[pair]))
    }
    for (name in names(forms)) {
      form <- if (name == "edges") velmora_model(forms$edges[[1]], forms$edges[[2]]) else forms[[name]]
      expect_identical(verdicts(velmora(form, seed = "4", prime = test_prime)), expected,
                       label = paste(name, "of", gsub("\n", "; ", syntax)))
    }
  }
})

test_that("the order closest to the written one is Kahn's, taking the earliest-written ready variable", {
  reference <- function(n, from, to) {
    waiting <- tabulate(to, n)
    out <- integer(0)
    ready <- waiting == 0L
    while (any(ready)) {
      k <- which(ready)[1]
      ready[k] <- FALSE
      out <- c(out, k)
      for (child in to[from == k]) {
        waiting[child] <- waiting[child] - 1L
        if (waiting[child] == 0L) ready[child] <- TRUE
      }
    }
    out
  }
  set.seed(5)
  for (trial in 1:200) {
    n <- sample(0:12, 1)
    m <- if (n > 1L) sample(0:(2 * n), 1) else 0L
    from <- sample.int(max(n, 1L), m, replace = TRUE)
    to <- sample.int(max(n, 1L), m, replace = TRUE)
    # Mostly acyclic (edges forward in a random order), with repeated edges
    # (a loading and a regression of the same pair) and some cycles.
    if (trial %% 4 != 0L && m > 0L) {
      rank <- sample.int(n)
      keep <- rank[from] < rank[to]
      from <- from[keep]
      to <- to[keep]
    }
    if (length(from) > 0L && trial %% 3 == 0L) {
      from <- c(from, from[1])
      to <- c(to, to[1])
    }
    expect_identical(velmora:::closest_topological_order(n, from, to), reference(n, from, to))
  }
})

test_that("the tables of a model are the data frames data.frame() makes, and fixed values read as written", {
  frame <- velmora:::column_frame
  # columns as vectors
  cases <- list(
    list(a = 1:3, b = c("x", "y", "z"), c = c(TRUE, NA, FALSE)),
    list(text = character(0), linear = logical(0)),
    list(a = c(u = 1, v = 2), b = c("x", "y")),
    list(a = factor(c("p", "q")), b = 1:2)
  )
  for (columns in cases) {
    expect_identical(frame(columns), do.call(data.frame, c(columns, stringsAsFactors = FALSE)))
  }
  values <- c(0, -0, 1, -1, 7, 0.3, 1 / 3, 1e14, 1e15 - 1, 1e15, 2^60, -2.5e-8, NA, NaN, Inf, -Inf, 1, 0.3)
  expect_identical(velmora:::decimal_tokens(values), vapply(values, velmora:::decimal_token, ""))
})
