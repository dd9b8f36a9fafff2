# Installs what is missing and dornel itself, runs the test suite against the
# installed package, and ends with the line "N passed, N failed".
# Run from the package root: Rscript tools/test.R
source(file.path("tools", "install.R"))
source(file.path("tools", "run-tests.R"))
