# Data for the model-layer tests: a numeric column with a large mean, a
# uniform one, a factor in the first block, a grouping factor and weights.
model_data <- function(n = 700, seed = 42) {
  set.seed(seed)
  d <- data.frame(
    x1 = rnorm(n, mean = 1e4, sd = 2),
    x2 = runif(n),
    f = sample(c("lo", "mid", "hi"), n, replace = TRUE),
    g = sample(sprintf("g%02d", 1:15), n, replace = TRUE),
    w = rexp(n),
    stringsAsFactors = FALSE
  )
  d$y <- 3 + 0.2 * d$x1 - d$x2 + (d$f == "hi") + rnorm(15)[as.integer(factor(d$g))] + rnorm(n)
  d
}

# Relative difference of the cross-product matrices that a fit uses.
stats_difference <- function(a, b) max(abs(a$S - b$S)) / max(abs(b$S))

# The column means of a "dornel_stats" object's dense columns.
stats_mean <- function(s) s$shift + s$centre

# The raw cross-products [X Z y]'W[X Z y] of a "dornel_stats" object.
raw_crossprod <- function(s) {
  raw <- s$S + s$n * tcrossprod(stats_mean(s))
  unname(raw)
}

# The design with a column for every level of every factor, as the
# statistics hold it.
full_coding <- function(formula, d) {
  factors <- intersect(all.vars(formula), names(Filter(function(v) is.character(v) || is.factor(v), d)))
  d[factors] <- lapply(d[factors], factor)
  model.matrix(formula, d, contrasts.arg = lapply(d[factors], contrasts, contrasts = FALSE))
}

# Splits a data frame into k consecutive parts.
in_parts <- function(d, k) unname(split(d, cut(seq_len(nrow(d)), k, labels = FALSE)))


# A connection to the PostgreSQL server that CI starts (database
# DORNEL_PG_DBNAME, by default "dornel_test", over the local socket or
# PGHOST), closed when the test ends; the test is skipped, saying why, where
# there is none.
postgres_connection <- function(env = parent.frame()) {
  testthat::skip_if_not_installed("RPostgres")
  # Without TZ, loading the client asks systemd for the time zone.
  if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
  con <- tryCatch(DBI::dbConnect(RPostgres::Postgres(), dbname = Sys.getenv("DORNEL_PG_DBNAME", "dornel_test"),
                                 timezone_out = "UTC"),
                  error = identity)
  if (inherits(con, "error")) testthat::skip(paste("no PostgreSQL server:", conditionMessage(con)))
  withr::defer(DBI::dbDisconnect(con), envir = env)
  con
}

# Connections to the shards of the two-shard ClickHouse cluster that CI
# starts (tools/clickhouse-cluster.sh; their native ports in
# DORNEL_CH_PORTS), closed when the test ends; skipped, saying why, where
# there is none.
clickhouse_connections <- function(env = parent.frame()) {
  testthat::skip_if_not_installed("RClickhouse")
  ports <- Sys.getenv("DORNEL_CH_PORTS")
  if (!nzchar(ports)) testthat::skip("no ClickHouse cluster: start one with tools/clickhouse-cluster.sh and export what it prints")
  lapply(as.integer(strsplit(ports, ",")[[1]]), function(port) {
    con <- tryCatch(DBI::dbConnect(RClickhouse::clickhouse(), host = "127.0.0.1", port = port), error = identity)
    if (inherits(con, "error")) testthat::skip(sprintf("no ClickHouse server on port %d: %s", port, conditionMessage(con)))
    withr::defer(if (DBI::dbIsValid(con)) DBI::dbDisconnect(con), envir = env)
    con
  })
}

# `d` in the cluster: its rows dealt between the shards' tables `<name>_local`,
# a Distributed table `name` over them, and all of them in `<name>_all` on
# the first server.
clickhouse_tables <- function(cons, d, name) {
  shard <- rep(seq_along(cons), length.out = nrow(d))
  for (i in seq_along(cons)) {
    DBI::dbWriteTable(cons[[i]], paste0(name, "_local"), d[shard == i, , drop = FALSE], overwrite = TRUE, row.names = FALSE)
  }
  DBI::dbWriteTable(cons[[1]], paste0(name, "_all"), d, overwrite = TRUE, row.names = FALSE)
  DBI::dbExecute(cons[[1]], sprintf("DROP TABLE IF EXISTS %s", name))
  DBI::dbExecute(cons[[1]], sprintf("CREATE TABLE %1$s AS %1$s_local ENGINE = Distributed(dornel, default, %1$s_local)", name))
  invisible(name)
}
