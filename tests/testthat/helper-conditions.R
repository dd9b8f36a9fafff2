# The condition a call raises, or NULL when it raises none.
caught <- function(expr) tryCatch({ expr; NULL }, error = identity)

# A failure of the compiled code: exact classes, message, and no native stack.
expect_cpp_error <- function(expr, class, message) {
  cnd <- caught(expr)
  expect_false(is.null(cnd), label = "an error was raised")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), message)
  expect_null(cnd$cppstack)
  invisible(cnd)
}

# Text written to R's error console (not conditions) while expr runs.
console_text <- function(expr) {
  utils::capture.output(invisible(tryCatch(expr, error = function(e) NULL)), type = "message")
}

routine <- function(name) get(name, envir = asNamespace("dornel"))

random_spd <- function(n, seed = n) {
  set.seed(seed)
  M <- matrix(rnorm(n * n), n)
  crossprod(M) + diag(n)
}
