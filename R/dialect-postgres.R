# PostgreSQL (RPostgres): NaN is a value of a double column, where R's is
# missing, so a row holding one is left out and counted, as lm() leaves out
# the row it fetches. The planner merges a subquery into the query around it,
# which would compute the IRLS passes' exponential once for every sum that
# uses it; a volatile function in the subquery's select list keeps it apart.
# pg_jit_available() is one that costs nothing and is parallel safe, so the
# passes still run on parallel workers (OFFSET 0 would keep the subquery
# apart too, but also serial: a logistic fit on 10^7 rows took 163 s against
# 59.6 s, bench/glm-database.R).
# It has LN() and EXP().
# The iterations read the model's columns from an unlogged table made once
# where the query does more than read one table (a join, a view that
# aggregates; over a join, storing halves the time, bench/glm-database.R):
# over one table, storing them costs about a pass and saves nothing. Not a
# temporary table: its scans cannot run on parallel workers,
# and a db_source()'s tasks each open their own connection.

#' @export
sql_dialect.PqConnection <- function(con) {
  double <- function(x) sprintf("CAST(%s AS DOUBLE PRECISION)", x)
  new_dialect("PostgreSQL", double = double, is_nan = function(x) sprintf("%s = %s", double(x), double("'NaN'")),
              select_once = function(items, from) sprintf("SELECT %s, pg_jit_available() AS dornel_once FROM %s", items, from),
              has_log = function(con) TRUE, iterates = function(con) TRUE, worth_storing = postgres_worth_storing,
              create_table = function(name, select) sprintf("CREATE UNLOGGED TABLE %s AS %s", name, select))
}

# Whether the planner reads `query` with more than scans of one table.
postgres_worth_storing <- function(con, query) {
  plan <- tryCatch(DBI::dbGetQuery(con, paste("EXPLAIN", query))[[1L]], error = function(e) NULL)
  if (is.null(plan)) return(FALSE)
  nodes <- sub("( on | using |  \\().*$", "", sub("^\\s*(->\\s+)?", "", grep("(cost=", plan, fixed = TRUE, value = TRUE)))
  reading <- c("Seq Scan", "Parallel Seq Scan", "Index Scan", "Index Only Scan", "Parallel Index Scan", "Parallel Index Only Scan",
               "Bitmap Heap Scan", "Parallel Bitmap Heap Scan", "Bitmap Index Scan", "Gather", "Append", "Parallel Append", "Result")
  !all(nodes %in% reading)
}
