# Files at the parser's speed, in a memory budget: the goals side by side.
# The same 10^7 rows (10 numeric and text columns) as 10 CSV files, one CSV
# file, 20 CSV files and 10 Parquet files; `y ~ x1 + x2 + x3 + x4 + f`.
#   - a file within the budget: model_stats(files) against fread() of each
#     whole file (every core) + model_stats() of the frame (goal <= 1.3x);
#   - a file beyond the budget (memory = 0: byte ranges): goal <= 2x that;
#   - one worker against biglm's update() loop on fread(skip, nrows)
#     chunks of the 20 files (goal <= 0.7x), both fitting the model;
#   - two workers against one, on the one large file (byte ranges) and on
#     the 10 files (goal >= 1.6x);
#   - Parquet against the same data as CSV on one worker (goal >= 3x
#     faster), and two workers against one (>= 1.6x);
#   - peak resident memory of the calling process and of each worker,
#     against the memory budget (the default, and a tight one).
# Each measurement runs in a fresh R process (so that peaks do not mix), the
# cases taking turns in each of three rounds; medians and ranges.
# Run from the package root: Rscript bench/chunks.R [--quick]
quick <- "--quick" %in% commandArgs(TRUE)
options(width = 200) # the tables unwrapped
rows <- if (quick) 1e6 else 1e7
# DORNEL_BENCH_DIR keeps the files between runs.
dir <- file.path(Sys.getenv("DORNEL_BENCH_DIR", tempdir()), if (quick) "dornel-bench-chunks-quick" else "dornel-bench-chunks")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", 1:10))
one_file <- file.path(dir, "all.csv")
files20 <- file.path(dir, sprintf("twenty%02d.csv", 1:20))
parquet <- file.path(dir, sprintf("part-%02d.parquet", 1:10))
formula_text <- "y ~ x1 + x2 + x3 + x4 + f"

source(file.path("bench", "csv-data.R"))
write_bench_csv(files, rows, one_file)
if (!all(file.exists(c(files20, parquet)))) {
  cat("writing the same rows as 20 CSV files and as 10 Parquet files ...\n")
  writer <- sprintf('
    files <- %s; files20 <- %s; parquet <- %s
    for (i in seq_along(files)) {
      d <- data.table::fread(files[i], showProgress = FALSE)
      nanoparquet::write_parquet(as.data.frame(d), parquet[i])
      half <- seq_len(nrow(d)) <= nrow(d) / 2
      data.table::fwrite(d[half], files20[2 * i - 1]); data.table::fwrite(d[!half], files20[2 * i])
    }', paste(deparse(files), collapse = ""), paste(deparse(files20), collapse = ""), paste(deparse(parquet), collapse = ""))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(writer)))
}

source(file.path("bench", "fresh-process.R"))
worker_peaks <- "worker_peak <- function() max(unlist(future.apply::future_lapply(1:4, function(i) as.numeric(gsub('[^0-9]', '', grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE))) / 1024)))"
plan_code <- function(workers) {
  if (workers == 1) return("future::plan(future::sequential)")
  c("future::plan(future::multisession, workers = 2)", worker_peaks)
}
stats_of <- function(data) sprintf("run <- function() model_stats(%s, %s)", formula_text, data)
# A case with a memory budget of `mb` MB given to `source`'s constructor.
in_budget <- function(name, data, source, mb) {
  list(name = sprintf("%s, memory = %d MB", name, mb), data = data, workers = 1, budget_mb = mb,
       run = stats_of(sprintf("%s(files, memory = %de6)", source, mb)))
}
biglm_loop <- sprintf(paste(
  "run <- function() {",
  "  fit <- NULL",
  "  for (file in files) {",
  "    rows <- %.0f; header <- names(data.table::fread(file, nrows = 0L))",
  "    for (skip in seq(0, rows - 1, by = 1e5)) {",
  "      d <- data.table::fread(file, skip = skip + 1, nrows = 1e5, header = FALSE, col.names = header, showProgress = FALSE, data.table = FALSE)",
  "      d$f <- factor(d$f, levels = c('high', 'low', 'mid'))",
  "      fit <- if (is.null(fit)) biglm::biglm(%s, d) else update(fit, d)",
  "    }",
  "  }",
  "  fit",
  "}", sep = "\n"), rows / 20, formula_text)
cases <- list(
  list(name = "fread() of each whole file + model_stats() of the frame", data = files, workers = 1,
       run = sprintf("run <- function() Reduce(`+`, lapply(files, function(f) model_stats(%s, data.table::fread(f, select = c('y', 'x1', 'x2', 'x3', 'x4', 'f'), nThread = future::availableCores(), showProgress = FALSE, data.table = FALSE))))", formula_text)),
  list(name = "CSV, 10 files, each read whole", data = files, workers = 1, run = stats_of("files")),
  list(name = "CSV, 10 files, each read whole", data = files, workers = 2, run = stats_of("files")),
  in_budget("CSV, 10 files, each read whole", files, "csv_source", 300),
  list(name = "CSV, 10 files, byte ranges (memory = 0)", data = files, workers = 1, run = stats_of("csv_source(files, memory = 0)")),
  list(name = "CSV, one file, byte ranges (memory = 0)", data = one_file, workers = 1, run = stats_of("csv_source(files, memory = 0)")),
  list(name = "CSV, one file, byte ranges (memory = 0)", data = one_file, workers = 2, run = stats_of("csv_source(files, memory = 0)")),
  list(name = "Parquet, 10 files", data = parquet, workers = 1, run = stats_of("parquet_source(files)")),
  list(name = "Parquet, 10 files", data = parquet, workers = 2, run = stats_of("parquet_source(files)")),
  in_budget("Parquet, 10 files", parquet, "parquet_source", 200),
  list(name = "dornel_lm(), 20 CSV files", data = files20, workers = 1,
       run = sprintf("run <- function() dornel_lm(%s, files)", formula_text)),
  list(name = "biglm update() loop, fread(skip, nrows) chunks of 1e5, 20 CSV files", data = files20, workers = 1, run = biglm_loop)
)
rounds <- if (quick) 1 else 3
runs <- lapply(seq_len(rounds), function(r) lapply(cases, function(case) {
  in_fresh_process(c(plan_code(case$workers), case$run), case$data)
}))
out <- do.call(rbind, lapply(seq_along(cases), function(i) {
  tries <- do.call(rbind, lapply(runs, function(round) round[[i]][1:3]))
  peaks <- unlist(lapply(runs, function(round) round[[i]]$worker_peak_mb))
  data.frame(case = cases[[i]]$name, workers = cases[[i]]$workers, seconds = stats::median(tries$seconds),
             range_s = paste(format(range(tries$seconds), digits = 3), collapse = "-"),
             extra_mb = round(max(tries$peak_after_mb - tries$peak_before_mb)),
             worker_peak_mb = if (length(peaks)) round(max(peaks)) else NA,
             budget_mb = if (is.null(cases[[i]]$budget_mb)) NA else cases[[i]]$budget_mb)
}))
seconds <- function(name, workers = 1) out$seconds[out$case == name & out$workers == workers]
frame <- seconds(cases[[1]]$name)
goals <- data.frame(
  goal = c("a file within the budget, over fread() + frame", "a file beyond the budget, over fread() + frame",
           "one worker, over biglm's update() loop", "two workers' speed-up, one large file",
           "two workers' speed-up, 10 files", "Parquet's speed-up over CSV, one worker", "Parquet, two workers' speed-up"),
  target = c("<= 1.3", "<= 2", "<= 0.7", ">= 1.6", ">= 1.6", ">= 3", ">= 1.6"),
  measured = round(c(seconds("CSV, 10 files, each read whole") / frame,
                     seconds("CSV, 10 files, byte ranges (memory = 0)") / frame,
                     seconds("dornel_lm(), 20 CSV files") / seconds(cases[[12]]$name),
                     seconds("CSV, one file, byte ranges (memory = 0)") / seconds("CSV, one file, byte ranges (memory = 0)", 2),
                     seconds("CSV, 10 files, each read whole") / seconds("CSV, 10 files, each read whole", 2),
                     seconds("CSV, 10 files, each read whole") / seconds("Parquet, 10 files"),
                     seconds("Parquet, 10 files") / seconds("Parquet, 10 files", 2)), 2))
cat(sprintf("%s rows; CSV: 10 files of %.0f MB, one of %.0f MB, 20 of %.0f MB; Parquet: 10 files of %.0f MB; %s\n",
            format(rows, big.mark = ","), mean(file.size(files)) / 2^20, file.size(one_file) / 2^20,
            mean(file.size(files20)) / 2^20, mean(file.size(parquet)) / 2^20, formula_text))
cat(sprintf("medians of %d rounds, each case in a fresh process; extra_mb: the calling process's peak RSS growth (largest); worker_peak_mb: the largest worker's peak RSS; budget_mb: a memory budget given (else the default)\n\n", rounds))
print(out, row.names = FALSE)
cat("\n")
print(goals, row.names = FALSE)
cat(sprintf("\nR %s; data.table %s; nanoparquet %s; biglm %s; %d cores available (of %d), %.0f GB of memory (default budget %.1f GB); %s\n",
            getRversion(), packageVersion("data.table"), packageVersion("nanoparquet"), packageVersion("biglm"),
            future::availableCores(), parallel::detectCores(), as.numeric(gsub("[^0-9]", "", readLines("/proc/meminfo", n = 1))) / 2^20,
            as.numeric(gsub("[^0-9]", "", readLines("/proc/meminfo", n = 1))) / 2^22, La_library()))
