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
#' columns are never formed, so that many groups cost little memory. Several
#' factors (`y ~ x | g + h + k`, fixed effects of each, as `fixest::feols()`
#' reads them) keep each factor's level sums and, for each pair of factors,
#' the table of weight sums of the pairs of levels that occur (as many
#' entries as distinct pairs: a worker-by-year table can have one per row);
#' fixest's `g^h` is one factor of the pairs of levels that occur. What they
#' cost: 8 (p + 4) bytes per level of each factor (p dense columns and the
#' response), and 16 bytes per distinct pair of levels of each pair of
#' factors (while the chunks merge, up to twice that plus 16 MB; the fit's
#' sparse matrices take about 40 bytes more per pair while they are built):
#' for 10^8 rows of a worker-firm panel with 10^7 workers, 10^6 firms and
#' five columns, about 0.8 GB of level sums and at most 1.6 GB per pair
#' table, where the rows themselves would take 4.8 GB. 10^8 rows of ten CSV
#' files, two factors of 10^5 and 10^3 levels (6.3 x 10^7 distinct pairs):
#' a fit in 5.3 minutes on two cores at a peak of 6.9 GB
#' (`bench/fixed-effects-scale.R`). Their levels are found as the chunks
#' come.
#' Write `factor(k)` for a numeric column whose values are groups; a second
#' block that mixes factors and numeric columns is dense.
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
#' * a [parquet_source()]: Parquet files, or a folder of part files, each
#'   file a task that reads only the model's columns;
#' * a character vector of CSV (or other delimited text) files. A file no
#'   larger than the memory budget (`memory`, by default a quarter of the
#'   machine's memory) is one task: one [data.table::fread()] of the whole
#'   file (the model's columns), its rows checked against its line ends,
#'   visited `chunk_rows` rows at a time. A larger file's body is cut at line
#'   ends into byte ranges of about `chunk_rows` lines and at most 4 MB, and
#'   each range is a task that reads only its own bytes and parses them with
#'   `fread()`: one large file spreads over every worker.
#'   Compressed files (gzip, bzip2, xz), and every file with
#'   `byte_ranges = FALSE`, are read from the top with [utils::read.csv()],
#'   `chunk_rows` lines at a time. Options in `...`: `sep`, `quote`, `dec`,
#'   `na.strings`, `fill`, `encoding`, `check.names`, `colClasses` (by name,
#'   one per column of the first file, or one for all), `byte_ranges` and
#'   `memory` (see [csv_source()]). Each file is
#'   read by its own header: columns are matched by name, extra columns are
#'   skipped, and a file that lacks a model column is an error naming both.
#'   Column types are fixed by the first chunk with rows (or `colClasses`):
#'   a later value that does not fit is an error naming the column, the
#'   value and the line. Blank lines are skipped. A line with too few or too
#'   many fields (`fill = FALSE` unless given), a quote that is not closed,
#'   and any warning of the reader, are errors naming the file and the line,
#'   never rows lost in silence. A quote written twice inside a quoted field
#'   is read as one, as [utils::read.csv()] reads it. A file whose size or
#'   modification time changes while it is read (or before a later pass) is
#'   an error of class `"dornel_file_changed"`; a gzip file is checked whole
#'   first, so that a truncated one is an error, not fewer rows. A quoted
#'   field that holds a line break cannot be cut into byte ranges: it is an
#'   error (class `"dornel_quoted_line_break"`) that says to read such a file
#'   with `byte_ranges = FALSE`.
#'
#' The model is laid out from the first chunk that has rows.
#'
#' @section Data in a database:
#' With `pushdown` (the default `NA`), the statistics of a model whose terms
#' are columns of the query, arithmetic of them (`+`, `-`, `*`, `I()`, whole
#' powers such as `I(x^2)`), their products (interactions) and factors (text
#' columns, or `factor()` of a column) are computed inside the database by
#' aggregate queries, of which
#' only the sums travel: the query becomes a subquery, each column is taken
#' about a shift from the first rows (so that large means cost no digits),
#' factors of the first block count each level with `CASE WHEN`, and a
#' factor second block is a `GROUP BY`; fixed effects of several factors
#' add one `GROUP BY` query per factor (its levels' sums) and per pair of
#' factors (the weight sums of the pairs of levels that occur). Weights are a numeric column; rows
#' with a `NULL` in any model column are left out and counted, as `lm()`
#' leaves out rows with `NA`. Factor levels come from the whole data
#' (`SELECT DISTINCT`). Models with many columns are split into several
#' queries of at most 1000 select items, run as separate tasks (in parallel
#' for a [db_source()] under a [future][future::plan] plan). Terms the
#' database cannot compute this way (functions such as `log()` or `poly()`,
#' division, `subset`, offsets, logical columns) fall back to fetching the
#' rows, with a message of class `"dornel_no_pushdown"` (an error of that
#' class with `pushdown = TRUE`): R then evaluates them, with `lm()`'s rules
#' for the missing and infinite values they can give. The SQL uses only `SUM`, `COUNT`, `MIN`, `CASE WHEN`,
#' `CAST`, `GROUP BY` and arithmetic, with identifiers and values quoted
#' by the connection, and `LN()` for the weights' log-likelihood term where
#' the database has it (otherwise the weights alone are fetched for it).
#'
#' @section Formulas:
#' The formula is `lm()`'s, with `|` separating the two blocks: `offset()`
#' terms, interactions, `poly()` and other functions work as there. A `.`
#' in the first block stands for every column of the data but the response
#' and the second block's variables; in the second block, for every column
#' that the response and the first block do not use. The second block has no
#' intercept, so its first factor has a column for every level. lme4's
#' `(1 | g)` is refused: write `y ~ x | g`.
#'
#' @section Instruments:
#' Instrumental variables are written as fixest writes them:
#' `y ~ exog | endog ~ inst`, or with fixed effects of one or several
#' factors `y ~ exog | fe | endog ~ inst` (`y ~ 1 | endog ~ inst` without
#' exogenous regressors). The statistics are those of
#' `y ~ exog + endog + inst | fe`, so they come from every source (and
#' databases) as any other model's, and add up as theirs; [fit_stats()]
#' and [dornel_lm()] fit two-stage least squares from them (class
#' `"dornel_iv"`): coefficients, classical covariance and
#' [ivreg's diagnostics][summary.dornel_iv] from the statistics alone,
#' robust and clustered covariances (`vcov(fit, type = )`) from one more
#' pass, as `AER::ivreg()` and the ivreg package (with the factors as
#' dummy columns) and `fixest::feols()` give them. The exogenous columns
#' are their own instruments. ivreg's own formula `y ~ x + endog | x + inst`
#' is read here as a two-block model (the part after `|` a second block of
#' regressors), not as instruments. Fewer excluded instruments than
#' endogenous columns, instruments collinear with each other, with the
#' exogenous columns or with the fixed effects, and instruments that leave
#' an endogenous column unexplained are errors of class
#' `"dornel_not_identifiable"` naming the columns. Two-stage least squares
#' has no likelihood: `logLik()`, `AIC()` and `extractAIC()` are refused
#' (`"dornel_not_supported"`), as are least squares' influence measures
#' (`rstandard()`, `cooks.distance()`, ...); `hatvalues()`, HC2 and HC3 are
#' ivreg's, `x' A^-1 x^` of each row's regressors and projected regressors
#' (refused for weighted fits, whose ivreg hat values differ).
#' Predictions for `newdata` need the regressors' columns; those that only
#' the instruments use may be left out. The digits the fit keeps are
#' bounded from the instruments' and the second stage's condition numbers;
#' where the statistics would keep fewer than six and the data can be read
#' again (without fixed effects), the first stage comes from the R factor
#' of a QR pass over the data (message of class `"dornel_qr_pass"`), as
#' ivreg's QR computes it.
#'
#' @section Factors and contrasts:
#' The statistics keep a column for every level of every factor, so that
#' contrasts are applied when the model is fitted, over the levels that have
#' rows: as in `lm()`, unused levels are dropped, character variables take
#' their sorted values as levels, ordered factors get `contr.poly()`, and a
#' factor's own `contrasts()`, `options(contrasts = )` and the `contrasts`
#' argument of [dornel_lm()] and [fit_stats()] apply. A level that a later
#' chunk has but the first chunk and `levels` do not is refused, except in the
#' factors of the second block kept as groups (fixed effects, random
#' intercepts): their levels are found as the chunks come, and sorted as
#' `factor()` sorts a text column's values (those of a factor column, or given
#' in `levels`, keep their order, and new ones follow).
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
#' @section Conditions:
#' Errors carry the class `"dornel_error"` and one naming the problem:
#' `"dornel_bad_argument"`, `"dornel_bad_formula"`, `"dornel_bad_data"`,
#' `"dornel_missing_column"`, `"dornel_missing_values"` (with `na.fail`),
#' `"dornel_unknown_type"`, `"dornel_unseen_level"` (with fields `variable`
#' and `levels`), `"dornel_incompatible_stats"`, `"dornel_too_large"` (a
#' first block of too many columns), `"dornel_quoted_line_break"`,
#' `"dornel_file_changed"` and `"dornel_unreadable_file"` (with field
#' `file`), `"dornel_no_pushdown"` and, when fitting,
#' `"dornel_too_few_digits"`, `"dornel_not_supported"` and
#' `"dornel_not_identifiable"`; methods of fits add `"dornel_no_data"` (the
#' data are not at hand), `"dornel_data_changed"` (a later pass saw other
#' rows than the statistics counted) and `"dornel_incompatible_fits"`
#' (`anova()` of fits of other data, or not nested). Warnings carry
#' `"dornel_warning"` (and `"dornel_few_digits"` for accuracy,
#' `"dornel_integer64_digits"` for 64-bit integers beyond 2^53), messages
#' `"dornel_message"` (and `"dornel_aliased"`, `"dornel_on_bound"`,
#' `"dornel_refit_ml"`, `"dornel_no_pushdown"`).
#'
#' 64-bit integer columns (bit64's `integer64`, as RPostgres and RSQLite
#' return `BIGINT`) are read as doubles, from every source.
#'
#' @param formula A formula `y ~ x1 + x2 | z1 + z2`, or with instruments
#'   `y ~ exog | fe | endog ~ inst` (see *Instruments*); the part after `|` is
#'   optional.
#' @param data The data: see *Data sources*.
#' @param weights Optional case weights: an expression evaluated in each chunk,
#'   such as a column name (`weights = w`), a one-sided formula (`~ w`), or a
#'   character string naming a column. They must be non-negative; rows of
#'   zero weight do not count, and rows with a missing weight are dropped.
#' @param subset Optional rows to use: a logical expression evaluated in each
#'   chunk, as `lm()`'s `subset`; `NA` counts as `FALSE`.
#' @param offset Optional offset: an expression evaluated in each chunk, added
#'   to any `offset()` terms of the formula. The statistics hold the response
#'   less the offset; fitted values and predictions add it back.
#' @param na.action What to do with rows that have missing values:
#'   `na.omit` (the default, from `getOption("na.action")`) drops and counts
#'   them, `na.exclude` does too and pads `residuals()` and `fitted()` with
#'   `NA` for them, `na.fail` is an error.
#' @param chunk_rows Rows per chunk, a positive whole number: rows per task
#'   (and progress step) of a data frame or of each data frame of a list;
#'   lines per byte range of a CSV file (at most 4 MB), or per read of a
#'   compressed one; rows per `DBI::dbFetch()`; and the rows of the first
#'   chunk, which fix the layout (`poly()` bases, factor levels). Ignored for
#'   a function (its chunks are its own) and, beyond the first rows, for sums
#'   computed in a database.
#' @param levels A named list of factor levels, for factors of the first
#'   block whose first chunk lacks some of their levels. They come first,
#'   then those of the first chunk. A second block's groups need none.
#' @param query For a DBI connection: the SQL query, or several run in turn.
#' @param pushdown For data in a database (a connection with `query`, or a
#'   [db_source()]): whether to compute the statistics inside the database.
#'   `NA` (the default) does where the model allows it and says when it
#'   does not, except for SQLite, which runs in this process and whose rows
#'   are faster to fetch than to aggregate; `TRUE` requires it (an error
#'   names what the database cannot compute); `FALSE` fetches the rows. See
#'   *Data in a database*.
#' @param ... For CSV files: reading options (`sep`, `quote`, `dec`,
#'   `na.strings`, `fill`, `encoding`, `check.names`, `colClasses`,
#'   `byte_ranges`, `memory`; see "Data sources"). Not allowed for other sources.
#' @return An object of class `"dornel_stats"`; fit it with [fit_stats()].
#'   Its size does not depend on the data's, nor on the environment the call
#'   was made in.
#' @seealso [fit_stats()], [dornel_lm()], [combine_stats()]
#' @export
#' @examples
#' s <- model_stats(mpg ~ wt + hp | factor(cyl), mtcars, chunk_rows = 10)
#' s
#' # The same statistics from two halves of the data, merged.
#' halves <- split(mtcars, rep(1:2, 16))
#' s2 <- model_stats(mpg ~ wt + hp, halves[[1]]) + model_stats(mpg ~ wt + hp, halves[[2]])
#' all.equal(fit_stats(s2)$coefficients, coef(lm(mpg ~ wt + hp, mtcars)))
model_stats <- function(formula, data, weights = NULL, subset = NULL, offset = NULL,
                        na.action = NULL, chunk_rows = 100000L, levels = NULL, query = NULL, pushdown = NA, ...) {
  args <- model_args(substitute(weights), substitute(subset), substitute(offset), na.action, levels,
                     parent.frame())
  check_pushdown(pushdown, data)
  indexed <- indexed_rows(data, args)
  data <- indexed$data
  args <- indexed$args
  build_stats(formula, as_source(data, reading_args(data, chunk_rows, query, list(...), model_variables(formula, args))),
              args, pushdown)
}

check_pushdown <- function(pushdown, data) {
  check_flag(pushdown, "pushdown", na = TRUE)
  if (isTRUE(pushdown) && !inherits(data, c("DBIConnection", "dornel_db_source"))) {
    abort("bad_argument", "`pushdown = TRUE` needs data in a database: a DBI connection with `query`, or a db_source()", argument = "query")
  }
  dialect <- if (isFALSE(pushdown) && inherits(data, "DBIConnection")) sql_dialect(data)
  if (!is.null(dialect) && !dialect$fetches) {
    abort("no_pushdown", sprintf("`pushdown = FALSE`, but the rows of %s are not fetched: %s", dialect$name, not_fetched_why))
  }
}

# The model's arguments, as one-sided formulas in the caller's environment,
# checked before any data are read.
model_args <- function(weights, subset, offset, na_action, levels, env) {
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)) || any(names(levels) == ""))) {
    abort("bad_argument", "`levels` must be a named list of character vectors", argument = "levels")
  }
  list(weights = expression_formula(weights, env, "weights"), subset = expression_formula(subset, env, "subset"),
       offset = expression_formula(offset, env, "offset"), na_action = na_action_name(na_action),
       levels = levels)
}

# `subset` as lm() also takes it, an index of rows: of a data frame, its
# rows are taken before reading (each chunk could not tell its rows' numbers
# in the whole); elsewhere each chunk evaluates a logical expression.
indexed_rows <- function(data, args) {
  if (!is.data.frame(data) || is.null(args$subset)) return(list(data = data, args = args))
  index <- tryCatch(eval(args$subset[[2L]], data, environment(args$subset)), error = function(e) NULL)
  if (!is.numeric(index)) return(list(data = data, args = args))
  if (anyNA(index) || any(index != round(index)) || (any(index < 0) && any(index > 0)) || any(abs(index) > nrow(data))) {
    abort("bad_argument", sprintf("`subset` as an index must give row numbers of `data` (1 to %d), all positive or all negative", nrow(data)), argument = "subset")
  }
  args$subset <- NULL
  list(data = data[index, , drop = FALSE], args = args)
}

expression_formula <- function(expr, env, what) {
  if (is.null(expr)) return(NULL)
  if (is.character(expr) && length(expr) == 1L && what != "subset") expr <- as.name(expr)
  if (is.call(expr) && identical(expr[[1L]], as.name("~"))) expr <- expr[[length(expr)]]
  stats::as.formula(call("~", expr), env = env)
}

na_action_name <- function(na_action) {
  if (is.null(na_action)) na_action <- getOption("na.action", "na.omit")
  actions <- list(omit = stats::na.omit, exclude = stats::na.exclude, fail = stats::na.fail)
  if (is.character(na_action) && length(na_action) == 1L && na_action %in% paste0("na.", names(actions))) {
    return(sub("^na\\.", "", na_action))
  }
  if (is.function(na_action)) {
    for (name in names(actions)) if (identical(na_action, actions[[name]])) return(name)
  }
  abort("bad_argument", "`na.action` must be na.omit, na.exclude or na.fail: rows with missing values cannot enter the statistics", argument = "na.action")
}

# How to read `data`, checked before any data are read.
reading_args <- function(data, chunk_rows, query, read_args, variables = NULL) {
  if (missing(data)) abort("bad_argument", "`data` is missing", argument = "data")
  check_whole(chunk_rows, "chunk_rows")
  if (length(read_args) > 0L && !is.character(data)) {
    unused <- names(read_args)
    if (is.null(unused)) unused <- rep("", length(read_args))
    unused[unused == ""] <- "(unnamed)"
    abort("bad_argument", sprintf("argument%s not used with this `data` (%s): %s",
                                  if (length(unused) > 1L) "s" else "",
                                  if (inherits(data, "dornel_csv_source")) "give reading options to csv_source()" else "they are for CSV files",
                                  paste(unused, collapse = ", ")), argument = "...")
  }
  if (length(read_args) > 0L) say_once("csv_options", "reading_options", "reading options for CSV files belong to csv_source(files, ...); in `...` of the fitting functions they are kept for this release")
  if (!is.null(query) && !inherits(data, "DBIConnection")) {
    abort("bad_argument", "`query` is for a DBI connection as `data`; a db_source() carries its own queries", argument = "query")
  }
  list(chunk_rows = as.integer(min(chunk_rows, .Machine$integer.max)), query = query, read_args = read_args,
       variables = variables)
}

# The names a model may read: those of its formula, weights, subset and
# offset; NULL (every column) for a formula with `.` or not yet a formula.
# A source that reads something of every column first (text columns' levels)
# reads only these.
model_variables <- function(formula, args) {
  if (!inherits(formula, "formula")) return(NULL)
  names <- unique(unlist(lapply(c(list(formula), args[c("weights", "subset", "offset")]), all.vars)))
  if ("." %in% names) NULL else names
}

# The statistics' steps: the layout's draft (terms and levels), the plan
# for sums in the database where it applies (with the whole data's
# levels), the layout's columns, the shift, then one pass over the data or
# the aggregate queries.
# `keep` (an environment) keeps what a fit that reads the data again can
# use: a data frame's blocks (`blocks`), or the model in SQL (`sql_plan`).
build_stats <- function(formula, source, args, pushdown = FALSE, keep = NULL) {
  if (is.null(source$first)) abort("bad_data", "`data` has no rows")
  draft <- layout_draft(formula, source$first, args)
  pushdown_plan <- if (!is.null(source$database) && !isFALSE(pushdown)) plan_pushdown(draft, source, pushdown)
  layout <- if (!is.null(pushdown_plan)) pushdown_plan$layout else layout_columns(draft)
  layout$shift <- first_shift(source$first, layout)
  if (!is.null(pushdown_plan$plan)) {
    pushed <- pushed_moments(source, layout, pushdown_plan$plan)
    layout <- pushed$layout
    moments <- pushed$moments
    if (!is.null(keep)) keep$sql_plan <- pushdown_plan$plan
  } else {
    moments <- run_source(source, layout, stats_visit, merge_moments, empty_moments(layout),
                          extra = if (!is.null(source$frame)) keep)
    settled <- settle_found_levels(moments, layout, if (!is.null(source$frame)) keep)
    moments <- settled$moments
    layout <- settled$layout
  }
  if (moments$n == 0) {
    abort("bad_data", sprintf("`data` has no rows with complete values and positive weight (%d with missing values)",
                              moments$na_dropped))
  }
  new_stats(moments, layout)
}

stats_visit <- function(chunk, where, layout, extra) {
  blocks <- chunk_blocks(chunk, layout, where, growing = growing_factors(layout))
  if (!is.null(extra)) extra$blocks[[length(extra$blocks) + 1L]] <- blocks
  chunk_moments(blocks, layout)
}

new_stats <- function(moments, layout) {
  structure(c(groups_about_mean(moments)[moment_fields], list(layout = layout)), class = "dornel_stats")
}

#' Merge the statistics of parts of the data
#'
#' Statistics of disjoint parts of the same model's data merge into those of
#' the whole, exactly up to rounding, in any order. `s1 + s2` is
#' `combine_stats(s1, s2)`. Objects are refused, with an error naming what
#' differs, when their terms, columns, factor levels or weighting differ;
#' the groups of a second block (fixed effects, random intercepts) may
#' differ: each part's are numbered onto all of them, ordered as one pass
#' over the whole would order them.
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
    abort("bad_argument", "`...` must be \"dornel_stats\" objects", argument = "...")
  }
  objects <- align_group_levels(objects)
  first <- objects[[1L]]
  for (other in objects[-1L]) check_compatible(first$layout, other$layout)
  moments <- Reduce(merge_moments, lapply(objects, function(s) groups_about_shift(unclass(s)[moment_fields])))
  new_stats(moments, first$layout)
}

#' @rdname combine_stats
#' @param e1,e2 Objects of class `"dornel_stats"`.
#' @export
`+.dornel_stats` <- function(e1, e2) combine_stats(e1, e2)

check_compatible <- function(a, b) {
  shared <- intersect(names(a$factors), names(b$factors))
  aspects <- list(
    "factor levels" = function(s) lapply(s$factors[shared], `[[`, "levels"),
    "first-block columns" = function(s) s$x_full,
    "second-block columns" = function(s) s$z_full,
    "weighting" = function(s) if (is.null(s$weights)) "none" else deparse(s$weights[[2L]]),
    "offset" = function(s) if (is.null(s$offset)) "none" else deparse(s$offset[[2L]]),
    "subset" = function(s) if (is.null(s$subset)) "none" else deparse(s$subset[[2L]]),
    "missing-value rule" = function(s) s$na_action,
    "terms" = function(s) deparse(attr(s$terms_all, "predvars")),
    "model formula" = function(s) deparse(s$formula)
  )
  for (aspect in names(aspects)) {
    if (!identical(aspects[[aspect]](a), aspects[[aspect]](b))) {
      abort("incompatible_stats", sprintf("cannot combine statistics whose %s differ", aspect), aspect = aspect)
    }
  }
}

#' @export
print.dornel_stats <- function(x, ...) {
  layout <- x$layout
  cat("Statistics of a two-block linear model\n")
  cat("  formula:   ", shown_formula(layout$formula), "\n", sep = "")
  cat(sprintf("  rows:       %s", format(x$nobs, big.mark = ",")))
  dropped <- c(if (x$na_dropped > 0) sprintf("%s dropped for missing values", format(x$na_dropped, big.mark = ",")),
               if (x$zero_weights > 0) sprintf("%s of zero weight", format(x$zero_weights, big.mark = ",")))
  if (length(dropped)) cat(" (", paste(dropped, collapse = ", "), ")", sep = "")
  cat("\n")
  if (!is.null(layout$weights)) cat("  weights:   ", deparse1(layout$weights[[2L]]), "; sum ", format(x$n), "\n", sep = "")
  cat(sprintf("  first block (X, %d columns before contrasts): %s\n", length(layout$x_full), column_list(layout$x_full)))
  cat(z_describe(layout$second, layout))
  invisible(x)
}

column_list <- function(names, shown = 8L) {
  if (length(names) <= shown) return(paste(names, collapse = ", "))
  paste0(paste(names[seq_len(shown)], collapse = ", "), ", ... (", length(names) - shown, " more)")
}

#' @export
nobs.dornel_stats <- function(object, ...) object$nobs
