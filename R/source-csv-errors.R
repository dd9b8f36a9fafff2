# Where a CSV file's reading fails, and why: the file and line of a byte
# offset, a range that does not parse, a quoted field that swallows a line
# break, a column whose values do not fit its first chunk's type, and the
# reader's own errors and warnings, each naming the file and chunk.

# A text field that holds a line break, or that starts with a quote that
# was never closed, has swallowed part of the lines: an error, as
# read.csv() makes of it.
check_quotes <- function(chunk, text, options, where) {
  for (v in chunk) {
    if (!is.character(v)) next
    # An escaped quote ("") may start a field; a lone one opens a quote never closed.
    opened <- nzchar(options$quote) & startsWith(v, options$quote) & !startsWith(v, strrep(options$quote, 2L))
    bad <- which(grepl("[\r\n]", v) | opened)
    if (length(bad) == 0L) next
    place <- where()
    quoted_line_break(place, place$line + row_lines(text)[bad[1L]] - 1)
  }
}

quoted_line_break <- function(place, line) {
  abort("quoted_line_break", sprintf("file '%s', line %.0f: a quoted field runs across lines (or a quote is not closed), so the file cannot be cut at line ends; read it with `byte_ranges = FALSE`, or close the quote",
                                     place$file, line), line = line)
}

# Why a range does not parse, with the line in the file: a line of another
# number of fields, or else a quoted field across lines (which byte ranges
# cannot cut) or the reader's own words.
bad_range <- function(text, fields, options, where, reason) {
  place <- where()
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  con <- textConnection(lines)
  on.exit(close(con))
  counts <- suppressWarnings(utils::count.fields(con, sep = options$sep, quote = options$quote,
                                                 blank.lines.skip = FALSE))
  line_of <- function(i) place$line + i - 1
  joined <- which(is.na(counts))[1L]
  off <- which(!is.na(counts) & counts != fields & nzchar(sub("\r$", "", lines[seq_along(counts)])))[1L]
  if (!is.na(off) && !options$fill && (is.na(joined) || off < joined)) {
    abort("bad_data", sprintf("file '%s', line %.0f: %d fields, where the header has %d", place$file, line_of(off),
                              counts[off], fields), line = line_of(off))
  }
  if (!is.na(joined) || is.null(reason)) {
    quoted_line_break(place, line_of(if (is.na(joined)) 1L else joined))
  }
  at <- regmatches(reason, regexpr("line [0-9]+", reason))
  if (length(at) == 1L) reason <- sub(at, sprintf("line %.0f", line_of(as.numeric(sub("line ", "", at)))), reason, fixed = TRUE)
  abort("bad_data", sprintf("file '%s', from line %.0f: %s", place$file, place$line, reason))
}

# The file and line that a byte offset starts: lines are counted only when
# an error needs them.
csv_line_where <- function(plan, start) {
  con <- open_file(plan$file)
  on.exit(close(con))
  line <- 1
  left <- start
  while (left > 0) {
    block <- readBin(con, "raw", min(left, 2^24))
    if (length(block) == 0L) break
    line <- line + length(grepRaw("\n", block, fixed = TRUE, all = TRUE))
    left <- left - length(block)
  }
  list(file = basename(plan$file), line = line)
}

# A column whose values do not fit the type fixed from the first chunk is
# an error naming it and the first such value.
check_types <- function(chunk, classes, where) {
  for (name in names(chunk)) {
    expected <- classes[[name]]
    if (is.na(expected)) next
    v <- chunk[[name]]
    fits <- switch(expected, numeric = is.numeric(v), logical = is.logical(v), TRUE)
    if (fits) next
    value <- trimws(v)
    fits_value <- switch(expected, numeric = !is.na(suppressWarnings(as.numeric(value))),
                         logical = value %in% c("TRUE", "FALSE", "T", "F", "true", "false", "True", "False"))
    bad <- which(!is.na(v) & nzchar(value) & !fits_value)[1L]
    place <- where()
    abort("bad_data", sprintf("file '%s', line %.0f: column '%s' is %s in the first chunk, but has the value '%s'; give its type with `colClasses`",
                              place$file, place$line + bad - 1, name, expected, v[bad]), column = name)
  }
}

# Runs a read, naming the file and chunk in its errors; a warning of the
# reader (an unterminated quote swallowing the rest of the file) is an error
# too, but for a last line without its line end, which is only that (a line
# cut short has too few fields, an error). Line numbers are counted from the
# top of the file: `first_line` is the file's line that the chunk starts at.
csv_read <- function(file, chunk, first_line, expr) {
  fail <- function(e) {
    message <- conditionMessage(e)
    at <- regmatches(message, regexpr("line [0-9]+", message))
    if (length(at) == 1L) {
      message <- sub(at, sprintf("line %d", as.integer(sub("line ", "", at)) + first_line - 1L), message, fixed = TRUE)
    }
    abort("bad_data", sprintf("file '%s'%s: %s", basename(file), if (chunk > 0L) sprintf(", chunk %d", chunk) else "",
                              message))
  }
  withCallingHandlers(tryCatch(expr, error = fail), warning = function(w) {
    if (grepl("incomplete final line", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
    fail(w)
  })
}
