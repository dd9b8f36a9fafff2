test_that("exactly five .Call routines are registered, in order, with their arities", {
  routines <- getDLLRegisteredRoutines("dornel")
  calls <- routines$.Call
  expect_identical(
    names(calls),
    c("_dornel_dornel_rcpp_check", "_dornel_compute_sufficient_stats_cpp",
      "_dornel_invert_spd_cpp", "_dornel_invert_general_cpp", "_dornel_pinv_cpp")
  )
  expect_identical(vapply(calls, function(r) r$numParameters, 0L, USE.NAMES = FALSE),
                   c(0L, 3L, 1L, 1L, 2L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("R refuses a call with the wrong number of arguments before it runs", {
  A <- diag(2)
  expect_error(.Call(routine("_dornel_pinv_cpp"), A), "Incorrect number of arguments \\(1\\), expecting 2")
  expect_error(.Call(routine("_dornel_dornel_rcpp_check"), 1), "Incorrect number of arguments \\(1\\), expecting 0")
  expect_error(.Call(routine("_dornel_compute_sufficient_stats_cpp"), 1, A),
               "Incorrect number of arguments \\(2\\), expecting 3")
  expect_error(.Call("_dornel_invert_spd_cpp", A, A, PACKAGE = "dornel"),
               "Incorrect number of arguments \\(2\\), expecting 1")
})

test_that("routines are reached by registered name only", {
  A <- diag(2)
  expect_identical(.Call("_dornel_pinv_cpp", A, 0, PACKAGE = "dornel"), A)
  expect_error(.Call("pinv_cpp", A, 0, PACKAGE = "dornel"), "not available")
  expect_error(.Call("invert_general_cpp", A, PACKAGE = "dornel"), "not available")
})

test_that("loading the package prints nothing; attaching it, only the stats functions it masks", {
  skip_on_cran()
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("-e", shQuote("loadNamespace('dornel')")), stdout = TRUE, stderr = TRUE)
  expect_identical(out, "<environment: namespace:dornel>")
  out <- system2(rscript, c("-e", shQuote("library(dornel)")), stdout = TRUE, stderr = TRUE)
  expect_identical(trimws(out[nzchar(out)]), c("Attaching package: \u2018dornel\u2019",
                                                "The following objects are masked from \u2018package:stats\u2019:",
                                                "covratio, dffits, influence.measures, lm.influence"))
})
