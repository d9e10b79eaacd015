# The numerical identifier against covariance matrices built from known
# parameters: every route and every reason returns the truth.

test_that("random tree models round-trip: one value exact, two-valued groups hold the truth, the rest NA", {
  set.seed(20261216)
  seen <- character(0)
  for (it in 1:300) {
    model <- random_tree_model(sample(3:9, 1L), stats::runif(1L, 0.2, 0.8))
    fit <- velmora_identify(model$bidirected, model$parents, as.character(it), test_prime)
    plan <- identifier_plan(fit, model$parents, model$bidirected)
    seen <- union(seen, c(plan$type, vapply(plan$cycles, `[[`, "", "reason"),
                          if (plan$groups && any(plan$type == "path" & plan$group > 0L)) "two_valued_path"))
    expect_identical(round_trip_failures(model, fit, draw_parameters(model)), character(0),
                     info = paste("model", it))
  }
  # The draw meets every route (the reasons have their own fixtures below).
  expect_true(all(c("none", "fraction", "path", "cycle", "two_values", "two_valued_path") %in% seen))
})

test_that("every kind of cycle returns the truth, over many parameter draws", {
  set.seed(7)
  for (name in names(reason_fixtures)) {
    model <- reason_fixtures[[name]]
    fit <- velmora_identify(model$bidirected, model$parents, "11", test_prime)
    plan <- identifier_plan(fit, model$parents, model$bidirected)
    reasons <- vapply(plan$cycles, `[[`, "", "reason")
    expect_true(sub("_with_paths", "", name) %in% reasons, info = name)
    for (draw in 1:25) {
      expect_identical(round_trip_failures(model, fit, draw_parameters(model)), character(0),
                       info = paste(name, "draw", draw))
    }
  }
})

test_that("the chain with two exact solutions gives both, jointly", {
  fit <- velmora_identify(chain_model$bidirected, chain_model$parents, "1", test_prime)
  plan <- identifier_plan(fit, chain_model$parents, chain_model$bidirected)
  ev <- identifier_evaluate(plan, model_sigma(chain_model$parents, chain_truth$lambda, chain_truth$omega))
  expect_identical(plan$group, c(0L, 1L, 1L, 1L))
  v <- Re(ev$values[2:4, ])
  truth <- chain_truth$lambda[2:4]
  which_true <- which(apply(v, 2L, function(col) isTRUE(all.equal(col, truth, tolerance = 1e-10))))
  expect_length(which_true, 1L)
  expect_equal(v[, 3L - which_true], chain_other, tolerance = 1e-6)
  expect_false(ev$complex)
})

test_that("a double root is returned when the cycle's discriminant vanishes", {
  # The reason never came up in a search over 100,000 small random models, so
  # the fixture is made: the chain's cycle marked as having a double root, at
  # parameters (found by minimisation) where its two roots meet.
  fit <- velmora_identify(chain_model$bidirected, chain_model$parents, "1", test_prime)
  fit$identification[[2L]] <- c(fit$identification[[2L]], list(reason = "discriminant_is_zero"))
  fit$identification[[2L]]$identifiability <- 1L
  theta <- c(-1.56728125670938, -0.0870075980302089, -0.0801485423522737,
             0.638047571706857, -0.303058812424201, 0.657453871305157)
  omega <- diag(4)
  omega[chain_model$bidirected] <- omega[chain_model$bidirected[, 2:1]] <- theta[4:6]
  truth <- list(lambda = c(0, theta[1:3]), omega = omega)
  expect_identical(round_trip_failures(chain_model, fit, truth, tol = 1e-7), character(0))
})

test_that("complex roots with sample data are reported as a conjugate pair and carried along paths", {
  model <- reason_fixtures$two_values_with_paths
  fit <- velmora_identify(model$bidirected, model$parents, "11", test_prime)
  plan <- identifier_plan(fit, model$parents, model$bidirected)
  set.seed(3)
  truth <- draw_parameters(model)
  sigma <- model_sigma(model$parents, truth$lambda, truth$omega)
  # Sample covariances of small samples until one leaves the quadratic with a
  # negative discriminant.
  found <- FALSE
  for (i in 1:2000) {
    x <- matrix(stats::rnorm(20 * 4), 20) %*% chol(sigma)
    ev <- identifier_evaluate(plan, stats::cov(x))
    if (ev$complex) { found <- TRUE; break }
  }
  expect_true(found)
  nodes <- which(plan$group == 1L)
  expect_true(all(Im(ev$values[nodes, 1L]) != 0))
  expect_equal(ev$values[plan$cycles[[1L]]$node, 1L], Conj(ev$values[plan$cycles[[1L]]$node, 2L]))
})

test_that("the covariance of a tree model is built without inverting I - Lambda", {
  set.seed(11)
  model <- random_tree_model(12L, 0.3)
  truth <- draw_parameters(model)
  b <- model$bidirected
  fast <- tree_covariance(c(1L, model$parents), b, truth$lambda, diag(truth$omega), truth$omega[b])
  expect_equal(fast, model_sigma(model$parents, truth$lambda, truth$omega), tolerance = 1e-12)
})

test_that("with sample data every kind of cycle keeps the right root and converges", {
  set.seed(12)
  for (name in names(reason_fixtures)) {
    model <- reason_fixtures[[name]]
    fit <- velmora_identify(model$bidirected, model$parents, "11", test_prime)
    plan <- identifier_plan(fit, model$parents, model$bidirected)
    s <- plan$cycles[[1L]]$node
    truth <- draw_parameters(model)
    sigma <- model_sigma(model$parents, truth$lambda, truth$omega)
    error <- vapply(c(1e3, 2e5), function(n) {
      stats::median(replicate(5L, {
        x <- matrix(stats::rnorm(n * nrow(sigma)), n) %*% chol(sigma)
        min(Mod(identifier_evaluate(plan, stats::cov(x))$values[s, ] - truth$lambda[s]))
      }))
    }, 0)
    expect_lt(error[2L], 0.1)
    expect_lt(error[2L], error[1L] / 2)
  }
})
