# The probability of a wrong answer. Every verdict is exact at the random
# point of the run, and wrong only when the point is unlucky: when a
# polynomial in the drawn values that is not zero vanishes there. Each route
# bounds that probability by its own derivation (Schwartz-Zippel: a nonzero
# polynomial of degree d vanishes at a point drawn uniformly from the p - 1
# nonzero residues with probability at most d / (p - 1)), and print() shows
# the bound rounded up.

# The bound of a result: that of the route that decided it, and for a tree
# whose edges are not all identified the bound of the tree algorithm plus
# that of the generic test of the other parameters.
error_bound <- function(x) {
  engine <- if (is.null(x$engine$error_bound)) 0 else x$engine$error_bound
  if (!identical(x$method, "tree")) return(engine)
  tree_error_bound(length(x$model$names), as.numeric(x$prime)) + engine
}

# The tree algorithm at a random point of n variables. A covariance σ(x, y)
# is a sum over treks, each a product of at most 2(n - 1) λ's and one ω: a
# polynomial of degree at most 2n - 1 in the drawn values.
#  - The rank test of a missing pair {i, j} keeps the pair as a link when a
#    2 x 2 determinant of covariances, of degree at most 4n, does not vanish;
#    it errs only when a determinant that is not zero vanishes at the point.
#    At most n(n - 1) / 2 pairs: at most 2n^3 / (p - 1).
#  - A cycle search over a component of k linked nodes reads the diagonal
#    blocks of powers of the component matrix, whose entries are covariances
#    times a drawn weight (degree at most 2n), so a block of the e-th power,
#    e <= k <= n, has degree at most 2n^2. A search errs only when a block
#    that is not scalar as a polynomial is scalar at the point; the search
#    and the recovery of the cycle's nodes (a search for each node left out)
#    read at most 2k^3 blocks, and the components together at most 2n^3: at
#    most 4n^5 / (p - 1).
#  - The classification of a cycle and the check of its two roots against
#    the other links of the component evaluate, at most k^2 times, a
#    polynomial of degree at most 8n^2 (products along a cycle of at most n
#    blocks, squared to clear the square root of the discriminant): at most
#    8n^4 / (p - 1).
# In all at most (2n^3 + 8n^4 + 4n^5) / (p - 1).
tree_error_bound <- function(n, p) {
  (2 * n^3 + 8 * n^4 + 4 * n^5) / (p - 1)
}

# The bound with one significant digit, rounded up ("7e-14" for 6.4e-14).
bound_text <- function(bound) {
  if (!is.finite(bound) || bound <= 0) return("0")
  e <- floor(log10(bound))
  m <- ceiling(signif(bound / 10^e, 12))
  if (m >= 10) {
    m <- 1
    e <- e + 1
  }
  if (e >= -3 && e <= 0) return(format(m * 10^e, scientific = FALSE))
  sprintf("%de%s%02d", m, if (e < 0) "-" else "+", abs(e))
}

# The last line of a printed result: the seed and prime that repeat the run,
# and the bound on the probability of a wrong answer.
bound_line <- function(x) {
  bound <- error_bound(x)
  risk <- if (bound < 1) {
    sprintf("a wrong answer needs an unlucky draw, of probability below %s", bound_text(bound))
  } else {
    "a wrong answer needs an unlucky draw (the bound on its probability says nothing for a model this large)"
  }
  counted <- !is.null(x$count) && length(x$count$counting_primes) > 0L && any(!is.na(x$count$values))
  counts <- if (counted) {
    " (the counts of values, made at two further points modulo primes below 2^16, have a small risk of their own)"
  } else ""
  sprintf("seed %s, prime %s; %s%s.", x$seed, x$prime, risk, counts)
}
