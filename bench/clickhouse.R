# Statistics and IRLS in a two-shard ClickHouse cluster against PostgreSQL
# pushed down, each fit in a fresh R process, taking turns, three runs
# each: model_stats() of 10 regressors on 10^7 rows (and the time of its
# aggregate query alone), a logistic regression on the same rows; with
# --large instead, 10^8 rows generated in the servers: least squares with a
# 1000-level factor as fixed effects, and the logistic regression, with the
# R process's peak memory (one run each; about 8 minutes with the rows'
# generation).
#
# The cluster: taskset -c 0,1 tools/clickhouse-cluster.sh start DIR, and
# export what it prints (DORNEL_CH_PORTS); PostgreSQL as for
# bench/glm-database.R (its table of 10^7 rows is made there), pinned to the
# same two cores. The tables are made here, in the servers, once.
# Run from the package root: taskset -c 0,1 Rscript bench/clickhouse.R [--large]
source(file.path("bench", "fresh-process.R"))
large <- "--large" %in% commandArgs(TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
ports <- as.integer(strsplit(Sys.getenv("DORNEL_CH_PORTS"), ",")[[1]])
if (length(ports) < 2L) {
  cat("no ClickHouse cluster: start one with tools/clickhouse-cluster.sh and export DORNEL_CH_PORTS; skipped\n")
  quit(save = "no")
}
ch_connect <- sprintf('con <- DBI::dbConnect(RClickhouse::clickhouse(), host = "127.0.0.1", port = %dL)', ports[1])
shards <- lapply(ports, function(port) DBI::dbConnect(RClickhouse::clickhouse(), host = "127.0.0.1", port = port))
regressors <- paste0("x", 1:10)
formula_text <- paste("y ~", paste(regressors, collapse = " + "))

# The rows dealt between the shards by id, each shard's own MergeTree table
# and a Distributed table over them, generated in the servers.
cluster_table <- function(rows) {
  name <- sprintf("dornel_bench_%d", as.integer(log10(rows)))
  if (DBI::dbExistsTable(shards[[1]], name)) return(name)
  cat(sprintf("creating %s rows in ClickHouse ...\n", format(rows, big.mark = ",", scientific = FALSE)))
  xs <- sprintf("(rand(%d) / 4294967295 * 2 - 1) AS x%d", 1:10, 1:10)
  eta <- paste(sprintf("%.2f * x%d", seq(-0.5, 0.5, length.out = 10), 1:10), collapse = " + ")
  columns <- paste(c("number AS id", xs, "toString(number % 1000) AS g",
                     sprintf("toFloat64(rand(11) / 4294967295 < 1 / (1 + exp(-(%s)))) AS y", eta)), collapse = ", ")
  for (i in seq_along(shards)) {
    DBI::dbExecute(shards[[i]], sprintf("CREATE TABLE %s_local (id UInt64, %s, g String, y Float64) ENGINE = MergeTree ORDER BY id",
                                        name, paste(sprintf("x%d Float64", 1:10), collapse = ", ")))
    DBI::dbExecute(shards[[i]], sprintf("INSERT INTO %1$s_local SELECT %2$s FROM system.numbers WHERE number %% %3$d = %4$d LIMIT %5$.0f",
                                        name, columns, length(shards), i - 1L, rows / length(shards)))
  }
  DBI::dbExecute(shards[[1]], sprintf("CREATE TABLE %1$s AS %1$s_local ENGINE = Distributed(dornel, default, %1$s_local, id)", name))
  name
}

cat(sprintf("R %s on cores %s; ClickHouse %s, two shards on 127.0.0.1\n", getRversion(), process_cores(),
            DBI::dbGetQuery(shards[[1]], "SELECT version() AS v")$v))
glm_code <- function(connect, query) {
  c(connect, sprintf("run <- function() dornel_glm(%s, con, binomial(), query = '%s', pushdown = TRUE)", formula_text, query))
}

if (large) {
  table <- cluster_table(1e8)
  ways <- list(least_squares = c(ch_connect, sprintf("run <- function() dornel_lm(%s | g, con, query = 'SELECT * FROM %s')", formula_text, table)),
               logistic = glm_code(ch_connect, paste("SELECT * FROM", table)))
  cat("\n100,000,000 rows, one run each: least squares with 1000 groups as fixed effects, and the logistic regression\n")
  print(format(race_fresh(ways, times = 1L)[c("seconds", "memory_mb")], digits = 3))
  quit(save = "no")
}

table <- cluster_table(1e7)
pg_table <- "dornel_glm_bench_10000000"
pg <- tryCatch(eval(parse(text = pg_connect)), error = identity)
have_pg <- !inherits(pg, "error") && DBI::dbExistsTable(pg, pg_table)
if (!have_pg) cat("PostgreSQL or its table of 10^7 rows (bench/glm-database.R makes it) missing: ClickHouse alone\n")

# The statistics' aggregate query alone, as model_stats() sends it, timed
# on its own: what the package adds is the rest.
queries <- character()
invisible(suppressMessages(trace(DBI::dbGetQuery, tracer = quote(queries <<- c(queries, statement)), print = FALSE,
                                 where = asNamespace("DBI"))))
invisible(dornel::model_stats(stats::as.formula(formula_text), shards[[1]], query = paste("SELECT * FROM", table)))
invisible(suppressMessages(untrace(DBI::dbGetQuery, where = asNamespace("DBI"))))
aggregate_sql <- queries[which.max(nchar(queries))]
aggregate_seconds <- sapply(1:3, function(i) system.time(DBI::dbGetQuery(shards[[1]], aggregate_sql))[["elapsed"]])

stats_code <- function(connect, query) c(connect, sprintf("run <- function() model_stats(%s, con, query = '%s')", formula_text, query))
ways <- list(clickhouse = stats_code(ch_connect, paste("SELECT * FROM", table)))
if (have_pg) ways$postgresql <- stats_code(pg_connect, paste("SELECT * FROM", pg_table))
stats_times <- race_fresh(ways)
cat("\nmodel_stats(), 10 regressors, 10,000,000 rows\n")
print(format(stats_times[c("seconds", "range", "memory_mb")], digits = 3))
cat(sprintf("the aggregate query alone: %.2f s (%.2f-%.2f); model_stats() / the query: %.2fx\n", median(aggregate_seconds),
            min(aggregate_seconds), max(aggregate_seconds), stats_times["clickhouse", "seconds"] / median(aggregate_seconds)))
if (have_pg) cat(sprintf("PostgreSQL / ClickHouse: %.1fx\n", stats_times["postgresql", "seconds"] / stats_times["clickhouse", "seconds"]))

ways <- list(clickhouse = glm_code(ch_connect, paste("SELECT * FROM", table)))
if (have_pg) ways$postgresql <- glm_code(pg_connect, paste("SELECT * FROM", pg_table))
glm_times <- race_fresh(ways)
cat("\ndornel_glm(), logistic, 10 regressors, 10,000,000 rows\n")
print(format(glm_times[c("seconds", "range", "memory_mb")], digits = 3))
if (have_pg) cat(sprintf("PostgreSQL / ClickHouse: %.1fx\n", glm_times["postgresql", "seconds"] / glm_times["clickhouse", "seconds"]))

