# A two-shard ClickHouse cluster (tools/clickhouse-cluster.sh): every sum
# computed on the shards, the rows never fetched.

birthwt_frame <- function() {
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race], trials = 1 + ptl)
  d$id <- seq_len(nrow(d))
  d
}

test_that("in ClickHouse the statistics are computed on one server and over a Distributed table, equal to the data frame's", {
  cons <- clickhouse_connections()
  d <- birthwt_frame()
  clickhouse_tables(cons, d, "birthwt")
  same_stats <- function(ours, theirs, label) {
    expect_equal(ours$n, theirs$n, label = label)
    expect_equal(ours$shift + ours$centre, theirs$shift + theirs$centre, tolerance = 1e-12, label = label)
    expect_lt(stats_difference(ours, theirs), 1e-12)
  }
  formula <- bwt ~ age * smoke + lwt + I(lwt^2) + race
  in_memory <- model_stats(formula, d)
  one_server <- model_stats(formula, cons[[1]], query = "SELECT * FROM birthwt_all", pushdown = TRUE)
  same_stats(one_server, in_memory, "one server")
  distributed <- model_stats(formula, cons[[1]], query = "SELECT * FROM birthwt", pushdown = TRUE)
  same_stats(distributed, in_memory, "Distributed table")
  # One task per shard's own table, the statistics added.
  by_shard <- lapply(cons, function(con) model_stats(formula, con, query = "SELECT * FROM birthwt_local", levels = list(race = sort(unique(d$race)))))
  same_stats(by_shard[[1]] + by_shard[[2]], in_memory, "shards added")
  # A db_source() whose tasks connect for themselves, one query each.
  port <- as.integer(strsplit(Sys.getenv("DORNEL_CH_PORTS"), ",")[[1]])[1]
  source <- db_source(function() DBI::dbConnect(RClickhouse::clickhouse(), host = "127.0.0.1", port = port),
                      c("SELECT * FROM birthwt WHERE id <= 100", "SELECT * FROM birthwt WHERE id > 100"))
  same_stats(model_stats(formula, source), in_memory, "db_source()")
  # A query other than a whole table, and weights.
  weighted <- model_stats(bwt ~ age + race, cons[[1]], query = "SELECT * FROM birthwt WHERE age > 20", weights = trials)
  same_stats(weighted, model_stats(bwt ~ age + race, subset(d, age > 20), weights = trials), "a filter, weights")
})

test_that("in ClickHouse least squares, fixed effects and instruments are fitted as from the data frame", {
  cons <- clickhouse_connections()
  d <- birthwt_frame()
  clickhouse_tables(cons, d, "birthwt")
  cases <- list(
    list(bwt ~ age * smoke + lwt + race, NULL),
    list(bwt ~ age + lwt + smoke, quote(trials)),
    list(bwt ~ age + lwt | race, NULL),
    list(bwt ~ age + lwt | race + smoke, NULL),
    list(bwt ~ smoke | race | lwt ~ age + ui, NULL)
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    # Two factors: the redundant level of the first is said, as for the data frame.
    theirs <- suppressMessages(eval(bquote(dornel_lm(.(case[[1]]), d, weights = .(case[[2]])))))
    for (table in c("birthwt_all", "birthwt")) {
      ours <- suppressMessages(eval(bquote(dornel_lm(.(case[[1]]), cons[[1]], query = .(paste("SELECT * FROM", table)), weights = .(case[[2]])))))
      expect_equal(coef(ours), coef(theirs), tolerance = 1e-10, label = paste(label, table))
      expect_equal(vcov(ours), vcov(theirs), tolerance = 1e-9, label = paste(label, table))
    }
  }
  expect_equal(coef(dornel_lm(bwt ~ age + race, cons[[1]], query = "SELECT * FROM birthwt")), coef(lm(bwt ~ age + race, d)),
               tolerance = 1e-10)
})

test_that("in ClickHouse the logistic and Poisson iterations run on the shards, equal to glm()", {
  cons <- clickhouse_connections()
  d <- birthwt_frame()
  clickhouse_tables(cons, d, "birthwt")
  cases <- list(
    list(low ~ age + lwt + race + smoke, binomial(), NULL),
    list(low ~ age * smoke + race, binomial(), quote(trials)),
    list(ftv ~ age + lwt + race, poisson(), NULL)
  )
  for (case in cases) {
    theirs <- eval(bquote(glm(.(case[[1]]), .(case[[2]]), d, weights = .(case[[3]]))))
    for (table in c("birthwt_all", "birthwt")) {
      label <- paste(deparse1(case[[1]]), case[[2]]$family, table)
      ours <- eval(bquote(dornel_glm(.(case[[1]]), cons[[1]], .(case[[2]]), query = .(paste("SELECT * FROM", table)),
                                     pushdown = TRUE, weights = .(case[[3]]))))
      expect_equal(coef(ours), coef(theirs), tolerance = 1e-10, label = label)
      expect_equal(c(deviance(ours), AIC(ours), ours$iter), c(deviance(theirs), AIC(theirs), theirs$iter), tolerance = 1e-10, label = label)
      expect_equal(vcov(ours), vcov(theirs), tolerance = 1e-8, label = label)
    }
  }
})

test_that("rows are never fetched from ClickHouse: what the database cannot compute is refused, whatever `pushdown` is", {
  cons <- clickhouse_connections()
  d <- birthwt_frame()
  clickhouse_tables(cons, d, "birthwt")
  query <- "SELECT * FROM birthwt"
  not_fetched <- "the rows of ClickHouse are not fetched: its R client reads a whole result into memory"
  expect_error(dornel_lm(bwt ~ log(age), cons[[1]], query = query), paste("the term 'log\\(age\\)' cannot be computed in the database, and", not_fetched),
               class = "dornel_no_pushdown")
  expect_error(dornel_lm(bwt ~ age, cons[[1]], query = query, pushdown = FALSE), paste("`pushdown = FALSE`, but", not_fetched),
               class = "dornel_no_pushdown")
  expect_error(dornel_glm(low ~ age, cons[[1]], binomial("probit"), query = query),
               "the iterations of the binomial family with the probit link cannot be computed in the database, and the rows of ClickHouse are not fetched",
               class = "dornel_no_pushdown")
  expect_error(dornel_lm(bwt ~ age, cons[[1]], query = query, subset = age > 20), "`subset` cannot be computed", class = "dornel_no_pushdown")
  # What needs a pass over the rows after the fit.
  fit <- dornel_lm(bwt ~ age + race, cons[[1]], query = query)
  expect_error(vcov(fit, type = "HC1"), "not fetched from ClickHouse", class = "dornel_no_pushdown")
  expect_error(residuals(fit), "not fetched from ClickHouse", class = "dornel_no_pushdown")
})

test_that("bad values in ClickHouse are left out as lm() leaves them, or refused; a failing query is a classed error", {
  cons <- clickhouse_connections()
  d <- data.frame(id = 1:40, x = c(seq(0.5, 19.5, by = 0.5)[-7], NaN, 3), y = sin(1:40) + 1:40 / 10)
  d$big <- as.numeric(d$id) * 3e12 # whole numbers whose squares overflow 64-bit integers
  d$x[5] <- NA
  DBI::dbWriteTable(cons[[1]], "bad_values", d, overwrite = TRUE, row.names = FALSE)
  DBI::dbExecute(cons[[1]], "DROP TABLE IF EXISTS big_integers")
  DBI::dbExecute(cons[[1]], "CREATE TABLE big_integers ENGINE = TinyLog AS SELECT id, toInt64(big) AS big, y FROM bad_values")
  # NaN and NULL rows are left out and counted, as lm() leaves out NA.
  kept <- d
  kept$x[is.nan(kept$x)] <- NA
  fit <- dornel_lm(y ~ x, cons[[1]], query = "SELECT * FROM bad_values")
  expect_equal(coef(fit), coef(lm(y ~ x, kept)), tolerance = 1e-10)
  expect_equal(nobs(fit), 38L)
  # 64-bit integers summed as doubles: no wrapped sums.
  expect_equal(coef(dornel_lm(y ~ big + I(big^2), cons[[1]], query = "SELECT * FROM big_integers")), coef(lm(y ~ big + I(big^2), d)),
               tolerance = 1e-6)
  DBI::dbExecute(cons[[1]], "DROP TABLE IF EXISTS infinite_values")
  DBI::dbExecute(cons[[1]], "CREATE TABLE infinite_values ENGINE = TinyLog AS SELECT id, if(id = 3, inf, y) AS y, x FROM bad_values")
  expect_error(dornel_lm(y ~ id, cons[[1]], query = "SELECT * FROM infinite_values"), "infinite", class = "dornel_bad_data")
  # A shard that cannot be reached: an error, never the other shard's sums alone.
  DBI::dbExecute(cons[[1]], "DROP TABLE IF EXISTS bad_values_down")
  DBI::dbExecute(cons[[1]], "CREATE TABLE bad_values_down AS bad_values ENGINE = Distributed(dornel_down, default, bad_values)")
  expect_error(dornel_lm(y ~ id, cons[[1]], query = "SELECT * FROM bad_values_down"), "the database could not run a query of the model",
               class = "dornel_query_failed")
  # A table that does not exist (RClickhouse closes the connection on an error).
  con <- clickhouse_connections()[[2]]
  expect_error(model_stats(y ~ id, con, query = "SELECT * FROM bad_values WHERE no_such_column > 0", pushdown = TRUE),
               class = "dornel_query_failed")
})
