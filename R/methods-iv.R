# Methods of two-stage least squares fits ("dornel_iv"), in ivreg's
# vocabulary: the summary's diagnostics and Wald test, anova() of nested
# fits by Wald tests, broom's glance(). What least squares computes from
# its hat values or its likelihood has no such meaning here and is
# refused, rather than answered as least squares would.

#' @export
print.dornel_iv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Instrumental variables (", fit_label(x), ")\n", sep = "")
  cat("  ", shown_formula(x$layout$iv$formula), "\n\n", sep = "")
  cat("Coefficients:\n")
  print(x$coefficients, digits = digits)
  invisible(x)
}

#' @export
formula.dornel_iv <- function(x, ...) {
  f <- x$layout$iv$formula
  environment(f) <- x$formula_env
  f
}

#' Summary of an instrumental-variables fit
#'
#' The summary of a two-stage least squares fit (`y ~ exog | endog ~ inst`,
#' or with fixed effects `y ~ exog | fe | endog ~ inst`), as
#' `summary(ivreg_fit, diagnostics = TRUE)` gives it (`AER::ivreg()`, the
#' ivreg package): t tests of the coefficients, sigma and R squared from the
#' structural residuals, the Wald test that every coefficient but the
#' intercept is zero (with fixed effects, every slope: fixest's
#' `fitstat(fit, ~ wald)`), and with `diagnostics = TRUE` three tests, each a
#' quadratic form of the statistics (no pass over the data):
#' * "Weak instruments": for each endogenous column, the F test of the
#'   excluded instruments in its first stage (its regression on the
#'   exogenous columns and the instruments);
#' * "Wu-Hausman": the F test of the first stages' fitted values added to
#'   the regressors, whose null is that least squares is consistent;
#' * "Sargan": n R^2 of the structural residuals on the instruments, a
#'   chi-squared test of the over-identifying restrictions (`NA` where the
#'   model is exactly identified).
#' With fixed effects, every column has them partialled out and the
#' degrees of freedom count their levels, as ivreg's with the factors as
#' dummy columns.
#'
#' @param object A fit of [dornel_lm()] or [fit_stats()] with instruments.
#' @param vcov The coefficients' covariance for the t and Wald tests, as
#'   in [summary.dornel_fit()].
#' @param diagnostics Whether to add the three tests above. They use the
#'   classical covariance: with `vcov` they are refused.
#' @param ... Unused.
#' @return An object of class `"summary.dornel_iv"`: `coefficients`,
#'   `sigma`, `df` (the rank, the residual degrees of freedom),
#'   `r.squared`, `adj.r.squared`, `waldtest` (statistic, p-value, its two
#'   degrees of freedom), `vcov` and `diagnostics` (a matrix of `df1`,
#'   `df2`, `statistic` and `p-value`, one row per test, or `NULL`).
#' @export
#' @examples
#' d <- data.frame(z1 = rnorm(200), z2 = rnorm(200), x1 = rnorm(200))
#' d$e <- rnorm(200)
#' d$x2 <- d$z1 + d$z2 + d$e + rnorm(200)
#' d$y <- 1 + d$x1 + 2 * d$x2 + d$e + rnorm(200)
#' fit <- dornel_lm(y ~ x1 | x2 ~ z1 + z2, d)
#' summary(fit, diagnostics = TRUE)
summary.dornel_iv <- function(object, vcov = NULL, diagnostics = FALSE, ...) {
  check_flag(diagnostics, "diagnostics")
  if (diagnostics && !is.null(vcov)) {
    abort("not_supported", "the instruments' diagnostics here are the classical ones: give `diagnostics = TRUE` without `vcov`")
  }
  V <- chosen_vcov(object, vcov)
  table <- coefficient_table(object, V)
  out <- object[c("sigma", "r.squared", "adj.r.squared", "nobs", "df.residual", "layout")]
  out$coefficients <- table
  out$label <- fit_label(object)
  out$df <- c(object$rank, object$df.residual)
  out$vcov <- V
  out$waldtest <- slopes_wald_test(object, V)
  out$diagnostics <- if (diagnostics) object$iv$diagnostics
  structure(out, class = "summary.dornel_iv")
}

# The F test that every coefficient but the intercept is zero, with the
# covariance `V`: statistic, p-value, and its degrees of freedom.
slopes_wald_test <- function(object, V) {
  slopes <- setdiff(names(object$coefficients), "(Intercept)")
  if (length(slopes) == 0L) return(NULL)
  statistic <- wald_f(object, V, slopes)
  c(statistic, stats::pf(statistic, length(slopes), object$df.residual, lower.tail = FALSE), length(slopes), object$df.residual)
}

# The Wald F statistic that the coefficients `which` are all zero, with
# their covariance from `V`.
wald_f <- function(object, V, which) {
  b <- object$coefficients[which]
  drop(crossprod(b, solve(V[which, which, drop = FALSE], b))) / length(which)
}

#' @export
print.summary.dornel_iv <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    signif.stars = getOption("show.signif.stars"), ...) {
  cat("Instrumental variables (", x$label, ")\n", sep = "")
  cat("  ", shown_formula(x$layout$iv$formula), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
  if (!is.null(x$diagnostics)) {
    cat("\nDiagnostic tests:\n")
    stats::printCoefmat(x$diagnostics, cs.ind = 1L:2L, tst.ind = 3L, has.Pvalue = TRUE, P.values = TRUE,
                        digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
  }
  cat("\nResidual standard error:", format(signif(x$sigma, digits)), "on", x$df[2L], "degrees of freedom\n")
  cat("Multiple R-Squared:", formatC(x$r.squared, digits = digits))
  cat(",\tAdjusted R-squared:", formatC(x$adj.r.squared, digits = digits), "\n")
  if (!is.null(x$waldtest)) {
    cat("Wald test:", formatC(x$waldtest[1L], digits = digits), "on", x$waldtest[3L], "and", x$waldtest[4L],
        "DF,  p-value:", format.pval(x$waldtest[2L], digits = digits), "\n")
  }
  cat("\n")
  invisible(x)
}

#' Compare nested instrumental-variables fits
#'
#' As `anova()` of two `AER::ivreg()` fits: the Wald F test that the
#' coefficients of the larger fit that the smaller one lacks are zero, with
#' the larger fit's classical covariance, and both fits' residual sums of
#' squares.
#'
#' @param object,... Two fits with instruments of the same data, one
#'   nested in the other.
#' @return An `"anova"` table with `Res.Df`, `RSS`, `Df`, `Sum of Sq`, `F`
#'   and `Pr(>F)`.
#' @examples
#' d <- transform(mtcars, z = qsec + gear)
#' small <- dornel_lm(mpg ~ cyl | wt ~ z + carb, d)
#' large <- dornel_lm(mpg ~ cyl + am | wt ~ z + carb, d)
#' anova(small, large)
#' @export
anova.dornel_iv <- function(object, ...) {
  others <- list(...)
  if (length(others) != 1L || !inherits(others[[1L]], "dornel_iv")) {
    abort("bad_argument", "anova() of instrumental-variables fits compares two of them, one nested in the other: anova(fit_small, fit_large)",
          argument = "...")
  }
  fits <- list(object, others[[1L]])
  check_same_data(fits)
  small <- which.min(vapply(fits, function(fit) length(fit$coefficients), 1L))
  large <- fits[[3L - small]]
  added <- setdiff(names(large$coefficients), names(fits[[small]]$coefficients))
  if (length(added) == 0L || !all(names(fits[[small]]$coefficients) %in% names(large$coefficients))) {
    abort("incompatible_fits", "the fits are not nested: the smaller one's coefficients must all be the larger one's", argument = "...")
  }
  statistic <- wald_f(large, large$vcov, added)
  rss <- vapply(fits, function(fit) fit$rss, 1)
  df <- vapply(fits, function(fit) fit$df.residual, 1)
  step <- c(NA, df[2L] - df[1L])
  table <- data.frame(Res.Df = df, RSS = rss, Df = -step, `Sum of Sq` = c(NA, -diff(rss)), F = c(NA, statistic),
                      `Pr(>F)` = c(NA, stats::pf(statistic, length(added), large$df.residual, lower.tail = FALSE)),
                      check.names = FALSE)
  formulas <- vapply(fits, function(fit) shown_formula(fit$layout$iv$formula), "")
  structure(table, heading = c("Analysis of Variance Table\n", paste0("Model ", 1:2, ": ", formulas, collapse = "\n")),
            class = c("anova", "data.frame"))
}

#' @rdname dornel_broom
#' @export
glance.dornel_iv <- function(x, ...) {
  wald <- slopes_wald_test(x, x$vcov)
  data.frame(r.squared = x$r.squared, adj.r.squared = x$adj.r.squared, sigma = x$sigma,
             statistic = if (is.null(wald)) NA_real_ else wald[1L], p.value = if (is.null(wald)) NA_real_ else wald[2L],
             df = if (is.null(wald)) 0L else as.integer(wald[3L]), df.residual = x$df.residual, nobs = x$nobs)
}

#' @exportS3Method modelsummary::glance_custom
glance_custom.dornel_iv <- function(x, ...) NULL

#' @export
deviance.dornel_iv <- function(object, ...) object$rss

# What least squares computes from its likelihood.
refuse_for_iv <- function(what) {
  abort("not_supported", sprintf("%s is not defined for two-stage least squares here: least squares' answer would be wrong for it", what))
}

#' @export
logLik.dornel_iv <- function(object, ...) refuse_for_iv("logLik() (and AIC(), BIC())")

#' @export
extractAIC.dornel_iv <- function(fit, scale = 0, k = 2, ...) refuse_for_iv("extractAIC() (and step())")

# hatvalues(): ivreg's, by least squares' own pass with the bilinear form
# of iv_placed() in place of the inverse of its equations.
#' @export
values_parts.dornel_iv <- function(object, hat) {
  parts <- NextMethod()
  if (!hat) return(parts)
  check_iv_hat(object)
  parts$predictor$variance$inverse <- iv_placed(object$iv, parts$predictor$variance$keep)$hat_form
  parts
}

#' @export
model.matrix.dornel_iv <- function(object, component = c("projected", "regressors", "instruments"), ...) {
  component <- match.arg(component)
  names <- object$coding$x$names
  regressors <- fit_model_matrix(object, names[object$iv$W])
  if (component == "regressors") return(regressors)
  instruments <- fit_model_matrix(object, names[object$iv$Q])
  if (component == "instruments") return(instruments)
  if (eliminates_groups(object$layout$second) || !is.null(object$layout$weights)) {
    abort("not_supported", "the projected regressors of a fit with fixed effects or weights are not ivreg's here: use `component = \"regressors\"` or \"instruments\"")
  }
  out <- qr.fitted(qr(instruments), regressors)
  dimnames(out) <- dimnames(regressors)
  out
}

# Predictions read the regressors only (the instruments' coefficients are
# 0): columns that only the instruments use may be left out of `newdata`,
# and are given a value the model's terms accept.
#' @export
predict.dornel_iv <- function(object, newdata = NULL, ...) {
  if (is.null(newdata)) return(NextMethod())
  newdata <- with_instrument_placeholders(object, as.data.frame(newdata))
  out <- predict.dornel_fit(object, newdata, ...)
  fit <- if (is.list(out) && !is.null(out$fit)) out$fit else out
  fit <- if (is.matrix(fit)) fit[, 1L] else fit
  iv <- object$layout$iv
  regressors <- intersect(variables_of(iv$exogenous, iv$endogenous), names(newdata))
  if (any(is.na(fit) & stats::complete.cases(newdata[regressors]))) {
    abort("bad_data", "`newdata` lacks the instruments' columns, and the values put in their place do not suit their terms: give those columns")
  }
  out
}

with_instrument_placeholders <- function(object, newdata) {
  iv <- object$layout$iv
  missing <- setdiff(all.vars(iv$instruments), c(names(newdata), variables_of(iv$exogenous, iv$endogenous)))
  factors <- object$layout$factors
  for (v in missing) {
    coded <- names(factors)[vapply(names(factors), function(name) v %in% all.vars(str2lang(name)), NA)]
    newdata[[v]] <- if (length(coded) > 0L) utils::type.convert(factors[[coded[1L]]]$levels[1L], as.is = TRUE) else 1
  }
  newdata
}

# lmtest's default for a fit that is not lm()'s: a chi-squared test, as
# waldtest() of an ivreg fit gives it (test = "F" for the F test).
#' @exportS3Method lmtest::waldtest
waldtest.dornel_iv <- function(object, ..., test = c("Chisq", "F")) lmtest::waldtest.default(object, ..., test = match.arg(test))
