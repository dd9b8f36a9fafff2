# Every condition the model layer raises goes through abort(), warn() and
# inform(), so that callers can catch a kind of problem by class rather than
# by its text: "dornel_error" and "dornel_<kind>", e.g.
# "dornel_bad_argument", "dornel_unseen_level". The kinds, the fields each
# carries and what they mean are one table, condition_kinds, from which the
# help page is written and against which every condition is checked. (The
# compiled routines keep their own condition classes.)

condition_kinds <- rbind(
  data.frame(type = "error", kind = c(
    "bad_argument", "bad_formula", "bad_data", "missing_column", "missing_values", "unknown_type", "unseen_level",
    "too_large", "quoted_line_break", "file_changed", "unreadable_file", "missing_package", "no_pushdown",
    "incompatible_stats", "too_few_digits", "not_supported", "not_identifiable", "no_data", "data_changed",
    "incompatible_fits", "query_failed"), fields = c(
    "argument", "", "line, file, column, columns, variable", "columns", "", "", "variable, levels",
    "columns, file", "line", "file", "file", "", "",
    "aspect", "condition_number", "column, file", "columns", "", "rows, expected",
    "", ""), text = c(
    "An argument is not what it must be; the message names it, and so does the field `argument`. Raised before any data are read.",
    "The formula cannot be read as `y ~ first block | second block`, or with instruments as `y ~ exog | fe | endog ~ inst`.",
    "The data cannot be used as they are: infinite values, a malformed CSV line (fields `line`, `file` where known), text in a numeric column (field `column`), values out of double precision's range (field `columns`), a factor with fewer than two levels with rows (field `variable`).",
    "The data, a chunk or a file lack a model column (field `columns`).",
    "Rows with missing values under `na.action = na.fail`.",
    "A column has only missing values in the first chunk, so its type is unknown.",
    "A chunk, or `newdata`, has a factor level that the model does not know (fields `variable`, `levels`).",
    "The first block would have more columns than fit in memory (field `columns`), or a Parquet file's model columns exceed the memory budget (field `file`).",
    "A quoted CSV field runs across lines, so the file cannot be cut into byte ranges (field `line`).",
    "A file's size or modification time changed since reading began (field `file`).",
    "A file cannot be opened, or read as Parquet (field `file`).",
    "A suggested package that the call needs (nanoparquet for Parquet files) is not installed.",
    "With `pushdown = TRUE`, a term that the database cannot compute; for a database whose rows are never fetched (ClickHouse), such a term or anything else that needs the rows, whatever `pushdown` is.",
    "Statistics of other models cannot be combined (field `aspect`).",
    "The equations would keep no correct digit (field `condition_number`).",
    "What a fit cannot state as `lm()` or `glm()` would, such as other contrasts for a factor second block, or a Parquet column of a type the model cannot read (fields `column`, `file`).",
    "A variance component whose groups all have one row, or instruments that cannot identify the endogenous regressors: fewer of them, or collinear ones (field `columns`).",
    "A method needs the data, and the fit keeps none.",
    "A later pass over the data saw other rows than the statistics counted (fields `rows`, `expected`).",
    "`anova()` of fits of other data, or not nested.",
    "The database could not run one of the model's queries (a table or column that does not exist, a server that stopped, a shard that cannot be reached); the message is the database's. Some clients (RClickhouse) close the connection after such an error.")),
  data.frame(type = "warning", kind = c(
    "few_digits", "integer64_digits", "contrasts_dropped", "rank_deficient", "current_data", "weighted_prediction",
    "glm_not_converged", "glm_fitted_edge", "f_test_family", "combined_rows", "leverage_one"), fields = c(
    "condition_number, digits", "column", "", "", "", "", "", "", "", "", ""), text = c(
    "The fit keeps fewer than about six correct significant digits (fields `condition_number`, `digits`).",
    "64-bit integers beyond 2^53, read as doubles (field `column`).",
    "A factor's own contrasts dropped for its unused levels, as `lm()` warns.",
    "`predict()` from a fit with aliased columns, as `predict.lm()` warns.",
    "`predict()`'s intervals for the fitted data, as `predict.lm()` warns.",
    "`predict()`'s intervals of a weighted fit without `weights`, as `predict.lm()` warns.",
    "The IRLS iterations of [dornel_glm()] did not converge, as `glm.fit()` warns.",
    "Fitted probabilities numerically 0 or 1, or fitted rates numerically 0, as `glm.fit()` warns.",
    "An F test of a GLM whose family fixes the dispersion, as `anova.glm()` and `drop1.glm()` warn.",
    "`add1()` compares the models on the rows of the combined fit, fewer than the fit's, as `add1.lm()` warns.",
    "`plot()` leaves out the rows of leverage one, as `plot.lm()` warns.")),
  data.frame(type = "message", kind = c(
    "aliased", "on_bound", "refit_ml", "qr_pass", "no_pushdown", "reading_options", "numeric_second_block",
    "not_nested", "predictions_type", "wald_intervals", "singletons", "no_stored_columns"), fields = c(
    "columns", "", "", "digits", "", "", "", "", "", "", "rows", ""), text = c(
    "Aliased columns, whose coefficients are `NA` (field `columns`).",
    "A variance estimated on the bound of its search.",
    "`anova()` refits REML fits by ML.",
    "Least squares fitted from a QR pass over the data, where the normal equations could not hold the digits (field `digits`).",
    "With `pushdown = NA`, rows are fetched because a term cannot be computed in the database.",
    "Reading options for CSV files given in `...` rather than to [csv_source()] (once a session).",
    "A second block of one numeric column of whole numbers with repeats (an identifier, as fixest's `y ~ x | id` reads it) is fitted as a regressor; `factor(id)` gives groups.",
    "`anova()` of least-squares fits that are not nested: the F test is `anova.lm()`'s all the same.",
    "marginaleffects' `predictions()` of a [dornel_glm()] fit without `type`: its intervals are on the response scale, where a `glm()` fit's default builds them on the link scale (once a session).",
    "`confint()` of a [dornel_glm()] fit that cannot be refitted for a likelihood profile (groups as fixed effects, iterations in a database) gives Wald intervals, where `glm()`'s profiles the likelihood.",
    "With `singletons = \"drop\"`, the rows alone in a level of a fixed-effect factor were left out, as fixest leaves them out (field `rows`).",
    "The IRLS iterations of [dornel_glm()] in a database could not store the model's columns in a table (the user may not create one, or the database is read-only): each iteration computes them from the query.")),
  stringsAsFactors = FALSE)

# The help page's sections, from the table.
condition_sections <- function() {
  titles <- c(error = "Errors", warning = "Warnings", message = "Messages")
  unlist(lapply(names(titles), function(type) {
    rows <- condition_kinds[condition_kinds$type == type, ]
    c(sprintf("@section %s:", titles[[type]]), "\\describe{",
      sprintf("  \\item{`dornel_%s`}{%s}", rows$kind, rows$text), "}")
  }))
}

#' Conditions that dornel raises
#'
#' Every error, warning and message of the model layer has a class, so that
#' code can handle a kind of problem without matching its text: errors are
#' `c("dornel_<kind>", "dornel_error", "error", "condition")`, warnings
#' `c("dornel_<kind>", "dornel_warning", "warning", "condition")`, messages
#' `c("dornel_<kind>", "dornel_message", "message", "condition")`. Some carry
#' fields, named below. The compiled routines ([sufficient_stats()],
#' [invert_spd()], [invert_general()], [pinv()]) raise their own classes:
#' see [dornel-package].
#'
#' @eval condition_sections()
#'
#' @examples
#' chunks <- list(data.frame(y = c(1, 3, 2), f = "a"),
#'                data.frame(y = c(4, 6, 5), f = c("a", "b", "a")))
#' tryCatch(model_stats(y ~ f, chunks), dornel_unseen_level = function(e) e$levels)
#' @name dornel_conditions
NULL

# The condition of `kind`, which must be one of the table's of its `type`,
# with only its documented fields, and the call of the function the user
# called (as vctrs reports it).
dornel_condition <- function(type, kind, message, fields) {
  row <- condition_kinds[condition_kinds$type == type & condition_kinds$kind == kind, ]
  if (nrow(row) != 1L) stop(sprintf("internal: no %s of kind '%s' is documented", type, kind))
  allowed <- strsplit(row$fields, ", ", fixed = TRUE)[[1L]]
  if (!all(names(fields) %in% allowed)) {
    stop(sprintf("internal: a %s of kind '%s' carries %s, not its documented fields", type, kind, paste(names(fields), collapse = ", ")))
  }
  structure(class = c(paste0("dornel_", kind), paste0("dornel_", type), type, "condition"),
            c(list(message = message, call = user_call()), fields))
}

abort <- function(kind, message, ...) stop(dornel_condition("error", kind, message, list(...)))

warn <- function(kind, message, ...) warning(dornel_condition("warning", kind, message, list(...)))

inform <- function(kind, message, ...) message(dornel_condition("message", kind, paste0(message, "\n"), list(...)))

# The call of the outermost function of dornel on the stack that a user
# calls: one it exports, or a method of another package's generic (as the
# generic's call); NULL where there is none (a task on a worker), written
# as its name alone, as vctrs reports it ("Error in dornel_lm() :").
user_call <- function() {
  ns <- topenv(environment(user_call))
  exports <- getNamespaceExports(ns)
  calls <- sys.calls()
  for (i in seq_along(calls)) {
    env <- environment(sys.function(i))
    if (is.null(env) || !identical(topenv(env), ns)) next
    head <- calls[[i]][[1L]]
    name <- if (is.name(head)) as.character(head) else if (is_call_to(head, "::")) as.character(head[[3L]]) else next
    if (name %in% exports) return(as.call(list(head)))
    generic <- if (i > 1L) calls[[i - 1L]][[1L]]
    generic_name <- if (is.name(generic)) as.character(generic) else if (is_call_to(generic, "::")) as.character(generic[[3L]])
    if (!is.null(generic_name) && startsWith(name, paste0(generic_name, "."))) return(as.call(list(generic)))
  }
  NULL
}
