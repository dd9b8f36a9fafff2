# A function that returns the next chunk at each call, and NULL after the
# last: read once, in this session.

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
