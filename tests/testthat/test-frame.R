# How every routine converts its arguments, returns its result and reports
# failures.

test_that("arguments that cannot become double are refused with their type", {
  type_error <- function(type) {
    sprintf("Not compatible with requested type: [type=%s; target=double].", type)
  }
  cases <- list(
    list(quote(invert_spd(matrix(letters[1:4], 2))), "Rcpp::not_compatible", type_error("character")),
    list(quote(invert_general(data.frame(a = 1))), "Rcpp::not_compatible", type_error("list")),
    list(quote(invert_general(NULL)), "Rcpp::not_compatible", type_error("NULL")),
    list(quote(pinv(sum)), "Rcpp::not_compatible", type_error("builtin")),
    list(quote(pinv(function() 1)), "Rcpp::not_compatible", type_error("closure")),
    list(quote(invert_general(1:4)), "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(invert_general(array(1, c(1, 1, 1)))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(pinv(diag(2), c(1, 2))), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(quote(pinv(diag(2), NULL)), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(quote(pinv(diag(2), list(1))), "Rcpp::not_compatible", type_error("list")),
    list(quote(pinv(diag(2), "1")), "Rcpp::not_compatible", type_error("character")),
    list(quote(sufficient_stats(letters, "X", "Z")), "Rcpp::not_compatible", type_error("character")),
    list(quote(sufficient_stats(1:3, 1:3, diag(3))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(sufficient_stats(1:3, diag(3), list())), "Rcpp::not_compatible", type_error("list"))
  )
  for (case in cases) {
    cnd <- expect_cpp_error(eval(case[[1]]), case[[2]], case[[3]])
    expect_identical(cnd$call, case[[1]])
  }
})

test_that("arguments are converted in order: the first failure wins", {
  expect_cpp_error(pinv(1:4, c(1, 2)), "Rcpp::not_a_matrix", "Not a matrix.")
  expect_cpp_error(sufficient_stats("y", 1:3, NULL), "Rcpp::not_compatible",
                   "Not compatible with requested type: [type=character; target=double].")
  expect_cpp_error(sufficient_stats(1:3, diag(3), 1:3), "Rcpp::not_a_matrix", "Not a matrix.")
})

test_that("integer, logical, raw and complex arguments are used as doubles", {
  A <- matrix(c(2, 0, 1, 4), 2)
  expected <- invert_general(A)
  storage.mode(A) <- "integer"
  expect_identical(invert_general(A), expected)
  expect_identical(invert_general(matrix(as.raw(c(2, 0, 1, 4)), 2)), expected)
  expect_identical(invert_general(matrix(complex(real = c(2, 0, 1, 4)), 2)), expected)
  expect_identical(invert_general(matrix(c(TRUE, FALSE, FALSE, TRUE), 2)), diag(2))
  expect_identical(pinv(diag(c(2, 0.5)), TRUE), diag(c(0.5, 0)))
  expect_identical(pinv(diag(c(2, 0.5)), 1L), diag(c(0.5, 0)))
})

test_that("a tolerance of NA reaches the kernel as NaN", {
  for (tol in list(NA, NA_real_, NaN, NA_integer_)) {
    expect_cpp_error(pinv(diag(2), tol), "std::logic_error", "pinv(): tolerance must be > 0")
  }
})

test_that("results are bare double matrices with an integer dim", {
  A <- matrix(1:6, 3, dimnames = list(letters[1:3], LETTERS[1:2]))
  X <- pinv(A)
  expect_identical(attributes(X), list(dim = c(2L, 3L)))
  expect_type(X, "double")
  for (shape in list(c(0L, 0L), c(3L, 0L), c(0L, 2L))) {
    empty <- pinv(matrix(0, shape[1], shape[2]))
    expect_identical(attributes(empty), list(dim = rev(shape)))
    expect_length(empty, 0)
  }
  expect_identical(invert_general(matrix(numeric(), 0, 0)), matrix(numeric(), 0, 0))
})

test_that("the condition of a failure has the documented shape", {
  m <- matrix(0, 2, 2)
  cnd <- expect_cpp_error(invert_general(m), "Rcpp::exception",
                          "invert_general_cpp: matrix is singular or near-singular")
  expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
  expect_identical(cnd$call, quote(invert_general(m)))
  expect_identical(attributes(cnd), list(names = c("message", "call", "cppstack"),
                                         class = class(cnd)))
  for (class in class(cnd)) {
    expect_true(tryCatch(invert_general(m), condition = function(e) inherits(e, class)))
  }
  wrapper <- function(x) invert_general(x)
  expect_identical(caught(wrapper(m))$call, quote(invert_general(x)))
})

test_that("errors are plain R errors to try() and stop handlers", {
  res <- try(invert_general(matrix(0, 1, 1)), silent = TRUE)
  expect_s3_class(res, "try-error")
  expect_match(res, "invert_general_cpp: matrix is singular or near-singular", fixed = TRUE)
})

test_that("no routine changes its arguments", {
  y <- c(1, 2, 3)
  X <- matrix(c(1, 0, 2, 5, 1, 1), 3)
  Z <- matrix(1:3, 3)
  A <- matrix(c(4, 1, 2, 3), 2, dimnames = list(c("a", "b"), NULL))
  L <- matrix(c(TRUE, FALSE, FALSE, TRUE), 2)
  args <- list(y, X, Z, A, L)
  before <- lapply(args, serialize, connection = NULL)
  sufficient_stats(y, X, Z)
  sufficient_stats(c(TRUE, NA), L, L[, 1, drop = FALSE])
  invert_spd(A)
  invert_general(A)
  invert_general(L)
  pinv(A, 0)
  pinv(X, -1)
  caught(invert_spd(X))
  caught(invert_general(Z))
  expect_identical(lapply(list(y, X, Z, A, L), serialize, connection = NULL), before)
})

test_that("a call after a failure behaves normally", {
  A <- matrix(c(4, 2, 2, 3), 2)
  expected <- invert_spd(A)
  failures <- list(
    quote(invert_spd(matrix(-1))), quote(invert_general("a")),
    quote(pinv(diag(2), NA)), quote(sufficient_stats(1, diag(2), diag(2)))
  )
  for (failure in failures) {
    expect_false(is.null(caught(eval(failure))))
    expect_identical(invert_spd(A), expected)
    expect_identical(dornel_check(), dornel_check())
  }
})
