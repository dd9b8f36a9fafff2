# Logistic regression on a PostgreSQL table: each IRLS iteration an
# aggregate query in the database (pushdown = TRUE) against fetching the
# rows in chunks each iteration and reducing them in R (pushdown = FALSE),
# each in a fresh R process, taking turns, three runs each: time, and the
# peak resident memory of the R process before and after. 10^6 and 10^7 rows
# of 10 regressors (--quick: 10^6 only), on the server on this machine's
# local socket (database DORNEL_PG_DBNAME or "dornel_test"). The server's
# parallel workers count among the cores: pin the server to the two cores
# the R process runs on (taskset -a -p -c 0,1 on the postmaster and its
# processes); the table's header says which cores it had. Last, at 10^6 rows,
# a query that joins a second table: its columns stored once in a table
# that the iterations read, against computing them from the query in each
# iteration (a read-only session, where no table can be made) and fetching.
# Run from the package root: taskset -c 0,1 Rscript bench/glm-database.R [--quick | --join-only]
source(file.path("bench", "fresh-process.R"))
quick <- "--quick" %in% commandArgs(TRUE)
join_only <- "--join-only" %in% commandArgs(TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
pg <- tryCatch(eval(parse(text = pg_connect)), error = identity)
if (inherits(pg, "error")) {
  cat("PostgreSQL: no server (", conditionMessage(pg), "); skipped\n", sep = "")
  quit(save = "no")
}
bench_table <- function(rows) {
  table <- sprintf("dornel_glm_bench_%d", as.integer(rows))
  if (!DBI::dbExistsTable(pg, table)) {
    cat(sprintf("creating %s rows in PostgreSQL ...\n", format(rows, big.mark = ",")))
    xs <- paste(sprintf("random() * 2 - 1 AS x%d", 1:10), collapse = ", ")
    DBI::dbExecute(pg, sprintf("CREATE TABLE %s AS SELECT %s FROM generate_series(1, %d)", table, xs, as.integer(rows)))
    eta <- paste(sprintf("%.2f * x%d", seq(-0.5, 0.5, length.out = 10), 1:10), collapse = " + ")
    DBI::dbExecute(pg, sprintf("ALTER TABLE %s ADD COLUMN y double precision", table))
    DBI::dbExecute(pg, sprintf("UPDATE %s SET y = CASE WHEN random() < 1 / (1 + exp(-(%s))) THEN 1 ELSE 0 END", table, eta))
    DBI::dbExecute(pg, sprintf("VACUUM ANALYZE %s", table))
  }
  table
}
server_cores <- process_cores(DBI::dbGetQuery(pg, "SELECT pg_backend_pid() AS pid")$pid)
cat(sprintf("R %s; PostgreSQL %s (its processes on cores %s; R on %s); logistic regression on 10 regressors; medians of three, range in brackets\n",
            getRversion(), DBI::dbGetQuery(pg, "SHOW server_version")[[1]], server_cores, process_cores()))
formula_text <- paste("y ~", paste0("x", 1:10, collapse = " + "))
for (rows in if (join_only) numeric() else if (quick) 1e6 else c(1e6, 1e7)) {
  table <- bench_table(rows)
  code <- function(pushdown) {
    c(pg_connect,
      sprintf("run <- function() dornel_glm(%s, con, binomial(), query = 'SELECT * FROM %s', pushdown = %s, chunk_rows = 100000)",
              formula_text, table, pushdown))
  }
  summary <- race_fresh(list(pushdown = code(TRUE), fetch = code(FALSE)))
  cat(sprintf("\n%s rows\n", format(rows, big.mark = ",", scientific = FALSE)))
  print(format(summary, digits = 3))
  cat(sprintf("fetch / pushdown: %.2fx\n", summary["fetch", "seconds"] / summary["pushdown", "seconds"]))
}

# A join: the 10^6-row table and a lookup of 1000 rows by a key computed from x1.
table <- bench_table(1e6)
if (!DBI::dbExistsTable(pg, "dornel_glm_bench_lookup")) {
  invisible(DBI::dbExecute(pg, "CREATE TABLE dornel_glm_bench_lookup AS SELECT k, random() AS u FROM generate_series(0, 1000) AS k"))
  invisible(DBI::dbExecute(pg, "VACUUM ANALYZE dornel_glm_bench_lookup"))
}
query <- sprintf("SELECT t.*, l.u FROM %s AS t JOIN dornel_glm_bench_lookup AS l ON l.k = FLOOR((t.x1 + 1) * 500)", table)
code <- function(setting, pushdown) {
  c(pg_connect, setting,
    sprintf("run <- function() suppressMessages(dornel_glm(%s + u, con, binomial(), query = '%s', pushdown = %s, chunk_rows = 100000))",
            formula_text, query, pushdown))
}
ways <- list(stored = code("", TRUE), from_query = code("DBI::dbExecute(con, 'SET default_transaction_read_only = on')", TRUE),
             fetch = code("", FALSE))
summary <- race_fresh(ways)[c("seconds", "range")]
cat("\n1,000,000 rows joined with a lookup table (one more regressor from it)\n")
print(format(summary, digits = 3))
cat(sprintf("fetch / stored: %.2fx; computed from the query / stored: %.2fx\n", summary["fetch", "seconds"] / summary["stored", "seconds"],
            summary["from_query", "seconds"] / summary["stored", "seconds"]))
