# Base R oracle for the statistics.
oracle_stats <- function(y, X, Z) {
  y <- as.double(y)
  storage.mode(X) <- "double"
  storage.mode(Z) <- "double"
  list(a = sum(y * y), b = crossprod(X, y), C = crossprod(X), ZtZ = crossprod(Z),
       Zty = crossprod(Z, y), XtZ = crossprod(X, Z), n_obs = nrow(X))
}

# Small integer-valued data: every sum is exact, whatever the order.
integer_data <- function(n, p, q, seed = n + 10 * p + 100 * q) {
  set.seed(seed)
  list(y = sample(-9:9, n, TRUE),
       X = matrix(sample(-9:9, n * p, TRUE), n, p),
       Z = matrix(sample(-9:9, n * q, TRUE), n, q))
}

shapes <- list(c(0, 2, 3), c(0, 0, 0), c(5, 0, 2), c(5, 3, 0), c(1, 4, 3),
               c(9, 1, 1), c(6, 8, 8), c(200, 40, 70))

test_that("the statistics equal base R's cross-products, exactly on exact data", {
  for (shape in shapes) {
    d <- integer_data(shape[1], shape[2], shape[3])
    s <- sufficient_stats(as.double(d$y), d$X + 0, d$Z + 0)
    expect_identical(s, oracle_stats(d$y, d$X, d$Z), label = paste(shape, collapse = "x"))
  }
})

test_that("the list has seven elements of fixed names, storage and shape", {
  d <- integer_data(7, 3, 2)
  s <- sufficient_stats(d$y, d$X, d$Z)
  expect_identical(attributes(s), list(names = c("a", "b", "C", "ZtZ", "Zty", "XtZ", "n_obs")))
  expect_identical(lapply(s, typeof),
                   list(a = "double", b = "double", C = "double", ZtZ = "double",
                        Zty = "double", XtZ = "double", n_obs = "integer"))
  expect_identical(lapply(s, dim),
                   list(a = NULL, b = c(3L, 1L), C = c(3L, 3L), ZtZ = c(2L, 2L),
                        Zty = c(2L, 1L), XtZ = c(3L, 2L), n_obs = NULL))
  named <- sufficient_stats(setNames(d$y, letters[1:7]),
                            `colnames<-`(d$X, c("u", "v", "w")), `rownames<-`(d$Z, 1:7))
  expect_identical(named, s)
})

test_that("empty blocks give zero-filled statistics of the right shape", {
  s <- sufficient_stats(numeric(), matrix(0, 0, 2), matrix(0, 0, 3))
  expect_identical(s$a, 0)
  expect_identical(s$C, matrix(0, 2, 2))
  expect_identical(s$XtZ, matrix(0, 2, 3))
  expect_identical(s$n_obs, 0L)
  s <- sufficient_stats(1:4, matrix(1, 4, 2), matrix(0, 4, 0))
  expect_identical(s$ZtZ, matrix(0, 0, 0))
  expect_identical(s$Zty, matrix(0, 0, 1))
  expect_identical(s$XtZ, matrix(0, 2, 0))
  expect_identical(s$C, matrix(4, 2, 2))
})

test_that("random data matches base R, and C and ZtZ are exactly symmetric", {
  set.seed(42)
  for (shape in list(c(6, 8, 8), c(1, 5, 6), c(1000, 50, 20), c(3000, 120, 90))) {
    n <- shape[1]
    y <- rnorm(n)
    X <- matrix(rnorm(n * shape[2]), n)
    Z <- matrix(rexp(n * shape[3]), n)
    s <- sufficient_stats(y, X, Z)
    expect_equal(s, oracle_stats(y, X, Z), tolerance = 1e-12)
    expect_identical(s$C, t(s$C))
    expect_identical(s$ZtZ, t(s$ZtZ))
  }
})

test_that("one row gives outer products; one column gives a sum of squares", {
  x <- c(0.1, 3, -7, 1 / 3)
  s <- sufficient_stats(2, matrix(x, 1), matrix(x[1:2], 1))
  expect_equal(s$C, outer(x, x))
  expect_identical(s$C, t(s$C))
  s <- sufficient_stats(1:3, matrix(c(1, 2, 3)), matrix(1, 3, 1))
  expect_identical(s$C, matrix(14))
  expect_identical(s$b, matrix(14))
})

test_that("integer, logical and matrix-shaped inputs are taken as doubles", {
  d <- integer_data(12, 3, 2)
  expected <- sufficient_stats(as.double(d$y), d$X + 0, d$Z + 0)
  expect_identical(sufficient_stats(d$y, d$X, d$Z), expected)
  expect_identical(sufficient_stats(matrix(d$y, 3, 4), d$X, d$Z), expected)
  L <- matrix(c(TRUE, FALSE), 12, 2)
  expect_identical(sufficient_stats(d$y, L, L), sufficient_stats(d$y, L + 0, L + 0))
})

test_that("rows that disagree with y raise the product's dimension error, X first", {
  y <- rnorm(9)
  expect_cpp_error(sufficient_stats(y, matrix(0, 10, 3), matrix(0, 9, 2)), "std::logic_error",
                   "matrix multiplication: incompatible matrix dimensions: 3x10 and 9x1")
  expect_cpp_error(sufficient_stats(y, matrix(0, 10, 3), matrix(0, 8, 2)), "std::logic_error",
                   "matrix multiplication: incompatible matrix dimensions: 3x10 and 9x1")
  expect_cpp_error(sufficient_stats(y, matrix(0, 9, 3), matrix(0, 8, 2)), "std::logic_error",
                   "matrix multiplication: incompatible matrix dimensions: 2x8 and 9x1")
})

test_that("a block too wide for 32-bit counts is refused when its product is sized", {
  expect_cpp_error(sufficient_stats(1, matrix(0, 1, 70000), matrix(0, 1, 1)), "std::logic_error",
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  expect_cpp_error(sufficient_stats(1, matrix(0, 1, 1), matrix(0, 1, 70000)), "std::logic_error",
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
})

test_that("missing values propagate by position", {
  d <- integer_data(6, 3, 2)
  y <- d$y + 0
  X <- d$X + 0
  clean <- sufficient_stats(y, X, d$Z)

  y[4] <- NA
  s <- sufficient_stats(y, X, d$Z)
  expect_true(all(is.na(c(s$a, s$b, s$Zty))))
  expect_identical(s[c("C", "ZtZ", "XtZ")], clean[c("C", "ZtZ", "XtZ")])

  X[2, 2] <- NaN
  s <- sufficient_stats(d$y, X, d$Z)
  expect_identical(is.na(s$b), matrix(c(FALSE, TRUE, FALSE)))
  expect_identical(is.na(s$C), row(s$C) == 2 | col(s$C) == 2)
  expect_identical(is.na(s$XtZ), row(s$XtZ) == 2)
  expect_identical(s[c("a", "ZtZ", "Zty")], clean[c("a", "ZtZ", "Zty")])
})

test_that("double inputs are read in place, not copied", {
  skip_if_not(capabilities("profmem"))
  X <- matrix(rnorm(20), 10)
  Z <- matrix(rnorm(10), 10)
  y <- rnorm(10)
  tracemem(X)
  tracemem(Z)
  tracemem(y)
  copies <- utils::capture.output(invisible(sufficient_stats(y, X, Z)))
  expect_false(any(grepl("tracemem", copies)))
  untracemem(X)
  untracemem(Z)
  untracemem(y)
})
