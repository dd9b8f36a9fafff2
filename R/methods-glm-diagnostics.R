# Regression diagnostics of generalised linear models, as glm()'s methods
# and sandwich's give them: from the model matrix, the working weights of
# the last iteration's equations and the unscaled covariance, with the data
# in memory.

# Each row's hat value, deviance and Pearson residuals, working weight and
# model matrix (columns of the coefficients that are not aliased), for the
# rows of positive prior weight, as glm()'s QR holds them.
glm_influence_parts <- function(model) {
  check_no_fixed_effects(model, "regression diagnostics")
  X <- stats::model.matrix(model)
  X <- X[, !is.na(model$coefficients[colnames(X)]), drop = FALSE]
  rows <- rownames(X)
  prior <- stats::weights(model, "prior")
  names(prior) <- names(stats::fitted(model))
  used <- rows[prior[rows] > 0]
  X <- X[used, , drop = FALSE]
  w <- stats::weights(model, "working")[used]
  inverse <- model$cov.unscaled[colnames(X), colnames(X), drop = FALSE]
  list(X = X, w = w, inverse = inverse, hat = w * rowSums((X %*% inverse) * X),
       dev.res = stats::residuals(model, "deviance")[used], pear.res = stats::residuals(model, "pearson")[used])
}

#' Influence and sandwich diagnostics of a generalised linear model
#'
#' As `glm()`'s methods: `influence()` (as `lm.influence()` of the
#' weighted fit: `hat`, `coefficients`, `sigma`, `dev.res`, `pear.res`),
#' `hatvalues()`, `rstandard()`, `rstudent()` and `cooks.distance()`; and
#' sandwich's `estfun()` and `bread()`, so that `sandwich::sandwich()`,
#' `vcovHC()`, `vcovCL()`, `vcovOPG()` and the clients that use them
#' give their answers for the `glm()` fit. Rows of zero prior weight are
#' left out, as glm()'s QR leaves them. They need the data in memory (a fit
#' of [dornel_glm()] on a data frame) and no groups as fixed effects;
#' [vcov.dornel_glm()] gives robust covariances on any source.
#'
#' @param model,x A `"dornel_glm"`.
#' @param do.coef Whether to compute the coefficients' leave-one-out changes.
#' @param infl The result of `influence()`.
#' @param type For `rstandard()`: `"deviance"` or `"pearson"` residuals.
#' @param ... Unused.
#' @return As `glm()`'s and sandwich's methods.
#' @name glm_diagnostics
#' @examples
#' fit <- dornel_glm(am ~ wt + hp, mtcars, family = binomial())
#' head(cooks.distance(fit))
#' all.equal(hatvalues(fit), hatvalues(glm(am ~ wt + hp, binomial(), mtcars)))
NULL

#' @rdname glm_diagnostics
#' @export
influence.dornel_glm <- function(model, do.coef = TRUE, ...) {
  parts <- glm_influence_parts(model)
  e <- parts$dev.res
  h <- parts$hat
  # As lm.influence() of the weighted fit, whose residuals are the deviance
  # residuals.
  out <- list(hat = h)
  if (do.coef) out$coefficients <- (parts$X %*% parts$inverse) * (sqrt(parts$w) * e / (1 - h))
  n <- length(e)
  c(out, list(sigma = sqrt((sum(e^2) - e^2 / (1 - h)) / (n - model$rank - 1)), dev.res = e, pear.res = parts$pear.res))
}

#' @rdname glm_diagnostics
#' @export
hatvalues.dornel_glm <- function(model, ...) glm_influence_parts(model)$hat

#' @rdname glm_diagnostics
#' @export
rstandard.dornel_glm <- function(model, infl = stats::influence(model, do.coef = FALSE), type = c("deviance", "pearson"), ...) {
  type <- match.arg(type)
  res <- if (type == "pearson") infl$pear.res else infl$dev.res
  res <- res / sqrt(model$dispersion * (1 - infl$hat))
  res[is.infinite(res)] <- NaN
  res
}

#' @rdname glm_diagnostics
#' @export
rstudent.dornel_glm <- function(model, infl = stats::influence(model, do.coef = FALSE), ...) {
  r <- infl$dev.res
  r <- sign(r) * sqrt(r^2 + (infl$hat * infl$pear.res^2) / (1 - infl$hat))
  r[is.infinite(r)] <- NaN
  if (model$family$family %in% c("binomial", "poisson")) r else r / infl$sigma
}

#' @rdname glm_diagnostics
#' @export
cooks.distance.dornel_glm <- function(model, infl = stats::influence(model, do.coef = FALSE), ...) {
  res <- (infl$pear.res / (1 - infl$hat))^2 * infl$hat / (model$dispersion * model$rank)
  res[is.infinite(res)] <- NaN
  res
}

# sandwich's dispersion of a GLM's scores: 1 where the family fixes it,
# else the working residuals' weighted mean square.
sandwich_dispersion <- function(x, wres, w) {
  if (x$family$family %in% c("poisson", "binomial")) 1 else sum(wres^2, na.rm = TRUE) / sum(w, na.rm = TRUE)
}

#' @rdname glm_diagnostics
#' @exportS3Method sandwich::estfun
estfun.dornel_glm <- function(x, ...) {
  check_no_fixed_effects(x, "sandwich's estfun()")
  X <- stats::model.matrix(x)
  X <- X[, !is.na(x$coefficients[colnames(X)]), drop = FALSE]
  w <- stats::weights(x, "working")[rownames(X)]
  wres <- stats::residuals(x, "working")[rownames(X)] * w
  out <- wres * X / sandwich_dispersion(x, wres, w)
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
}

#' @rdname glm_diagnostics
#' @exportS3Method sandwich::bread
bread.dornel_glm <- function(x, ...) {
  check_no_fixed_effects(x, "sandwich's bread()")
  w <- stats::weights(x, "working")
  wres <- stats::residuals(x, "working") * w
  kept <- !is.na(x$coefficients)
  x$cov.unscaled[kept, kept, drop = FALSE] * (x$rank + x$df.residual) * sandwich_dispersion(x, wres, w)
}

# lmtest's tests of a GLM's coefficients are z tests, as its glm methods make them.

#' @exportS3Method lmtest::coeftest
coeftest.dornel_glm <- function(x, vcov. = NULL, df = Inf, ...) lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)

#' @exportS3Method lmtest::coefci
coefci.dornel_glm <- function(x, parm = NULL, level = 0.95, vcov. = NULL, df = Inf, ...) {
  lmtest::coefci.default(x, parm = parm, level = level, vcov. = vcov., df = df, ...)
}
