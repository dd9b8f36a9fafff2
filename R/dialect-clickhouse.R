# ClickHouse (RClickhouse): a column store that may shard a table over
# servers (a Distributed table), where an aggregate runs on every shard and
# only the sums travel. What differs from standard SQL:
# - its R client reads a whole result into memory, so rows are never
#   fetched from it: the first chunk is read with a LIMIT, and a model that
#   needs the rows is refused (fetches = FALSE);
# - toFloat64() casts (a CAST to DOUBLE PRECISION does not parse), and sums
#   of integers would wrap without it; isNaN() finds NaN, which comparisons
#   never do; functions in lower case (ABS is unknown);
# - aliases are visible in the whole query, so output names are prefixed,
#   and an IRLS pass's terms are named in a WITH clause over the table
#   itself: subqueries over a Distributed table would make the shards ship
#   their rows to one server;
# - for the same reason a query that reads one whole table is read as that
#   table.
# A query that cannot be parsed closes the connection: nothing is probed.

#' @export
sql_dialect.ClickhouseConnection <- function(con) {
  new_dialect("ClickHouse", double = function(x) sprintf("toFloat64(%s)", x), is_nan = function(x) sprintf("isNaN(toFloat64(%s))", x),
              functions = c(ln = "log", exp = "exp", abs = "abs", sqrt = "sqrt", floor = "floor"),
              subquery = clickhouse_subquery, levels = clickhouse_levels,
              first_read = function(query, rows) sprintf("SELECT * FROM %s LIMIT %d", clickhouse_subquery(query), as.integer(rows)),
              fetches = FALSE, alias = function(name) paste0("dornel_", name),
              has_log = function(con) TRUE, iterates = function(con) TRUE)
}

clickhouse_subquery <- function(query) {
  query <- sub("[;[:space:]]+$", "", query)
  table <- "^\\s*SELECT\\s+\\*\\s+FROM\\s+((`[^`]+`|[A-Za-z_][A-Za-z0-9_]*)(\\.(`[^`]+`|[A-Za-z_][A-Za-z0-9_]*))?)\\s*$"
  if (grepl(table, query, ignore.case = TRUE, perl = TRUE)) return(sub(table, "\\1", query, ignore.case = TRUE, perl = TRUE))
  sprintf("(\n%s\n) AS dornel_data", query)
}

# The levels as one WITH clause over `from`: each term named once, those
# that pass a column on left out (a name given to itself is a cycle). The
# server writes each name's whole expression wherever it is used before it
# computes the query once per row, which for a pass's cross-products
# exceeds its default limit of 5e5 elements: the query raises it for
# itself. (Analysing the written-out query costs time: 2.7 of the 6.5 s of a
# pass over 10^7 rows of 10 regressors on two cores, bench/clickhouse.R.
# Nested subqueries would keep it small but make a Distributed table's
# shards ship their rows, and its lambdas compute their captured terms for
# every element.)
clickhouse_levels <- function(levels, from) {
  items <- unlist(levels)
  items <- items[items != names(items)]
  items <- items[!duplicated(names(items))]
  list(with = sprintf("WITH %s ", paste(sprintf("%s AS %s", items, names(items)), collapse = ", ")), from = from,
       after = " SETTINGS max_expanded_ast_elements = 1000000000")
}
