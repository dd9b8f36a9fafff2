# Statistics of data in a database: computed inside it (pushdown = TRUE),
# against fetching the rows in chunks and reducing them in R
# (pushdown = FALSE), each in a fresh R process: time, and the peak
# resident memory of the R process before and after.
#   1. PostgreSQL (a server on this machine's local socket, database
#      DORNEL_PG_DBNAME or "dornel_test"), 1e7 rows: 9 numeric columns, the
#      response and a text factor of 1000 groups; y ~ x1 + ... + x9 | g.
#   2. SQLite, in the same process, 1e6 rows of the same model.
# Run from the package root: Rscript bench/database.R [--quick]
source(file.path("bench", "fresh-process.R"))
quick <- "--quick" %in% commandArgs(TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
formula_text <- "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 | g"
columns_sql <- paste(sprintf("random() * %d AS x%d", 1:9, 1:9), collapse = ", ")

compare <- function(label, connect_code, query) {
  runs <- lapply(c(pushdown = TRUE, fetch = FALSE), function(pushdown) {
    code <- c(connect_code,
              sprintf("run <- function() model_stats(%s, con, query = %s, pushdown = %s, chunk_rows = 100000)",
                      formula_text, deparse(query), pushdown))
    in_fresh_process(code, character())
  })
  table <- do.call(rbind, runs)
  table$memory_mb <- table$peak_after_mb - table$peak_before_mb
  cat(label, "\n")
  print(format(table[c("seconds", "peak_before_mb", "peak_after_mb", "memory_mb")], digits = 3))
  cat(sprintf("fetch / pushdown: %.2fx\n\n", table["fetch", "seconds"] / table["pushdown", "seconds"]))
}

rows_pg <- if (quick) 1e6 else 1e7
pg <- tryCatch(eval(parse(text = pg_connect)), error = identity)
if (inherits(pg, "error")) {
  cat("PostgreSQL: no server (", conditionMessage(pg), "); skipped\n\n", sep = "")
} else {
  table <- sprintf("dornel_bench_%d", as.integer(rows_pg))
  if (!DBI::dbExistsTable(pg, table)) {
    cat(sprintf("creating %s rows in PostgreSQL ...\n", format(rows_pg, big.mark = ",")))
    DBI::dbExecute(pg, sprintf(
      "CREATE TABLE %s AS SELECT %s, 'g' || (1 + floor(random() * 1000))::int AS g FROM generate_series(1, %d)",
      table, columns_sql, as.integer(rows_pg)))
    DBI::dbExecute(pg, sprintf("ALTER TABLE %s ADD COLUMN y double precision", table))
    DBI::dbExecute(pg, sprintf("UPDATE %s SET y = 1 + x1 - 0.5 * x2 + length(g) + random()", table))
    DBI::dbExecute(pg, sprintf("VACUUM ANALYZE %s", table))
  }
  DBI::dbDisconnect(pg)
  compare(sprintf("PostgreSQL, %s rows", format(rows_pg, big.mark = ",")), pg_connect, sprintf("SELECT * FROM %s", table))
}

rows_lite <- 1e6
path <- file.path(tempdir(), "dornel-bench.sqlite")
if (!file.exists(path)) {
  set.seed(1)
  d <- as.data.frame(matrix(runif(rows_lite * 9) * rep(1:9, each = rows_lite), rows_lite, 9,
                            dimnames = list(NULL, paste0("x", 1:9))))
  d$g <- paste0("g", sample(1000, rows_lite, replace = TRUE))
  d$y <- 1 + d$x1 - 0.5 * d$x2 + nchar(d$g) + runif(rows_lite)
  lite <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(lite, "bench", d)
  DBI::dbDisconnect(lite)
}
compare(sprintf("SQLite, in the same process, %s rows", format(rows_lite, big.mark = ",")),
        sprintf('con <- DBI::dbConnect(RSQLite::SQLite(), "%s")', path), "SELECT * FROM bench")
