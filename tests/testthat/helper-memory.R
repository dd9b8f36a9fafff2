# Resident memory of this process in MB, or NA where /proc is not available.
resident_mb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# R's heap in use, in MB, after a full collection.
r_heap_mb <- function() sum(gc(full = TRUE)[, 2])

# Under valgrind or the sanitizers (tools/), freed memory is held back on
# purpose and everything runs far slower: memory figures mean nothing there.
skip_if_memcheck <- function() {
  skip_if(nzchar(Sys.getenv("DORNEL_MEMCHECK")), "under a memory checker")
}

# Runs lines of R in a fresh Rscript process with dornel and resident_mb()
# loaded; returns what it printed, line by line, trimmed.
run_fresh <- function(lines) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(dornel))", "resident_mb <-", deparse(resident_mb), lines), script)
  trimws(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE))
}
