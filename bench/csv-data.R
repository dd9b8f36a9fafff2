# Shared by the CSV benchmarks: writes `rows` rows of 10 numeric and text
# columns to `files` (and all of them to `one_file`), a million rows at a
# time, in a separate process; files that exist are kept.
write_bench_csv <- function(files, rows, one_file = NULL) {
  if (all(file.exists(c(files, one_file)))) return(invisible())
  cat(sprintf("writing %s rows to %d CSV files%s ...\n", format(rows, big.mark = ","), length(files),
              if (is.null(one_file)) "" else " and to one"))
  writer <- sprintf('
    set.seed(1)
    files <- %s
    one_file <- %s
    for (f in files) {
      n <- %d
      d <- data.frame(x1 = rnorm(n, 100), x2 = runif(n), x3 = rnorm(n), x4 = rexp(n),
                      f = sample(c("low", "mid", "high"), n, replace = TRUE), g = paste0("g", sample(1000, n, replace = TRUE)),
                      w = runif(n), z1 = rnorm(n), z2 = rnorm(n))
      d$y <- 1 + 0.5 * d$x1 - d$x2 + 0.1 * nchar(d$g) + rnorm(n)
      data.table::fwrite(d, f)
      if (!is.null(one_file)) data.table::fwrite(d, one_file, append = f != files[1], col.names = f == files[1])
    }', paste(deparse(files), collapse = ""), paste(deparse(one_file), collapse = ""), as.integer(rows / length(files)))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(writer)))
}
