# Every kind of `data` becomes a source: a list of tasks, each a function
# `task(visit, columns)` that reads its own part of the data and hands it
# over chunk by chunk to `visit(chunk, where)` (`columns`: those the model
# needs), plus the first chunk that has rows, from which the model's layout
# is fixed (NULL when no chunk has any). Tasks of a `parallel` source read
# everything they need themselves, so that future's workers can run them
# where they are.

as_source <- function(data, reading) {
  chunk_rows <- reading$chunk_rows
  if (is.data.frame(data)) return(frame_source(data, chunk_rows))
  if (is.character(data)) return(csv_source(data, chunk_rows, reading$read_args))
  if (inherits(data, "dornel_db_source")) return(connect_source(data, chunk_rows))
  if (inherits(data, "DBIConnection")) return(connection_source(data, reading$query, chunk_rows))
  if (is.function(data)) return(function_source(data))
  if (is.list(data) && length(data) > 0L && all(vapply(data, is.data.frame, NA))) {
    return(list_source(data, chunk_rows))
  }
  abort("bad_argument", paste0("`data` must be a data frame, a list of data frames, a function returning chunks, ",
                               "a DBI connection (with `query`), a db_source() or a character vector of CSV files"))
}

has_rows <- function(chunk) !is.null(chunk) && nrow(as.data.frame(chunk)) > 0L

# Rows of a data frame, without the row names that `[.data.frame` makes and
# checks (a fifth of the time of a chunk).
take_rows <- function(frame, rows) {
  if (length(rows) == nrow(frame) && identical(rows, seq_len(nrow(frame)))) return(frame)
  out <- lapply(frame, function(column) if (is.null(dim(column))) column[rows] else column[rows, , drop = FALSE])
  # Not attributes(frame): it would expand compact row names into a vector
  # of all the rows. A model frame's terms are kept.
  attr(out, "row.names") <- .set_row_names(length(rows))
  class(out) <- class(frame)
  attr(out, "terms") <- attr(frame, "terms")
  out
}

# The columns a model uses, without copying them: chunks then copy no more.
used_columns <- function(frame, columns) {
  if (is.null(columns)) frame else frame[intersect(names(frame), columns)]
}

row_blocks <- function(rows, chunk_rows) {
  if (rows == 0L) return(list(integer()))
  starts <- seq(1, rows, by = chunk_rows)
  lapply(starts, function(start) seq.int(start, min(rows, start + chunk_rows - 1)))
}

# Rows of a data frame in memory are visited in pieces of about 2^20 values
# of the model's columns (8 MB): copies of that size reuse the same memory,
# where larger ones take fresh pages from the system each time, which costs
# more than the copy. Each piece is named by its rows.
visit_rows <- function(frame, rows, visit, columns, most = length(rows), prefix = "") {
  used <- used_columns(frame, columns)
  if (length(rows) == 0L) return(visit(take_rows(used, rows), sprintf("%sno rows", prefix)))
  step <- min(most, max(1000L, 2^20 %/% max(1L, length(columns))))
  for (part in row_blocks(length(rows), step)) {
    part <- rows[part]
    visit(take_rows(used, part), sprintf("%srows %d to %d", prefix, part[1L], part[length(part)]))
  }
}

frame_task <- function(frame, chunk_rows, label) {
  force(frame)
  force(chunk_rows)
  force(label)
  function(visit, columns = NULL) visit_rows(frame, seq_len(nrow(frame)), visit, columns, chunk_rows, label)
}

# A data frame is in the caller's memory: read in place, a piece at a time;
# one task per `chunk_rows` rows, for progress.
frame_source <- function(data, chunk_rows) {
  blocks <- row_blocks(nrow(data), chunk_rows)
  tasks <- lapply(blocks, function(rows) function(visit, columns = NULL) visit_rows(data, rows, visit, columns))
  first <- if (nrow(data) > 0L) take_rows(data, blocks[[1L]])
  list(tasks = tasks, first = first, parallel = FALSE)
}

list_source <- function(data, chunk_rows) {
  tasks <- lapply(seq_along(data), function(i) {
    frame_task(data[[i]], chunk_rows, sprintf("element %d, ", i))
  })
  with_rows <- Filter(has_rows, data)
  first <- if (length(with_rows) > 0L) utils::head(with_rows[[1L]], chunk_rows)
  list(tasks = tasks, first = first, parallel = TRUE)
}

# Chunks before the first with rows are read once, and passed over.
function_source <- function(data) {
  first <- data()
  while (!is.null(first) && !has_rows(first)) first <- data()
  task <- function(visit, columns = NULL) {
    chunk <- first
    i <- 1L
    while (!is.null(chunk)) {
      visit(chunk, sprintf("chunk %d", i))
      chunk <- data()
      i <- i + 1L
    }
  }
  list(tasks = list(task), first = first, parallel = FALSE)
}

# Runs each query on one connection, in turn.
connection_source <- function(con, query, chunk_rows) {
  if (!is.character(query) || length(query) == 0L) {
    abort("bad_argument", "`query` must give the SQL that selects the data from the connection")
  }
  if (!DBI::dbIsValid(con)) abort("bad_argument", "`data` is a database connection that is closed: connect again")
  tasks <- lapply(seq_along(query), function(i) {
    function(visit, columns = NULL) run_query(con, query[[i]], chunk_rows, visit, query_label(query, i))
  })
  first <- first_query_rows(con, query, chunk_rows)
  list(tasks = tasks, first = first, parallel = FALSE, database = list(con = con, query = query))
}

first_query_rows <- function(con, query, chunk_rows) {
  for (i in seq_along(query)) {
    result <- DBI::dbSendQuery(con, query[[i]])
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
  if (!is.function(connect)) abort("bad_argument", "`connect` must be a function that opens a connection")
  if (!is.character(query) || length(query) == 0L || anyNA(query)) {
    abort("bad_argument", "`query` must be a character vector of SQL queries")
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
  function(visit, columns = NULL) {
    con <- connect()
    on.exit(DBI::dbDisconnect(con))
    run_query(con, query, chunk_rows, visit, label)
  }
}

connect_source <- function(source, chunk_rows) {
  tasks <- lapply(seq_along(source$query), function(i) {
    query_task(source$connect, source$query[[i]], chunk_rows, query_label(source$query, i))
  })
  con <- source$connect()
  on.exit(DBI::dbDisconnect(con))
  first <- first_query_rows(con, source$query, chunk_rows)
  list(tasks = tasks, first = first, parallel = TRUE, database = list(connect = source$connect, query = source$query))
}

# Reduces every chunk of every task with `visit(chunk, where, layout, extra)`
# and `merge`: on future's workers for a parallel source (each task reads
# its own data), in this session otherwise. Progress: one step per task.
# Every function here is defined at the top level of the package, so that
# what travels to a worker is the task and the arguments, nothing more.
run_source <- function(source, layout, visit, merge, init, extra = NULL) {
  progress <- progressr::progressor(steps = length(source$tasks))
  parts <- if (source$parallel) {
    # Everything a task needs travels with it, in its closure or as these
    # arguments: searching each task's code for globals would cost more than
    # reading a small range.
    withCallingHandlers(
      future.apply::future_lapply(source$tasks, reduce_task, layout = layout, visit = visit, merge = merge,
                                  init = init, extra = extra, progress = progress, future.seed = NULL,
                                  future.packages = "dornel", future.globals = FALSE),
      # A task's error is raised as it is; future.apply's note that it
      # cancels the other tasks reads as a second failure.
      message = function(m) {
        if (grepl("^Caught .*Canceling all iterations", conditionMessage(m))) invokeRestart("muffleMessage")
      })
  } else {
    lapply(source$tasks, reduce_task, layout = layout, visit = visit, merge = merge, init = init,
           extra = extra, progress = progress)
  }
  Reduce(merge, parts, init)
}

reduce_task <- function(task, layout, visit, merge, init, extra, progress) {
  total <- init
  task(function(chunk, where) total <<- merge(total, visit(chunk, where, layout, extra)), layout$columns)
  progress()
  total
}
