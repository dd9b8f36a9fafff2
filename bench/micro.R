# The small timings that the package's comments quote, each measured here
# with the same operations (medians of five, in one process):
# - counting a CSV file's line ends: POSIX `wc -l` against R reading 1 MB
#   and 16 MB blocks (R/source-csv.R);
# - a matrix's worth of repeated values: rep(values, rep.int(n, k)) against
#   rep(values, each = n) (R/stats-blocks.R);
# - grouped sums of 10^4 rows of 10 columns into 10^3 groups: collapse's
#   fsum() on a prepared grouping against rowsum() (R/stats-moments.R);
# - a full garbage collection with a few hundred MB in use (R/source.R);
# - hat values and HC3 of least squares with two fixed-effect factors of
#   10^5 and 10^3 levels on 10^6 rows, against HC1 (R/fit.R's help page).
# Run from the package root: taskset -c 0,1 Rscript bench/micro.R
suppressPackageStartupMessages(library(dornel))
median_time <- function(expr, times = 5L) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 1))
}
row <- function(what, ...) data.frame(what = what, ..., check.names = FALSE)
out <- list()

# Line ends of a CSV file of about 140 MB.
file <- tempfile(fileext = ".csv")
set.seed(1)
data.table::fwrite(as.data.frame(matrix(round(rnorm(1.2e7), 6), ncol = 10)), file)
count_blocks <- function(path, size) {
  con <- file(path, "rb")
  on.exit(close(con))
  lines <- 0
  repeat {
    block <- readBin(con, "raw", size)
    if (length(block) == 0L) break
    lines <- lines + length(grepRaw("\n", block, fixed = TRUE, all = TRUE))
  }
  lines
}
wc <- median_time(system2("wc", c("-l", shQuote(file)), stdout = TRUE))
mb1 <- median_time(count_blocks(file, 2^20))
mb16 <- median_time(count_blocks(file, 2^24))
out$lines <- row(sprintf("line ends of a %.0f MB file: wc -l / 1 MB blocks / 16 MB blocks", file.size(file) / 2^20),
                 seconds = sprintf("%.3f / %.3f / %.3f", wc, mb1, mb16),
                 ratio = sprintf("R's 1 MB blocks %.1fx wc; 16 MB blocks %.2fx 1 MB", mb1 / wc, mb16 / mb1))
unlink(file)

# Repeated values for a 10^6 x 10 matrix.
values <- rnorm(10)
each <- median_time(for (i in 1:20) rep(values, each = 1e6))
times <- median_time(for (i in 1:20) rep(values, rep.int(1e6, 10)))
out$rep <- row("rep(): each = n / times = rep.int(n, k), 20 calls of 10^7 values",
               seconds = sprintf("%.3f / %.3f", each, times), ratio = sprintf("each = n %.1fx", each / times))

# Grouped sums.
D <- matrix(rnorm(1e5), 1e4, 10)
codes <- sample.int(1000, 1e4, replace = TRUE)
grouping <- collapse::qG(codes, sort = TRUE)
fsum <- median_time(for (i in 1:100) collapse::fsum(D, g = grouping, use.g.names = FALSE), 5L)
rowsums <- median_time(for (i in 1:100) rowsum(D, codes), 5L)
out$sums <- row("grouped sums, 10^4 rows x 10 columns, 10^3 groups, per call: fsum / rowsum",
                seconds = sprintf("%.5f / %.5f", fsum / 100, rowsums / 100), ratio = sprintf("rowsum %.1fx", rowsums / fsum))

# A full collection with about 400 MB in use.
held <- lapply(1:50, function(i) rnorm(1e6))
collection <- median_time(gc(verbose = FALSE))
out$gc <- row("a full gc() with 400 MB held", seconds = sprintf("%.3f", collection), ratio = "")
rm(held)

# Leverages with two factors.
n <- 1e6
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample.int(1e5, n, TRUE), h = sample.int(1e3, n, TRUE))
d$y <- d$x1 - d$x2 + rnorm(1e5)[d$g] + rnorm(1e3)[d$h] + rnorm(n)
d$g <- factor(d$g)
d$h <- factor(d$h)
fit <- dornel_lm(y ~ x1 + x2 | g + h, d)
hc1 <- median_time(vcov(fit, type = "HC1"), 3L)
hc3 <- median_time(vcov(fit, type = "HC3"), 3L)
out$hc3 <- row("vcov() of y ~ x1 + x2 | g + h, 10^6 rows, 10^5 and 10^3 levels: HC1 / HC3",
               seconds = sprintf("%.2f / %.2f", hc1, hc3), ratio = sprintf("HC3 %.0fx HC1", hc3 / hc1))

cat(sprintf("R %s; medians of five (three for vcov())\n\n", getRversion()))
print(do.call(rbind, unname(out)), right = FALSE, row.names = FALSE)
