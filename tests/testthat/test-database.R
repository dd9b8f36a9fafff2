# Statistics computed inside the database, against those of the same data
# in memory: SQLite always, PostgreSQL where a server answers.

database_data <- function(n = 3000, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n, mean = 1e8, sd = 3), x2 = runif(n), k = sample(1:5, n, replace = TRUE),
                  f = sample(c("lo", "mid", "O'Brien"), n, replace = TRUE),
                  g = sample(sprintf("g%03d", 1:40), n, replace = TRUE), w = rexp(n), stringsAsFactors = FALSE)
  d$y <- 1 + 2e-3 * d$x1 + d$x2 + (d$f == "mid") + rnorm(40)[as.integer(factor(d$g))] + rnorm(n)
  d$x2[c(3, 50)] <- NA
  d$f[7] <- NA
  d$g[9] <- NA
  d$w[11] <- 0
  # A level that the first rows lack: levels come from the whole table.
  d$f[n] <- "late"
  d
}

# The statistics agree to 1e-10 relative, means of 1e8 included.
expect_same_stats <- function(ours, theirs, label) {
  expect_lt(stats_difference(ours, theirs), 1e-10)
  expect_equal(stats_mean(ours), stats_mean(theirs), tolerance = 1e-12, label = label)
  expect_equal(ours$group_sums, theirs$group_sums, tolerance = 1e-10, label = label)
  expect_equal(ours$counts, theirs$counts, tolerance = 1e-12, label = label)
  expect_equal(ours$level_counts, theirs$level_counts, label = label)
  for (field in c("n", "nobs", "na_dropped", "zero_weights", "sum_log_weights")) {
    expect_equal(ours[[field]], theirs[[field]], tolerance = 1e-12, label = paste(label, field))
  }
  expect_identical(ours$layout$x_full, theirs$layout$x_full, label = label)
}

# An SQLite database in memory holding `d` as table "d", closed when the
# test ends.
sqlite_table <- function(d, env = parent.frame()) {
  testthat::skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  withr::defer(DBI::dbDisconnect(con), envir = env)
  DBI::dbWriteTable(con, "d", d)
  con
}

pushdown_cases <- list(
  list(formula = y ~ x1 + x2 + f + k | g, weighted = TRUE),
  list(formula = y ~ x1 * f + x2, weighted = TRUE),
  list(formula = y ~ x1 + f:x2 - 1 | x2 + k, weighted = FALSE),
  list(formula = y ~ x1 | g, weighted = FALSE),
  # Arithmetic of columns and factor() of a column are written in SQL too.
  list(formula = y ~ x1 + I(x2^2) + factor(k) + x2:I(k - 2 * x2), weighted = TRUE),
  list(formula = I(2 * y) ~ x2 | factor(k), weighted = FALSE),
  # Two factors in the first block, each with its own levels' sums.
  list(formula = y ~ x1 + f + factor(k) | g, weighted = TRUE)
)

check_pushdown_cases <- function(con, d) {
  for (case in pushdown_cases) {
    label <- deparse1(case$formula)
    levels <- if ("f" %in% all.vars(case$formula)) list(f = sort(unique(na.omit(d$f))))
    theirs <- if (case$weighted) model_stats(case$formula, d, weights = w, levels = levels) else
      model_stats(case$formula, d, levels = levels)
    ours <- if (case$weighted) model_stats(case$formula, con, query = "SELECT * FROM d", weights = w, pushdown = TRUE) else
      model_stats(case$formula, con, query = "SELECT * FROM d;", pushdown = TRUE)
    expect_same_stats(ours, theirs, label)
  }
}

test_that("SQLite computes the statistics of the data in memory", {
  d <- database_data()
  con <- sqlite_table(d)
  check_pushdown_cases(con, d)
  # The fit from sums in the database is the fit of the data.
  fit <- dornel_lm(y ~ x1 + x2 + f | g, con, query = "SELECT * FROM d", weights = w, pushdown = TRUE)
  levels <- list(f = sort(unique(na.omit(d$f))))
  expect_equal(coef(fit), coef(fit_stats(model_stats(y ~ x1 + x2 + f | g, d, weights = w, levels = levels))),
               tolerance = 1e-8)
})

test_that("PostgreSQL computes the statistics of the data in memory", {
  con <- postgres_connection()
  d <- database_data()
  DBI::dbWriteTable(con, "d", d, overwrite = TRUE, temporary = TRUE)
  check_pushdown_cases(con, d)
  reml <- dornel_lm(y ~ x1 + x2 + f | g, con, query = "SELECT * FROM d", lambda = "reml")
  # Both from their statistics alone; the statistics agree to 1e-10, and the
  # search for lambda on a flat criterion (x1 has a mean of 1e8 and an sd of
  # 3) moves the estimates by up to 1e-8.
  levels <- list(f = sort(unique(na.omit(d$f))))
  expect_equal(coef(reml), coef(fit_stats(model_stats(y ~ x1 + x2 + f | g, d, levels = levels), lambda = "reml")),
               tolerance = 1e-6)
})

test_that("a model of many columns is split into queries of at most 1000 items, as tasks", {
  set.seed(2)
  d <- as.data.frame(matrix(rnorm(200 * 50), 200, 50))
  d$y <- rowSums(d) + rnorm(200)
  con <- sqlite_table(d)
  formula <- y ~ . | V50
  ours <- model_stats(formula, con, query = "SELECT * FROM d", pushdown = TRUE)
  theirs <- model_stats(formula, d)
  queries <- sql_aggregates(sql_plan(theirs$layout, d, con), theirs$layout$shift, "SELECT * FROM d", TRUE)
  expect_length(queries, 2L)
  items <- vapply(queries, function(q) lengths(regmatches(q$sql, gregexpr(" AS [a-z][a-z0-9_]*(,| FROM)", q$sql))), 1L)
  expect_true(all(items <= 1000L))
  expect_same_stats(ours, theirs, "50 columns")
})

test_that("pushdown = NA falls back to fetching rows where SQL cannot compute the model, and says so", {
  con <- postgres_connection()
  d <- database_data(500)
  DBI::dbWriteTable(con, "d", d, overwrite = TRUE, temporary = TRUE)
  cases <- list(
    list(quote(model_stats(y ~ log(x2) + x1, con, query = "SELECT * FROM d", pushdown = p)), "the term 'log(x2)'"),
    list(quote(model_stats(y ~ x1, con, query = "SELECT * FROM d", subset = x2 > 0.5, pushdown = p)), "`subset`"),
    list(quote(model_stats(y ~ x1 + offset(x2), con, query = "SELECT * FROM d", pushdown = p)), "an offset"),
    list(quote(model_stats(y ~ x1, con, query = "SELECT * FROM d", weights = 2 * w, pushdown = p)), "the weights '2 * w'")
  )
  for (case in cases) {
    p <- NA
    expect_message(fetched <- eval(case[[1]]), case[[2]], fixed = TRUE, class = "dornel_no_pushdown")
    p <- FALSE
    expect_identical(fetched$S, eval(case[[1]])$S)
    p <- TRUE
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "dornel_no_pushdown")
  }
})

test_that("pushdown = NA fetches SQLite's rows, which is faster in this process; pushdown is checked first", {
  d <- database_data(500)
  con <- sqlite_table(d)
  expect_silent(by_default <- model_stats(y ~ log(x2) + x1, con, query = "SELECT * FROM d"))
  expect_identical(by_default$S, model_stats(y ~ log(x2) + x1, con, query = "SELECT * FROM d", pushdown = FALSE)$S)
  expect_error(model_stats(y ~ log(x2) + x1, con, query = "SELECT * FROM d", pushdown = TRUE), "the term 'log(x2)'",
               fixed = TRUE, class = "dornel_no_pushdown")
  expect_error(model_stats(y ~ x1, d, pushdown = TRUE), "needs data in a database", class = "dornel_bad_argument")
  expect_error(model_stats(y ~ x1, d, pushdown = "yes"), "`pushdown` must be NA, TRUE or FALSE", class = "dornel_bad_argument")
})

test_that("in the database, NULLs follow na.fail, negative weights are refused, odd names are quoted", {
  d <- database_data(500)
  con <- sqlite_table(d)
  expect_error(model_stats(y ~ x1 + x2, con, query = "SELECT * FROM d", na.action = na.fail, pushdown = TRUE),
               "2 rows with missing values", class = "dornel_missing_values")
  negative <- transform(d, w = ifelse(seq_along(w) == 400, -1, w))
  DBI::dbWriteTable(con, "negative", negative)
  expect_error(model_stats(y ~ x1, con, query = "SELECT * FROM negative", weights = w, pushdown = TRUE),
               "negative values", class = "dornel_bad_data")
  # A column name with a space and a quote, and a level with a quote.
  odd <- data.frame(`my "x"` = d$x2, `level f` = d$f, y = d$y, check.names = FALSE)
  DBI::dbWriteTable(con, "odd", odd)
  ours <- model_stats(y ~ `my "x"` + `level f`, con, query = "SELECT * FROM odd", pushdown = TRUE)
  theirs <- model_stats(y ~ `my "x"` + `level f`, odd)
  expect_same_stats(ours, theirs, "odd names")
  expect_identical(DBI::dbListTables(con), c("d", "negative", "odd"))
})

# 64-bit integers as the values they hold: ordinary, negative, epoch
# milliseconds (about 1.7e12), beyond 2^53 (about 3e18) and missing.
wide_integer_data <- function() {
  skip_if_not_installed("bit64")
  d <- data.frame(y = c(2.5, 1, 4, 3.5, 6, 5, 8, 7.5, 9, 11, 10, 12),
                  small = bit64::as.integer64(c(1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, NA)),
                  epoch = bit64::as.integer64("1700000000000") + bit64::as.integer64(c(0:10, 3) * 86400000),
                  huge = bit64::as.integer64("3000000000000000000") + bit64::as.integer64(c(0:11) * 1e15))
  d
}

as_doubles <- function(d) {
  wide <- vapply(d, inherits, NA, "integer64")
  d[wide] <- suppressWarnings(lapply(d[wide], as.double))
  d
}

test_that("64-bit integer columns are read as the numbers they hold, wherever chunks come from", {
  d <- wide_integer_data()
  reference <- lm(y ~ small + epoch, as_doubles(d))
  expect_equal(coef(dornel_lm(y ~ small + epoch, d)), coef(reference), tolerance = 1e-9)
  expect_equal(coef(dornel_lm(y ~ small + epoch, list(d[1:5, ], d[6:12, ]))), coef(reference), tolerance = 1e-9)
  chunks <- list(d[1:6, ], d[7:12, ])
  i <- 0
  from_function <- dornel_lm(y ~ small + epoch, function() if (i < 2) chunks[[i <<- i + 1]])
  expect_equal(coef(from_function), coef(reference), tolerance = 1e-9)
  # Beyond 2^53 a double keeps about 16 digits: said in a warning.
  expect_warning(fit <- dornel_lm(y ~ huge, d), "column 'huge' holds 64-bit integers beyond 2\\^53",
                 class = "dornel_integer64_digits")
  expect_equal(coef(fit), coef(lm(y ~ huge, as_doubles(d))), tolerance = 1e-6)
  # 2^53 is exact; 2^53 + 1, whose double is 2^53, is not.
  edge <- function(value) data.frame(y = c(1, 3, 2), x = bit64::as.integer64(c(value, "1", "2")))
  expect_silent(model_stats(y ~ x, edge("9007199254740992")))
  expect_warning(model_stats(y ~ x, edge("-9007199254740993")), "column 'x' holds 64-bit integers beyond 2\\^53",
                 class = "dornel_integer64_digits")
  con <- sqlite_table(d[c("y", "small")])
  DBI::dbExecute(con, "UPDATE d SET small = small * 1000000000") # beyond 2^31: integer64 when fetched
  expect_s3_class(DBI::dbGetQuery(con, "SELECT small FROM d")$small, "integer64")
  fetched <- dornel_lm(y ~ small, con, query = "SELECT * FROM d")
  expect_equal(unname(coef(fetched)), unname(coef(lm(y ~ I(small * 1e9), as_doubles(d)))), tolerance = 1e-9)
})

test_that("PostgreSQL's BIGINT and NaN read as lm() reads the fetched rows; a closed connection is named", {
  con <- postgres_connection()
  d <- wide_integer_data()
  DBI::dbWriteTable(con, "wide", as_doubles(d)[c("y", "small", "epoch")], overwrite = TRUE, temporary = TRUE)
  DBI::dbExecute(con, "ALTER TABLE wide ALTER COLUMN small TYPE BIGINT, ALTER COLUMN epoch TYPE BIGINT")
  reference <- lm(y ~ small + epoch, as_doubles(d))
  for (pushdown in c(FALSE, TRUE)) {
    fit <- dornel_lm(y ~ small + epoch, con, query = "SELECT * FROM wide", pushdown = pushdown)
    expect_equal(coef(fit), coef(reference), tolerance = 1e-8, label = paste("pushdown", pushdown))
  }
  # NaN is a value in PostgreSQL and missing in R: the row is left out and counted.
  DBI::dbExecute(con, "UPDATE wide SET y = 'NaN' WHERE small = 3")
  fetched <- model_stats(y ~ small + epoch, con, query = "SELECT * FROM wide -- every row", pushdown = FALSE)
  pushed <- model_stats(y ~ small + epoch, con, query = "SELECT * FROM wide -- every row", pushdown = TRUE)
  expect_identical(c(pushed$nobs, pushed$na_dropped), c(10, 2))
  expect_same_stats(pushed, fetched, "NaN")
  closed <- DBI::dbConnect(RPostgres::Postgres(), dbname = Sys.getenv("DORNEL_PG_DBNAME", "dornel_test"))
  DBI::dbDisconnect(closed)
  expect_error(model_stats(y ~ small, closed, query = "SELECT * FROM wide"), "closed", class = "dornel_bad_argument")
})

test_that("text in a numeric database column is an error naming the column, fetched or pushed down", {
  d <- database_data(200)
  con <- sqlite_table(d[c("y", "x1", "x2")])
  DBI::dbExecute(con, "UPDATE d SET x2 = 'abc' WHERE rowid = 150")
  expect_error(model_stats(y ~ x1 + x2, con, query = "SELECT * FROM d", chunk_rows = 50),
               "chunk [0-9]+: column 'x2' holds text", class = "dornel_bad_data")
  expect_error(model_stats(y ~ x1 + x2, con, query = "SELECT * FROM d", pushdown = TRUE, chunk_rows = 50),
               "column 'x2' holds text in 1 row", class = "dornel_bad_data")
})

test_that("a query ending in a comment is pushed down; a closed connection is named", {
  d <- database_data(300)
  con <- sqlite_table(d)
  commented <- model_stats(y ~ x1 + f, con, query = "SELECT * FROM d -- every row", pushdown = TRUE)
  expect_same_stats(commented, model_stats(y ~ x1 + f, con, query = "SELECT * FROM d", pushdown = TRUE), "comment")
  closed <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbDisconnect(closed)
  expect_error(model_stats(y ~ x1, closed, query = "SELECT * FROM d"), "closed", class = "dornel_bad_argument")
})

test_that("a later pass over a table that changed since the fit is an error, not other rows' values", {
  d <- database_data(300)
  for (con in list(sqlite_table(d), tryCatch(postgres_connection(), condition = function(e) NULL))) {
    if (is.null(con)) next
    DBI::dbWriteTable(con, "changing", d, overwrite = TRUE, temporary = !inherits(con, "SQLiteConnection"))
    fit <- dornel_lm(y ~ x1 + x2, con, query = "SELECT * FROM changing", pushdown = FALSE, refine = FALSE)
    expect_length(residuals(fit), nobs(fit))
    DBI::dbAppendTable(con, "changing", d[1:50, ])
    for (pass in list(residuals, fitted, function(fit) vcov(fit, type = "HC1"))) {
      expect_error(pass(fit), "the data changed after they were read", class = "dornel_data_changed")
    }
  }
})

test_that("groups that the first rows lack come from the database's sums, in the order of the whole data", {
  d <- database_data(400)
  d$k2 <- ifelse(seq_len(400) > 300, d$k + 10, d$k) # groups 11 to 15 only in the last rows
  con <- sqlite_table(d)
  pushed <- model_stats(y ~ x1 + x2 | factor(k2), con, query = "SELECT * FROM d", pushdown = TRUE, chunk_rows = 50)
  in_memory <- model_stats(y ~ x1 + x2 | factor(k2), d)
  expect_identical(pushed$layout$factors[["factor(k2)"]]$levels, as.character(sort(unique(d$k2))))
  expect_same_stats(pushed, in_memory, "groups found in the sums")
  by_groups <- model_stats(y ~ x2 | factor(k2), con, query = "SELECT * FROM d", pushdown = TRUE, chunk_rows = 50)
  expect_equal(coef(fit_stats(by_groups)), coef(lm(y ~ x2 + factor(k2), d)), tolerance = 1e-8)
})

# A connection of a class of its own over `con`, whose dialect writes
# `double` casts, lower-case functions and output names of its own, and
# reads a first chunk with LIMIT (each first read recorded in `said`).
other_engine <- function(con, double, said, env = parent.frame()) {
  class_name <- paste0("dornelTest", class(con)[1L])
  methods::setClass(class_name, contains = class(con)[1L], where = globalenv())
  withr::defer(methods::removeClass(class_name, where = globalenv()), envir = env)
  registerS3method("sql_dialect", class_name, function(con) {
    new_dialect("test", double = double, functions = c(ln = "ln", exp = "exp", abs = "abs", sqrt = "sqrt", floor = "floor"),
                alias = function(name) paste0("out_", name),
                first_read = function(query, rows) {
                  said$first_reads <- c(said$first_reads, query)
                  sprintf("SELECT * FROM (%s) AS first_rows LIMIT %d", query, rows)
                },
                check_numbers = if (inherits(con, "SQLiteConnection")) check_sqlite_numbers else function(...) invisible())
  }, envir = asNamespace("dornel"))
  methods::new(class_name, con)
}

test_that("a database engine whose SQL differs is one method of sql_dialect(): its casts, functions and output names", {
  d <- database_data()
  said <- new.env()
  other <- other_engine(sqlite_table(d), function(x) sprintf("CAST(%s AS REAL)", x), said)
  # Pushed down by default, unlike SQLite's own dialect.
  levels <- list(f = sort(unique(na.omit(d$f))))
  expect_same_stats(model_stats(y ~ x1 + x2 + f | g, other, query = "SELECT * FROM d", weights = w),
                    model_stats(y ~ x1 + x2 + f | g, d, weights = w, levels = levels), "another dialect")
  expect_identical(said$first_reads, "SELECT * FROM d")
  queries <- sql_aggregates(sql_plan(model_stats(y ~ x1 | g, d)$layout, d, other), c(0, 1e8, 0), "SELECT * FROM d", TRUE)
  expect_match(queries[[1L]]$sql, "CAST(`x1` AS REAL)", fixed = TRUE)
  expect_match(queries[[1L]]$sql, "AS out_weight_sum", fixed = TRUE)
  expect_no_match(queries[[1L]]$sql, "DOUBLE PRECISION", fixed = TRUE)
  # The IRLS passes too, in PostgreSQL.
  pg <- postgres_connection()
  b <- transform(MASS::birthwt, race = c("white", "black", "other")[race])
  DBI::dbWriteTable(pg, "b", b, overwrite = TRUE, temporary = TRUE)
  other <- other_engine(pg, function(x) sprintf("CAST(%s AS DOUBLE PRECISION)", x), said)
  ours <- dornel_glm(low ~ age + lwt + race, other, binomial(), query = "SELECT * FROM b")
  expect_true(ours$iterated_in_database)
  expect_equal(coef(ours), coef(glm(low ~ age + lwt + race, binomial(), b)), tolerance = 1e-8)
})
