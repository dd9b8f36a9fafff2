# Logistic regression on data out of memory: 5 x 10^6 rows in 20 CSV files
# (--quick: 10^6), 10 regressors. dornel_glm() reading the files (each
# iteration one pass; one worker and two) against biglm's bigglm() reading
# the same files by fread() chunks of 10^5 rows through its data function
# (its iterations re-read the files too). Each run in a fresh R process,
# best of two; peak resident memory of the calling process.
# Run from the package root: Rscript bench/glm-csv.R [--quick]
quick <- "--quick" %in% commandArgs(TRUE)
rows <- if (quick) 1e6 else 5e6
dir <- file.path(tempdir(), "dornel-bench-glm-csv")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", 1:20))
if (!all(file.exists(files))) {
  cat(sprintf("writing %s rows to 20 CSV files ...\n", format(rows, big.mark = ",")))
  set.seed(1)
  for (f in files) {
    n <- rows / 20
    X <- matrix(round(rnorm(n * 10), 5), n, 10, dimnames = list(NULL, paste0("x", 1:10)))
    y <- rbinom(n, 1, plogis(drop(X %*% seq(-0.5, 0.5, length.out = 10)) * 0.5))
    data.table::fwrite(data.frame(X, y = y), f)
  }
}
source(file.path("bench", "fresh-process.R"))
formula_text <- paste("y ~", paste0("x", 1:10, collapse = " + "))
# bigglm's data function: reset, then the next chunk of the files at each call.
bigglm_code <- sprintf('
  library(biglm)
  chunks <- function(files, size) {
    at <- list(file = 1L, skip = 0L)
    function(reset = FALSE) {
      if (reset) { at <<- list(file = 1L, skip = 0L); return(NULL) }
      while (at$file <= length(files)) {
        chunk <- tryCatch(data.table::fread(files[at$file], skip = at$skip + 1L, nrows = size, header = FALSE,
                                            col.names = c(paste0("x", 1:10), "y"), showProgress = FALSE, data.table = FALSE),
                          error = function(e) NULL)
        if (!is.null(chunk) && nrow(chunk) > 0L) { at$skip <<- at$skip + nrow(chunk); return(chunk) }
        at <<- list(file = at$file + 1L, skip = 0L)
      }
      NULL
    }
  }
  run <- function() bigglm(%s, data = chunks(files, 1e5), family = binomial(), maxit = 25)', formula_text)
cases <- list(
  "dornel_glm(), one worker" = c("future::plan(future::sequential)",
                                 sprintf("run <- function() dornel_glm(%s, files, binomial(), chunk_rows = 1e5)", formula_text)),
  "dornel_glm(), two workers" = c("future::plan(future::multisession, workers = 2)",
                                  sprintf("run <- function() dornel_glm(%s, files, binomial(), chunk_rows = 1e5)", formula_text)),
  "bigglm(), fread() chunks" = bigglm_code
)
runs <- lapply(1:2, function(r) lapply(cases, function(code) in_fresh_process(code, files)))
out <- do.call(rbind, lapply(names(cases), function(name) {
  tries <- rbind(runs[[1]][[name]][1:3], runs[[2]][[name]][1:3])
  best <- tries[which.min(tries$seconds), ]
  data.frame(fit = name, seconds = best$seconds, range_s = paste(format(range(tries$seconds), digits = 3), collapse = "-"),
             extra_mb = round(best$peak_after_mb - best$peak_before_mb))
}))
out$over_bigglm <- round(out$seconds / out$seconds[3], 2)
cat(sprintf("R %s; %s rows in 20 CSV files (%.0f MB), logistic regression on 10 regressors; best of two\n\n",
            getRversion(), format(rows, big.mark = ","), sum(file.size(files)) / 2^20))
print(out, row.names = FALSE)
cat(sprintf("two workers over one: %.2fx\n", out$seconds[1] / out$seconds[2]))
