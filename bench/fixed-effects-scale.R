# Fixed effects of two factors at a scale that fixest cannot hold: 10^8 rows
# (y ~ x1 + ... + x5 | g + h, G = 1e5 and H = 1e3 levels at random) in ten
# CSV files and in ten Parquet files of 10^7 rows each, fitted by
# dornel_lm() in a fresh process: time and peak resident memory. feols()
# needs the data frame in memory first: 2.6 GB at 10^7 rows
# (inst/bench-results/fixed-effects.txt), so about 26 GB at 10^8, more than this
# machine has.
# Run from the package root on two cores:
#   taskset -c 0,1 Rscript bench/fixed-effects-scale.R [--files N]
# (N files of 10^7 rows, 10 by default; written once to DORNEL_BENCH_DIR or
# the session's temporary directory, about 1.15 GB of CSV and 0.8 GB of
# Parquet each.)
source(file.path("bench", "fresh-process.R"))
args <- commandArgs(TRUE)
files_n <- if ("--files" %in% args) as.integer(args[which(args == "--files") + 1L]) else 10L
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages(library(dornel))
data.table::setDTthreads(2)
out <- file.path("inst", "bench-results", "fixed-effects-scale.txt")
rows_per_file <- 1e7
G <- 1e5
H <- 1e3
dir <- Sys.getenv("DORNEL_BENCH_DIR", tempdir())
lines <- sprintf("%s; data.table threads 2; %d files of %s rows (n = %s), G = %s, H = %s", R.version.string, files_n,
                 format(rows_per_file, big.mark = ",", scientific = FALSE), format(files_n * rows_per_file, big.mark = ",", scientific = FALSE),
                 format(G, big.mark = ","), format(H, big.mark = ","))
say <- function(...) {
  text <- paste0(...)
  cat(text, "\n")
  lines <<- c(lines, text)
}

# The factors' effects are drawn once (seed 1), each file's rows with a seed
# of its own.
set.seed(1)
effect_g <- rnorm(G)
effect_h <- rnorm(H)
make_part <- function(part) {
  set.seed(100 + part)
  d <- data.frame(g = sample.int(G, rows_per_file, TRUE), h = sample.int(H, rows_per_file, TRUE))
  for (j in 1:5) d[[paste0("x", j)]] <- rnorm(rows_per_file)
  d$y <- d$x1 - d$x2 + effect_g[d$g] + effect_h[d$h] + rnorm(rows_per_file)
  d
}
csv <- file.path(dir, sprintf("dornel-fe-scale-%02d.csv", seq_len(files_n)))
parquet <- sub("\\.csv$", ".parquet", csv)
have_parquet <- requireNamespace("nanoparquet", quietly = TRUE)
for (part in seq_len(files_n)) {
  if (file.exists(csv[part]) && (!have_parquet || file.exists(parquet[part]))) next
  d <- make_part(part)
  data.table::fwrite(d, csv[part])
  if (have_parquet) nanoparquet::write_parquet(d, parquet[part])
  rm(d)
  invisible(gc())
}
formula_text <- "y ~ x1 + x2 + x3 + x4 + x5 | factor(g) + factor(h)"
sources <- list(CSV = list(files = csv, source = "csv_source(files, memory = 0)"))
if (have_parquet) sources$Parquet <- list(files = parquet, source = "parquet_source(files)")
for (kind in names(sources)) {
  s <- sources[[kind]]
  say(sprintf("%s: %d files, %.1f GB", kind, length(s$files), sum(file.size(s$files)) / 2^30))
  r <- in_fresh_process(c("data.table::setDTthreads(2); options(mc.cores = 2)",
                          sprintf("run <- function() dornel_lm(%s, %s)", formula_text, s$source)),
                        s$files)
  say(sprintf("  dornel from %s: %.0f s (%.1f min), peak resident memory %.0f MB", kind, r$seconds, r$seconds / 60,
              r$peak_after_mb))
}
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out)
