# broom's verbs for two-block fits, through generics: tidy(), glance(),
# augment(), with the columns broom gives for lm() fits.

#' Tidy, glance at and augment a two-block fit
#'
#' `tidy()` gives a row per coefficient that `vcov()` covers; `glance()` one
#' row of the fit's figures (for least squares, those of broom's
#' `glance.lm()`); `augment()`, as broom's `augment.lm()`, the model frame's
#' columns (or those of `data` or `newdata` where given) with `.fitted`,
#' `.resid` and, for least squares on the fitted data, `.hat`, `.sigma`,
#' `.cooksd` and `.std.resid` as `lm.influence()` gives them; row names
#' other than 1, 2, ... in a first column `.rownames`, and a tibble where
#' tibble is installed.
#'
#' @param x A `"dornel_fit"`.
#' @param conf.int Whether to add confidence limits.
#' @param conf.level Their level.
#' @param vcov A covariance for the standard errors, as in
#'   [summary.dornel_fit()].
#' @param data For `augment()`, the data the fit was made from (by default
#'   those it keeps).
#' @param newdata For `augment()`, data to predict instead.
#' @param se_fit For `augment()`, whether to add `.se.fit`.
#' @param ... Unused.
#' @return A data frame.
#' @name dornel_broom
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am, mtcars)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
NULL

#' @rdname dornel_broom
#' @importFrom generics tidy
#' @export
tidy.dornel_fit <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...) {
  table <- coefficient_table(x, chosen_vcov(x, vcov))
  out <- data.frame(term = rownames(table), estimate = table[, 1L], std.error = table[, 2L],
                    statistic = table[, 3L], row.names = NULL, stringsAsFactors = FALSE)
  if (ncol(table) == 4L) out$p.value <- table[, 4L]
  if (conf.int) {
    limits <- confint(x, level = conf.level, vcov = vcov)
    out$conf.low <- limits[, 1L]
    out$conf.high <- limits[, 2L]
  }
  out
}

#' @rdname dornel_broom
#' @importFrom generics glance
#' @export
glance.dornel_fit <- function(x, ...) {
  loglik <- stats::logLik(x)
  common <- data.frame(logLik = as.numeric(loglik), AIC = stats::AIC(x), BIC = stats::BIC(x),
                       deviance = stats::deviance(x), df.residual = x$df.residual, nobs = x$nobs)
  if (!is_least_squares(x)) return(cbind(data.frame(sigma = x$sigma), common))
  f <- summary(x)$fstatistic
  statistic <- if (is.null(f)) NA_real_ else f[["value"]]
  data.frame(r.squared = x$r.squared, adj.r.squared = x$adj.r.squared, sigma = x$sigma, statistic = statistic,
             p.value = if (is.null(f)) NA_real_ else stats::pf(statistic, f[["numdf"]], f[["dendf"]], lower.tail = FALSE),
             df = if (is.null(f)) x$rank else f[["numdf"]], common)
}

#' @rdname dornel_broom
#' @importFrom generics augment
#' @export
augment.dornel_fit <- function(x, data = NULL, newdata = NULL, se_fit = FALSE, ...) {
  if (!is.null(newdata)) {
    newdata <- as.data.frame(newdata)
    out <- with_prediction(newdata, stats::predict(x, newdata, se.fit = se_fit), se_fit)
    # As broom, the residuals where the response can be computed from newdata.
    response <- tryCatch(eval(stats::formula(x)[[2L]], newdata, x$formula_env), error = function(e) NULL)
    if (is.numeric(response) && length(response) == nrow(newdata)) out$.resid <- response - out$.fitted
    return(augment_table(out))
  }
  # As broom: the model frame's columns, or those of `data` where given.
  from <- if (is.null(data)) fit_data(x, "augment() without `data` or `newdata`") else as.data.frame(data)
  rows <- fitted_rows(predictor_of(x, variance = TRUE), from, x$layout, "data", with_response = TRUE)
  out <- if (is.null(data)) stats::model.frame(x) else from[rows$rows, , drop = FALSE]
  out$.fitted <- rows$fitted
  if (se_fit) out$.se.fit <- x$sigma * sqrt(rows$spread)
  out$.resid <- rows$residuals
  if (is_least_squares(x)) out <- cbind(out, influence_columns(x, rows))
  augment_table(out)
}

# New data with their predictions as `.fitted` (and `.se.fit`).
with_prediction <- function(newdata, prediction, se_fit) {
  newdata$.fitted <- unname(if (se_fit) prediction$fit else prediction)
  if (se_fit) newdata$.se.fit <- unname(prediction$se.fit)
  newdata
}

# broom's shape: row names that are not 1, 2, ... as a first column
# `.rownames`, and a tibble where tibble is installed (as it is with broom).
augment_table <- function(out) {
  names <- rownames(out)
  if (!identical(names, as.character(seq_len(nrow(out))))) out <- cbind(.rownames = names, out, stringsAsFactors = FALSE)
  attr(out, "terms") <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(out) else out
}

# lm.influence()'s leave-one-out sigma, Cook's distances and standardised
# residuals, from the hat values and the weighted residuals.
influence_columns <- function(x, rows) {
  measures <- influence_measures(list(e = sqrt(rows$w) * rows$residuals, hat = rows$hat, sigma = x$sigma,
                                      rank = x$rank, rss = x$rss, df = x$df.residual))
  data.frame(.hat = rows$hat, .sigma = measures$sigma, .cooksd = measures$cooks, .std.resid = measures$std)
}

#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment

#' broom's verbs for a generalised linear model
#'
#' As broom's methods for `glm` fits: `tidy()` a row per coefficient (with
#' `confint()`'s limits where `conf.int`, as [confint.dornel_glm()]); `glance()` the
#' deviances, degrees of freedom, likelihood, AIC, BIC and rows;
#' `augment()` the model frame (or `data`) with `.fitted`, `.resid` and, for
#' the data in memory, broom's `.std.resid`, `.hat`, `.sigma` and `.cooksd`
#' (the rows of the data that the model uses), or new data with `.fitted`
#' (and `.se.fit`).
#'
#' @param x A `"dornel_glm"`.
#' @param conf.int,conf.level Whether to add confidence limits, and
#'   their level.
#' @param data For `augment()`, the data the fit was made from (by default
#'   those it keeps).
#' @param newdata For `augment()`, data to predict instead.
#' @param type.predict `"link"` or `"response"`, as in [predict.dornel_glm()].
#' @param type.residuals A type of [residuals.dornel_glm()].
#' @param se_fit Whether to add `.se.fit`.
#' @param ... Unused.
#' @return A data frame.
#' @name dornel_glm_broom
#' @examples
#' fit <- dornel_glm(am ~ wt + hp, mtcars, family = binomial())
#' tidy(fit)
#' glance(fit)
#' head(augment(fit, type.predict = "response"))
NULL

#' @rdname dornel_glm_broom
#' @export
tidy.dornel_glm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  table <- summary(x)$coefficients
  out <- data.frame(term = rownames(table), estimate = table[, 1L], std.error = table[, 2L], statistic = table[, 3L],
                    p.value = table[, 4L], row.names = NULL, stringsAsFactors = FALSE)
  if (conf.int) {
    limits <- confint(x, level = conf.level)[out$term, , drop = FALSE]
    out$conf.low <- unname(limits[, 1L])
    out$conf.high <- unname(limits[, 2L])
  }
  out
}

#' @rdname dornel_glm_broom
#' @export
glance.dornel_glm <- function(x, ...) {
  data.frame(null.deviance = x$null.deviance, df.null = x$df.null, logLik = as.numeric(stats::logLik(x)),
             AIC = stats::AIC(x), BIC = stats::BIC(x), deviance = x$deviance, df.residual = x$df.residual,
             nobs = x$nobs)
}

#' @rdname dornel_glm_broom
#' @export
augment.dornel_glm <- function(x, data = NULL, newdata = NULL, type.predict = c("link", "response"),
                               type.residuals = c("deviance", "pearson", "working", "response"), se_fit = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata)) {
    newdata <- as.data.frame(newdata)
    return(augment_table(with_prediction(newdata, stats::predict(x, newdata, type = type.predict, se.fit = se_fit), se_fit)))
  }
  refit <- x
  refit$data <- if (is.null(data)) fit_data(x, "augment() without `data` or `newdata`") else as.data.frame(data)
  eta <- fit_values(refit)$eta
  rows <- names(eta)[!is.na(eta)]
  # As broom: the model frame's columns, or those of `data` where given.
  out <- if (is.null(data)) stats::model.frame(x)[rows, , drop = FALSE] else refit$data[rows, , drop = FALSE]
  out$.fitted <- unname(if (type.predict == "link") eta[rows] else x$family$linkinv(eta[rows]))
  if (se_fit) out$.se.fit <- unname(stats::predict(refit, type = type.predict, se.fit = TRUE)$se.fit[rows])
  out$.resid <- unname(stats::residuals(refit, type = type.residuals)[rows])
  if (!eliminates_groups(x$layout$second) && !is.null(x$data)) out <- cbind(out, glm_influence_columns(x, rows))
  augment_table(out)
}

# broom's influence columns of a glm() fit: the rows of zero weight have
# hat values, sigma and Cook's distances of 0, and no standardised
# residual; those standardised residuals are deviance residuals, whatever
# the type of `.resid`.
glm_influence_columns <- function(x, rows) {
  infl <- stats::influence(x, do.coef = FALSE)
  at <- match(names(infl$hat), rows)
  out <- data.frame(.std.resid = rep(NA_real_, length(rows)), .hat = 0, .sigma = 0, .cooksd = 0)
  out$.std.resid[at] <- unname(stats::rstandard(x, infl = infl))
  out$.hat[at] <- unname(infl$hat)
  out$.sigma[at] <- unname(infl$sigma)
  out$.cooksd[at] <- unname(stats::cooks.distance(x, infl = infl))
  out
}
