default_threshold <- function(A) max(dim(A)) * max(svd(A)$d) * 2^-52

expect_penrose <- function(A, X, tolerance = 1e-10) {
  expect_equal(A %*% X %*% A, A, tolerance = tolerance)
  expect_equal(X %*% A %*% X, X, tolerance = tolerance)
  expect_equal(A %*% X, t(A %*% X), tolerance = tolerance)
  expect_equal(X %*% A, t(X %*% A), tolerance = tolerance)
}

rank_deficient <- function(m, n, r, seed = m + n + r) {
  set.seed(seed)
  matrix(rnorm(m * r), m) %*% matrix(rnorm(r * n), r)
}

test_that("rank-deficient matrices satisfy the Penrose conditions and match ginv()", {
  for (shape in list(c(6, 4, 2), c(4, 7, 3), c(30, 12, 5), c(5, 5, 1))) {
    A <- rank_deficient(shape[1], shape[2], shape[3])
    X <- pinv(A)
    expect_identical(dim(X), rev(dim(A)))
    expect_penrose(A, X)
    expect_equal(X, MASS::ginv(A), tolerance = 1e-8)
  }
})

test_that("full-rank input gives the inverse or a left inverse", {
  set.seed(5)
  A <- matrix(rnorm(25), 5) + diag(5)
  expect_equal(pinv(A), solve(A), tolerance = 1e-10)
  B <- matrix(rnorm(40), 8)
  expect_equal(pinv(B) %*% B, diag(5), tolerance = 1e-12)
})

test_that("tolerances of zero and below select the default threshold", {
  A <- rank_deficient(7, 5, 3)
  expected <- pinv(A)
  for (tol in list(0, -0, -1, -Inf)) expect_identical(pinv(A, tol), expected)
  expect_identical(pinv(A, default_threshold(A)), expected)
})

test_that("the threshold is inclusive", {
  D <- diag(c(3, 2, 1))
  expect_identical(pinv(D, 2), diag(c(1 / 3, 1 / 2, 0)))
  expect_identical(pinv(D, 2 + 2 * .Machine$double.eps), diag(c(1 / 3, 0, 0)))
  expect_identical(pinv(D, 1), diag(c(1 / 3, 1 / 2, 1)))
})

test_that("a larger tolerance drops singular values and keeps the other conditions", {
  set.seed(6)
  A <- matrix(rnorm(24), 6)
  s <- svd(A)
  X <- pinv(A, tol = s$d[3] * 0.99)
  truncated <- s$u[, 1:3] %*% diag(s$d[1:3]) %*% t(s$v[, 1:3])
  expect_equal(A %*% X %*% A, truncated, tolerance = 1e-10)
  expect_equal(X %*% A %*% X, X, tolerance = 1e-10)
  expect_equal(A %*% X, t(A %*% X), tolerance = 1e-10)
  expect_equal(X %*% A, t(X %*% A), tolerance = 1e-10)
})

test_that("an infinite tolerance or a zero matrix gives the zero matrix", {
  A <- rank_deficient(4, 3, 2)
  expect_identical(pinv(A, Inf), matrix(0, 3, 4))
  expect_identical(pinv(matrix(0, 2, 5)), matrix(0, 5, 2))
  expect_identical(pinv(matrix(0, 1, 1)), matrix(0))
})

test_that("empty shapes give empty transposed results", {
  expect_identical(pinv(matrix(0, 3, 0)), matrix(0, 0, 3))
  expect_identical(pinv(matrix(0, 0, 0)), matrix(0, 0, 0))
  expect_identical(pinv(matrix(0, 0, 4), 1), matrix(0, 4, 0))
})

test_that("1-by-1 and diagonal input follow the definition", {
  expect_identical(pinv(matrix(4)), matrix(0.25))
  expect_identical(pinv(matrix(-0.5)), matrix(-2))
  expect_identical(pinv(matrix(Inf)), matrix(0))
  expect_identical(pinv(matrix(-Inf)), matrix(0))
  expect_identical(pinv(diag(c(Inf, 2, 3))), matrix(0, 3, 3))
})

test_that("NaN or infinite entries reaching the decomposition make it fail", {
  for (A in list(matrix(NaN), matrix(c(1, 2, NaN, 3), 2), matrix(c(1, 2, Inf, 3), 2),
                 diag(c(1, NaN, 2)))) {
    expect_cpp_error(pinv(A), "Rcpp::exception", "pinv_cpp: SVD did not converge")
  }
})
