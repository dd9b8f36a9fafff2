# Statistics from data larger than memory, in chunks, and with workers.
#   1. model_stats() over 1e7 rows of CSV, in 10 files and in one file: the
#      files cut into byte ranges parsed by fread() (memory = 0; files
#      within the memory budget are read whole, see bench/csv-memory.R), against
#      the same files read from the top with read.csv() (byte_ranges = FALSE,
#      the reader of earlier versions); one worker and two. Time, and peak
#      resident memory of the calling process and of each worker: it must
#      follow the chunk, not the data;
#   2. model_stats() against model.matrix() plus sufficient_stats() by hand,
#      on data in memory.
# Each measurement runs in a fresh R process, so that peaks do not mix.
# Run from the package root: Rscript bench/chunks.R [--quick]
quick <- "--quick" %in% commandArgs(TRUE)
rows <- if (quick) 1e6 else 1e7
files_count <- 10
dir <- file.path(tempdir(), "dornel-bench-chunks")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", seq_len(files_count)))
one_file <- file.path(dir, "all.csv")
formula_text <- "y ~ x1 + x2 + x3 + x4 + f | g"

source(file.path("bench", "csv-data.R"))
write_bench_csv(files, rows, one_file)
cat(sprintf("data: %s rows of 10 columns, %.0f MB of CSV in %d files, and the same in one file\n\n",
            format(rows, big.mark = ","), sum(file.size(files)) / 2^20, files_count))

source(file.path("bench", "fresh-process.R"))
measure <- function(code, data = files) in_fresh_process(code, data)
# The workers' own peaks, read after the run.
worker_peaks <- "worker_peak <- function() max(unlist(future.apply::future_lapply(1:4, function(i) as.numeric(gsub('[^0-9]', '', grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE))) / 1024)))"
read_case <- function(workers, byte_ranges) {
  plan <- if (workers == 1) "future::plan(future::sequential)" else "future::plan(future::multisession, workers = 2)"
  c(plan, worker_peaks,
    if (workers == 1) "rm(worker_peak)",
    sprintf("run <- function() model_stats(%s, csv_source(files, byte_ranges = %s, memory = 0), chunk_rows = 1e5)", formula_text, byte_ranges))
}
csv_cases <- expand.grid(workers = 1:2, reader = c("read.csv", "fread, byte ranges"), data = c("10 files", "1 file"),
                         stringsAsFactors = FALSE)
# Best of two runs, the cases taking turns: the first read of a file may come
# from disk, later ones from the page cache.
runs <- lapply(1:2, function(run) lapply(seq_len(nrow(csv_cases)), function(i) {
  case <- csv_cases[i, ]
  measure(read_case(case$workers, case$reader != "read.csv"), if (case$data == "1 file") one_file else files)
}))
csv <- cbind(csv_cases, do.call(rbind, lapply(seq_len(nrow(csv_cases)), function(i) {
  tries <- rbind(runs[[1]][[i]], runs[[2]][[i]])
  if (is.null(tries$worker_peak_mb)) tries$worker_peak_mb <- NA
  tries[which.min(tries$seconds), ]
})))
baseline <- with(csv, seconds[reader == "read.csv" & workers == 1 & data == "10 files"])
csv$faster_than_read.csv_one_worker <- round(baseline / csv$seconds, 2)
one_worker <- with(csv, setNames(seconds[workers == 1], paste(reader, data)[workers == 1]))
csv$two_workers_speed_up <- ifelse(csv$workers == 2, round(one_worker[paste(csv$reader, csv$data)] / csv$seconds, 2), NA)
cat("model_stats() over CSV files, chunk_rows = 1e5, best of two runs (peak RSS of the calling process):\n")
print(csv, row.names = FALSE)
cat("  (with workers, each reads its own files or byte ranges; worker_peak_mb: the largest worker's peak RSS)\n\n")

# What reading costs by itself, one worker, 10 files: the same byte ranges
# read into R, then also parsed by fread() (the model's columns, types
# given), with no checks and no model; and fread() of each whole file, which
# maps it and needs memory for all its rows. The first two show what is
# left to gain over the reading itself.
read_alone <- c(
  "classes <- c(x1 = 'double', x2 = 'double', x3 = 'double', x4 = 'double', f = 'character', g = 'character', y = 'double')",
  "ranges <- function(file) dornel:::csv_plan(file, 1e5, dornel:::csv_options(list()))$ranges",
  "read_range <- function(file, range) { con <- file(file, 'rb'); on.exit(close(con)); seek(con, range[1]); readChar(con, range[2] - range[1], useBytes = TRUE) }",
  "parse <- function(text) data.table::fread(text = text, header = FALSE, select = c(1:6, 10), colClasses = list(double = c(1:4, 10), character = 5:6), showProgress = FALSE)")
alone_cases <- list(
  "byte ranges read into R" = "run <- function() for (f in files) for (r in ranges(f)) read_range(f, r)",
  "byte ranges read into R and parsed by fread()" = "run <- function() for (f in files) for (r in ranges(f)) parse(read_range(f, r))",
  "fread() of each whole file, one thread" = "run <- function() { data.table::setDTthreads(1); for (f in files) data.table::fread(f, select = names(classes), showProgress = FALSE) }")
alone <- do.call(rbind, lapply(names(alone_cases), function(name) {
  best <- min(vapply(1:2, function(i) measure(c(read_alone, alone_cases[[name]]))$seconds, 1))
  data.frame(reading = name, seconds = best, read.csv_path_over_this = round(baseline / best, 2))
}))
cat("Reading alone, no checks and no model, one worker, 10 files (best of two runs):\n")
print(alone, row.names = FALSE)
cat("\n")

in_memory <- function(n, by_hand) {
  setup <- sprintf("set.seed(1); n <- %d; d <- data.frame(x1 = rnorm(n, 100), x2 = runif(n), x3 = rnorm(n), x4 = rexp(n), z1 = rnorm(n), z2 = rnorm(n)); d$y <- d$x1 + rnorm(n)", as.integer(n))
  run <- if (by_hand) {
    "run <- function() { X <- model.matrix(~ x1 + x2 + x3 + x4, d); Z <- model.matrix(~ z1 + z2 - 1, d); sufficient_stats(d$y, X, Z) }"
  } else {
    "run <- function() model_stats(y ~ x1 + x2 + x3 + x4 | z1 + z2, d, chunk_rows = 1e5)"
  }
  measure(c(setup, run))
}
sizes <- if (quick) 1e6 else c(1e6, 5e6)
memory <- do.call(rbind, lapply(sizes, function(n) {
  ours <- in_memory(n, FALSE)
  hand <- in_memory(n, TRUE)
  data.frame(rows = format(n, big.mark = ","), model_stats_s = ours$seconds, by_hand_s = hand$seconds,
             ratio = round(ours$seconds / hand$seconds, 2),
             model_stats_extra_mb = round(ours$peak_after_mb - ours$peak_before_mb),
             by_hand_extra_mb = round(hand$peak_after_mb - hand$peak_before_mb))
}))
cat("In memory, y ~ x1 + x2 + x3 + x4 | z1 + z2: model_stats() against model.matrix() + sufficient_stats():\n")
print(memory, row.names = FALSE)
cat(sprintf("\nR %s; %s\n", getRversion(), La_library()))
