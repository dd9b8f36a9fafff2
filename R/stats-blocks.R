# The blocks of one chunk, over the rows that the model uses (in `subset`,
# complete, and unless kept, of positive weight): the dense columns
# D = [X, Z, y] (the full coding of X and Z, the response less any offset)
# less `shift`, the factor block's codes, the weights and the offsets.
chunk_blocks <- function(chunk, layout, where, keep_zero_weights = FALSE, shift = layout$shift, growing = character()) {
  chunk <- chunk_frame(chunk, where, layout$columns)
  missing <- setdiff(layout$columns, names(chunk))
  if (length(missing) > 0L) {
    abort("missing_column", sprintf("%s: columns missing: %s", where, paste(missing, collapse = ", ")),
          columns = missing)
  }
  plain <- layout$plain
  frame <- if (is.null(plain)) stats::model.frame(layout$terms_all, chunk, na.action = stats::na.pass) else plain_frame(chunk, plain)
  rows <- nrow(frame)
  # Most chunks use every row as it is: no subset, weights or offset, no NA.
  as_is <- is.null(layout$subset) && is.null(layout$weights) && is.null(layout$offset) &&
    is.null(attr(layout$terms_all, "offset")) && !anyNA(frame)
  use <- if (as_is) {
    list(rows = seq_len(rows), offset = 0, selected = seq_len(rows), na_dropped = 0L)
  } else {
    used_rows(layout, frame, chunk, rows, where)
  }
  used <- use$rows
  frame <- apply_levels(take_rows(frame, used), layout, where, indicators = is.null(plain), growing = growing)
  found <- attr(frame, "found")
  dropped <- z_dropped_rows(layout$second, frame, layout)
  if (!is.null(dropped) && any(dropped)) {
    frame <- take_rows(frame, which(!dropped))
    used <- used[!dropped]
  }
  level_counts <- lapply(names(layout$factors), function(name) tabulate(frame[[name]], nlevels(frame[[name]])))
  w <- use$weights
  rows_kept <- used
  if (!is.null(w) && !keep_zero_weights && any(w[used] == 0)) {
    keep <- w[used] > 0
    frame <- take_rows(frame, which(keep))
    rows_kept <- used[keep]
  }
  offset <- if (as_is) 0 else use$offset[rows_kept]
  if (is.null(shift)) {
    shift <- numeric(length(layout$dense))
    if (!is.null(layout$response)) shift <- c(shift, 0)
  }
  D <- if (is.null(plain)) model_columns(frame, layout, offset, shift, where) else plain_columns(frame, layout, offset, shift)
  list(D = D, codes = z_codes(layout$second, frame),
       offset = offset, w = if (is.null(w)) rep(1, length(rows_kept)) else w[rows_kept], unit_weights = is.null(w),
       rows = rows_kept, selected = use$selected,
       na_dropped = use$na_dropped, zero_weights = length(used) - length(rows_kept),
       level_counts = stats::setNames(level_counts, names(layout$factors)), found = found)
}

# A chunk as a data frame whose 64-bit integer columns (bit64's
# "integer64", as RPostgres and RSQLite return BIGINT) are doubles: they
# pass is.numeric(), but their payload is the integer's bits, not a double.
# Values beyond 2^53 lose digits: said for the `used` columns.
chunk_frame <- function(chunk, where, used = character()) {
  chunk <- as.data.frame(chunk)
  wide <- which(vapply(chunk, inherits, NA, what = "integer64"))
  for (j in wide) chunk[[j]] <- integer64_as_double(chunk[[j]], names(chunk)[j], where, names(chunk)[j] %in% used)
  chunk
}

# As doubles, 64-bit integers beyond 2^53 keep about 16 significant digits,
# as R's own numbers do.
integer64_as_double <- function(v, name, where, say = TRUE) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort("bad_data", sprintf("%s: column '%s' holds 64-bit integers, which need the bit64 package to be read; install it",
                              where, name), column = name)
  }
  # bit64's method, registered once its namespace is loaded; its own warning
  # of lost digits is replaced by the one below, which names the column.
  out <- suppressWarnings(as.double(v))
  # Compared as 64-bit integers: as a double, 2^53 + 1 is 2^53.
  if (say && isTRUE(any(abs(v) > bit64::as.integer64("9007199254740992"), na.rm = TRUE))) {
    warn("integer64_digits", sprintf("%s: column '%s' holds 64-bit integers beyond 2^53 (up to %s), which as doubles keep about 16 significant digits",
                                     where, name, format(max(abs(out), na.rm = TRUE), digits = 4)), column = name)
  }
  out
}

# The rows in `subset` with complete values, the chunk's weights (NULL
# where none are given) and offsets, the rows in `subset` and the count of
# those with missing values.
used_rows <- function(layout, frame, chunk, rows, where) {
  selected <- chunk_subset(layout, chunk, rows, where)
  w <- chunk_values(layout$weights, chunk, rows, where, "weights")
  offset <- chunk_offset(layout, frame, chunk, rows, where)
  complete <- if (anyNA(frame)) stats::complete.cases(frame) else rep(TRUE, rows)
  complete <- complete & !is.na(w) & !is.na(offset)
  incomplete <- sum(selected & !complete)
  if (incomplete > 0L && identical(layout$na_action, "fail")) {
    abort("missing_values", sprintf("%s: %d row%s with missing values, and `na.action` is na.fail",
                                    where, incomplete, if (incomplete > 1L) "s" else ""))
  }
  if (any(w[complete] < 0)) abort("bad_data", sprintf("%s: `weights` has negative values", where))
  if (any(is.infinite(w[complete]))) {
    abort("bad_data", sprintf("%s: `weights` has infinite values; lm() refuses them too", where))
  }
  list(rows = which(selected & complete), weights = if (!is.null(layout$weights)) w, offset = offset,
       selected = which(selected), na_dropped = incomplete)
}

# The dense columns through model.matrix(), less the shift.
model_columns <- function(frame, layout, offset, shift, where) {
  X <- stats::model.matrix(layout$terms_x, frame)
  check_columns(colnames(X), layout$x_full, "first", where)
  Z <- z_chunk_columns(layout$second, frame, layout, where)
  y <- if (!is.null(layout$response)) chunk_response(frame[[1L]], layout) - offset
  D <- cbind(X, Z, y, deparse.level = 0L)
  dimnames(D) <- NULL
  for (j in which(shift != 0)) D[, j] <- D[, j] - shift[j]
  D
}

# Where every term is a column of the data, numeric or a factor's main
# effect, the dense columns are written straight from the columns, already
# shifted: one pass, with no model frame or model matrix.
plain_columns <- function(frame, layout, offset, shift) {
  sources <- layout$plain$columns
  if (is.null(layout$response)) sources <- sources[-length(sources)]
  n <- nrow(frame)
  factors <- !is.na(sources) & sources %in% names(layout$factors)
  widths <- rep(1L, length(sources))
  widths[factors] <- lengths(lapply(layout$factors[sources[factors]], `[[`, "levels"))
  if (n == 0L) return(matrix(0, 0L, sum(widths)))
  last <- cumsum(widths)
  columns <- lapply(seq_along(sources), function(i) {
    at <- last[i] - widths[i] + seq_len(widths[i])
    if (is.na(sources[i])) return(rep(1 - shift[at], n))
    v <- frame[[sources[i]]]
    if (factors[i]) return(indicator_columns(v, shift[at]))
    if (!is.numeric(v)) abort("bad_data", sprintf("column '%s' is numeric in the first chunk, but %s here", sources[i], class(v)[1L]))
    if (shift[at] == 0) v else v - shift[at]
  })
  # One copy of the columns into the matrix; columns near zero need no other.
  D <- as.double(unlist(columns, use.names = FALSE))
  dim(D) <- c(n, sum(widths))
  if (!is.null(layout$response) && any(offset != 0)) D[, ncol(D)] <- D[, ncol(D)] - offset
  D
}

# A matrix's worth of values, each of `values` down the `n` rows of its
# column: as rep(values, each = n), one and a half times faster
# (bench/micro.R).
column_values <- function(values, n) rep(values, rep.int(n, length(values)))

# A factor's indicator column for each level, less its shift, one after the
# other: the coding model.matrix() gives it with the full indicator contrasts.
indicator_columns <- function(f, shift) {
  n <- length(f)
  codes <- unclass(f)
  out <- if (any(shift != 0)) column_values(-shift, n) else numeric(n * length(shift))
  out[(codes - 1L) * n + seq_len(n)] <- 1 - shift[codes]
  out
}

# The data's columns behind the dense columns of D, term by term (NA for
# the intercept; a factor gives one column per level), and the columns the
# model frame needs; or NULL where a term needs model.frame() and
# model.matrix().
plain_layout <- function(layout, frame, columns) {
  table <- c(term_table(layout$terms_x, layout), z_terms(layout$second, layout))
  labels <- vapply(table, `[[`, "", "label")
  usable <- function(name, factor_allowed) {
    name %in% columns && is.null(dim(frame[[name]])) &&
      (is.numeric(frame[[name]]) || (factor_allowed && name %in% names(layout$factors)))
  }
  # Each term one variable of the data as it is: no function of it, no interaction.
  as_is <- function(term) length(term$variables) == 1L && identical(term$variables[[1L]]$v, term$label)
  if (!is.null(attr(layout$terms_all, "offset")) || !all(vapply(table, as_is, NA)) ||
      !all(vapply(labels, usable, NA, factor_allowed = TRUE)) ||
      !all(vapply(layout$response, usable, NA, factor_allowed = FALSE))) {
    return(NULL)
  }
  # The groups are columns, or factor() of one: its values are matched to
  # the levels as they are (apply_levels()), with no factor() of each chunk.
  groups <- group_factors(layout$second)
  group_columns <- vapply(groups, function(name) {
    if (name %in% columns) return(name)
    expr <- str2lang(name)
    if (is_call_to(expr, c("factor", "as.factor")) && length(expr) == 2L && is.name(expr[[2L]]) &&
        as.character(expr[[2L]]) %in% columns) as.character(expr[[2L]]) else NA_character_
  }, "")
  if (anyNA(group_columns)) return(NULL)
  coded <- unlist(lapply(labels, function(name) {
    if (name %in% names(layout$factors)) paste0(name, layout$factors[[name]]$levels) else name
  }))
  if (!identical(c(if (layout$intercept) "(Intercept)", coded), layout$dense)) {
    return(NULL)
  }
  columns <- c(if (layout$intercept) NA_character_, labels, layout$response)
  list(columns = columns, frame = unique(c(layout$response, labels, groups[groups == group_columns])),
       groups = group_columns[groups != group_columns])
}

# A chunk's model columns where every term is a column (plain_layout()):
# each group written as factor() of a column takes that column's values.
plain_frame <- function(chunk, plain) {
  frame <- chunk[plain$frame]
  for (name in names(plain$groups)) frame[[name]] <- chunk[[plain$groups[[name]]]]
  frame
}

chunk_response <- function(y, layout) {
  if (is.logical(y)) y <- as.numeric(y)
  # A one-column matrix (as scale() returns) is a response as lm() takes it.
  if (is.matrix(y) && ncol(y) == 1L) y <- y[, 1L]
  if (!is.numeric(y) || !is.null(dim(y))) {
    abort("bad_data", sprintf("the response '%s' must be a numeric vector, not %s", layout$response, class(y)[1L]))
  }
  y
}

# Weights (1 where none are given) or the `offset` argument, evaluated in
# the chunk: one number per row.
chunk_values <- function(expr, chunk, rows, where, what) {
  v <- if (!is.null(expr)) eval(expr[[2L]], chunk, environment(expr))
  if (is.null(v)) return(rep(if (what == "weights") 1 else 0, rows))
  if (!is.numeric(v) || length(v) != rows) {
    abort("bad_argument", sprintf("%s: `%s` must give one number per row (%d), not %s of length %d",
                                  where, what, rows, class(v)[1L], length(v)), argument = what)
  }
  as.numeric(v)
}

# The sum of the formula's offset() terms and the `offset` argument.
chunk_offset <- function(layout, frame, chunk, rows, where) {
  offset <- chunk_values(layout$offset, chunk, rows, where, "offset")
  in_formula <- stats::model.offset(frame)
  if (!is.null(in_formula)) offset <- offset + in_formula
  offset
}

# The rows in `subset`, a logical expression evaluated in the chunk (NA
# counts as FALSE, as lm() drops such rows).
chunk_subset <- function(layout, chunk, rows, where) {
  if (is.null(layout$subset)) return(rep(TRUE, rows))
  v <- eval(layout$subset[[2L]], chunk, environment(layout$subset))
  if (!is.logical(v) || !(length(v) %in% c(1L, rows))) {
    abort("bad_argument", sprintf("%s: `subset` must be a logical expression evaluated in each chunk, giving one value per row (%d), not %s of length %d%s",
                                  where, rows, class(v)[1L], length(v),
                                  if (is.numeric(v)) " (an index of rows needs a data frame: chunks do not know their rows' numbers)" else ""), argument = "subset")
  }
  rep_len(!is.na(v) & v, rows)
}

check_columns <- function(found, expected, block, where) {
  if (!identical(found, expected)) {
    abort("bad_data", sprintf("%s: the %s block has columns %s, but the model has %s", where, block,
                              paste(found, collapse = ", "), paste(expected, collapse = ", ")))
  }
}
