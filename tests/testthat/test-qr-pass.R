# Least squares whose normal equations cannot hold the digits: a QR pass
# over the data gives lm()'s answer, from any source, on workers too.

# A raw polynomial of degree 8 on [1, 3], 82 rows, as NIST's Filip is one
# of degree 10: the design's condition number is about 1e9, its scaled
# normal equations' about 1e15. lm()'s QR keeps every column and about seven
# digits; the statistics alone keep none.
polynomial_data <- function() {
  x <- seq(1, 3, length.out = 82)
  set.seed(3)
  data.frame(x = x, y = drop(outer(x, 0:8, `^`) %*% rep(1, 9)) + rnorm(82, sd = 1e-3))
}

polynomial_formula <- y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6) + I(x^7) + I(x^8)

# Agreement with lm() to the digits lm() itself keeps here.
expect_as_lm <- function(fit, reference, label) {
  expect_identical(is.na(coef(fit)), is.na(coef(reference)), label = label)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6, label = label)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(reference))), tolerance = 1e-6, label = label)
  expect_equal(sigma(fit), sigma(reference), tolerance = 1e-8, label = label)
}

test_that("an ill-conditioned polynomial is fitted from a QR pass, from a data frame and from CSV chunks", {
  d <- polynomial_data()
  reference <- lm(polynomial_formula, d)
  expect_false(anyNA(coef(reference)))
  expect_error(fit_stats(model_stats(polynomial_formula, d)), "no correct digits", class = "dornel_too_few_digits")
  expect_message(fit <- dornel_lm(polynomial_formula, d), "fitted from a QR pass over the data", class = "dornel_qr_pass")
  expect_true(fit$from_qr_pass)
  expect_gte(fit$digits, 7)
  expect_as_lm(fit, reference, "data frame")
  path <- withr::local_tempfile(fileext = ".csv")
  write.csv(d, path, row.names = FALSE)
  from_file <- suppressMessages(dornel_lm(polynomial_formula, csv_source(path, memory = 0), chunk_rows = 10))
  expect_gt(length(from_file$source$tasks), 5L) # ranges of about 10 lines
  expect_as_lm(from_file, reference, "CSV chunks of 10 rows")
  expect_as_lm(suppressMessages(dornel_lm(polynomial_formula, path, chunk_rows = 10)), reference, "CSV read whole")
  # Weights, and a dense second block.
  d$w <- rep(c(0.5, 2), 41)
  weighted <- suppressMessages(dornel_lm(y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6) | I(x^7) + I(x^8),
                                         d, weights = w))
  expect_true(weighted$from_qr_pass)
  expect_as_lm(weighted, lm(polynomial_formula, d, weights = w), "weighted, dense second block")
})

test_that("the QR pass aliases what lm() aliases, by lm()'s rule", {
  d <- polynomial_data()
  d$x_twice <- 2 * d$x^8 + d$x # a column the others give exactly
  formula <- update(polynomial_formula, . ~ . + x_twice)
  reference <- lm(formula, d)
  fit <- suppressMessages(dornel_lm(formula, d))
  expect_identical(is.na(coef(fit)), is.na(coef(reference)))
  expect_equal(coef(fit), coef(reference), tolerance = 1e-3)
})

test_that("a well-conditioned design never takes the QR pass: one pass over the data", {
  skip_if_not_installed("RSQLite")
  d <- polynomial_data()
  path <- withr::local_tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "d", d)
  DBI::dbDisconnect(con)
  opened <- 0
  source <- db_source(function() {
    opened <<- opened + 1
    DBI::dbConnect(RSQLite::SQLite(), path)
  }, "SELECT * FROM d")
  well <- dornel_lm(y ~ x + I(x^2), source, pushdown = FALSE)
  expect_false(well$from_qr_pass)
  expect_identical(opened, 2) # the first rows, then the statistics' pass
  opened <- 0
  ill <- suppressMessages(dornel_lm(polynomial_formula, source, pushdown = FALSE))
  expect_true(ill$from_qr_pass)
  expect_gt(opened, 2)
  expect_as_lm(ill, lm(polynomial_formula, d), "database")
})

test_that("the QR pass on two workers equals the pass in this process", {
  skip_on_cran()
  d <- polynomial_data()
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:4))
  for (k in 1:4) write.csv(d[seq(k, 82, by = 4), ], files[k], row.names = FALSE)
  here <- suppressMessages(dornel_lm(polynomial_formula, files, chunk_rows = 10))
  future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(future::sequential))
  there <- suppressMessages(dornel_lm(polynomial_formula, files, chunk_rows = 10))
  expect_true(there$from_qr_pass)
  expect_equal(coef(there), coef(here), tolerance = 1e-8)
  expect_equal(vcov(there), vcov(here), tolerance = 1e-8)
})
