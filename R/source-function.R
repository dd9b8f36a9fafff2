# A function that returns the next chunk at each call, and NULL after the
# last: read once, in this session.

#' A function returning chunks as a data source
#'
#' A function that returns the next chunk of rows (a data frame) at each
#' call and `NULL` after the last, to pass as `data` to [model_stats()] or
#' [dornel_lm()]; a function given as `data` means the same. Its chunks are
#' read once, in this session, in the sizes it returns (`chunk_rows` is not
#' read). It cannot be read again: fits from it keep no data, so calls that
#' need the rows (residuals, robust covariances, [dornel_glm()]'s passes)
#' need data that can be read again.
#'
#' @param next_chunk A function of no arguments.
#' @return An object of class `"dornel_function_source"`.
#' @export
#' @examples
#' pieces <- split(mtcars, rep(1:4, each = 8))
#' i <- 0
#' next_chunk <- function() if (i < length(pieces)) pieces[[i <<- i + 1]]
#' model_stats(mpg ~ wt + hp, function_source(next_chunk))
function_source <- function(next_chunk) {
  if (!is.function(next_chunk)) abort("bad_argument", "`next_chunk` must be a function that returns the next chunk, and NULL after the last", argument = "next_chunk")
  structure(list(next_chunk = next_chunk), class = "dornel_function_source")
}

#' @export
print.dornel_function_source <- function(x, ...) {
  cat("Function source: chunks read once, in this session\n")
  invisible(x)
}

# Data that can be read once only, known before any is read.
reads_once <- function(data) is.function(data) || inherits(data, "dornel_function_source")

#' @export
as_source.dornel_function_source <- function(data, reading) as_source(data$next_chunk, reading)

# Chunks before the first with rows are read once, and passed over.
# `chunk_rows` is the function's own: it is not read here.
#' @export
as_source.function <- function(data, reading) {
  first <- data()
  while (!is.null(first) && !has_rows(first)) first <- data()
  task <- function(visit, columns = NULL, threads = NULL) {
    chunk <- first
    i <- 1L
    while (!is.null(chunk)) {
      visit(chunk, sprintf("chunk %d", i))
      chunk <- data()
      i <- i + 1L
    }
  }
  new_source(list(task), first, parallel = FALSE, kind = "function", rereadable = FALSE)
}
