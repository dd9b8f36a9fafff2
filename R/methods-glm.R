# Methods for "dornel_glm" fits, in glm()'s vocabulary.

#' @export
print.dornel_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Generalised linear model (%s, link %s)\n", x$family$family, x$family$link))
  cat("  ", deparse1(x$formula), "\n\nCoefficients:\n", sep = "")
  print(x$coefficients, digits = digits)
  cat(sprintf("\nDegrees of Freedom: %d Total (i.e. Null);  %d Residual\n", x$df.null, x$df.residual))
  cat(sprintf("Null Deviance:\t    %s \nResidual Deviance: %s \tAIC: %s\n", format(signif(x$null.deviance, digits)),
              format(signif(x$deviance, digits)), format(signif(x$aic, digits))))
  invisible(x)
}

#' Fitted values, residuals and weights of a generalised linear model
#'
#' As glm()'s methods: the fitted means, the residuals of each type, and
#' the prior or working weights, of every row of the data that the model
#' uses (rows of zero weight too; with `na.exclude`, `NA` for the rows with
#' missing values). A data frame kept by the fit gives them named by row;
#' other data that can be read again (files, databases, lists of data
#' frames) are read once more and give them in the order of their rows.
#'
#' @param object A `"dornel_glm"`.
#' @param type For `residuals()`: `"deviance"`, `"pearson"`, `"working"` or
#'   `"response"`; for `weights()`: `"prior"` or `"working"`.
#' @param ... Unused.
#' @return A numeric vector.
#' @name glm_values
#' @examples
#' fit <- dornel_glm(am ~ wt, mtcars, family = binomial())
#' all.equal(residuals(fit, "pearson"), residuals(glm(am ~ wt, binomial, mtcars), "pearson"))
NULL

#' @rdname glm_values
#' @export
fitted.dornel_glm <- function(object, ...) {
  v <- fit_values(object)
  stats::setNames(object$family$linkinv(v$eta), names(v$eta))
}

#' @rdname glm_values
#' @export
residuals.dornel_glm <- function(object, type = c("deviance", "pearson", "working", "response"), ...) {
  glm_residuals(object$family, fit_values(object), match.arg(type))
}

#' @rdname glm_values
#' @export
weights.dornel_glm <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  v <- fit_values(object)
  if (type == "prior") v$weights else glm_working_weights(object$family, v)
}

# Residuals and working weights of each row, from its values (fit_values()).
glm_residuals <- function(family, v, type) {
  mu <- family$linkinv(v$eta)
  r <- switch(type,
    deviance = sign(v$y - mu) * sqrt(pmax(family$dev.resids(v$y, mu, v$weights), 0)),
    pearson = (v$y - mu) * sqrt(v$weights) / sqrt(family$variance(mu)),
    working = (v$y - mu) / family$mu.eta(v$eta),
    response = v$y - mu)
  stats::setNames(r, names(v$eta))
}

glm_working_weights <- function(family, v) {
  w <- working_weights(family, v$working_eta, v$weights)
  stats::setNames(ifelse(v$weights > 0, w, 0), names(v$eta))
}

#' @export
deviance.dornel_glm <- function(object, ...) object$deviance

#' @export
family.dornel_glm <- function(object, ...) object$family

# As logLik.glm(): from the AIC, with the dispersion counted as a
# parameter where the family estimates it.
#' @export
logLik.dornel_glm <- function(object, ...) {
  p <- object$rank
  if (object$family$family %in% c("gaussian", "Gamma", "inverse.gaussian")) p <- p + 1L
  structure(p - object$aic / 2, nobs = object$nobs, df = p, class = "logLik")
}

# z tests where the family fixes the dispersion, t tests where it is
# estimated, as summary.glm().
glm_estimated_dispersion <- function(object) !object$family$family %in% c("poisson", "binomial")

#' @export
summary.dornel_glm <- function(object, ...) {
  estimate <- object$coefficients
  kept <- !is.na(estimate)
  se <- sqrt(diag(object$vcov))[kept]
  value <- estimate[kept] / se
  estimated <- glm_estimated_dispersion(object)
  table <- cbind(Estimate = estimate[kept], `Std. Error` = se, value,
                 2 * (if (estimated) stats::pt(-abs(value), object$df.residual) else stats::pnorm(-abs(value))))
  colnames(table)[3:4] <- if (estimated) c("t value", "Pr(>|t|)") else c("z value", "Pr(>|z|)")
  out <- object[c("family", "deviance", "aic", "df.residual", "null.deviance", "df.null", "iter", "dispersion",
                  "cov.unscaled", "formula")]
  out$coefficients <- table
  out$aliased <- !kept
  out$df <- c(object$rank, object$df.residual, length(estimate))
  # As summary.glm(): the covariances of the coefficients that are not
  # aliased, and the deviance residuals where the data are in memory.
  out$cov.unscaled <- object$cov.unscaled[kept, kept, drop = FALSE]
  out$cov.scaled <- object$vcov[kept, kept, drop = FALSE]
  if (length(object$contrasts) > 0L) out$contrasts <- object$contrasts
  if (!is.null(object$data)) out$deviance.resid <- stats::residuals(object, type = "deviance")
  structure(out, class = "summary.dornel_glm")
}

#' @export
print.summary.dornel_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Generalised linear model (%s, link %s)\n", x$family$family, x$family$link))
  cat("  ", deparse1(x$formula), "\n\nCoefficients:\n", sep = "")
  if (any(x$aliased)) cat(sprintf("(%d not defined because of singularities)\n", sum(x$aliased)))
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  cat(sprintf("\n(Dispersion parameter for %s family taken to be %s)\n\n", x$family$family, format(x$dispersion)))
  cat(sprintf("    Null deviance: %s  on %d  degrees of freedom\n", format(x$null.deviance, digits = max(5L, digits + 1L)), x$df.null))
  cat(sprintf("Residual deviance: %s  on %d  degrees of freedom\n", format(x$deviance, digits = max(5L, digits + 1L)), x$df.residual))
  cat(sprintf("AIC: %s\n\nNumber of Fisher Scoring iterations: %d\n", format(x$aic, digits = max(4L, digits + 1L)), x$iter))
  invisible(x)
}

#' Predictions from a generalised linear model
#'
#' As [stats::predict.glm()]: the linear predictor or the response, with
#' standard errors where asked, on new data or (without `newdata`) on the
#' rows of the data that the model uses, as `fitted()` gives them.
#'
#' @param object A `"dornel_glm"`.
#' @param newdata A data frame, or `NULL` for the fitted data.
#' @param type `"link"` or `"response"`.
#' @param se.fit Whether to return standard errors.
#' @param ... Unused.
#' @return A vector named by row, or with `se.fit` a list of `fit`,
#'   `se.fit` and `residual.scale`.
#' @examples
#' fit <- dornel_glm(am ~ wt, mtcars, binomial())
#' predict(fit, data.frame(wt = c(2.5, 3.5)), type = "response")
#' predict(fit, data.frame(wt = 3), se.fit = TRUE)
#' @export
predict.dornel_glm <- function(object, newdata = NULL, type = c("link", "response"), se.fit = FALSE, ...) {
  type <- match.arg(type)
  check_flag(se.fit, "se.fit")
  if (is.null(newdata)) {
    v <- fit_values(object)
    if (!se.fit) return(if (type == "link") v$eta else stats::setNames(object$family$linkinv(v$eta), names(v$eta)))
    # The fitted data's rows, those the model uses, in its order.
    out <- predict.dornel_glm(object, fit_data(object, "predict(se.fit = TRUE) without `newdata`"), type, se.fit = TRUE)
    out[c("fit", "se.fit")] <- lapply(out[c("fit", "se.fit")], function(x) x[names(v$eta)])
    return(out)
  }
  if (!is.data.frame(newdata)) abort("bad_argument", "`newdata` must be a data frame", argument = "newdata")
  layout <- prediction_layout(object$layout)
  rows <- glm_rows(as.data.frame(newdata), "newdata", layout, object$coding)
  eta <- glm_eta(rows, object$eta_coefficients)
  padded <- function(values) {
    out <- stats::setNames(rep(NA_real_, nrow(newdata)), rownames(newdata))
    out[rows$rows] <- values
    out
  }
  fit <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(padded(fit))
  check_no_fixed_effects(object, "`se.fit`")
  V <- object$vcov
  V[is.na(V)] <- 0
  X <- glm_columns(rows)
  se <- sqrt(rowSums((X %*% V) * X))
  if (type == "response") se <- se * abs(object$family$mu.eta(eta))
  list(fit = padded(fit), se.fit = padded(se), residual.scale = sqrt(object$dispersion))
}
