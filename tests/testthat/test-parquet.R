# Parquet files through nanoparquet, against the same data in memory.

parquet_data <- function() {
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race], smoke = factor(smoke, labels = c("no", "yes")))
  d$id <- bit64::as.integer64(seq_len(nrow(d)))
  d
}

write_parts <- function(d, dir, by) {
  for (value in unique(d[[by]])) {
    folder <- file.path(dir, paste0(by, "=", value))
    dir.create(folder, recursive = TRUE, showWarnings = FALSE)
    part <- d[d[[by]] == value, setdiff(names(d), by)]
    half <- seq_len(nrow(part)) <= nrow(part) / 2
    nanoparquet::write_parquet(part[half, ], file.path(folder, "part-0.parquet"))
    nanoparquet::write_parquet(part[!half, ], file.path(folder, "part-1.parquet"))
  }
}

test_that("Parquet files and folders of parts give the fits of the same data in memory", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("bit64")
  d <- parquet_data()
  dir <- withr::local_tempdir()
  one <- file.path(dir, "all.parquet")
  nanoparquet::write_parquet(d, one)
  parts <- file.path(dir, "parts")
  write_parts(d, parts, "race")
  # The folder's rows come part by part: compare with the same rows in memory.
  in_memory <- transform(d, race = factor(race, sort(unique(race))), id = as.double(id))
  formula <- bwt ~ age + lwt + race + smoke + id
  reference <- lm(formula, in_memory)
  expect_lt(max(abs(coef(dornel_lm(formula, parquet_source(one), chunk_rows = 50)) - coef(reference))), 1e-8)
  expect_lt(stats_difference(model_stats(formula, parquet_source(one), chunk_rows = 50), model_stats(formula, in_memory)), 1e-12)
  from_parts <- dornel_lm(formula, parquet_source(parts), chunk_rows = 30)
  expect_equal(coef(from_parts), coef(reference), tolerance = 1e-10)
  expect_equal(sort(residuals(from_parts)), sort(unname(residuals(reference))), tolerance = 1e-8)
  expect_equal(model_stats(formula, parquet_source(parts))$nobs, nrow(d))
  # A GLM, and two workers.
  glm_reference <- glm(low ~ age + race + smoke, binomial(), in_memory)
  expect_equal(coef(dornel_glm(low ~ age + race + smoke, parquet_source(parts), binomial())), coef(glm_reference),
               tolerance = 1e-8)
  future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(future::sequential))
  expect_equal(coef(dornel_lm(formula, parquet_source(parts))), coef(reference), tolerance = 1e-10)
})

test_that("levels come from the whole data, and factors keep their order", {
  skip_if_not_installed("nanoparquet")
  dir <- withr::local_tempdir()
  d <- data.frame(y = c(1, 3, 2, 5, 4, 7), x = c(1, 2, 3, 4, 5, 6), g = c("b", "b", "b", "c", "a", "a"),
                  f = factor(c("lo", "hi", "lo", "hi", "lo", "hi"), levels = c("lo", "hi")))
  nanoparquet::write_parquet(d[1:3, ], file.path(dir, "a.parquet"))
  nanoparquet::write_parquet(d[4:6, ], file.path(dir, "b.parquet"))
  fit <- dornel_lm(y ~ x + g + f, parquet_source(dir), chunk_rows = 2)
  expect_equal(coef(fit), coef(lm(y ~ x + g + f, d)), tolerance = 1e-10)
})

test_that("a file that is not Parquet, or not there, is an error naming it", {
  skip_if_not_installed("nanoparquet")
  dir <- withr::local_tempdir()
  bad <- file.path(dir, "bad.parquet")
  writeLines("not parquet", bad)
  expect_error(model_stats(y ~ x, parquet_source(bad)), "bad.parquet cannot be read as a Parquet file",
               class = "dornel_unreadable_file")
  # Cut short, or without its first bytes.
  good <- file.path(dir, "good.parquet")
  nanoparquet::write_parquet(mtcars, good)
  bytes <- readBin(good, "raw", file.size(good))
  cut <- list(truncated = bytes[seq_len(length(bytes) %/% 2)], headless = bytes[-(1:10)])
  for (name in names(cut)) {
    path <- file.path(dir, paste0(name, ".parquet"))
    writeBin(cut[[name]], path)
    expect_error(model_stats(mpg ~ wt, parquet_source(path)), paste0(name, ".parquet cannot be read as a Parquet file"),
                 class = "dornel_unreadable_file")
  }
  expect_error(parquet_source(file.path(dir, "none.parquet")), "files not found", class = "dornel_bad_argument")
  expect_error(parquet_source(withr::local_tempdir()), "no \\*.parquet files", class = "dornel_bad_argument")
})

test_that("dates and timestamps in the model are refused; unused ones are not read", {
  skip_if_not_installed("nanoparquet")
  path <- withr::local_tempfile(fileext = ".parquet")
  d <- data.frame(y = c(1, 3, 2, 5, 4, 7), x = c(2, 1, 4, 3, 6, 5), day = as.Date("2026-01-01") + 0:5,
                  at = as.POSIXct("2026-01-01", tz = "UTC") + 3600 * (0:5))
  nanoparquet::write_parquet(d, path)
  cases <- list(list(y ~ day, "column 'day' is a date"), list(y ~ x + at, "column 'at' is a timestamp"),
                list(y ~ x | as.numeric(day), "column 'day' is a date"))
  for (case in cases) {
    expect_error(model_stats(case[[1]], parquet_source(path)), case[[2]], class = "dornel_not_supported")
  }
  expect_equal(coef(dornel_lm(y ~ x, parquet_source(path))), coef(lm(y ~ x, d)))
})

test_that("64-bit integers are doubles, with a warning naming the file where they lose digits", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("bit64")
  path <- withr::local_tempfile(fileext = ".parquet")
  d <- data.frame(y = c(1, 3, 2, 5), id = bit64::as.integer64(c("9007199254740993", "2", "3", "4")))
  nanoparquet::write_parquet(d, path)
  expect_warning(s <- model_stats(y ~ id, parquet_source(path)),
                 "column 'id' holds 64-bit integers beyond 2\\^53 \\(up to 9.007e\\+15\\)", class = "dornel_integer64_digits")
  expect_equal(s$nobs, 4)
  expect_match(tryCatch(model_stats(y ~ id, parquet_source(path)), warning = conditionMessage), basename(path), fixed = TRUE)
})

test_that("a file whose model columns exceed the memory budget is refused, with its size and how to split it", {
  skip_if_not_installed("nanoparquet")
  path <- withr::local_tempfile(fileext = ".parquet")
  nanoparquet::write_parquet(mtcars, path)
  # The file, and twice 32 rows of mpg and wt (512 bytes): the model's columns only.
  needs <- file.size(path) + 2 * 512
  expect_equal(coef(dornel_lm(mpg ~ wt, parquet_source(path, memory = needs))), coef(lm(mpg ~ wt, mtcars)))
  expect_error(dornel_lm(mpg ~ wt, parquet_source(path, memory = needs - 1)),
               "with its 2 model columns of 32 rows, it takes about [0-9.]+ kB, beyond the memory budget of [0-9.]+ kB; write it as smaller part files",
               class = "dornel_too_large")
  expect_error(parquet_source(path, memory = -1), "`memory` must be a number of bytes", class = "dornel_bad_argument")
})

test_that("an unseen level names the file by its path, where parts share a name, and the advice is R code", {
  skip_if_not_installed("nanoparquet")
  dir <- withr::local_tempdir()
  d <- MASS::birthwt
  for (smoke in 0:1) dir.create(file.path(dir, paste0("smoke=", smoke)))
  nanoparquet::write_parquet(d[d$smoke == 0 & d$race != 3, c("bwt", "age", "race")], file.path(dir, "smoke=0", "part-0.parquet"))
  nanoparquet::write_parquet(d[d$smoke == 1, c("bwt", "age", "race")], file.path(dir, "smoke=1", "part-0.parquet"))
  cnd <- caught(model_stats(bwt ~ age + factor(race), parquet_source(dir)))
  expect_s3_class(cnd, "dornel_unseen_level")
  expect_match(conditionMessage(cnd), file.path("smoke=1", "part-0.parquet"), fixed = TRUE)
  expect_match(conditionMessage(cnd), "levels = list(`factor(race)` = c(...))", fixed = TRUE)
})

test_that("under one worker a file is read once for the statistics, its first rows and the pass sharing one read", {
  skip_if_not_installed("nanoparquet")
  path <- withr::local_tempfile(fileext = ".parquet")
  nanoparquet::write_parquet(mtcars, path)
  reads <- new.env()
  reads$n <- 0L
  trace("read_parquet", where = asNamespace("nanoparquet"), tracer = bquote(assign("n", get("n", .(reads)) + 1L, envir = .(reads))), print = FALSE)
  on.exit(untrace("read_parquet", where = asNamespace("nanoparquet")))
  stats <- model_stats(mpg ~ wt + hp, parquet_source(path), chunk_rows = 10)
  expect_identical(reads$n, 1L)
  expect_lt(stats_difference(stats, model_stats(mpg ~ wt + hp, mtcars)), 1e-12)
  # A later pass reads it again.
  fit <- dornel_lm(mpg ~ wt + hp, parquet_source(path))
  reads$n <- 0L
  expect_equal(unname(residuals(fit)), unname(residuals(lm(mpg ~ wt + hp, mtcars))), tolerance = 1e-10)
  expect_identical(reads$n, 1L)
})
