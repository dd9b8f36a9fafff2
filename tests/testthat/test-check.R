test_that("the self-check reports the Armadillo release it was built with", {
  version <- RcppArmadillo::armadillo_version(single = FALSE)
  expected <- sprintf("OK (Armadillo %d.%d.%d; trace(I_3) = 3)",
                      version[["major"]], version[["minor"]], version[["patch"]])
  expect_identical(dornel_check(), expected)
  expect_identical(.Call(routine("_dornel_dornel_rcpp_check")), expected)
  expect_null(attributes(dornel_check()))
  expect_identical(dornel_check(), dornel_check())
})
