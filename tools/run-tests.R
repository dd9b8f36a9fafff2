# Runs the test suite against the installed dornel, ends with the line
# "N passed, N failed" and exits with status 1 when anything failed.
# Run from the package root. tools/test.R installs dornel first; the memory
# checks (tools/valgrind.sh, tools/sanitizers.sh) run it on their own builds.
# DORNEL_TEST_FILTER, a regular expression, runs only the matching test files.
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("DORNEL_TEST_FILTER")
results <- as.data.frame(testthat::test_dir(file.path("tests", "testthat"), package = "dornel",
                                            filter = if (nzchar(filter)) filter,
                                            load_package = "installed", reporter = "progress",
                                            stop_on_failure = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
