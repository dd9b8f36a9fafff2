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

# The named `ways` (code for in_fresh_process()) each run `times` times,
# taking turns, every run in a fresh process: per way the median seconds
# with their range, and the median peak memory before and after the run and
# of its growth.
race_fresh <- function(ways, times = 3L, files = character()) {
  runs <- lapply(ways, function(w) list())
  for (i in seq_len(times)) for (way in names(ways)) runs[[way]][[i]] <- in_fresh_process(ways[[way]], files)
  do.call(rbind, lapply(runs, function(r) {
    r <- do.call(rbind, r)
    data.frame(seconds = median(r$seconds), range = sprintf("[%.2f-%.2f]", min(r$seconds), max(r$seconds)),
               peak_before_mb = median(r$peak_before_mb), peak_after_mb = median(r$peak_after_mb),
               memory_mb = median(r$peak_after_mb - r$peak_before_mb))
  }))
}

# The cores a process may run on (this one, or another by its id).
process_cores <- function(pid = "self") {
  status <- sprintf("/proc/%s/status", pid)
  if (!file.exists(status)) return("not known")
  sub("^Cpus_allowed_list:\\s*", "", grep("^Cpus_allowed_list", readLines(status), value = TRUE))
}
