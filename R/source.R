# Every kind of `data` becomes a source: a list of tasks, each a function
# `task(visit, columns, threads)` that reads its own part of the data and
# hands it over chunk by chunk to `visit(chunk, where)` (`columns`: those
# the model needs; `threads`: how many threads its reader may run), plus the first chunk that has rows, from which the model's layout
# is fixed (NULL when no chunk has any). Tasks of a `parallel` source read
# everything they need themselves, so that future's workers can run them
# where they are.
#
# as_source() has one method per kind of data, each in its own file
# (source-frame.R, source-function.R, source-db.R, source-csv.R); a new kind
# is a method that returns new_source(). `reading` holds how to read:
# `chunk_rows`, and `query` for a DBI connection.

as_source <- function(data, reading) UseMethod("as_source")

# Rows read at a time where the caller gives none (a fit reading its data frame again).
default_chunk_rows <- 100000L

#' @export
as_source.default <- function(data, reading) {
  abort("bad_argument", paste0("`data` must be a data frame, a list of data frames, a function returning chunks (or their frame_source() and function_source()), ",
                               "a DBI connection (with `query`), a db_source(), a csv_source() or a character vector of CSV files, ",
                               "or a parquet_source() of Parquet files"), argument = "data")
}

# The contract every source keeps: `tasks` (functions of `visit`, `columns`
# and `threads`), the `first` chunk with rows (or NULL), and its policy, which
# the later steps read instead of its class: whether the tasks may run on
# future's workers (`parallel`: they read everything themselves), whether
# the data can be read again (`rereadable`) for a later pass, which
# data_pass() checks by the rows it counts, whether they are in this
# session's memory (`in_memory`: a later pass is cheap), the data frame
# that a fit keeps by reference (`frame`), and `database` for sums pushed
# down.
new_source <- function(tasks, first, parallel, kind, rereadable = TRUE, in_memory = FALSE, frame = NULL,
                       database = NULL) {
  if (!is.list(tasks) || !all(vapply(tasks, is.function, NA))) stop("internal: a source's tasks must be functions")
  if (!isTRUE(parallel) && !isFALSE(parallel)) stop("internal: a source's `parallel` must be TRUE or FALSE")
  structure(list(tasks = tasks, first = if (has_rows(first)) first, parallel = parallel, rereadable = rereadable,
                 in_memory = in_memory, frame = frame, database = database),
            class = c(paste0("dornel_", kind, "_tasks"), "dornel_tasks"))
}

has_rows <- function(chunk) !is.null(chunk) && nrow(as.data.frame(chunk)) > 0L

# Reduces every chunk of every task with `visit(chunk, where, layout, extra)`
# and `merge`: on future's workers for a parallel source (each task reads
# its own data), in this session otherwise. Progress: one step per task.
# Every function here is defined at the top level of the package, so that
# what travels to a worker is the task and the arguments, nothing more.
run_source <- function(source, layout, visit, merge, init, extra = NULL) {
  progress <- progressr::progressor(steps = length(source$tasks))
  # One worker (future's sequential plan): the tasks merged as they come,
  # in this session, each result dropped once merged.
  if (!source$parallel || future::nbrOfWorkers() == 1L) {
    return(reduce_batch(source$tasks, layout, visit, merge, init, extra, progress, task_threads(FALSE)))
  }
  # The tasks in a few batches per worker, each batch merged where it runs:
  # a result per task would all be held until the last (hundreds of byte
  # ranges, each with its levels' sums).
  tasks <- source$tasks
  count <- min(length(tasks), 4L * max(1L, as.integer(future::nbrOfWorkers())))
  batches <- if (count > 0L) unname(split(tasks, ceiling(seq_along(tasks) * count / length(tasks)))) else list()
  # Everything a task needs travels with it, in its closure or as these
  # arguments: searching each task's code for globals would cost more than
  # reading a small range.
  parts <- withCallingHandlers(
    future.apply::future_lapply(batches, reduce_batch, layout = layout, visit = visit, merge = merge,
                                init = init, extra = extra, progress = progress, threads = task_threads(TRUE),
                                future.seed = NULL,
                                future.packages = "dornel", future.globals = FALSE),
    # A task's error is raised as it is; future.apply's note that it
    # cancels the other tasks reads as a second failure.
    message = function(m) {
      if (grepl("^Caught .*Canceling all iterations", conditionMessage(m))) invokeRestart("muffleMessage")
    })
  Reduce(merge, parts, init)
}

reduce_batch <- function(batch, layout, visit, merge, init, extra, progress, threads) {
  total <- init
  for (task in batch) total <- merge(total, reduce_task(task, layout, visit, merge, init, extra, progress, threads))
  total
}

# A visit that keeps each chunk as it is, for run_source() with `c`: the
# chunks of every task, in order.
collect_visit <- function(chunk, where, layout, extra) list(chunk)

# A task may return a sentence saying how it read its data (a file read
# whole or in ranges): that is the progress step's message.
reduce_task <- function(task, layout, visit, merge, init, extra, progress, threads) {
  total <- init
  how <- task(function(chunk, where) total <<- merge(total, visit(chunk, where, layout, extra)), layout$columns, threads)
  progress(message = if (is.character(how) && length(how) == 1L) how)
  total
}

# A task's share of the session's cores, for readers that run threads of
# their own (fread()): every core (future::availableCores(), which
# `options(mc.cores =)` lowers) for tasks run one after the other, an equal
# share of them for each of the plan's workers, so that the cores are used
# once either way. A worker's own availableCores() is 1.
task_threads <- function(parallel) {
  cores <- max(1L, as.integer(future::availableCores()))
  if (parallel) max(1L, cores %/% as.integer(future::nbrOfWorkers())) else cores
}


# The default memory budget: a quarter of the machine's memory (Linux's
# /proc/meminfo), or 2 GB where it cannot be read.
default_memory <- function() {
  total <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 1L)), error = function(e) character())
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", total)))
  if (length(kb) == 1L && is.finite(kb) && kb > 0) kb * 1024 / 4 else 2^31
}

bytes_text <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")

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

# Called once a file's data read whole are visited and their last
# reference removed, where two files' data would not fit the memory budget:
# R would collect them only when it next needs memory (a full collection
# takes about 20 ms with 400 MB in use, bench/micro.R: not after every
# file).
collect_garbage <- function() invisible(gc(verbose = FALSE))
