# Data frames in memory, and lists of them: read in place, a piece at a
# time, without copying more than a piece.

# The columns a model uses, without copying them: chunks then copy no more.
used_columns <- function(frame, columns) {
  if (is.null(columns)) frame else frame[intersect(names(frame), columns)]
}

row_blocks <- function(rows, chunk_rows) {
  if (rows == 0L) return(list(integer()))
  starts <- seq(1, rows, by = chunk_rows)
  lapply(starts, function(start) seq.int(start, min(rows, start + chunk_rows - 1)))
}

frame_task <- function(frame, chunk_rows, label) {
  force(frame)
  force(chunk_rows)
  force(label)
  function(visit, columns = NULL, threads = NULL) visit_rows(frame, seq_len(nrow(frame)), visit, columns, chunk_rows, label)
}

#' Data frames in memory as a data source
#'
#' A data frame, or a list of data frames with the same columns, to pass as
#' `data` to [model_stats()], [dornel_lm()], [dornel_glm()] or [fit_stats()];
#' a data frame or a list of data frames given as `data` means the same. A
#' data frame is read in place, in this session, a piece at a time (no
#' copy of more than a piece), with progress every `chunk_rows` rows, and a
#' fit keeps it by reference for later passes (fitted values, residuals,
#' robust covariances). Each data frame of a list is one task, which runs
#' on future's workers under a parallel plan (each worker is sent its data
#' frame); its first `chunk_rows` rows fix the model's layout.
#'
#' @param frames A data frame, or a non-empty list of data frames.
#' @return An object of class `"dornel_frame_source"`.
#' @export
#' @examples
#' parts <- split(mtcars, mtcars$gear)
#' fit <- dornel_lm(mpg ~ wt + hp, frame_source(parts))
#' all.equal(coef(fit), coef(lm(mpg ~ wt + hp, do.call(rbind, parts))))
frame_source <- function(frames) {
  if (!is.data.frame(frames) && !is_frame_list(frames)) {
    abort("bad_argument", "`frames` must be a data frame or a non-empty list of data frames", argument = "frames")
  }
  structure(list(frames = frames), class = "dornel_frame_source")
}

is_frame_list <- function(x) is.list(x) && !is.data.frame(x) && length(x) > 0L && all(vapply(x, is.data.frame, NA))

#' @export
print.dornel_frame_source <- function(x, ...) {
  frames <- if (is.data.frame(x$frames)) list(x$frames) else x$frames
  rows <- sum(vapply(frames, nrow, 0L))
  cat(sprintf("Data frame source: %d data frame%s, %.0f rows\n", length(frames), if (length(frames) > 1L) "s" else "", rows))
  invisible(x)
}

#' @export
as_source.dornel_frame_source <- function(data, reading) as_source(data$frames, reading)

# A data frame is in the caller's memory: read in place, a piece at a time;
# one task per `chunk_rows` rows, for progress. The source keeps the frame,
# which a fit keeps by reference for later passes.
#' @export
as_source.data.frame <- function(data, reading) {
  blocks <- row_blocks(nrow(data), reading$chunk_rows)
  tasks <- lapply(blocks, function(rows) function(visit, columns = NULL, threads = NULL) visit_rows(data, rows, visit, columns))
  first <- if (nrow(data) > 0L) take_rows(data, blocks[[1L]])
  new_source(tasks, first, parallel = FALSE, kind = "frame", in_memory = TRUE, frame = data)
}

# A list of data frames: one task per element, which may run on a worker.
#' @export
as_source.list <- function(data, reading) {
  if (!is_frame_list(data)) return(NextMethod())
  tasks <- lapply(seq_along(data), function(i) {
    frame_task(data[[i]], reading$chunk_rows, sprintf("element %d, ", i))
  })
  with_rows <- Filter(has_rows, data)
  first <- if (length(with_rows) > 0L) utils::head(with_rows[[1L]], reading$chunk_rows)
  new_source(tasks, first, parallel = TRUE, kind = "list", in_memory = TRUE)
}
