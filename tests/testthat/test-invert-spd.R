spd_error <- "invert_spd_cpp: matrix is not symmetric positive-definite"

test_that("small cases give their exact inverses", {
  expect_identical(invert_spd(matrix(4)), matrix(0.25))
  expect_identical(invert_spd(matrix(c(4, 2, 2, 3), 2)), matrix(c(0.375, -0.25, -0.25, 0.5), 2))
  expect_identical(invert_spd(diag(c(2, 4, 0.5, 1))), diag(c(0.5, 0.25, 2, 1)))
  expect_identical(invert_spd(matrix(numeric(), 0, 0)), matrix(numeric(), 0, 0))
  expect_identical(console_text(invert_spd(matrix(numeric(), 0, 0))), character())
})

test_that("the symmetric part is inverted, without a warning", {
  A <- matrix(c(2, 0, 1, 2), 2)
  expect_equal(invert_spd(A), matrix(c(8, -2, -2, 8) / 15, 2), tolerance = 1e-15)
  expect_identical(console_text(invert_spd(A)), character())
  set.seed(1)
  B <- random_spd(30) + matrix(runif(900, -0.1, 0.1), 30)
  expect_identical(invert_spd(B), invert_spd((B + t(B)) / 2))
})

test_that("the symmetric part is correctly rounded where A + t(A) overflows", {
  expect_identical(invert_spd(matrix(1e308)), matrix(1e-308))
  expect_identical(invert_spd(diag(c(1e308, 1.5e308, 4))), diag(c(1e-308, 1 / 1.5e308, 0.25)))
  # 1.5 * 2^1023 + 2^1023 overflows; their mean is 1.25 * 2^1023.
  A <- matrix(c(1.75, 1, 1.5, 1.75) * 2^1023, 2)
  S <- matrix(c(1.75, 1.25, 1.25, 1.75) * 2^1023, 2)
  expect_identical(invert_spd(A), invert_spd(S))
  expect_true(all(invert_spd(S) != 0))
})

test_that("matrices that are not positive definite raise the kernel's error", {
  cases <- list(matrix(0), matrix(-1), matrix(NaN), matrix(c(1, 2, 2, 1), 2),
                diag(c(2, 0, 1, 1)), diag(c(2, 4, -0.5, 1)), matrix(1, 3, 3))
  for (A in cases) expect_cpp_error(invert_spd(A), "Rcpp::exception", spd_error)
})

test_that("non-square input raises the size error of the symmetric sum", {
  expect_cpp_error(invert_spd(matrix(0, 3, 2)), "std::logic_error",
                   "addition: incompatible matrix dimensions: 3x2 and 2x3")
  expect_cpp_error(invert_spd(matrix(0, 0, 3)), "std::logic_error",
                   "addition: incompatible matrix dimensions: 0x3 and 3x0")
})

test_that("a NaN in a sampled place prints Armadillo's warning once, then fails as chol() does", {
  A <- diag(3)
  A[3, 1] <- NaN
  expect_identical(console_text(invert_spd(A)),
                   c("", "warning: inv_sympd(): given matrix is not symmetric"))
  # Reference LAPACK refuses a NaN pivot; OpenBLAS's own Cholesky lets it through.
  S <- A
  S[1, 3] <- NaN
  skip_if(!inherits(try(chol(S), silent = TRUE), "try-error"), "this LAPACK accepts NaN pivots")
  expect_cpp_error(utils::capture.output(invert_spd(A), type = "message"), "Rcpp::exception", spd_error)
})

test_that("results match chol2inv(chol()) and are exactly symmetric", {
  for (n in c(2, 3, 4, 10, 57, 200)) {
    A <- random_spd(n)
    X <- invert_spd(A)
    expect_equal(X, chol2inv(chol(A)), tolerance = 1e-10)
    expect_identical(X, t(X))
  }
})
