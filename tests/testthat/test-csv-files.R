# CSV files as write.csv() writes them and as users have them: each read as
# read.csv() reads it, or refused with an error naming the file.

test_that("quotes written twice inside quoted fields are read as one, on every path", {
  dir <- withr::local_tempdir()
  d <- data.frame(y = c(1.5, 2, 3.25, 4, 5.5, 7, 8.5, 9, 10.5, 12),
                  f = rep(c("a", "c \"q\"", "\"quoted\"", "b, \"d\"", "plain"), 2), stringsAsFactors = FALSE)
  path <- file.path(dir, "quotes.csv")
  write.csv(d, path, row.names = FALSE)
  gz <- gzfile(file.path(dir, "quotes.csv.gz"), "w")
  write.csv(d, gz, row.names = FALSE)
  close(gz)
  expect_identical(read.csv(path)$f, d$f)
  levels <- list(f = unique(d$f))
  whole <- model_stats(y ~ f, d, levels = levels)
  cases <- list(
    "read whole" = model_stats(y ~ f, path, chunk_rows = 3, levels = levels),
    "byte ranges" = model_stats(y ~ f, path, chunk_rows = 3, levels = levels, memory = 0),
    "one range" = model_stats(y ~ f, path, levels = levels),
    "byte_ranges = FALSE" = model_stats(y ~ f, path, byte_ranges = FALSE, chunk_rows = 4, levels = levels),
    "gzip" = model_stats(y ~ f, file.path(dir, "quotes.csv.gz"), chunk_rows = 4, levels = levels)
  )
  for (name in names(cases)) {
    expect_setequal(cases[[name]]$layout$factors$f$levels, d$f)
    # The file's statistics merge with those of the frame: the same levels.
    expect_lt(stats_difference(cases[[name]], whole), 1e-12)
    expect_silent(cases[[name]] + whole)
  }
  future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(future::sequential))
  expect_lt(stats_difference(model_stats(y ~ f, path, chunk_rows = 3, levels = levels, memory = 0), whole), 1e-12)
})

test_that("the memory budget is checked; files within it and beyond it give the same statistics", {
  dir <- withr::local_tempdir()
  paths <- file.path(dir, c("a.csv", "b.csv"))
  write.csv(mtcars[1:24, ], paths[1], row.names = FALSE)
  write.csv(mtcars[25:32, ], paths[2], row.names = FALSE)
  for (bad in list(-1, "1GB", c(1, 2), NA)) {
    expect_error(csv_source(paths, memory = bad), "`memory` must be a number of bytes", class = "dornel_bad_argument")
  }
  whole <- model_stats(mpg ~ wt + factor(cyl), mtcars)
  # Each progress step says how its file was read: whole, in byte ranges
  # (a task each), or in byte ranges by one task (the file fits the budget,
  # but not with its model columns).
  withr::local_options(progressr.enable = TRUE) # progressr reports outside interactive sessions too
  steps <- function(memory) {
    said <- character()
    s <- withCallingHandlers(
      model_stats(mpg ~ wt + factor(cyl), csv_source(paths, memory = memory), chunk_rows = 7),
      progression = function(p) if (length(p$message) == 1L) said <<- c(said, p$message))
    expect_lt(stats_difference(s, whole), 1e-12)
    how <- ifelse(grepl("read whole", said), "whole", ifelse(grepl("one after the other", said), "ranges", "range"))
    paste(sub("^file '([^']*)'.*", "\\1", said), how)
  }
  threads <- data.table::getDTthreads()
  expect_equal(steps(NULL), c("a.csv whole", "b.csv whole"))
  expect_equal(data.table::getDTthreads(), threads) # fread() is given its threads; data.table's setting stays
  b_whole <- file.size(paths[2]) + 2 * 8 * 3 * 8 # b.csv and twice its three model columns, not a.csv
  expect_equal(unique(steps(b_whole)), c("a.csv range", "b.csv whole"))
  expect_equal(unique(steps(b_whole - 1)), c("a.csv range", "b.csv ranges")) # one byte under its need: by one task
  expect_equal(steps(file.size(paths[1]) + 10), c("a.csv ranges", "b.csv whole"))
  expect_equal(unique(steps(0)), c("a.csv range", "b.csv range"))
  expect_lt(stats_difference(model_stats(mpg ~ wt + factor(cyl), paths, chunk_rows = 7, memory = 0), whole), 1e-12)
})

test_that("files that cannot be read as lines are refused at once, naming the file", {
  dir <- withr::local_tempdir()
  path <- function(name) file.path(dir, name)
  writeBin(charToRaw("y,x\r1,2\r2,3\r3,5\r"), path("mac.csv"))
  writeBin(as.raw(rep(0x41, 2^24 + 10)), path("no-lines.csv"))
  d <- data.frame(y = rnorm(2000), x = rnorm(2000))
  gz <- gzfile(path("whole.csv.gz"), "w")
  write.csv(d, gz, row.names = FALSE)
  close(gz)
  packed <- readBin(path("whole.csv.gz"), "raw", file.size(path("whole.csv.gz")))
  writeBin(packed[seq_len(length(packed) %/% 2)], path("truncated.csv.gz"))
  corrupt <- packed
  corrupt[200:260] <- as.raw(0)
  writeBin(corrupt, path("corrupt.csv.gz"))
  cases <- list(
    list("mac.csv", "file '.*mac.csv' ends its lines with a lone carriage return", "bad_data"),
    list("no-lines.csv", "file '.*no-lines.csv' has no line end in its first 16 MB", "bad_data"),
    list("truncated.csv.gz", "file 'truncated.csv.gz' is not a valid gzip stream: it is truncated", "bad_data"),
    list("corrupt.csv.gz", "file 'corrupt.csv.gz' is not a valid gzip stream", "bad_data")
  )
  for (case in cases) {
    err <- caught(model_stats(y ~ x, path(case[[1]])))
    expect_s3_class(err, paste0("dornel_", case[[3]]))
    expect_match(conditionMessage(err), case[[2]])
  }
})

test_that("a file removed or rewritten after it was planned is named, not read as malformed lines", {
  dir <- withr::local_tempdir()
  set.seed(5)
  d <- data.frame(y = round(rnorm(400), 4), x = round(rnorm(400), 4))
  path <- file.path(dir, "data.csv")
  write.csv(d, path, row.names = FALSE)
  fit <- dornel_lm(y ~ x, path, chunk_rows = 50)
  expect_equal(unname(residuals(fit)), unname(residuals(lm(y ~ x, d))), tolerance = 1e-10)
  # Rewritten with other rows: a later pass must not read them as the same data.
  write.csv(d[1:300, ], path, row.names = FALSE)
  expect_error(residuals(fit), "file '.*data.csv' changed while being read", class = "dornel_file_changed")
  unlink(path)
  expect_error(residuals(fit), "file '.*data.csv' cannot be read: it no longer exists", class = "dornel_unreadable_file")
})

test_that("one colClasses for every column is recycled, as read.csv() does", {
  dir <- withr::local_tempdir()
  d <- data.frame(y = c(1, 2, 4, 3, 5, 7), x = c(1, 3, 2, 5, 4, 6), k = c(1, 1, 2, 2, 3, 3))
  path <- file.path(dir, "numbers.csv")
  write.csv(d, path, row.names = FALSE)
  expect_lt(stats_difference(model_stats(y ~ x + k, path, colClasses = "numeric"), model_stats(y ~ x + k, d)), 1e-12)
})

test_that("reading options live on csv_source(); in `...` they still work, with a message once", {
  dir <- withr::local_tempdir()
  d <- data.frame(y = c(1, 2, 4, 3, 5, 7), x = c(1, 3, 2, 5, 4, 6))
  path <- file.path(dir, "semicolons.csv")
  write.table(d, path, sep = ";", row.names = FALSE)
  expected <- model_stats(y ~ x, d)
  source <- csv_source(path, sep = ";", colClasses = "numeric")
  expect_s3_class(source, "dornel_csv_source")
  expect_output(print(source), "CSV source: 1 file")
  expect_lt(stats_difference(model_stats(y ~ x, source, chunk_rows = 2), expected), 1e-12)
  expect_lt(stats_difference(suppressMessages(model_stats(y ~ x, path, sep = ";")), expected), 1e-12)
  said <- get("said", envir = asNamespace("dornel"))
  rm(list = ls(said), envir = said)
  expect_message(model_stats(y ~ x, path, sep = ";"), "belong to csv_source", class = "dornel_reading_options")
  expect_silent(model_stats(y ~ x, path, sep = ";"))
  expect_error(model_stats(y ~ x, source, sep = ","), "give reading options to csv_source()", fixed = TRUE,
               class = "dornel_bad_argument")
  expect_error(csv_source(file.path(dir, "none.csv")), "files not found", class = "dornel_bad_argument")
  expect_error(csv_source(path, byte_ranges = NA), "`byte_ranges` must be TRUE or FALSE", class = "dornel_bad_argument")
  expect_error(model_stats(y ~ x, source, chunk_rows = 1.5), "`chunk_rows` must be a positive whole number",
               class = "dornel_bad_argument")
})
