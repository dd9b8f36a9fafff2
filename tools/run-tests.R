# Runs the test suite against the installed dornel, says why each skipped
# test was skipped, ends with the line "N passed, N failed, N skipped" and
# exits with status 1 when anything failed.
# Run from the package root. tools/test.R installs dornel first; the memory
# checks (tools/valgrind.sh, tools/sanitizers.sh) run it on their own builds.
# DORNEL_TEST_FILTER, a regular expression, runs only the matching test files.
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("DORNEL_TEST_FILTER")
started <- proc.time()[["elapsed"]]
run <- function(pattern, invert = FALSE) {
  testthat::test_dir(file.path("tests", "testthat"), package = "dornel", filter = pattern, invert = invert,
                     load_package = "installed", reporter = "progress", stop_on_failure = FALSE)
}
# The compiled routines under gctorture() go first: each collection walks
# every live object, and later files load namespaces (emmeans, car,
# Matrix) that make it three times as long.
results <- if (nzchar(filter)) run(filter) else c(run("^reliability$"), run("^reliability$", invert = TRUE))
# Counted from the expectations themselves: as.data.frame() of the results
# leaves out an error raised inside an expectation (an expect_error() whose
# class does not match lets the error through).
kinds <- unlist(lapply(results, function(test) vapply(test$results, function(result) class(result)[1L], "")))
passed <- sum(kinds == "expectation_success")
failed <- sum(kinds %in% c("expectation_failure", "expectation_error"))
skipped <- sum(kinds == "expectation_skip")
for (test in results) {
  for (result in test$results) {
    if (inherits(result, "expectation_skip")) {
      cat(sprintf("skipped: %s, \"%s\": %s\n", test$file, test$test, trimws(sub("^Reason: ", "", conditionMessage(result)))))
    }
  }
}
cat(sprintf("The suite took %.0f s.\n", proc.time()[["elapsed"]] - started))
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
