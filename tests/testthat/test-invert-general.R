singular <- "invert_general_cpp: matrix is singular or near-singular"

test_that("exact cases give their exact inverses", {
  expect_identical(invert_general(matrix(c(1, 3, 2, 4), 2)), matrix(c(-2, 1.5, 1, -0.5), 2))
  expect_identical(invert_general(matrix(c(2^-30, 0, 1, 2^-30), 2)),
                   matrix(c(2^30, 0, -2^60, 2^30), 2))
  expect_identical(invert_general(diag(2^-1000, 4)), diag(2^1000, 4))
  expect_identical(invert_general(matrix(numeric(), 0, 0)), matrix(numeric(), 0, 0))
})

test_that("only an exactly zero pivot is refused", {
  upper <- matrix(c(1, 0, 0, 0, 2, 3, 0, 0, 4, 5, 6, 0, 7, 8, 9, 0), 4) # zero at [4, 4]
  cases <- list(matrix(0), matrix(-0), matrix(c(1, 2, 2, 4), 2), matrix(0, 4, 4), upper)
  for (A in cases) expect_cpp_error(invert_general(A), "Rcpp::exception", singular)
  hilbert <- 1 / outer(1:10, 1:10, "+")
  expect_true(all(is.finite(invert_general(hilbert))))
})

test_that("non-square input is refused", {
  for (A in list(matrix(0, 2, 3), matrix(0, 0, 2)))
    expect_cpp_error(invert_general(A), "std::logic_error", "inv(): given matrix must be square sized")
})

test_that("results match solve()", {
  set.seed(3)
  for (n in c(1, 2, 3, 4, 9, 150)) {
    A <- matrix(rnorm(n * n), n) + diag(n)
    expect_equal(invert_general(A), solve(A), tolerance = 1e-9)
  }
  L <- matrix(0, 5, 5)
  L[lower.tri(L, diag = TRUE)] <- 1:15
  expect_equal(invert_general(L), solve(L), tolerance = 1e-12)
})

test_that("the inverse of a large symmetric matrix is exactly symmetric", {
  set.seed(4)
  M <- matrix(rnorm(150 * 150), 150)
  A <- M + t(M)
  X <- invert_general(A)
  expect_identical(X, t(X))
  expect_equal(X, solve(A), tolerance = 1e-8)
})
