# CSV files. Each file is read by its own header. A file within the
# memory budget is one task: one fread() of the whole file (the model's
# columns, on fread()'s threads), checked against its count of line ends,
# then visited in memory. A larger file's body is cut into byte ranges of
# about `chunk_rows` lines (4 MB at most), at line ends, and each range is
# one task that reads only its own bytes and parses them with data.table's
# fread(): one large file spreads over every worker. Compressed
# files, and files read with `byte_ranges = FALSE`, are read from the top with
# utils::read.csv(), `chunk_rows` lines at a time. Column types are fixed
# from the first chunk with rows (or `colClasses`), and every range is
# checked: each line must give one row of as many fields as the header.
# This file plans the reading (options, each file's header, line ends and
# ranges); source-csv-read.R reads, source-csv-errors.R says where and why
# a read fails.

csv_defaults <- list(sep = ",", quote = "\"", dec = ".", na.strings = "NA", fill = FALSE, encoding = "unknown",
                     check.names = TRUE, colClasses = NULL, byte_ranges = TRUE, memory = NULL)

# The reading options, checked before any data are read.
csv_options <- function(read_args) {
  reserved <- intersect(names(read_args), c("file", "header", "nrows", "col.names", "skip"))
  if (length(reserved) > 0L) {
    abort("bad_argument", sprintf("arguments set by dornel for CSV files: %s", paste(reserved, collapse = ", ")), argument = "...")
  }
  unknown <- setdiff(names(read_args), names(csv_defaults))
  if (length(unknown) > 0L || (length(read_args) > 0L && is.null(names(read_args)))) {
    abort("bad_argument", sprintf("arguments not known for CSV files: %s; known: %s",
                                  paste(if (length(unknown) > 0L) unknown else "(unnamed)", collapse = ", "),
                                  paste(names(csv_defaults), collapse = ", ")), argument = "...")
  }
  options <- utils::modifyList(csv_defaults, read_args, keep.null = TRUE)
  if (!is.character(options$sep) || length(options$sep) != 1L || nchar(options$sep) != 1L) {
    abort("bad_argument", "`sep` must be a single character", argument = "sep")
  }
  check_flag(options$byte_ranges, "byte_ranges")
  if (!is.null(options$memory)) check_number(options$memory, "memory", least = 0, what = "a number of bytes")
  options
}

#' CSV files as a data source
#'
#' Describes delimited text files and how to read them, to pass as `data` to
#' [model_stats()], [dornel_lm()] or [fit_stats()]. A plain character vector
#' of file names is read with the default options. A file within the
#' `memory` budget is read by one [data.table::fread()] of the whole file
#' (only the model's columns, on the cores that [future::availableCores()]
#' counts, or `options(mc.cores =)` allows, shared equally among future's
#' workers under a parallel plan), its rows checked against its line ends,
#' then visited in memory `chunk_rows` rows at a time; each such file is one
#' task. A larger file's body is cut at line ends into byte ranges of about
#' `chunk_rows` lines (at most 4 MB), and each range is a task that reads
#' only its own bytes and parses them with `fread()`, so that one large file
#' spreads over every worker; compressed files (gzip, bzip2, xz), and every
#' file with `byte_ranges = FALSE`, are read from the top with
#' [utils::read.csv()], `chunk_rows` lines at a time. See *Data sources* in
#' [model_stats()] for how columns, types and malformed lines are handled.
#'
#' @param files A character vector of file names.
#' @param sep,quote,dec,na.strings,fill,encoding,check.names As in
#'   [utils::read.csv()] (`fill` is `FALSE` unless given: a line of too few
#'   fields is an error).
#' @param colClasses Column types: by name, one per column of the first
#'   file, or one for all, as in [utils::read.csv()]; types not given are
#'   fixed by the first chunk with rows.
#' @param byte_ranges Whether to cut uncompressed files into byte ranges (or
#'   read them whole); `FALSE` for files whose quoted fields hold line breaks.
#' @param memory The memory budget, in bytes, of a file read whole: a file
#'   that fits in it with twice its model columns (8 bytes a value, its rows
#'   estimated from its first lines: the columns, and their copies a chunk
#'   at a time) is read by one `fread()` (and, where two files' data would
#'   not fit, freed before the next file is read); a larger one in byte
#'   ranges. The default is a
#'   quarter of the machine's memory (on Linux; 2 GB elsewhere). `0` always
#'   reads byte ranges.
#' @return An object of class `"dornel_csv_source"`.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' write.csv(mtcars, path, row.names = FALSE)
#' model_stats(mpg ~ wt + hp, csv_source(path, colClasses = "numeric"), chunk_rows = 10)
csv_source <- function(files, sep = ",", quote = "\"", dec = ".", na.strings = "NA", fill = FALSE,
                       encoding = "unknown", check.names = TRUE, colClasses = NULL, byte_ranges = TRUE, memory = NULL) {
  if (!is.character(files) || length(files) == 0L || anyNA(files)) {
    abort("bad_argument", "`files` must be a character vector of file names", argument = "files")
  }
  missing <- files[!file.exists(files)]
  if (length(missing) > 0L) {
    abort("bad_argument", sprintf("files not found: %s", paste(missing, collapse = ", ")), argument = "files")
  }
  options <- csv_options(list(sep = sep, quote = quote, dec = dec, na.strings = na.strings, fill = fill,
                              encoding = encoding, check.names = check.names, colClasses = colClasses,
                              byte_ranges = byte_ranges, memory = memory))
  structure(list(files = files, options = options), class = "dornel_csv_source")
}

#' @export
print.dornel_csv_source <- function(x, ...) {
  cat(sprintf("CSV source: %d file%s%s
", length(x$files), if (length(x$files) > 1L) "s" else "",
              if (isFALSE(x$options$byte_ranges)) ", read from the top" else ""))
  cat(paste0("  ", utils::head(x$files, 5L)), sep = "\n")
  if (length(x$files) > 5L) cat(sprintf("  ... (%d more)\n", length(x$files) - 5L))
  invisible(x)
}

# A character vector is CSV files, read with the options given in `...` of
# the fitting functions (kept for now; they belong to csv_source()).
#' @export
as_source.character <- function(data, reading) {
  csv_options(reading$read_args) # names the options that are not known
  as_source(do.call(csv_source, c(list(data), reading$read_args)), reading)
}

#' @export
as_source.dornel_csv_source <- function(data, reading) {
  files <- data$files
  options <- data$options
  chunk_rows <- reading$chunk_rows
  plans <- lapply(files, csv_plan, chunk_rows = chunk_rows, options = options)
  given <- given_classes(plans[[1L]]$header, options$colClasses)
  first <- NULL
  for (plan in plans) {
    if (length(plan$ranges) == 0L) next
    first <- if (plan$sequential) csv_first_lines(plan, given, options, chunk_rows) else {
      csv_read_range(plan, 1L, given[plan$header], options)
    }
    if (has_rows(first)) break
  }
  classes <- first_classes(first, plans[[1L]]$header)
  classes[names(given)] <- given
  tasks <- unlist(lapply(plans, csv_tasks, chunk_rows = chunk_rows, classes = classes, options = options),
                  recursive = FALSE)
  new_source(tasks, first, parallel = TRUE, kind = "csv")
}

# The caller's `colClasses` (by name, or one for each column of the first
# file), as "numeric", "logical" or "character".
given_classes <- function(header, given) {
  if (is.null(given)) return(character())
  if (is.null(names(given))) {
    # One class for every column, as read.csv() recycles it.
    if (length(given) == 1L) given <- rep(given, length(header))
    if (length(given) != length(header)) {
      abort("bad_argument", "`colClasses` must name its columns, or give one class for each column of the first file", argument = "colClasses")
    }
    names(given) <- header
  }
  vapply(given, function(class) {
    if (class %in% c("numeric", "double", "integer")) "numeric" else if (class == "logical") "logical" else "character"
  }, "")
}

# Each column's type in the first chunk with rows.
first_classes <- function(first, header) {
  if (is.null(first)) return(stats::setNames(rep("character", length(header)), header))
  vapply(first, function(column) if (is.numeric(column)) "numeric" else if (is.logical(column)) "logical" else "character", "")
}

# A file's header, and its body cut at line ends into ranges of about
# `chunk_rows` lines (judged from the length of its first lines) and at
# most 4 MB.
csv_plan <- function(file, chunk_rows, options) {
  stamp <- file_stamp(file)
  compression <- compression_of(file)
  if (compression != "none") {
    if (compression == "gzip") check_gzip_complete(file)
    con <- open_file(file, "r", compressed = TRUE) # reads gzip, bzip2 and xz alike
    on.exit(close(con))
    line <- readLines(con, n = 1L, warn = FALSE)
    if (length(line) == 0L) abort("bad_data", sprintf("file '%s' is empty: it has no header line", basename(file)))
    return(list(file = file, stamp = stamp, header = csv_header_names(line, options), sequential = TRUE, ranges = list(NULL)))
  }
  con <- open_file(file)
  on.exit(close(con))
  size <- file.size(file)
  if (size == 0) abort("bad_data", sprintf("file '%s' is empty: it has no header line", basename(file)))
  check_line_ends(readBin(con, "raw", min(size, max_line_bytes)), file, size)
  body <- next_line_start(con, 0, size)
  seek(con, 0)
  line <- sub("\r?\n$", "", rawToChar(readBin(con, "raw", body)))
  memory <- if (is.null(options$memory)) default_memory() else options$memory
  plan <- list(file = file, stamp = stamp, header = csv_header_names(line, options), sequential = !options$byte_ranges,
               whole = size <= memory, memory = memory, body = body)
  if (plan$sequential) {
    plan$ranges <- list(NULL)
    return(plan)
  }
  sample <- readBin(con, "raw", min(size - body, 1e6))
  lines <- length(grepRaw("\n", sample, fixed = TRUE, all = TRUE))
  plan$rows_estimate <- if (lines > 0L) (size - body) * lines / length(sample) else 1
  # At most 4 MB a range: reads of that size reuse the same memory, where
  # larger ones take fresh pages from the system each time.
  step <- max(1, min(2^22, round(chunk_rows * if (lines > 0L) length(sample) / lines else size)))
  starts <- body
  while (starts[length(starts)] + step < size) {
    at <- next_line_start(con, starts[length(starts)] + step, size)
    if (at >= size) break
    starts <- c(starts, at)
  }
  ends <- c(starts[-1L], size)
  plan$ranges <- Map(c, starts[ends > starts], ends[ends > starts])
  plan
}

# Opens a file, naming it where it cannot be read: R's own error names
# neither the file nor the reason, which it gives only in a warning.
open_file <- function(file, open = "rb", compressed = FALSE, encoding = "native.enc") {
  opener <- if (compressed) gzfile else base::file
  tryCatch(suppressWarnings(opener(file, open = open, encoding = encoding)), error = function(e) {
    reason <- if (!file.exists(file)) "it no longer exists" else if (file.access(file, 4L) != 0L) "permission denied" else conditionMessage(e)
    abort("unreadable_file", sprintf("file '%s' cannot be read: %s", file, reason), file = file)
  })
}

# A file's size and modification time when its reading was planned: every
# later read checks them, so that a file rewritten meanwhile is reported as
# such, not as lines that do not parse.
file_stamp <- function(file) {
  info <- file.info(file, extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime))
}

check_unchanged <- function(plan) {
  if (identical(file_stamp(plan$file), plan$stamp)) return(invisible())
  abort("file_changed", sprintf("file '%s' changed while being read (its size or modification time differ from when reading began): read it again once it is complete",
                                plan$file), file = plan$file)
}

# A header longer than this is no header: a file without line ends.
max_line_bytes <- 2^24

# Lines must end in "\n" (or "\r\n"): a file whose first bytes have no line
# end, or lone "\r" line ends, is refused at once rather than read as one line.
check_line_ends <- function(bytes, file, size) {
  lf <- grepRaw("\n", bytes, fixed = TRUE)
  cr <- grepRaw("\r", bytes, fixed = TRUE)
  if (length(cr) > 0L && (length(lf) == 0L || cr < lf - 1L)) {
    abort("bad_data", sprintf("file '%s' ends its lines with a lone carriage return (\\r), which is not supported: convert its line ends to \\n or \\r\\n",
                              file), file = file)
  }
  if (length(lf) == 0L && size > length(bytes)) {
    abort("bad_data", sprintf("file '%s' has no line end in its first %d MB: it is not a text file of lines",
                              file, max_line_bytes / 2^20), file = file)
  }
}

# R reads a truncated gzip file as if it ended there, and a damaged one up
# to the damage, with no error: the decompressed size must be the one the
# file's trailer records (modulo 2^32). Costs one more decompression.
check_gzip_complete <- function(file) {
  invalid <- function(why) {
    abort("bad_data", sprintf("file '%s' is not a valid gzip stream: %s", basename(file), why), file = file)
  }
  con <- open_file(file, compressed = TRUE)
  total <- 0
  withCallingHandlers(tryCatch(repeat {
    block <- readBin(con, "raw", 2^24)
    if (length(block) == 0L) break
    total <- total + length(block)
  }, error = function(e) invalid(conditionMessage(e)), finally = close(con)),
  warning = function(w) invalid(conditionMessage(w)))
  con <- open_file(file)
  seek(con, file.size(file) - 4)
  recorded <- sum(as.numeric(readBin(con, "raw", 4L)) * 256^(0:3))
  close(con)
  if (total %% 2^32 != recorded) {
    invalid("it is truncated or damaged (its data end before the size its trailer records; a file of several concatenated gzip members is not supported: decompress it first)")
  }
}

# "gzip", "bzip2", "xz" or "none", by the file's first bytes.
compression_of <- function(file) {
  con <- open_file(file)
  on.exit(close(con))
  magic <- readBin(con, "raw", 6L)
  starts <- function(bytes) length(magic) >= length(bytes) && all(magic[seq_along(bytes)] == bytes)
  if (starts(as.raw(c(0x1f, 0x8b)))) "gzip" else if (starts(charToRaw("BZh"))) "bzip2" else
    if (starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) "xz" else "none"
}

# The first byte after the first line end at or after `at` (0-based), or
# the size of a file whose last line has none.
next_line_start <- function(con, at, size) {
  at <- floor(at)
  seek(con, at)
  repeat {
    block <- readBin(con, "raw", 65536L)
    if (length(block) == 0L) return(size)
    found <- grepRaw("\n", block, fixed = TRUE)
    if (length(found) > 0L) return(at + found)
    at <- at + length(block)
  }
}

csv_header_names <- function(line, options) {
  names <- scan(text = line, what = "", sep = options$sep, quote = options$quote, quiet = TRUE, strip.white = TRUE)
  if (!isFALSE(options$check.names)) names <- make.names(names, unique = TRUE)
  names
}

csv_tasks <- function(plan, chunk_rows, classes, options) {
  if (plan$sequential) return(list(csv_sequential_task(plan, chunk_rows, classes, options)))
  if (plan$whole) return(list(csv_whole_task(plan, chunk_rows, classes, options)))
  lapply(seq_along(plan$ranges), function(i) csv_range_task(plan, i, classes, options))
}

# A file read whole takes its own size (mapped) and twice its model's
# columns (8 bytes a value, the rows estimated from its first lines): the
# columns read, and the copies made of them a chunk at a time.
whole_size <- function(plan, columns) {
  plan$stamp$size + 2 * plan$rows_estimate * length(if (is.null(columns)) plan$header else columns) * 8
}

# The lines of a file's body: its line ends, and a last line without one.
# POSIX `wc -l` counts line ends at the speed of the disk's cache, ten
# times faster than R can (0.018 s against 0.18 s for 107 MB,
# bench/micro.R); where it is not found or fails, they are counted here.
body_lines <- function(plan) {
  con <- open_file(plan$file)
  on.exit(close(con))
  seek(con, plan$stamp$size - 1)
  unended <- readBin(con, "raw", 1L) != as.raw(10L)
  ends <- line_ends_wc(plan$file)
  # The header's line end is not the body's.
  if (!is.na(ends)) return(ends - 1 + unended)
  seek(con, plan$body)
  lines <- 0
  repeat {
    # Blocks of 1 MB reuse the same memory (16 MB ones: 17% slower, bench/micro.R).
    block <- readBin(con, "raw", 2^20)
    if (length(block) == 0L) break
    lines <- lines + length(grepRaw("\n", block, fixed = TRUE, all = TRUE))
  }
  lines + unended
}

# A file's line ends as `wc -l` counts them; NA where it cannot.
line_ends_wc <- function(file) {
  out <- tryCatch(suppressWarnings(system2("wc", c("-l", "--", shQuote(file)), stdout = TRUE, stderr = FALSE)),
                  error = function(e) NULL)
  if (length(out) == 0L || !is.null(attr(out, "status"))) return(NA_real_)
  suppressWarnings(as.numeric(regmatches(out[1L], regexpr("^[[:space:]]*[0-9]+", out[1L]))))[1L]
}

check_file_columns <- function(plan, columns) {
  lacking <- setdiff(columns, plan$header)
  if (length(lacking) > 0L) {
    abort("missing_column", sprintf("file '%s' has no column %s", basename(plan$file),
                                    paste0("'", lacking, "'", collapse = ", ")), columns = lacking)
  }
}

# The first chunk of a file read from the top, with the types inferred.
csv_first_lines <- function(plan, given, options, chunk_rows) {
  read <- c(list(plan$file, nrows = chunk_rows, colClasses = given[intersect(names(given), plan$header)]),
            read_csv_options(options))
  chunk <- csv_read(plan$file, 0L, 2L, do.call(utils::read.csv, read))
  stats::setNames(chunk, plan$header)
}
