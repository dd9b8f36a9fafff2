# How a database engine's SQL differs, as one object per engine: the
# statistics' and the iterations' queries are written through it, never
# with an engine's spelling inline. sql_dialect(con) has a method per DBI
# connection class, each in its own file (dialect-sqlite.R,
# dialect-postgres.R); the default here is standard SQL, which other DBI
# back ends get. A new engine is one file: a method that returns
# new_dialect() with what differs.
#
# A dialect holds:
# - `double(x)`: `x` cast to a double; `number(x)`: R's number `x` as a
#   double literal, so that no engine sums exact decimals;
# - `is_nan(x)`: the condition that `x` is NaN, for engines whose NaN is a
#   value where R's is missing (NULL where NaN is not a value);
# - `call(f, x)`: the function `f` ("ln", "exp", "abs", "sqrt", "floor")
#   of `x`;
# - `subquery(query)`: a query as what follows FROM (a subquery);
# - `levels(levels, from)`: the rows of an IRLS pass, each level a named
#   vector of SQL items over the level before (the first over `from`), as
#   `with` and `from` of the aggregate queries that read them: by default
#   subqueries, each written by `select_once(items, from)` so that the
#   engine computes its items once per row rather than writing them into
#   every sum of an outer query that uses them;
# - `first_read(query, rows)`: the query that reads the first chunk (a
#   driver that reads a whole result into memory needs a LIMIT), and
#   `fetches`, whether rows may be fetched in chunks at all (FALSE where
#   the driver reads a whole result into memory);
# - `alias(name)`: the name of an output column, which must not clash
#   with the data's columns where an engine's aliases are global;
# - `pushes_by_default`: whether `pushdown = NA` computes the statistics in
#   the database (SQLite, in this process, fetches faster);
# - `has_log(con)`, `iterates(con)`: whether the engine has LN() for the
#   weights' log-sum, and EXP() and LN() for the IRLS iterations;
# - `check_numbers(con, query, columns)`: an error where a numeric column
#   holds what the engine's CAST would silently make a number;
# - `worth_storing(con, query)`: whether the IRLS iterations should read the
#   model's columns from a table made once (`create_table(name, select)`,
#   the SQL that makes it) rather than compute them from `query` in each
#   iteration.
sql_dialect <- function(con) UseMethod("sql_dialect")

#' @export
sql_dialect.default <- function(con) new_dialect("standard SQL")

new_dialect <- function(name, ..., double = function(x) sprintf("CAST(%s AS DOUBLE PRECISION)", x), is_nan = NULL,
                        functions = c(ln = "LN", exp = "EXP", abs = "ABS", sqrt = "SQRT", floor = "FLOOR"),
                        subquery = function(query) sprintf("(\n%s\n) AS dornel_data", sub("[;[:space:]]+$", "", query)),
                        select_once = function(items, from) sprintf("SELECT %s FROM %s", items, from),
                        levels = function(levels, from) nested_levels(levels, from, select_once),
                        first_read = function(query, rows) query, fetches = TRUE, alias = identity,
                        pushes_by_default = TRUE, has_log = function(con) sql_probe(con, "SELECT LN(2.0) AS v"),
                        iterates = function(con) sql_probe(con, "SELECT EXP(0.5) AS e, LN(2.0) AS l"),
                        check_numbers = function(con, query, columns) invisible(),
                        worth_storing = function(con, query) FALSE, create_table = NULL) {
  if (length(list(...)) > 0L) stop("internal: a dialect's fields are named")
  structure(list(name = name, double = double, number = function(x) double(sprintf("%.17g", x)), is_nan = is_nan,
                 call = function(f, x) sprintf("%s(%s)", functions[[f]], x), subquery = subquery, levels = levels,
                 first_read = first_read, fetches = fetches, alias = alias, pushes_by_default = pushes_by_default,
                 has_log = has_log, iterates = iterates, check_numbers = check_numbers,
                 worth_storing = worth_storing, create_table = create_table),
            class = "dornel_dialect")
}

# Whether the engine runs `sql` without an error.
sql_probe <- function(con, sql) !inherits(tryCatch(DBI::dbGetQuery(con, sql), error = identity), "error")
