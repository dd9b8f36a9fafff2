# CSV files within and beyond the memory budget: model_stats() reading each
# file whole by one fread() (the default, within the budget) and in byte
# ranges (memory = 0, as a file beyond the budget is read), against fread()
# of each whole file followed by model_stats() of the data frame; one
# worker and two. The 10 files of bench/chunks.R (10^7 rows, 1.4 GB; --quick:
# 10^6 rows), written if missing. Each measurement in a fresh R
# process, the cases taking turns, best of two runs; peak resident memory of
# the calling process and of the workers.
# Run from the package root: Rscript bench/csv-memory.R [--quick]
quick <- "--quick" %in% commandArgs(TRUE)
rows <- if (quick) 1e6 else 1e7
dir <- file.path(tempdir(), "dornel-bench-chunks")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", 1:10))
source(file.path("bench", "csv-data.R"))
write_bench_csv(files, rows)
source(file.path("bench", "fresh-process.R"))
formula_text <- "y ~ x1 + x2 + x3 + x4 + f"
worker_peaks <- "worker_peak <- function() max(unlist(future.apply::future_lapply(1:4, function(i) as.numeric(gsub('[^0-9]', '', grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE))) / 1024)))"
plan_code <- function(workers) {
  if (workers == 1) return("future::plan(future::sequential)")
  c("future::plan(future::multisession, workers = 2)", worker_peaks)
}
cases <- list(
  list(name = "fread() of each file + model_stats() of the frame", workers = 1,
       run = sprintf("run <- function() Reduce(`+`, lapply(files, function(f) model_stats(%s, data.table::fread(f, select = c('y', 'x1', 'x2', 'x3', 'x4', 'f'), showProgress = FALSE, data.table = FALSE))))", formula_text)),
  list(name = "model_stats(files): each read whole", workers = 1,
       run = sprintf("run <- function() model_stats(%s, files, chunk_rows = 1e5)", formula_text)),
  list(name = "model_stats(csv_source(files, memory = 0)): byte ranges", workers = 1,
       run = sprintf("run <- function() model_stats(%s, csv_source(files, memory = 0), chunk_rows = 1e5)", formula_text)),
  list(name = "model_stats(files): each read whole", workers = 2,
       run = sprintf("run <- function() model_stats(%s, files, chunk_rows = 1e5)", formula_text)),
  list(name = "model_stats(csv_source(files, memory = 0)): byte ranges", workers = 2,
       run = sprintf("run <- function() model_stats(%s, csv_source(files, memory = 0), chunk_rows = 1e5)", formula_text))
)
runs <- lapply(1:2, function(r) lapply(cases, function(case) in_fresh_process(c(plan_code(case$workers), case$run), files)))
out <- do.call(rbind, lapply(seq_along(cases), function(i) {
  tries <- rbind(runs[[1]][[i]][1:3], runs[[2]][[i]][1:3])
  best <- tries[which.min(tries$seconds), ]
  worker <- if (cases[[i]]$workers == 2) max(runs[[1]][[i]]$worker_peak_mb, runs[[2]][[i]]$worker_peak_mb) else NA
  data.frame(case = cases[[i]]$name, workers = cases[[i]]$workers, seconds = best$seconds,
             range_s = paste(format(range(tries$seconds), digits = 3), collapse = "-"),
             extra_mb = round(best$peak_after_mb - best$peak_before_mb), worker_peak_mb = round(worker))
}))
out$over_fread_and_frame <- round(out$seconds / out$seconds[1], 2)
cat(sprintf("R %s; data.table %s (%d threads); %s rows in 10 CSV files, %.0f MB; %s\n\n", getRversion(),
            packageVersion("data.table"), data.table::getDTthreads(), format(rows, big.mark = ","),
            sum(file.size(files)) / 2^20, formula_text))
print(out, row.names = FALSE)
