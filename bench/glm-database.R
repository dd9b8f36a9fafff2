# Logistic regression on a PostgreSQL table: each IRLS iteration an
# aggregate query in the database (pushdown = TRUE) against fetching the
# rows in chunks each iteration and reducing them in R (pushdown = FALSE),
# each in a fresh R process: time, and the peak resident memory of the R
# process before and after. 10^7 rows of 10 regressors (--quick: 10^6), on
# the server on this machine's local socket (database DORNEL_PG_DBNAME or
# "dornel_test"). Run from the package root: Rscript bench/glm-database.R [--quick]
source(file.path("bench", "fresh-process.R"))
quick <- "--quick" %in% commandArgs(TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
rows <- if (quick) 1e6 else 1e7
pg <- tryCatch(eval(parse(text = pg_connect)), error = identity)
if (inherits(pg, "error")) {
  cat("PostgreSQL: no server (", conditionMessage(pg), "); skipped\n", sep = "")
  quit(save = "no")
}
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
DBI::dbDisconnect(pg)
formula_text <- paste("y ~", paste0("x", 1:10, collapse = " + "))
runs <- lapply(c(pushdown = TRUE, fetch = FALSE), function(pushdown) {
  code <- c(pg_connect,
            sprintf("run <- function() dornel_glm(%s, con, binomial(), query = 'SELECT * FROM %s', pushdown = %s, chunk_rows = 100000)",
                    formula_text, table, pushdown))
  in_fresh_process(code, character())
})
out <- do.call(rbind, runs)
out$memory_mb <- out$peak_after_mb - out$peak_before_mb
cat(sprintf("R %s; PostgreSQL %s, %s rows, logistic regression on 10 regressors\n", getRversion(),
            DBI::dbGetQuery(eval(parse(text = pg_connect)), "SHOW server_version")[[1]], format(rows, big.mark = ",")))
print(format(out[c("seconds", "peak_before_mb", "peak_after_mb", "memory_mb")], digits = 3))
cat(sprintf("fetch / pushdown: %.2fx\n", out["fetch", "seconds"] / out["pushdown", "seconds"]))
