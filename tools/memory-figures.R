# Measures, each in a fresh R process, what failing calls leave behind when R
# itself raises an error inside the call frame:
#  - 40 calls of sufficient_stats() with an 8 MB y whose X fails to convert
#    under options(warn = 2): R heap kept afterwards;
#  - 4 calls of invert_general() on a 4000 x 4000 matrix while R's vector heap
#    limit leaves no room for the result: growth of the resident set.
# Run from the package root after installing: Rscript tools/memory-figures.R
run <- function(lines) {
  script <- tempfile(fileext = ".R")
  writeLines(c("library(dornel)", lines), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
}

warn2 <- run(c(
  "options(warn = 2)",
  "heap <- function() sum(gc(full = TRUE)[, 2])",
  "before <- heap()",
  "for (i in 1:40) {",
  "  y <- rnorm(1e6)",
  "  X <- matrix(complex(real = 1, imaginary = 1), 1e6, 1)",
  "  try(sufficient_stats(y, X, X), silent = TRUE)",
  "}",
  "rm(y, X)",
  "cat(sprintf('warn = 2: R heap kept after 40 failed calls: %.1f MB', heap() - before))"
))

heap_limit <- run(c(
  "rss <- function() as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024",
  "A <- matrix(0, 4000, 4000)",
  "A[cbind(1:4000, 1:4000)] <- 2",
  "A[1, ] <- 1",
  "invisible(gc())",
  "before <- rss()",
  "stopifnot(is.finite(mem.maxVSize(gc()['Vcells', 4] + 4)))",
  "for (i in 1:4) stopifnot(grepl('vector memory exhausted', tryCatch(invert_general(A), error = conditionMessage)))",
  "invisible(mem.maxVSize(Inf))",
  "invisible(gc())",
  "cat(sprintf('heap limit: RSS growth after 4 failed calls: %.1f MB', rss() - before))"
))

writeLines(c(warn2, heap_limit))
