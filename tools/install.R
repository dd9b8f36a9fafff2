# Installs from CRAN whatever dornel needs and is missing (current Rcpp and
# RcppArmadillo with Armadillo 15, data.table, future.apply, progressr, generics, Matrix,
# and the test packages), then dornel itself from this checkout. Sourced by
# tools/demo.R and tools/test.R. Tests that need lme4, DBI or RSQLite skip
# themselves when those are missing.
local({
  repos <- getOption("repos")
  if (is.null(repos) || !nzchar(repos["CRAN"]) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    # No mirror chosen: take the first of R's own list, without asking.
    utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
    repos <- getOption("repos")
  }
  minimum <- c(Rcpp = "1.0.7", RcppArmadillo = "15.0.0", data.table = "1.14.0", future.apply = "1.8.0",
               progressr = "0.10.0", generics = "0.1.0", Matrix = "1.3", testthat = "3.0.0", withr = "2.0.0", MASS = "7.3")
  # Read the versions without loading anything: a namespace loaded now would
  # stay the old one after an upgrade.
  outdated <- names(minimum)[vapply(names(minimum), function(pkg) {
    !nzchar(system.file(package = pkg)) ||
      utils::packageVersion(pkg) < package_version(minimum[[pkg]])
  }, logical(1))]
  if (length(outdated) > 0) {
    utils::install.packages(outdated, repos = repos, quiet = TRUE)
  }

  log <- tempfile("dornel-install-", fileext = ".log")
  r <- file.path(R.home("bin"), "R")
  status <- system2(r, c("CMD", "INSTALL", "--preclean", "--no-multiarch", "."),
                    stdout = log, stderr = log)
  if (!identical(status, 0L)) {
    writeLines(readLines(log))
    stop("installing dornel failed", call. = FALSE)
  }
})
