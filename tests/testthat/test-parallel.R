# Workers load the installed dornel, as a user's workers would.

test_that("future workers, by multisession or a socket cluster, give the same statistics", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- model_data()
  formula <- y ~ x1 + x2 + f | g
  dir <- withr::local_tempdir()
  parts <- in_parts(d, 6)
  files <- file.path(dir, sprintf("part%d.csv", 1:6))
  for (k in 1:6) write.csv(parts[[k]], files[k], row.names = FALSE)
  one_file <- file.path(dir, "all.csv")
  write.csv(d, one_file, row.names = FALSE)
  # Workers are tested on files and lists whatever database packages there
  # are; on databases where RSQLite is installed.
  with_database <- requireNamespace("RSQLite", quietly = TRUE)
  if (with_database) {
    path <- file.path(dir, "d.sqlite")
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    DBI::dbWriteTable(con, "d", cbind(d, part = rep(1:6, length.out = nrow(d))))
    DBI::dbDisconnect(con)
    database <- db_source(function() DBI::dbConnect(RSQLite::SQLite(), path),
                          sprintf("SELECT * FROM d WHERE part = %d", 1:6))
  }
  build <- function() {
    c(list(files = model_stats(formula, files, weights = w, chunk_rows = 50),
           one_file = model_stats(formula, one_file, weights = w, chunk_rows = 50), # byte ranges over the workers
           list = model_stats(formula, parts, weights = w, chunk_rows = 50)),
      if (with_database) {
        list(database = model_stats(formula, database, weights = w),
             # Aggregate queries as tasks on the workers.
             pushed_down = model_stats(formula, database, weights = w, pushdown = TRUE))
      })
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expected <- build()

  future::plan(future::multisession, workers = 2)
  pids <- unlist(future.apply::future_lapply(1:4, function(i) Sys.getpid()))
  expect_false(Sys.getpid() %in% pids)
  by_sessions <- build()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  future::plan(future::cluster, workers = cluster)
  by_cluster <- build()
  for (name in names(expected)) {
    for (result in list(by_sessions[[name]], by_cluster[[name]])) {
      expect_lt(stats_difference(result, expected[[name]]), 1e-13)
      expect_equal(result$group_sums, expected[[name]]$group_sums, tolerance = 1e-12)
      expect_identical(result$nobs, 700)
    }
  }
  expect_equal(suppressMessages(coef(fit_stats(by_cluster$files))),
               suppressMessages(coef(fit_stats(expected$files))), tolerance = 1e-10)
})

test_that("progress is signalled once per task and shown only when the user asks", {
  d <- model_data(200)
  parts <- in_parts(d, 4)
  quiet <- capture.output(s <- model_stats(y ~ x1, parts), type = "message")
  expect_identical(quiet, character())
  old <- options(progressr.enable = TRUE) # progressr is off in batch sessions by default
  on.exit(options(old))
  steps <- list()
  withCallingHandlers(
    s <- model_stats(y ~ x1, parts),
    progression = function(p) steps[[length(steps) + 1L]] <<- p
  )
  types <- vapply(steps, function(p) p$type, "")
  expect_identical(sum(types == "update" & vapply(steps, function(p) p$amount, 0) == 1), 4L)
  expect_identical(steps[[1]]$steps, 4L)
})

test_that("refinement, fitted values and residuals of files run on the workers, in the order of the rows", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- model_data(300)
  d$x2[c(5, 200)] <- NA
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:3))
  parts <- in_parts(d, 3)
  for (k in 1:3) write.csv(parts[[k]], files[k], row.names = FALSE)
  whole <- dornel_lm(y ~ x1 + x2 + f, d, na.action = na.exclude, refine = TRUE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  from_files <- dornel_lm(y ~ x1 + x2 + f, files, na.action = na.exclude, refine = TRUE, chunk_rows = 40)
  expect_true(from_files$refined)
  expect_equal(coef(from_files), coef(whole), tolerance = 1e-10)
  expect_equal(fitted(from_files), unname(fitted(whole)), tolerance = 1e-10)
  expect_equal(residuals(from_files), unname(residuals(whole)), tolerance = 1e-10)
  expect_length(residuals(from_files), 300L)
  from_list <- dornel_lm(y ~ x1 + x2 + f, parts)
  expect_equal(fitted(from_list), unname(fitted(dornel_lm(y ~ x1 + x2 + f, d))), tolerance = 1e-10)
  expect_error(fitted(dornel_lm(y ~ x1, local({ k <- 0; function() if ((k <<- k + 1) == 1) d }))),
               "not a function", class = "dornel_no_data")
})

test_that("robust and clustered covariances from CSV files on two workers equal those of the data frame", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- model_data(400)
  d$cluster <- rep(1:40, each = 10)
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:2))
  parts <- in_parts(d, 2)
  for (k in 1:2) write.csv(parts[[k]], files[k], row.names = FALSE)
  whole <- dornel_lm(y ~ x1 + f | g, d, weights = w)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  from_files <- dornel_lm(y ~ x1 + f | g, files, weights = w, chunk_rows = 50,
                          levels = list(g = sprintf("g%02d", 1:15)))
  for (type in c("HC1", "HC3")) {
    expect_equal(vcov(from_files, type = type), vcov(whole, type = type), tolerance = 1e-9, label = type)
  }
  # Clusters cut across files and ranges; the cluster column is not in the model.
  expect_equal(vcov(from_files, type = "CL", cluster = ~ cluster), vcov(whole, type = "CL", cluster = ~ cluster),
               tolerance = 1e-9)
  expect_equal(hatvalues(from_files), unname(hatvalues(whole)), tolerance = 1e-9)
})
