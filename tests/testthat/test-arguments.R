# A prime of the right range (2^58 + 69, the smallest prime above 2^58), so
# that none of these calls needs gmp.
prime <- "288230376151711813"
no_edges <- matrix(integer(0), ncol = 2)

directed_message <- paste0("directed should be a vector containing n-1 integers p_2, \u2026, p_n ",
                           "with 1<=p_i<i, the directed parents of 2, \u2026, n")
rows_message <- "bidirected should be a matrix with rows (u, v) where 1<=u,v<=n and u != v"
columns_message <- "bidirected should be a matrix with two columns"
type_message <- "seed and prime should be (decimal) strings or NULL"
pure_message <- "seed and prime should be pure decimal strings or NULL"
range_message <- "Out of range: seed is limited to 64 bits and prime should be between 2^58 and 2^59"
prime_message <- "The prime should be between 2^58 and 2^59"
incompatible <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=integer].", type)
}

test_that("every invalid argument fails with its message and condition class", {
  # label, arguments (bidirected, directed, seed, prime), message, first class
  cases <- list(
    list("directed character", list(no_edges, c("1", "1"), "1", prime),
         incompatible("character"), "Rcpp::not_compatible"),
    list("directed NULL", list(no_edges, NULL, "1", prime),
         incompatible("NULL"), "Rcpp::not_compatible"),
    list("directed p_3 = 3", list(no_edges, c(1L, 3L), "1", prime), directed_message, "std::invalid_argument"),
    list("directed p_2 = 0", list(no_edges, 0L, "1", prime), directed_message, "std::invalid_argument"),
    list("directed negative", list(no_edges, -1L, "1", prime), directed_message, "std::invalid_argument"),
    list("directed NA", list(no_edges, NA_integer_, "1", prime), directed_message, "std::invalid_argument"),
    list("directed before bidirected", list("x", c(1L, 3L), 42, 42), directed_message, "std::invalid_argument"),
    list("bidirected character", list(matrix("1", 1, 2), c(1L, 1L), "1", prime),
         incompatible("character"), "Rcpp::not_compatible"),
    list("bidirected without dimensions", list(c(1L, 2L), 1L, "1", prime), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("bidirected 1 x 3", list(matrix(1:3, 1), c(1L, 1L), "1", prime), columns_message, "std::invalid_argument"),
    list("bidirected 2 x 1", list(matrix(1:2, 2), c(1L, 1L), "1", prime), columns_message, "std::invalid_argument"),
    list("self loop", list(rbind(c(1L, 2L), c(2L, 2L)), c(1L, 1L), "1", prime), rows_message, "std::invalid_argument"),
    list("node 0", list(rbind(c(0L, 1L)), c(1L, 1L), "1", prime), rows_message, "std::invalid_argument"),
    list("node n + 1", list(rbind(c(1L, 4L)), c(1L, 1L), "1", prime), rows_message, "std::invalid_argument"),
    list("node NA", list(rbind(c(2L, NA)), c(1L, 1L), "1", prime), rows_message, "std::invalid_argument"),
    list("any row with n = 1", list(rbind(c(1L, 2L)), integer(0), "1", prime), rows_message, "std::invalid_argument"),
    list("bidirected before seed", list(rbind(c(1L, 1L)), 1L, 42, prime), rows_message, "std::invalid_argument"),
    list("seed a number", list(no_edges, 1L, 42, prime), type_message, "std::invalid_argument"),
    list("seed of length 2", list(no_edges, 1L, c("1", "2"), prime), type_message, "std::invalid_argument"),
    list("seed of length 0", list(no_edges, 1L, character(0), prime), type_message, "std::invalid_argument"),
    list("prime a number", list(no_edges, 1L, "1", 288230376151711813), type_message, "std::invalid_argument"),
    list("seed 2^64", list(no_edges, 1L, "18446744073709551616", prime), range_message, "std::invalid_argument"),
    list("seed -2^64", list(no_edges, 1L, "-18446744073709551616", prime), range_message, "std::invalid_argument"),
    list("prime 20 digits", list(no_edges, 1L, "1", "99999999999999999999"), range_message, "std::invalid_argument"),
    list("seed 42 and a tab", list(no_edges, 1L, "42\t", prime), pure_message, "std::invalid_argument"),
    list("seed 42a", list(no_edges, 1L, "42a", prime), pure_message, "std::invalid_argument"),
    list("seed NA", list(no_edges, 1L, NA_character_, prime), pure_message, "std::invalid_argument"),
    list("seed 4 2", list(no_edges, 1L, "4 2", prime), pure_message, "std::invalid_argument"),
    list("prime with a letter", list(no_edges, 1L, "1", "x"), pure_message, "std::invalid_argument"),
    list("prime 7", list(no_edges, 1L, "1", "7"), prime_message, "std::invalid_argument"),
    list("prime 2^58 - 1", list(no_edges, 1L, "1", "288230376151711743"), prime_message, "std::invalid_argument"),
    list("prime 2^59", list(no_edges, 1L, "1", "576460752303423488"), prime_message, "std::invalid_argument"),
    list("prime 2^63", list(no_edges, 1L, "1", "9223372036854775808"), prime_message, "std::invalid_argument"),
    list("prime -1", list(no_edges, 1L, "1", "-1"), prime_message, "std::invalid_argument"),
    list("seed before prime", list(no_edges, 1L, "1x", 5), pure_message, "std::invalid_argument"),
    list("seed range before prime", list(no_edges, 1L, "18446744073709551616", "x"),
         range_message, "std::invalid_argument")
  )
  for (case in cases) {
    condition <- tryCatch({
      do.call(velmora_identify, case[[2]])
      NULL
    }, error = identity)
    expect_s3_class(condition, "error")
    expect_identical(conditionMessage(condition), case[[3]], label = case[[1]])
    expect_identical(class(condition), c(case[[4]], "C++Error", "error", "condition"), label = case[[1]])
  }
})

test_that("a parent beyond the integer range becomes NA and fails", {
  expect_error(
    expect_warning(velmora_identify(no_edges, c(1, 3e9), "1", prime), "NAs introduced by coercion"),
    directed_message, fixed = TRUE, class = "std::invalid_argument"
  )
})

test_that("arguments that R can coerce are accepted", {
  reference <- velmora_identify(rbind(c(1L, 3L), c(2L, 3L)), c(1L, 2L), "5", prime)
  # label, bidirected, directed
  cases <- list(
    list("doubles truncated toward zero", rbind(c(1L, 3L), c(2L, 3L)), c(1.9, 2.2)),
    list("double matrix", rbind(c(1, 3), c(2, 3)), c(1L, 2L)),
    list("logical parents", rbind(c(1L, 3L), c(2L, 3L)), c(TRUE, 2L)),
    list("rows in the other orientation", rbind(c(3L, 1L), c(3L, 2L)), c(1L, 2L))
  )
  for (case in cases) {
    expect_identical(velmora_identify(case[[2]], case[[3]], "5", prime), reference, label = case[[1]])
  }
  # Duplicate rows, in either orientation, are all accepted.
  duplicated_rows <- rbind(c(1L, 3L), c(3L, 1L), c(1L, 3L), c(2L, 3L))
  expect_length(velmora_identify(duplicated_rows, c(1L, 2L), "5", prime)$identification, 3)
})

test_that("seed texts are read as unsigned 64-bit decimal numbers", {
  # text given, seed returned
  cases <- list(
    c("42", "42"),
    c(" 42", "42"),
    c("\t\n 42", "42"),
    c("+42", "42"),
    c("42  ", "42"),
    c("0042", "42"),
    c("0", "0"),
    c("", "0"),
    c("   ", "0"),
    c("18446744073709551615", "18446744073709551615"),
    c("-1", "18446744073709551615"),
    c("-42", "18446744073709551574")
  )
  for (case in cases) {
    expect_identical(velmora_identify(no_edges, integer(0), case[[1]], prime)$seed, case[[2]],
                     label = sprintf("seed %s", encodeString(case[[1]], quote = "\"")))
  }
})
