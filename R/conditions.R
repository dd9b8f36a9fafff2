# Every condition the model layer raises goes through these helpers, so that
# callers can catch a kind of problem by class rather than by its text:
# "dornel_error" and "dornel_<kind>", e.g. "dornel_bad_argument",
# "dornel_unseen_level", "dornel_incompatible_stats", "dornel_too_few_digits".
# (The compiled routines keep their own condition classes.)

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
#' @section Errors:
#' \describe{
#'   \item{`dornel_bad_argument`}{An argument is not what it must be; the
#'     message names it. Raised before any data are read.}
#'   \item{`dornel_bad_formula`}{The formula cannot be read as
#'     `y ~ first block | second block`.}
#'   \item{`dornel_bad_data`}{The data cannot be used as they are: infinite
#'     values, a malformed CSV line (fields `line`, `file` where known), text
#'     in a numeric column (field `column`), values out of double precision's
#'     range (field `columns`).}
#'   \item{`dornel_missing_column`}{A chunk or file lacks a model column
#'     (field `columns`).}
#'   \item{`dornel_missing_values`}{Rows with missing values under
#'     `na.action = na.fail`.}
#'   \item{`dornel_unknown_type`}{A column has only missing values in the
#'     first chunk, so its type is unknown.}
#'   \item{`dornel_unseen_level`}{A chunk, or `newdata`, has a factor level
#'     that the model does not know (fields `variable`, `levels`).}
#'   \item{`dornel_too_large`}{The first block would have more columns than
#'     fit in memory (field `columns`), or a Parquet file's model columns
#'     exceed the memory budget (field `file`).}
#'   \item{`dornel_quoted_line_break`}{A quoted CSV field runs across lines,
#'     so the file cannot be cut into byte ranges (field `line`).}
#'   \item{`dornel_file_changed`}{A file's size or modification time changed
#'     since reading began (field `file`).}
#'   \item{`dornel_unreadable_file`}{A file cannot be opened, or read as
#'     Parquet (field `file`).}
#'   \item{`dornel_missing_package`}{A suggested package that the call needs
#'     (nanoparquet for Parquet files) is not installed.}
#'   \item{`dornel_no_pushdown`}{With `pushdown = TRUE`, a term that the
#'     database cannot compute.}
#'   \item{`dornel_incompatible_stats`}{Statistics of other models cannot be
#'     combined (field `aspect`).}
#'   \item{`dornel_too_few_digits`}{The equations would keep no correct digit
#'     (field `condition_number`).}
#'   \item{`dornel_not_supported`}{A coding the fit cannot state as `lm()`
#'     would, such as other contrasts for a factor second block.}
#'   \item{`dornel_not_identifiable`}{A variance component whose groups all
#'     have one row.}
#'   \item{`dornel_no_data`}{A method needs the data, and the fit keeps none.}
#'   \item{`dornel_data_changed`}{A later pass over the data saw other rows
#'     than the statistics counted (fields `rows`, `expected`).}
#'   \item{`dornel_incompatible_fits`}{`anova()` of fits of other data, or
#'     not nested.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`dornel_few_digits`}{The fit keeps fewer than about six correct
#'     significant digits (fields `condition_number`, `digits`).}
#'   \item{`dornel_integer64_digits`}{64-bit integers beyond 2^53, read as
#'     doubles (field `column`).}
#'   \item{`dornel_contrasts_dropped`}{A factor's own contrasts dropped for
#'     its unused levels, as `lm()` warns.}
#'   \item{`dornel_rank_deficient`, `dornel_current_data`,
#'     `dornel_weighted_prediction`}{`predict()`'s warnings, as
#'     `predict.lm()`'s.}
#' }
#'
#' @section Messages:
#' \describe{
#'   \item{`dornel_aliased`}{Aliased columns, whose coefficients are `NA`
#'     (field `columns`).}
#'   \item{`dornel_on_bound`}{A variance estimated on the bound of its
#'     search.}
#'   \item{`dornel_refit_ml`}{`anova()` refits REML fits by ML.}
#'   \item{`dornel_qr_pass`}{Least squares fitted from a QR pass over the
#'     data, where the normal equations could not hold the digits (field
#'     `digits`).}
#'   \item{`dornel_no_pushdown`}{With `pushdown = NA`, rows are fetched
#'     because a term cannot be computed in the database.}
#'   \item{`dornel_reading_options`}{Reading options for CSV files given in
#'     `...` rather than to [csv_source()] (once a session).}
#'   \item{`dornel_numeric_second_block`}{A second block of one numeric
#'     column of whole numbers with repeats (an identifier, as fixest's
#'     `y ~ x | id` reads it) is fitted as a regressor; `factor(id)` gives
#'     groups.}
#'   \item{`dornel_not_nested`}{`anova()` of least-squares fits that are not
#'     nested: the F test is `anova.lm()`'s all the same.}
#'   \item{`dornel_predictions_type`}{marginaleffects' `predictions()` of a
#'     [dornel_glm()] fit without `type`: its intervals are on the response
#'     scale, where a `glm()` fit's default builds them on the link scale
#'     (once a session).}
#'   \item{`dornel_wald_intervals`}{`confint()` of a [dornel_glm()] fit that
#'     cannot be refitted for a likelihood profile (groups as fixed effects,
#'     iterations in a database) gives Wald intervals, where `glm()`'s
#'     profiles the likelihood.}
#' }
#'
#' @examples
#' chunks <- list(data.frame(y = c(1, 3, 2), f = "a"),
#'                data.frame(y = c(4, 6, 5), f = c("a", "b", "a")))
#' tryCatch(model_stats(y ~ f, chunks), dornel_unseen_level = function(e) e$levels)
#' @name dornel_conditions
NULL

abort <- function(kind, message, ...) {
  stop(structure(class = c(paste0("dornel_", kind), "dornel_error", "error", "condition"),
                 list(message = message, call = NULL, ...)))
}

warn <- function(kind, message, ...) {
  warning(structure(class = c(paste0("dornel_", kind), "dornel_warning", "warning", "condition"),
                    list(message = message, call = NULL, ...)))
}

inform <- function(kind, message, ...) {
  message(structure(class = c(paste0("dornel_", kind), "dornel_message", "message", "condition"),
                    list(message = paste0(message, "\n"), call = NULL, ...)))
}
