# Shared by the benchmark scripts: times `run()` in a fresh R process, where
# `code` defines run() (with `files` defined before it), and returns the
# elapsed seconds with the process's peak resident memory before and after
# (and the workers' peak, where `code` defines worker_peak()).
# The code that connects to the PostgreSQL server on this machine's local
# socket (database DORNEL_PG_DBNAME, or "dornel_test") as `con`.
pg_connect <- sprintf('con <- DBI::dbConnect(RPostgres::Postgres(), dbname = "%s", timezone_out = "UTC")',
                      Sys.getenv("DORNEL_PG_DBNAME", "dornel_test"))

in_fresh_process <- function(code, files) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(dornel))",
    "peak_mb <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE))) / 1024",
    sprintf("files <- %s", paste(deparse(files), collapse = "")),
    code,
    "start <- peak_mb()",
    "time <- system.time(result <- run())[['elapsed']]",
    "workers <- if (exists('worker_peak')) worker_peak() else NA",
    "cat(time, start, peak_mb(), workers, '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  values <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " ")[[1]]))
  out <- data.frame(seconds = values[1], peak_before_mb = values[2], peak_after_mb = values[3])
  # `code` may define worker_peak(), the future workers' peak, read after the run.
  if (!is.na(values[4])) out$worker_peak_mb <- values[4]
  out
}
