#' Statistics of a two-block linear model, from data of any size
#'
#' Reads the data of the model `y ~ <first block> | <second block>` chunk by
#' chunk and reduces them to the few statistics that every fit needs: the
#' weight sum, the column means and the centred cross-products of `X`, `Z`
#' and `y`. Statistics of separate parts of the data add up exactly, with
#' [combine_stats()] or `+`, so data larger than memory, or spread over
#' several processes or machines, are reduced piece by piece.
#'
#' The first block `X` is built like `lm()`'s design matrix: factors,
#' interactions, `poly()`, `log()` and the like work as there, and it carries
#' the intercept unless the formula removes it. The part after `|`, if any, is
#' the second block `Z`, without an intercept. A second block that is a single
#' factor (`y ~ x | g`) is kept as group counts and group sums: its indicator
#' columns are never formed, so that many groups cost little memory.
#'
#' The terms' data-dependent bases (`poly()`, `scale()`), the factor levels and
#' the contrasts are fixed by the first chunk, as they would be by the whole
#' data in `lm()`. A later chunk with a factor level that the first chunk and
#' `levels` do not have is refused. Rows with a missing value in any model
#' variable are dropped, and counted, as `lm()` does by default.
#'
#' Each chunk is centred about its own weighted column means before its
#' cross-products are taken, and chunks are merged with the exact update for
#' centred sums, so large column means (the `longley` data, raw polynomial
#' terms) cost no digits.
#'
#' @section Data sources:
#' `data` may be
#' * a data frame, read `chunk_rows` rows at a time;
#' * a list of data frames, each read in chunks;
#' * a function without arguments that returns the next chunk (a data frame)
#'   at each call, and `NULL` after the last;
#' * a DBI connection, with the SQL in `query`, fetched with
#'   `DBI::dbFetch(n = chunk_rows)`;
#' * a [db_source()], for a database that each worker connects to itself;
#' * a character vector of CSV files, read with [utils::read.csv()]
#'   `chunk_rows` lines at a time (`...` is passed on to it).
#'
#' @section Parallel work:
#' Lists, files and [db_source()]s are split into one task per element, file
#' or query, and run with [future.apply::future_lapply()] on the workers of
#' the [future][future::plan] plan in force (sequentially when none is set):
#' each worker reads its own data, and only the statistics travel back. A data
#' frame, a function and an open connection are read in the calling session.
#' Progress is reported through [progressr][progressr::progressr], one step
#' per task: wrap the call in [progressr::with_progress()] to see it.
#'
#' @param formula A formula `y ~ x1 + x2 | z1 + z2`; the part after `|` is
#'   optional.
#' @param data The data: see *Data sources*.
#' @param weights Optional case weights: an expression evaluated in each chunk,
#'   such as a column name (`weights = w`), a one-sided formula (`~ w`), or a
#'   character string naming a column. They must be non-negative; rows of
#'   zero weight do not count.
#' @param chunk_rows Rows read at a time.
#' @param levels A named list of factor levels, for factors whose first chunk
#'   lacks some of their levels. They come first, then those of the first
#'   chunk.
#' @param query For a DBI connection: the SQL query, or several run in turn.
#' @param ... For CSV files: further arguments of [utils::read.csv()].
#' @return An object of class `"dornel_stats"`; fit it with [fit_stats()].
#' @seealso [fit_stats()], [dornel_lm()], [combine_stats()]
#' @export
#' @examples
#' s <- model_stats(mpg ~ wt + hp | factor(cyl), mtcars, chunk_rows = 10)
#' s
#' # The same statistics from two halves of the data, merged.
#' halves <- split(mtcars, rep(1:2, 16))
#' s2 <- model_stats(mpg ~ wt + hp, halves[[1]]) + model_stats(mpg ~ wt + hp, halves[[2]])
#' all.equal(fit_stats(s2)$coefficients, coef(lm(mpg ~ wt + hp, mtcars)))
model_stats <- function(formula, data, weights = NULL, chunk_rows = 100000L, levels = NULL,
                        query = NULL, ...) {
  weights <- weights_formula(substitute(weights), parent.frame())
  build_stats(formula, data, weights, chunk_rows, levels, query, list(...))
}

build_stats <- function(formula, data, weights, chunk_rows, levels, query, read_args) {
  if (missing(data)) stop("`data` is missing", call. = FALSE)
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1L || !is.finite(chunk_rows) || chunk_rows < 1) {
    stop("`chunk_rows` must be a positive whole number", call. = FALSE)
  }
  chunk_rows <- as.integer(chunk_rows)
  source <- as_source(data, chunk_rows, query, read_args)
  if (is.null(source$first) || nrow(as.data.frame(source$first)) == 0L) {
    stop("`data` has no rows", call. = FALSE)
  }
  layout <- model_layout(formula, source$first, weights, levels)
  progress <- progressr::progressor(steps = length(source$tasks))
  parts <- if (source$parallel) {
    future.apply::future_lapply(source$tasks, run_task, layout = layout, progress = progress,
                                future.seed = NULL, future.packages = "dornel")
  } else {
    lapply(source$tasks, run_task, layout = layout, progress = progress)
  }
  moments <- Reduce(merge_moments, parts, empty_moments())
  if (moments$n == 0) {
    stop(sprintf("`data` has no rows with complete values and positive weight (%d with missing values)",
                 moments$na_dropped), call. = FALSE)
  }
  new_stats(moments, layout)
}

# Reads one task's chunks into merged moments; runs where future puts it.
run_task <- function(task, layout, progress) {
  moments <- empty_moments()
  task(function(chunk, where) {
    moments <<- merge_moments(moments, chunk_moments(chunk_blocks(chunk, layout, where), layout))
  })
  progress()
  moments
}

weights_formula <- function(expr, env) {
  if (is.null(expr)) return(NULL)
  if (is.character(expr) && length(expr) == 1L) expr <- as.name(expr)
  if (is.call(expr) && identical(expr[[1L]], as.name("~"))) expr <- expr[[length(expr)]]
  stats::as.formula(call("~", expr), env = env)
}

new_stats <- function(moments, layout) {
  structure(c(moments, list(layout = layout)), class = "dornel_stats")
}

#' Merge the statistics of parts of the data
#'
#' Statistics of disjoint parts of the same model's data merge into those of
#' the whole, exactly up to rounding, in any order. `s1 + s2` is
#' `combine_stats(s1, s2)`. Objects are refused, with an error naming what
#' differs, when their terms, columns, factor levels or weighting differ.
#'
#' @param ... Objects of class `"dornel_stats"`, or lists of them.
#' @return The merged `"dornel_stats"` object.
#' @export
#' @examples
#' parts <- split(mtcars, mtcars$gear)
#' stats <- lapply(parts, function(d) model_stats(mpg ~ wt, d))
#' combine_stats(stats)
combine_stats <- function(...) {
  objects <- unlist(lapply(list(...), function(x) if (inherits(x, "dornel_stats")) list(x) else x),
                    recursive = FALSE)
  if (length(objects) == 0L || !all(vapply(objects, inherits, NA, what = "dornel_stats"))) {
    stop("`...` must be \"dornel_stats\" objects", call. = FALSE)
  }
  first <- objects[[1L]]
  for (other in objects[-1L]) check_compatible(first$layout, other$layout)
  moments <- Reduce(merge_moments, lapply(objects, function(s) s[names(empty_moments())]))
  new_stats(moments, first$layout)
}

#' @rdname combine_stats
#' @param e1,e2 Objects of class `"dornel_stats"`.
#' @export
`+.dornel_stats` <- function(e1, e2) combine_stats(e1, e2)

check_compatible <- function(a, b) {
  shared <- intersect(names(a$xlev), names(b$xlev))
  aspects <- list(
    "factor levels" = function(s) s$xlev[shared],
    "first-block columns" = function(s) s$x_names,
    "second-block columns" = function(s) s$z_names,
    "weighting" = function(s) if (is.null(s$weights)) "none" else deparse(s$weights[[2L]]),
    "terms" = function(s) deparse(attr(s$terms_all, "predvars")),
    "model formula" = function(s) deparse(s$formula)
  )
  for (aspect in names(aspects)) {
    if (!identical(aspects[[aspect]](a), aspects[[aspect]](b))) {
      stop(sprintf("cannot combine statistics whose %s differ", aspect), call. = FALSE)
    }
  }
}

#' @export
print.dornel_stats <- function(x, ...) {
  layout <- x$layout
  cat("Statistics of a two-block linear model\n")
  cat("  formula:   ", deparse1(layout$formula), "\n", sep = "")
  cat(sprintf("  rows:       %s", format(x$nobs, big.mark = ",")))
  dropped <- c(if (x$na_dropped > 0) sprintf("%s dropped for missing values", format(x$na_dropped, big.mark = ",")),
               if (x$zero_weights > 0) sprintf("%s of zero weight", format(x$zero_weights, big.mark = ",")))
  if (length(dropped)) cat(" (", paste(dropped, collapse = ", "), ")", sep = "")
  cat("\n")
  if (!is.null(layout$weights)) cat("  weights:   ", deparse1(layout$weights[[2L]]), "; sum ", format(x$n), "\n", sep = "")
  cat(sprintf("  first block (X, %d columns): %s\n", length(layout$x_names), column_list(layout$x_names)))
  if (layout$z_kind == "factor") {
    cat(sprintf("  second block (Z): factor %s, %d levels: %s\n", layout$z_factor,
                length(layout$z_names), column_list(layout$xlev[[layout$z_factor]])))
  } else if (layout$z_kind == "dense") {
    cat(sprintf("  second block (Z, %d columns): %s\n", length(layout$z_names), column_list(layout$z_names)))
  } else {
    cat("  second block (Z): none\n")
  }
  invisible(x)
}

column_list <- function(names, shown = 8L) {
  if (length(names) <= shown) return(paste(names, collapse = ", "))
  paste0(paste(names[seq_len(shown)], collapse = ", "), ", ... (", length(names) - shown, " more)")
}

#' @export
nobs.dornel_stats <- function(object, ...) object$nobs
