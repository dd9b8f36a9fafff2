# Parquet files, read with nanoparquet: each file is a task (a folder of
# part files spreads over future's workers), and only the model's columns
# are read. Text columns become factors whose levels are those of the whole
# data, read once from every file, as a database gives them.

#' Parquet files as a data source
#'
#' Describes Parquet files to pass as `data` to [model_stats()],
#' [dornel_lm()], [dornel_glm()] or [fit_stats()]: files, or a folder of
#' part files as Spark and Arrow write them, whose `key=value` folder names
#' become columns (text). Each file is one task, which runs on future's
#' workers under a parallel plan, and reads only the model's columns
#' (through the nanoparquet package, which must be installed), handing them
#' over `chunk_rows` rows at a time. Text columns (and `key=value` columns)
#' become factors whose levels are those of the whole data, read once from
#' every file before the model's layout is fixed; 64-bit integers are
#' doubles, as from a database (exact up to 2^53; beyond, a warning of class
#' `"dornel_integer64_digits"`); a date or timestamp column that the model
#' uses is an error of class `"dornel_not_supported"` (its units and time
#' zone depend on the reader). A file that cannot be read as Parquet is an
#' error of class `"dornel_unreadable_file"` naming it. nanoparquet reads a
#' file whole: a file that, with twice its model columns (8 bytes a value:
#' the columns, and their copies a chunk at a time), would take more memory
#' than `memory` is an error of class `"dornel_too_large"` giving its size,
#' the budget and how to split it. Where two files' data would not fit, each
#' file's are freed before the next file is read. Each pass reads a file
#' once: under one worker the first file's columns, read for the model's
#' layout, serve the statistics' pass too. (nanoparquet reads a file whole,
#' so a file is not read in row groups: write large data as part files.)
#'
#' @param files A character vector of Parquet files, or one folder holding
#'   them (searched recursively for `*.parquet`).
#' @param memory The memory budget, in bytes, of reading a file; by default
#'   a quarter of the machine's memory (on Linux; 2 GB elsewhere), as for
#'   [csv_source()].
#' @return An object of class `"dornel_parquet_source"`.
#' @export
#' @examples
#' if (requireNamespace("nanoparquet", quietly = TRUE)) {
#'   path <- tempfile(fileext = ".parquet")
#'   nanoparquet::write_parquet(mtcars, path)
#'   fit <- dornel_lm(mpg ~ wt + hp, parquet_source(path))
#'   all.equal(coef(fit), coef(lm(mpg ~ wt + hp, mtcars)))
#' }
parquet_source <- function(files, memory = NULL) {
  if (!is.character(files) || length(files) == 0L || anyNA(files)) {
    abort("bad_argument", "`files` must be a character vector of Parquet files, or a folder of them", argument = "files")
  }
  if (!is.null(memory)) check_number(memory, "memory", least = 0, what = "a number of bytes")
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    abort("missing_package", "parquet_source() reads Parquet files with the nanoparquet package: install.packages(\"nanoparquet\")")
  }
  missing <- files[!file.exists(files)]
  if (length(missing) > 0L) abort("bad_argument", sprintf("files not found: %s", paste(missing, collapse = ", ")), argument = "files")
  root <- if (length(files) == 1L && dir.exists(files)) files
  if (!is.null(root)) {
    files <- sort(list.files(root, pattern = "\\.parquet$", recursive = TRUE, full.names = TRUE))
    if (length(files) == 0L) abort("bad_argument", sprintf("no *.parquet files in the folder %s", root), argument = "files")
  }
  partitions <- lapply(files, partition_values, root = root)
  structure(list(files = files, partitions = partitions, memory = if (is.null(memory)) default_memory() else memory),
            class = "dornel_parquet_source")
}

# The `key=value` folders between the root and the file, as columns.
partition_values <- function(file, root) {
  if (is.null(root)) return(list())
  parts <- strsplit(substring(dirname(file), nchar(root) + 2L), "/", fixed = TRUE)[[1L]]
  parts <- parts[grepl("=", parts, fixed = TRUE)]
  stats::setNames(as.list(sub("^[^=]*=", "", parts)), sub("=.*$", "", parts))
}

#' @export
print.dornel_parquet_source <- function(x, ...) {
  cat(sprintf("Parquet source: %d file%s\n", length(x$files), if (length(x$files) > 1L) "s" else ""))
  cat(paste0("  ", utils::head(x$files, 5L)), sep = "\n")
  if (length(x$files) > 5L) cat(sprintf("  ... (%d more)\n", length(x$files) - 5L))
  invisible(x)
}

#' @export
as_source.dornel_parquet_source <- function(data, reading) {
  scans <- scan_parquet_files(data, reading$variables)
  plans <- lapply(scans, `[[`, "plan")
  levels <- parquet_levels(scans)
  with_rows <- Filter(function(plan) plan$rows > 0, plans)
  first <- if (length(with_rows) > 0L) read_parquet_file(with_rows[[1L]], reading$variables, levels)
  # Under one worker, the first file's columns, read for the layout's first
  # rows, are its task's in the first pass: the file is read once, not
  # twice. (Under several, a task travels to a worker without them.)
  kept <- if (has_rows(first) && future::nbrOfWorkers() == 1L) {
    list2env(list(file = with_rows[[1L]]$file, frame = first, all = is.null(reading$variables)))
  }
  tasks <- lapply(plans, function(plan) {
    parquet_task(plan, levels, reading$chunk_rows, data$memory, kept = if (identical(plan$file, kept$file)) kept)
  })
  new_source(tasks, if (has_rows(first)) take_rows(first, seq_len(min(nrow(first), reading$chunk_rows))),
             parallel = TRUE, kind = "parquet")
}

# Each file's plan and the values of its text columns (those of the
# model's `variables`, or all), a task each: on future's workers under a
# parallel plan, since reading a file's metadata and text is most of the
# time before the pass.
scan_parquet_files <- function(data, variables) {
  tasks <- unname(Map(parquet_scan_task, data$files, data$partitions, list(variables)))
  run_source(new_source(tasks, NULL, parallel = TRUE, kind = "parquet_scan"), NULL, collect_visit, c, list())
}

parquet_scan_task <- function(file, partition, variables) {
  list(file, partition, variables) # evaluated now, not in the worker
  function(visit, columns, threads = NULL) {
    plan <- parquet_plan(file, partition)
    visit(list(plan = plan, text = parquet_text_values(plan, variables)), file)
  }
}

# A file's columns, their types and its rows, from one read of its metadata.
parquet_plan <- function(file, partition) {
  meta <- tryCatch(nanoparquet::read_parquet_metadata(file), error = function(e) unreadable_parquet(file, e))
  # The schema's first row is the root; the columns are its leaves.
  list(file = file, partition = partition, columns = meta$schema$name[-1L], types = meta$schema$type[-1L],
       rows = as.numeric(meta$file_meta_data$num_rows), size = file.size(file))
}

# Made here, with its arguments evaluated now, so that a worker receives
# the task's own values and nothing else. `kept`: an environment whose
# `frame` holds the file's columns already read, used once (by the first
# pass that reads no other columns) and then dropped.
parquet_task <- function(plan, levels, chunk_rows, memory, kept = NULL) {
  list(plan, levels, chunk_rows, memory, kept)
  function(visit, columns = NULL, threads = NULL) {
    check_parquet_memory(plan, columns, memory)
    frame <- if (!is.null(kept$frame) && (if (is.null(columns)) kept$all else all(columns %in% names(kept$frame)))) {
      kept$frame
    } else {
      read_parquet_file(plan, columns, levels)
    }
    if (!is.null(kept)) kept$frame <- NULL
    check_parquet_types(frame, plan$file)
    visit_rows(frame, seq_len(nrow(frame)), visit, columns, chunk_rows, sprintf("%s, ", plan$file))
    rm(frame)
    if (2 * parquet_size(plan, columns) > memory) collect_garbage()
    sprintf("%s: read whole (the file and its model columns take about %s, within the memory budget of %s)", plan$file,
            bytes_text(parquet_size(plan, columns)), bytes_text(memory))
  }
}

# A file's columns (those asked for, or all), its partition columns, and
# text as factors of the whole data's levels.
read_parquet_file <- function(plan, columns, levels) {
  # 64-bit integers as bit64's integer64, as databases give them: made
  # doubles a chunk at a time, with a warning where they lose digits.
  options <- nanoparquet::parquet_options(read_int64_type = "integer64")
  frame <- tryCatch(as.data.frame(nanoparquet::read_parquet(plan$file, col_select = parquet_wanted(plan, columns), options = options)),
                    error = function(e) unreadable_parquet(plan$file, e))
  for (name in names(plan$partition)) {
    if (is.null(columns) || name %in% columns) frame[[name]] <- rep(plan$partition[[name]], nrow(frame))
  }
  for (name in intersect(names(levels), names(frame))) frame[[name]] <- factor(frame[[name]], levels[[name]])
  frame
}

# Dates and timestamps are not numbers the model may take: their units
# (days, seconds, milli- or microseconds) and time zones differ between the
# programs that write and read them.
check_parquet_types <- function(frame, file) {
  for (name in names(frame)) {
    if (!inherits(frame[[name]], c("Date", "POSIXt", "difftime", "hms"))) next
    abort("not_supported", sprintf("%s: column '%s' is a %s, which the model cannot take as a number (its units and time zone depend on the program that reads it); store it as a number (days or seconds since 1970-01-01), or as text to use it as a factor",
                                   file, name, if (inherits(frame[[name]], "Date")) "date" else if (inherits(frame[[name]], "POSIXt")) "timestamp" else "time of day or duration"),
          column = name, file = file)
  }
}

# A file is read whole: it and its model columns must fit the memory budget.
check_parquet_memory <- function(plan, columns, memory) {
  size <- parquet_size(plan, columns)
  if (size <= memory) return(invisible())
  abort("too_large", sprintf("%s: read whole (nanoparquet reads a file whole) with its %d model columns of %.0f rows, it takes about %s, beyond the memory budget of %s; write it as smaller part files (a folder of part-*.parquet, as Spark and Arrow write them, or nanoparquet::write_parquet() of parts of the data), or raise `memory`",
                             plan$file, length(parquet_wanted(plan, columns)), plan$rows, bytes_text(size),
                             bytes_text(memory)), file = plan$file)
}

# What reading a file takes: the file itself, and twice its model columns
# (8 bytes a value): the columns read, and the copies made of them a chunk
# at a time.
parquet_size <- function(plan, columns) plan$size + 2 * plan$rows * length(parquet_wanted(plan, columns)) * 8

# The file's columns that the model reads (all where `columns` is NULL).
parquet_wanted <- function(plan, columns) if (is.null(columns)) plan$columns else intersect(columns, plan$columns)

unreadable_parquet <- function(file, e) {
  abort("unreadable_file", sprintf("%s cannot be read as a Parquet file: %s", file, conditionMessage(e)), file = file)
}

# A file's text columns (of the model's `variables`, or all), each as its
# distinct values, or as its levels where it is a factor (as nanoparquet
# writes one); and its `key=value` folders' values.
parquet_text_values <- function(plan, variables) {
  strings <- plan$columns[plan$types %in% "BYTE_ARRAY"]
  if (!is.null(variables)) strings <- intersect(strings, variables)
  frame <- if (length(strings) > 0L) {
    tryCatch(nanoparquet::read_parquet(plan$file, col_select = strings), error = function(e) unreadable_parquet(plan$file, e))
  }
  values <- lapply(stats::setNames(strings, strings), function(name) {
    column <- frame[[name]]
    if (is.factor(column)) structure(levels(column), factor = TRUE) else unique(column)
  })
  for (name in names(plan$partition)) values[[name]] <- union(values[[name]], plan$partition[[name]])
  values
}

# Every text column's levels in the whole data, from each file's values.
# Text is sorted, as R sorts the levels of text; a factor keeps its levels'
# order, as the data frame it was written from had them.
parquet_levels <- function(scans) {
  values <- list()
  ordered <- character()
  for (scan in scans) {
    for (name in names(scan$text)) {
      if (isTRUE(attr(scan$text[[name]], "factor"))) ordered <- union(ordered, name)
      values[[name]] <- union(values[[name]], scan$text[[name]])
    }
  }
  stats::setNames(lapply(names(values), function(name) {
    v <- values[[name]][!is.na(values[[name]])]
    if (name %in% ordered) v else sort(v)
  }), names(values))
}
