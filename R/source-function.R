# A function that returns the next chunk at each call, and NULL after the
# last: read once, in this session.

# Chunks before the first with rows are read once, and passed over.
# `chunk_rows` is the function's own: it is not read here.
#' @export
as_source.function <- function(data, reading) {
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
  new_source(list(task), first, parallel = FALSE, kind = "function", rereadable = FALSE)
}
