# Bad input, R errors raised inside the frame, and memory: nothing may crash,
# leak or change the caller's objects.

test_that("arguments beyond 32-bit element counts are refused before any work", {
  huge <- 1:5e9 # a compact sequence: its length costs no memory
  expect_identical(typeof(huge), "double")
  message <- "argument '%s' has 5000000000 elements; at most 4294967295 are supported"
  expect_cpp_error(sufficient_stats(huge, diag(1), diag(1)), "Rcpp::exception", sprintf(message, "y"))
  huge_matrix <- huge
  dim(huge_matrix) <- c(50000L, 100000L)
  expect_cpp_error(sufficient_stats(1, huge_matrix, diag(1)), "Rcpp::exception", sprintf(message, "X"))
  expect_cpp_error(sufficient_stats(1, diag(1), huge_matrix), "Rcpp::exception", sprintf(message, "Z"))
  # The inverses refuse A with the error Armadillo gives for a matrix it cannot hold.
  for (f in list(invert_spd, invert_general, pinv)) {
    expect_cpp_error(f(huge_matrix), "std::logic_error",
                     "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  }
})

test_that("wrapper objects are read in place: no copy, flags kept", {
  skip_on_cran()
  # Addresses, lengths and flags that .Internal(inspect()) shows of an
  # object, without its garbage-collector and reference-count fields.
  layout <- function(x) gsub("g[0-9]c[0-9] \\[[^]]*\\]", "", utils::capture.output(.Internal(inspect(x))))
  x <- rnorm(1e5)
  X <- x
  dim(X) <- c(1000L, 100L) # a wrapper over x's data
  y <- sort(c(5, 1, 3)) # a wrapper that knows it is sorted and has no NA
  expect_match(layout(y)[1], "wrapper [srt=1,no_na=1]", fixed = TRUE)
  before <- list(X = layout(X), y = layout(y))
  vector_cells <- function() gc(full = TRUE)["Vcells", "used"]
  vector_cells()
  cells <- vector_cells()
  sufficient_stats(rep(1, 1000), X, X[, 1:2])
  sufficient_stats(y, diag(3), diag(3))
  expect_lt(vector_cells() - cells, 1e4) # a private copy of X: 5e4 or more
  expect_identical(list(X = layout(X), y = layout(y)), before)
})

test_that("failing calls at R's expression-depth limit fail cleanly, and calls go on working", {
  skip_on_cran()
  down <- function(k) if (k == 0) invert_general(matrix(0)) else down(k - 1)
  at_depth <- function(k) {
    old <- options(expressions = 100)
    on.exit(options(old))
    tryCatch(down(k), error = conditionMessage)
  }
  messages <- vapply(0:99, at_depth, "")
  limit <- match(TRUE, grepl("nested too deeply", messages)) - 1
  expect_identical(messages[limit], "invert_general_cpp: matrix is singular or near-singular")
  # Around the limit R's error strikes in the frame itself as it builds the
  # condition; tools/frame-leaks.R checks under valgrind that nothing is lost.
  for (i in 1:200) for (k in limit - 2:0) at_depth(k)
  expect_identical(invert_general(matrix(2)), matrix(0.5))
  expect_cpp_error(invert_general(matrix(0)), "Rcpp::exception",
                   "invert_general_cpp: matrix is singular or near-singular")
})

test_that("failing calls with .Random.seed locked keep no memory", {
  skip_on_cran()
  skip_if_memcheck()
  skip_if(is.na(resident_mb()), "no /proc on this system")
  # In a fresh process, so that nothing else the tests did moves the figures.
  out <- run_fresh(c(
    "locked_seed <- function() tryCatch(invert_general(matrix(0)), error = conditionMessage)",
    "set.seed(1); lockBinding('.Random.seed', globalenv())",
    "cat(locked_seed(), '\\n')",
    "for (i in 1:5000) locked_seed()",
    "before <- resident_mb(); for (i in 1:40000) locked_seed()",
    "cat(resident_mb() - before, '\\n')",
    "unlockBinding('.Random.seed', globalenv())",
    "cat(invert_general(matrix(2)), '\\n')"
  ))
  expect_identical(out[c(1, 3)], c("cannot change value of locked binding for '.Random.seed'", "0.5"))
  expect_lt(as.numeric(out[2]), 2) # each call used to keep 130 to 270 bytes: 5 to 10 MB
})

test_that("an R error during argument coercion releases what the call held", {
  skip_on_cran()
  failing_call <- function() {
    y <- rnorm(1e6) # 8 MB, held by the call when X fails to convert
    X <- matrix(complex(real = 1, imaginary = 1), 1000, 1)
    tryCatch(sufficient_stats(y, X, X), error = conditionMessage)
  }
  old_options <- options(warn = 2)
  on.exit(options(old_options), add = TRUE)
  expect_identical(failing_call(), "(converted from warning) imaginary parts discarded in coercion")
  before <- r_heap_mb()
  for (i in 1:40) failing_call()
  expect_lt(r_heap_mb() - before, 40)
  options(old_options)
  expect_identical(sufficient_stats(1, diag(1), diag(1))$n_obs, 1L)
})

test_that("R's heap running out while a result is allocated frees the native result", {
  skip_on_cran()
  skip_if_memcheck()
  skip_if(is.na(resident_mb()), "no /proc on this system")
  out <- run_fresh(c(
    "A <- matrix(0, 3000, 3000); A[cbind(1:3000, 1:3000)] <- 2",
    "invisible(gc()); before <- resident_mb()",
    "stopifnot(is.finite(mem.maxVSize(gc()['Vcells', 4] + 4)))",
    "msgs <- vapply(1:4, function(i) tryCatch({ invert_general(A); 'no error' }, error = conditionMessage), '')",
    "invisible(mem.maxVSize(Inf)); invisible(gc())",
    "cat(unique(msgs), sprintf('%.1f', resident_mb() - before), sep = '\\n')"
  ))
  expect_identical(out[1], "vector memory exhausted (limit reached?)")
  expect_lt(as.numeric(out[2]), 50) # each leaked result would be 69 MB
})

# One call of every routine on good and on failing input.
torture_cases <- function() {
  A <- matrix(c(4, 2, 2, 3), 2)
  list(
    quote(dornel_check()),
    quote(sufficient_stats(c(1, 2, 3), matrix(1:6, 3), matrix(c(TRUE, FALSE, TRUE), 3))),
    quote(sufficient_stats(1:2, matrix(1:6, 3), diag(2))),
    quote(sufficient_stats(letters, diag(2), diag(2))),
    quote(invert_spd(A)), quote(invert_spd(matrix(-1))), quote(invert_spd(matrix(0, 2, 3))),
    quote(invert_general(A)), quote(invert_general(matrix(0, 2, 2))), quote(invert_general(1:4)),
    quote(pinv(matrix(1:6, 2), 0)), quote(pinv(matrix(c(1, NaN, 2, 3), 2))),
    quote(pinv(A, NA)), quote(pinv(A, c(1, 2)))
  )
}

outcome <- function(expr) {
  tryCatch(eval(expr), error = function(e) list(class(e), conditionMessage(e), e$call))
}

test_that("every routine gives identical outcomes under gctorture", {
  skip_on_cran()
  skip_if_memcheck()
  cases <- torture_cases()
  expected <- lapply(cases, outcome)
  tortured <- lapply(cases, function(expr) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    outcome(expr)
  })
  expect_identical(tortured, expected)
})

random_value <- function() {
  shape <- sample(0:5, 2, replace = TRUE)
  n <- prod(shape)
  special <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 5e-324, 0, -0)
  doubles <- ifelse(runif(n) < 0.2, sample(special, n, TRUE), rnorm(n, sd = 10))
  base <- switch(sample(12, 1),
    doubles,
    as.integer(round(doubles[is.finite(doubles) & abs(doubles) < 1e9])),
    sample(c(TRUE, FALSE, NA), n, TRUE),
    as.raw(sample(0:255, n, TRUE)),
    complex(real = doubles, imaginary = sample(c(0, 1), n, TRUE)),
    as.character(doubles),
    as.list(doubles),
    factor(sample(letters, n, TRUE)),
    NULL,
    data.frame(a = seq_len(shape[1])),
    array(doubles, c(shape, 1)),
    sum
  )
  if (is.atomic(base) && !is.null(base) && length(base) == n && runif(1) < 0.7) dim(base) <- shape
  if (runif(1) < 0.2 && !is.null(base)) attr(base, "note") <- "attribute"
  base
}

test_that("random values never crash a routine, fail cleanly and are left unchanged", {
  skip_on_cran()
  set.seed(20261214)
  calls <- 0
  unclean <- list()
  for (i in 1:600) {
    args <- replicate(3, random_value(), simplify = FALSE)
    before <- lapply(args, serialize, connection = NULL)
    attempts <- list(
      function() sufficient_stats(args[[1]], args[[2]], args[[3]]),
      function() invert_spd(args[[1]]),
      function() invert_general(args[[2]]),
      function() pinv(args[[3]], args[[1]]),
      function() pinv(args[[2]], sample(c(0, -1, 1e-3, Inf, NaN), 1))
    )
    for (attempt in attempts) {
      calls <- calls + 1
      cnd <- tryCatch(suppressWarnings(utils::capture.output(invisible(attempt()), type = "message")),
                      error = identity)
      if (inherits(cnd, "error") && !identical(tail(class(cnd), 3), c("C++Error", "error", "condition"))) {
        unclean <- c(unclean, list(list(args = args, condition = cnd)))
      }
    }
    if (!identical(lapply(args, serialize, connection = NULL), before)) {
      unclean <- c(unclean, list(list(args = args, changed = TRUE)))
    }
  }
  expect_identical(calls, 3000)
  expect_identical(unclean, list())
})

test_that("thousands of failing calls leave R's heap and the process where they were", {
  skip_on_cran()
  failures <- list(
    function() invert_spd(matrix(-1)),
    function() invert_spd(matrix(0, 3, 2)),
    function() invert_general(matrix(0, 3, 3)),
    function() invert_general("a"),
    function() pinv(diag(3), NaN),
    function() pinv(matrix(c(1, NaN, 2, 3), 2)),
    function() pinv(1:3, 1),
    function() pinv(diag(2), 1:2),
    function() sufficient_stats(1:3, diag(2), diag(2)),
    function() sufficient_stats(1, diag(1), matrix(complex(real = 1, imaginary = 1)))
  )
  run <- function(times) {
    old <- options(warn = 2)
    on.exit(options(old))
    for (f in failures) for (i in seq_len(times)) tryCatch(f(), error = function(e) NULL)
  }
  run(2000) # warm-up: R's heap and malloc's arenas grow to their working size
  heap <- r_heap_mb()
  resident <- resident_mb()
  run(2000)
  expect_lt(r_heap_mb() - heap, 2)
  if (!is.na(resident) && !nzchar(Sys.getenv("DORNEL_MEMCHECK"))) {
    expect_lt(resident_mb() - resident, 10)
  }
})
