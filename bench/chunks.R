# Statistics from data larger than memory, in chunks, and with workers.
#   1. model_stats() over 1e7 rows in 10 CSV files, read in chunks: time and
#      peak resident memory (it must follow the chunk, not the data);
#   2. the same files with one and with two future workers;
#   3. model_stats() against model.matrix() plus sufficient_stats() by hand,
#      on data in memory.
# Each measurement runs in a fresh R process, so that peaks do not mix.
# Run from the package root: Rscript bench/chunks.R [--quick]
quick <- "--quick" %in% commandArgs(TRUE)
rows <- if (quick) 1e6 else 1e7
files_count <- 10
dir <- file.path(tempdir(), "dornel-bench-chunks")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", seq_len(files_count)))
formula_text <- "y ~ x1 + x2 + x3 + x4 | factor(g)"

# The files, written a million rows at a time by a separate process.
writer <- sprintf('
  set.seed(1)
  files <- %s
  for (f in files) {
    n <- %d
    d <- data.frame(x1 = rnorm(n, 100), x2 = runif(n), x3 = rnorm(n), x4 = rexp(n),
                    g = sample(1000, n, replace = TRUE))
    d$y <- 1 + 0.5 * d$x1 - d$x2 + 0.1 * d$g %%%% 7 + rnorm(n)
    utils::write.csv(d, f, row.names = FALSE)
  }', paste(deparse(files), collapse = ""), as.integer(rows / files_count))
if (!all(file.exists(files))) {
  cat(sprintf("writing %s rows to %d CSV files ...\n", format(rows, big.mark = ","), files_count))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(writer)))
}
cat(sprintf("data: %s rows, %.0f MB of CSV in %d files\n\n", format(rows, big.mark = ","),
            sum(file.size(files)) / 2^20, files_count))

source(file.path("bench", "fresh-process.R"))
measure <- function(code) in_fresh_process(code, files)

csv_cases <- list(
  "1e5-row chunks, one worker" = c("future::plan(future::sequential)",
    sprintf("run <- function() model_stats(%s, files, chunk_rows = 1e5)", formula_text)),
  "1e6-row chunks, one worker" = c("future::plan(future::sequential)",
    sprintf("run <- function() model_stats(%s, files, chunk_rows = 1e6)", formula_text)),
  "1e5-row chunks, two workers" = c("future::plan(future::multisession, workers = 2)",
    sprintf("run <- function() model_stats(%s, files, chunk_rows = 1e5)", formula_text))
)
# Best of two runs, the cases taking turns: the first read of a file may come
# from disk, later ones from the page cache.
runs <- lapply(1:2, function(run) lapply(csv_cases, measure))
csv <- do.call(rbind, lapply(names(csv_cases), function(name) {
  tries <- rbind(runs[[1]][[name]], runs[[2]][[name]])
  cbind(case = name, tries[which.min(tries$seconds), ])
}))
csv$speed_up <- round(csv$seconds[1] / csv$seconds, 2)
cat("model_stats() over CSV files, best of two runs (peak RSS of the calling process):\n")
print(csv, row.names = FALSE)
cat("  (with workers, each worker reads its own files; its peak is its own chunk)\n\n")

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
