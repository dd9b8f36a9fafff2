# Data frames in memory, and lists of them: read in place, a piece at a
# time, without copying more than a piece.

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
#' @export
as_source.data.frame <- function(data, reading) {
  blocks <- row_blocks(nrow(data), reading$chunk_rows)
  tasks <- lapply(blocks, function(rows) function(visit, columns = NULL) visit_rows(data, rows, visit, columns))
  first <- if (nrow(data) > 0L) take_rows(data, blocks[[1L]])
  new_source(tasks, first, parallel = FALSE, kind = "frame")
}

# A list of data frames: one task per element, which may run on a worker.
#' @export
as_source.list <- function(data, reading) {
  if (length(data) == 0L || !all(vapply(data, is.data.frame, NA))) return(NextMethod())
  tasks <- lapply(seq_along(data), function(i) {
    frame_task(data[[i]], reading$chunk_rows, sprintf("element %d, ", i))
  })
  with_rows <- Filter(has_rows, data)
  first <- if (length(with_rows) > 0L) utils::head(with_rows[[1L]], reading$chunk_rows)
  new_source(tasks, first, parallel = TRUE, kind = "list")
}
