library(testthat)
library(dornel)

test_check("dornel")
