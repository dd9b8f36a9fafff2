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
  expect_error(parquet_source(file.path(dir, "none.parquet")), "files not found", class = "dornel_bad_argument")
  expect_error(parquet_source(withr::local_tempdir()), "no \\*.parquet files", class = "dornel_bad_argument")
})

test_that("a file whose model columns exceed the memory budget is refused, with its size and how to split it", {
  skip_if_not_installed("nanoparquet")
  path <- withr::local_tempfile(fileext = ".parquet")
  nanoparquet::write_parquet(mtcars, path)
  # 32 rows of mpg and wt: 512 bytes; the budget counts the model's columns only.
  expect_equal(coef(dornel_lm(mpg ~ wt, parquet_source(path, memory = 512))), coef(lm(mpg ~ wt, mtcars)))
  expect_error(dornel_lm(mpg ~ wt, parquet_source(path, memory = 511)),
               "its 2 model columns take about 0 MB in memory \\(32 rows\\), beyond the memory budget .* write it as smaller part files",
               class = "dornel_too_large")
  expect_error(parquet_source(path, memory = -1), "`memory` must be a number of bytes", class = "dornel_bad_argument")
})
