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
