# SQLite: runs in this process, so fetching its rows costs no transfer and,
# measured, is faster than its aggregates (bench/database.R): the
# statistics are computed there only with `pushdown = TRUE`. It keeps text
# in a numeric column, which its CAST makes 0: such columns are checked
# first. Its NaN is stored as NULL. LN() and EXP() exist where SQLite was
# built with its math functions: probed.

#' @export
sql_dialect.SQLiteConnection <- function(con) {
  new_dialect("SQLite", pushes_by_default = FALSE, check_numbers = check_sqlite_numbers)
}

check_sqlite_numbers <- function(con, query, columns) {
  if (length(columns) == 0L) return(invisible())
  ids <- as.character(DBI::dbQuoteIdentifier(con, columns))
  counts <- sprintf("SUM(CASE WHEN typeof(%s) IN ('text', 'blob') THEN 1 ELSE 0 END)", ids)
  dialect <- sql_dialect(con)
  for (q in query) {
    found <- DBI::dbGetQuery(con, sprintf("SELECT %s FROM %s", paste(counts, collapse = ", "), dialect$subquery(q)))
    found <- vapply(found, function(v) as.numeric(v[1L]), 1)
    bad <- which(!is.na(found) & found > 0)
    if (length(bad) > 0L) {
      abort("bad_data", sprintf("column '%s' holds text in %.0f row%s, where the model needs numbers, which the database would count as 0; clean the column or convert it in the query",
                                columns[bad[1L]], found[bad[1L]], if (found[bad[1L]] > 1) "s" else ""), column = columns[bad[1L]])
    }
  }
}
