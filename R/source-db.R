# Databases through DBI: an open connection with its queries, read in this
# session, or a db_source() whose tasks each open their own connection, on
# the workers.

# Runs each query on one connection, in turn, fetching `chunk_rows` rows
# at a time.
#' @export
as_source.DBIConnection <- function(data, reading) {
  con <- data
  query <- reading$query
  chunk_rows <- reading$chunk_rows
  if (!is.character(query) || length(query) == 0L) {
    abort("bad_argument", "`query` must give the SQL that selects the data from the connection", argument = "query")
  }
  if (!DBI::dbIsValid(con)) abort("bad_argument", "`data` is a database connection that is closed: connect again", argument = "data")
  tasks <- lapply(seq_along(query), function(i) {
    function(visit, columns = NULL, threads = NULL) run_query(con, query[[i]], chunk_rows, visit, query_label(query, i))
  })
  first <- first_query_rows(con, query, chunk_rows)
  new_source(tasks, first, parallel = FALSE, kind = "connection", database = list(con = con, query = query))
}

# The first chunk with rows, read as the connection's dialect reads a
# first chunk.
first_query_rows <- function(con, query, chunk_rows) {
  dialect <- sql_dialect(con)
  for (i in seq_along(query)) {
    result <- tryCatch(DBI::dbSendQuery(con, dialect$first_read(query[[i]], chunk_rows)), error = query_failed)
    first <- tryCatch(fetch_rows(result, chunk_rows, sprintf("%schunk 1", query_label(query, i))),
                      finally = DBI::dbClearResult(result))
    if (has_rows(first)) return(first)
  }
  NULL
}

# The next `n` rows of a result. A driver that turns text in a numeric
# column into numbers (RSQLite: "mixed type", the text made 0) has read a
# value the model cannot use: an error naming the column. Warnings are
# judged once the driver has returned, so that its clean-up runs.
fetch_rows <- function(result, n, where) {
  said <- character()
  chunk <- withCallingHandlers(DBI::dbFetch(result, n = n), warning = function(w) {
    if (!grepl("mixed type", conditionMessage(w), fixed = TRUE)) return()
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  if (length(said) > 0L) {
    column <- sub("^[^`]*`([^`]*)`.*$", "\\1", said[1L])
    abort("bad_data", sprintf("%s: column '%s' holds text where it holds numbers, which the database driver reads as 0 (%s); lm() cannot use text as a number: clean the column or convert it in the query",
                              where, column, said[1L]), column = column)
  }
  chunk
}

query_label <- function(query, i) if (length(query) > 1L) sprintf("query %d, ", i) else ""

run_query <- function(con, query, chunk_rows, visit, label) {
  dialect <- sql_dialect(con)
  if (!dialect$fetches) {
    abort("no_pushdown", sprintf("this needs the rows of the query, which are not fetched from %s: %s", dialect$name, not_fetched_why))
  }
  result <- DBI::dbSendQuery(con, query)
  on.exit(DBI::dbClearResult(result))
  i <- 0L
  repeat {
    where <- sprintf("%schunk %d", label, i + 1L)
    chunk <- fetch_rows(result, chunk_rows, where)
    if (nrow(chunk) == 0L && i > 0L) break
    i <- i + 1L
    visit(chunk, where)
    if (DBI::dbHasCompleted(result)) break
  }
}

#' A database source that each worker opens for itself
#'
#' Describes data held in a database so that [model_stats()] can read it in
#' parallel: each query is one task, and the worker that runs it opens its own
#' connection with `connect()`, fetches the query's rows in chunks with
#' `DBI::dbFetch()`, and disconnects. Split a large table into several
#' queries (by a key range or a partition column) to spread it over the
#' workers of a [future][future::plan] plan. With one open connection and no
#' parallel work, pass the connection itself as `data` with `query` instead.
#'
#' @param connect A function without arguments that returns a new DBI
#'   connection. It runs on the worker: the values of the global variables it
#'   uses are copied along, but it must not use an open connection of the
#'   calling session.
#' @param query A character vector of SQL queries; together they select the
#'   data, each row once.
#' @return An object of class `"dornel_db_source"`, to pass as `data`.
#' @export
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   path <- tempfile(fileext = ".sqlite")
#'   con <- DBI::dbConnect(RSQLite::SQLite(), path)
#'   DBI::dbWriteTable(con, "cars", cbind(mtcars, part = rep(1:2, 16)))
#'   DBI::dbDisconnect(con)
#'   source <- db_source(function() DBI::dbConnect(RSQLite::SQLite(), path),
#'                       sprintf("SELECT * FROM cars WHERE part = %d", 1:2))
#'   model_stats(mpg ~ wt + hp, source)
#' }
db_source <- function(connect, query) {
  if (!is.function(connect)) abort("bad_argument", "`connect` must be a function that opens a connection", argument = "connect")
  if (!is.character(query) || length(query) == 0L || anyNA(query)) {
    abort("bad_argument", "`query` must be a character vector of SQL queries", argument = "query")
  }
  structure(list(connect = portable_function(connect), query = query), class = "dornel_db_source")
}

# A function defined at top level finds its free variables in the global
# environment, which a worker does not share: give it a copy of those values.
portable_function <- function(f) {
  env <- environment(f)
  if (!identical(env, globalenv())) return(f)
  names <- codetools::findGlobals(f, merge = FALSE)$variables
  names <- names[vapply(names, exists, NA, envir = env, inherits = FALSE)]
  if (length(names) == 0L) return(f)
  captured <- new.env(parent = globalenv())
  for (name in names) assign(name, get(name, envir = env), envir = captured)
  environment(f) <- captured
  f
}

# Made here, not inside another function, so that a worker receives only
# what the task needs.
query_task <- function(connect, query, chunk_rows, label) {
  force(connect)
  force(query)
  force(chunk_rows)
  force(label)
  function(visit, columns = NULL, threads = NULL) {
    con <- connect()
    on.exit(DBI::dbDisconnect(con))
    run_query(con, query, chunk_rows, visit, label)
  }
}

#' @export
as_source.dornel_db_source <- function(data, reading) {
  source <- data
  chunk_rows <- reading$chunk_rows
  tasks <- lapply(seq_along(source$query), function(i) {
    query_task(source$connect, source$query[[i]], chunk_rows, query_label(source$query, i))
  })
  con <- source$connect()
  on.exit(DBI::dbDisconnect(con))
  first <- first_query_rows(con, source$query, chunk_rows)
  new_source(tasks, first, parallel = TRUE, kind = "db",
             database = list(connect = source$connect, query = source$query))
}
