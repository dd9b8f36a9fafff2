# Predictions with their standard errors and intervals, and hat values: each
# row's quadratic form in the inverse of the fit's equations.

#' Predictions from a two-block linear model
#'
#' As [stats::predict.lm()]: predictions, with `se.fit` their standard errors
#' and with `interval` confidence or prediction intervals. For least squares
#' the results are `predict.lm()`'s. For ridge, REML and ML fits the
#' standard error is that of Henderson's equations, `sigma` times the square
#' root of `x' M^-1 x`: for a random effect it is the prediction error of
#' the fixed and random parts together; intervals then use normal quantiles.
#'
#' @param object A `"dornel_fit"`.
#' @param newdata A data frame; factor levels and contrasts are those of the
#'   fit, and a level without rows in the fitted data is refused. Offsets
#'   (the formula's `offset()` terms and the `offset` argument) are evaluated
#'   in it and added. Without it, the fitted values of the kept data.
#' @param se.fit Whether to return standard errors.
#' @param interval `"none"`, `"confidence"` or `"prediction"`.
#' @param level The intervals' level.
#' @param type `"response"`, or `"terms"` for each term's part of the
#'   prediction as `predict.lm()` gives it (its columns taken about their
#'   means in the fitted data; their sum times the coefficients is the
#'   attribute `"constant"`): least squares of one block, with the data in
#'   memory.
#' @param terms With `type = "terms"`, the terms to return (by default all).
#' @param ... Any other argument is an error.
#' @return As `predict.lm()`: a vector named by row (`NA` for rows with
#'   missing values), a matrix with columns `fit`, `lwr`, `upr` for
#'   intervals, and with `se.fit` a list of `fit`, `se.fit`, `df` and
#'   `residual.scale`.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am, mtcars)
#' predict(fit, mtcars[1:3, ], interval = "confidence")
predict.dornel_fit <- function(object, newdata = NULL, se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                               level = 0.95, type = c("response", "terms"), terms = NULL, ...) {
  check_unknown_args(list(...), "predict()")
  interval <- match.arg(interval)
  if (identical(type, c("response", "terms"))) type <- "response"
  if (!is.character(type) || length(type) != 1L || !type %in% c("response", "terms")) {
    abort("bad_argument", "`type` must be \"response\" or \"terms\"", argument = "type")
  }
  check_flag(se.fit, "se.fit")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    abort("bad_argument", "`level` must be a number between 0 and 1", argument = "level")
  }
  if (type == "terms") return(predicted_terms(object, newdata, se.fit, interval, terms))
  with_variance <- se.fit || interval != "none"
  if (is.null(newdata) && !with_variance) return(stats::fitted(object))
  if (length(object$aliased) > 0L) warn("rank_deficient", "prediction from a rank-deficient fit may be misleading")
  rows <- predicted_rows(object, newdata, with_variance)
  if (!with_variance) return(rows$fit)
  se <- object$sigma * sqrt(rows$spread)
  df <- test_df(object)
  out <- rows$fit
  if (interval != "none") {
    # As predict.lm(): a new response's variance is sigma^2, over its weight
    # for the fitted rows of a weighted fit.
    prediction_variance <- object$sigma^2
    if (interval == "prediction") {
      if (is.null(newdata)) warn("current_data", "predictions on current data refer to _future_ responses")
      if (!is.null(object$layout$weights) && is.null(newdata)) {
        warn("weighted_prediction", "assuming prediction variance inversely proportional to weights used for fitting")
        prediction_variance <- prediction_variance / rows$w
      } else if (!is.null(object$layout$weights)) {
        warn("weighted_prediction", "assuming constant prediction variance even though the model fit is weighted")
      }
    }
    half <- stats::qt((1 + level) / 2, df) * sqrt(se^2 + if (interval == "prediction") prediction_variance else 0)
    out <- cbind(fit = out, lwr = out - half, upr = out + half)
  }
  if (se.fit) list(fit = out, se.fit = se, df = df, residual.scale = object$sigma) else out
}

# Predictions for `newdata` (NULL: the fitted data) with each row's variance
# factor where asked, named by row, NA for rows with missing values.
predicted_rows <- function(object, newdata, with_variance) {
  predictor <- predictor_of(object, variance = with_variance)
  if (is.null(newdata)) {
    data <- fit_data(object, "predict() without `newdata`")
    out <- fitted_rows(predictor, data, object$layout, "data", with_response = TRUE)
    return(list(fit = by_row(object$layout, out, out$fitted, rownames(data)),
                spread = by_row(object$layout, out, out$spread, rownames(data)),
                w = by_row(object$layout, out, out$w, rownames(data))))
  }
  newdata <- as.data.frame(newdata)
  out <- fitted_rows(predictor, newdata, prediction_layout(object$layout), "newdata", with_response = FALSE)
  padded <- function(values) {
    all <- stats::setNames(rep(NA_real_, nrow(newdata)), rownames(newdata))
    all[out$rows] <- values
    all
  }
  list(fit = padded(out$fitted), spread = if (with_variance) padded(out$spread))
}

# predict.lm()'s type = "terms": each term's columns, about their means in
# the fitted data where there is an intercept, times their coefficients;
# with se.fit, sqrt(x_t' V_tt x_t) over the term's columns.
predicted_terms <- function(object, newdata, se.fit, interval, terms) {
  if (!is_least_squares(object) || has_second_block(object$layout$second)) {
    abort("not_supported", "`type = \"terms\"` needs a least-squares fit of one block (y ~ x)")
  }
  if (interval != "none") abort("not_supported", "`type = \"terms\"` gives no intervals here; use `se.fit = TRUE`")
  fitted_X <- stats::model.matrix(object)
  X <- if (is.null(newdata)) fitted_X else newdata_matrix(object, as.data.frame(newdata))
  labels <- attr(object$layout$terms_x, "term.labels")
  chosen <- if (is.null(terms)) labels else terms
  if (!all(chosen %in% labels)) abort("bad_argument", "`terms` must name terms of the model", argument = "terms")
  beta <- object$coefficients
  kept <- !is.na(beta)
  constant <- 0
  if (object$layout$intercept) {
    means <- colMeans(fitted_X)
    constant <- sum(means[kept] * beta[kept])
    X <- sweep(X, 2L, means, check.margin = FALSE)
  }
  assign <- attr(fitted_X, "assign")
  columns <- lapply(match(chosen, labels), function(j) which(assign == j & kept))
  fit <- vapply(columns, function(cols) drop(X[, cols, drop = FALSE] %*% beta[cols]), numeric(nrow(X)))
  fit <- matrix(fit, nrow(X), dimnames = list(rownames(X), chosen))
  attr(fit, "constant") <- constant
  if (!se.fit) return(fit)
  V <- object$vcov
  se <- vapply(columns, function(cols) {
    Xt <- X[, cols, drop = FALSE]
    sqrt(rowSums((Xt %*% V[cols, cols, drop = FALSE]) * Xt))
  }, numeric(nrow(X)))
  list(fit = fit, se.fit = matrix(se, nrow(X), dimnames = dimnames(fit)), df = object$df.residual,
       residual.scale = object$sigma)
}

# The model's columns for new data: the fit's terms (bases of poly() and the
# like fixed on the fitted data), levels and contrasts.
newdata_matrix <- function(object, newdata) {
  terms <- fixed_basis_terms(object$layout)
  levels <- used_levels(object$stats)
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = levels[intersect(names(levels), names(newdata))])
  X <- stats::model.matrix(terms, frame, contrasts.arg = if (length(object$contrasts) > 0L) object$contrasts)
  X[, names(object$coefficients), drop = FALSE]
}

check_unknown_args <- function(args, what) {
  if (length(args) == 0L) return(invisible())
  named <- names(args)
  shown <- if (is.null(named)) "unnamed arguments" else paste0("`", ifelse(named == "", "(unnamed)", named), "`", collapse = ", ")
  abort("bad_argument", sprintf("%s does not take %s", what, shown), argument = if (is.null(named)) "..." else named[[1L]])
}

#' Hat values of a two-block fit
#'
#' The diagonal of the hat matrix, `w x' (X'WX)^-1 x` for each row used (as
#' [stats::hatvalues()] of `lm()`), read from the data again where they are
#' not in memory.
#'
#' @param model A `"dornel_fit"`.
#' @param ... Unused.
#' @return A vector, named by row for a data frame.
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp, mtcars)
#' all.equal(hatvalues(fit), hatvalues(lm(mpg ~ wt + hp, mtcars)))
#' @export
hatvalues.dornel_fit <- function(model, ...) kept_values(model, "hat")
