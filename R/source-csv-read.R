# Reading CSV files' planned parts (source-csv.R plans them): the tasks, a
# file read whole or a byte range read by fread(), a compressed file read
# from the top by read.csv(), each chunk's rows counted against its lines.

csv_range_task <- function(plan, i, classes, options) {
  list(plan, i, classes, options) # evaluated now, not in the worker
  function(visit, columns, threads = NULL) {
    check_file_columns(plan, columns)
    options$threads <- threads
    chunk <- csv_read_range(plan, i, classes[plan$header], options, columns)
    range <- plan$ranges[[i]]
    where <- sprintf("file '%s', bytes %.0f to %.0f", basename(plan$file), range[1L] + 1, range[2L])
    if (nrow(chunk) > 0L) visit(chunk, where)
    sprintf("%s (a byte range: the file is beyond the memory budget of %s)", where, bytes_text(plan$memory))
  }
}

# A file within the memory budget: read whole, then visited `chunk_rows`
# rows at a time. Its line ends are counted once in this session: a later
# pass (an iteration) over the same task finds the file unchanged. Where
# the mapped file and the model's columns would not fit the budget, the
# task reads the file's byte ranges one after the other.
csv_whole_task <- function(plan, chunk_rows, classes, options) {
  list(plan, chunk_rows, classes, options) # evaluated now, not in the worker
  counted <- FALSE
  function(visit, columns, threads = NULL) {
    check_file_columns(plan, columns)
    options$threads <- threads
    needs <- whole_size(plan, columns)
    if (needs > plan$memory) {
      for (i in seq_along(plan$ranges)) csv_range_task(plan, i, classes, options)(visit, columns, threads)
      return(sprintf("file '%s': %d byte ranges, one after the other (the file and its model columns would take about %s, beyond the memory budget of %s)",
                     basename(plan$file), length(plan$ranges), bytes_text(needs), bytes_text(plan$memory)))
    }
    chunk <- csv_read_whole(plan, classes[plan$header], options, columns, counted)
    counted <<- TRUE
    if (!is.null(chunk) && nrow(chunk) > 0L) {
      visit_rows(chunk, seq_len(nrow(chunk)), visit, names(chunk), chunk_rows, sprintf("file '%s', ", basename(plan$file)))
    }
    rm(chunk)
    if (2 * needs > plan$memory) collect_garbage()
    sprintf("file '%s': read whole (the file and its model columns take about %s, within the memory budget of %s)",
            basename(plan$file), bytes_text(needs), bytes_text(plan$memory))
  }
}

# A whole file's body by one fread(). Its rows must be as many as its line
# ends (one more for a last line without one): where they are not (blank
# lines, a line break inside quotes, a line fread() passed over) or fread()
# warns, the file is read range by range, whose checks name the line at
# fault, or whose rows are then the answer. NULL for a file of no rows.
# `counted`: the rows were checked against the line ends of this file, unchanged since.
csv_read_whole <- function(plan, classes, options, columns = NULL, counted = FALSE) {
  close(open_file(plan$file)) # names a file that cannot be read
  if (plan$stamp$size <= plan$body) return(NULL)
  classes <- stats::setNames(as.character(classes), plan$header)
  wanted <- if (is.null(columns)) seq_along(plan$header) else which(plan$header %in% columns)
  said <- character()
  chunk <- withCallingHandlers(
    tryCatch(do.call(data.table::fread, c(list(plan$file, header = FALSE, skip = 1L), fread_options(options, wanted, classes))),
             error = function(e) NULL),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  check_unchanged(plan)
  said <- said[!grepl("^Attempt to override column", said)]
  if (is.null(chunk) || length(said) > 0L || (!counted && nrow(chunk) != body_lines(plan))) {
    return(do.call(rbind, lapply(seq_along(plan$ranges), csv_read_range, plan = plan, classes = classes,
                                 options = options, columns = columns)))
  }
  names(chunk) <- plan$header[wanted]
  check_types(chunk, classes, function() list(file = basename(plan$file), line = 2))
  unescape_quotes(chunk, options$quote)
}

# One range of a file, as a data frame of the columns wanted (all where
# `columns` is NULL), with the types in `classes` (inferred where NA).
csv_read_range <- function(plan, i, classes, options, columns = NULL) {
  classes <- stats::setNames(as.character(classes), plan$header)
  range <- plan$ranges[[i]]
  con <- open_file(plan$file)
  seek(con, range[1L])
  # Read as text at once (faster than raw bytes made text); the bytes are
  # only counted.
  text <- if (range[2L] > range[1L]) readChar(con, range[2L] - range[1L], useBytes = TRUE) else ""
  close(con)
  check_unchanged(plan)
  if (nzchar(text) && !endsWith(text, "\n")) text <- paste0(text, "\n")
  wanted <- if (is.null(columns)) seq_along(plan$header) else which(plan$header %in% columns)
  where <- function() csv_line_where(plan, range[1L])
  chunk <- parse_range(text, plan$header, wanted, classes, options, where)
  check_types(chunk, classes, where)
  chunk
}

# Parses whole lines with fread(); every warning is an error, and the rows
# must be as many as the lines that are not blank: fread() never drops or
# joins a line unnoticed (it passes over a first line of more fields, and a
# line break inside quotes joins two). The text is searched in place
# (stringi): no copy of the range is made to count its lines.
parse_range <- function(text, header, wanted, classes, options, where) {
  empty <- stats::setNames(as.data.frame(rep(list(character()), length(wanted))), header[wanted])
  if (!nzchar(text)) return(empty)
  rows <- stringi::stri_count_fixed(text, "\n") - blank_lines(text)
  if (rows == 0L) return(empty)
  # Warnings are collected and judged once fread() has returned: leaving it
  # from a handler would skip its clean-up.
  said <- character()
  chunk <- withCallingHandlers(
    tryCatch(do.call(data.table::fread, c(list(text = text, header = FALSE, skip = 0L), fread_options(options, wanted, classes))),
             error = function(e) bad_range(text, length(header), options, where, conditionMessage(e))),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  # A value that does not fit its column's type is reported by name later.
  said <- said[!grepl("^Attempt to override column", said)]
  if (length(said) > 0L) bad_range(text, length(header), options, where, said[1L])
  if (nrow(chunk) != rows) bad_range(text, length(header), options, where, NULL)
  names(chunk) <- header[wanted]
  # A range without a quote character has nothing quoted to check.
  quotes <- strsplit(options$quote, "", fixed = TRUE)[[1L]]
  if (!any(stringi::stri_detect_fixed(text, quotes))) return(chunk)
  check_quotes(chunk, text, options, where)
  if (!stringi::stri_detect_fixed(text, strrep(quotes[1L], 2L))) return(chunk)
  unescape_quotes(chunk, options$quote)
}

# The blank lines ("\n" or "\r\n" alone) of text that ends in a line end.
blank_lines <- function(text) {
  overlapping <- stringi::stri_opts_fixed(overlap = TRUE)
  stringi::stri_count_fixed(text, "\n\n", opts_fixed = overlapping) +
    stringi::stri_count_fixed(text, "\n\r\n", opts_fixed = overlapping) +
    startsWith(text, "\n") + startsWith(text, "\r\n")
}

# The lines of text that are not blank, by number: its rows' lines.
row_lines <- function(text) {
  bytes <- charToRaw(text)
  breaks <- grepRaw("\n", bytes, fixed = TRUE, all = TRUE)
  lengths <- diff(c(0L, breaks)) - 1L
  blank <- lengths == 0L
  short <- which(lengths == 1L)
  blank[short] <- bytes[breaks[short] - 1L] == as.raw(13L)
  which(!blank)
}

# fread()'s arguments for the columns `wanted`, with the types in `classes`
# (inferred where NA), and the threads the task may use (`options$threads`:
# its share of the cores, given by run_source(); data.table's own default
# is half of them); outside a task, every core.
fread_options <- function(options, wanted, classes) {
  known <- wanted[!is.na(classes[wanted])]
  types <- if (length(known) > 0L) {
    split(known, c(numeric = "double", logical = "logical", character = "character")[classes[known]])
  }
  list(sep = options$sep, quote = options$quote, dec = options$dec, na.strings = options$na.strings, fill = options$fill,
       blank.lines.skip = TRUE, select = wanted, colClasses = types, encoding = options$encoding, strip.white = TRUE,
       showProgress = FALSE, data.table = FALSE, nThread = if (is.null(options$threads)) task_threads(FALSE) else options$threads)
}

# A quote inside a quoted field is written twice ("c ""q""" for c "q"), as
# write.csv() writes it; fread() keeps both, read.csv() reads one.
unescape_quotes <- function(chunk, quote) {
  if (!nzchar(quote)) return(chunk)
  doubled <- strrep(substr(quote, 1L, 1L), 2L)
  for (j in which(vapply(chunk, is.character, NA))) {
    v <- chunk[[j]]
    escaped <- grepl(doubled, v, fixed = TRUE)
    if (any(escaped)) chunk[[j]][escaped] <- gsub(doubled, substr(doubled, 1L, 1L), v[escaped], fixed = TRUE)
  }
  chunk
}

# The reading options as read.csv() takes them.
read_csv_options <- function(options) {
  list(sep = options$sep, quote = options$quote, dec = options$dec, na.strings = options$na.strings,
       fill = options$fill, strip.white = TRUE, check.names = FALSE)
}

# A compressed file, or one read with `byte_ranges = FALSE`: from the top,
# with utils::read.csv(), `chunk_rows` lines at a time.
csv_sequential_task <- function(plan, chunk_rows, classes, options) {
  list(plan, chunk_rows, classes, options) # evaluated now, not in the worker
  function(visit, columns, threads = NULL) {
    check_file_columns(plan, columns)
    con <- open_file(plan$file, "r", encoding = if (identical(options$encoding, "unknown")) "native.enc" else options$encoding)
    on.exit(close(con))
    check_unchanged(plan)
    readLines(con, n = 1L)
    header <- plan$header
    wanted <- ifelse(header %in% columns, classes[header], "NULL")
    wanted[is.na(wanted)] <- "character"
    i <- 0L
    repeat {
      line <- suppressWarnings(readLines(con, n = 1L)) # a last line may lack its line end
      if (length(line) == 0L) break
      pushBack(line, con)
      i <- i + 1L
      read <- c(list(con, header = FALSE, nrows = chunk_rows, colClasses = unname(wanted), col.names = header),
                read_csv_options(options))
      chunk <- csv_read(plan$file, i, 2L + (i - 1L) * chunk_rows, do.call(utils::read.csv, read))
      visit(chunk, sprintf("file '%s', chunk %d", basename(plan$file), i))
    }
  }
}
