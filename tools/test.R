# Installs what is missing and dornel itself, runs the test suite against the
# installed package, and ends with the line "N passed, N failed".
# Run from the package root: Rscript tools/test.R
source(file.path("tools", "install.R"))
Sys.setenv(NOT_CRAN = "true")
library(testthat)

results <- as.data.frame(test_dir(file.path("tests", "testthat"), package = "dornel",
                                  load_package = "installed", reporter = "progress",
                                  stop_on_failure = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
