# Regression diagnostics of generalised linear models, as glm()'s methods
# and sandwich's give them: from the model matrix, the working weights of
# the last iteration's equations and the unscaled covariance, with the data
# in memory.

# Each row's hat value, deviance and Pearson residuals, working weight and
# model matrix (columns of the coefficients that are not aliased), for the
# rows of positive prior weight, as glm()'s QR holds them.
glm_influence_parts <- function(model) {
  check_no_fixed_effects(model, "regression diagnostics")
  X <- kept_model_matrix(model)
  v <- fit_values(model) # one read of the rows' values for all that follows
  prior <- stats::setNames(v$weights, names(v$eta))
  used <- rownames(X)[prior[rownames(X)] > 0]
  X <- X[used, , drop = FALSE]
  w <- glm_working_weights(model$family, v)[used]
  inverse <- model$cov.unscaled[colnames(X), colnames(X), drop = FALSE]
  list(X = X, w = w, inverse = inverse, hat = w * rowSums((X %*% inverse) * X),
       dev.res = glm_residuals(model$family, v, "deviance")[used], pear.res = glm_residuals(model$family, v, "pearson")[used])
}

# The model matrix's columns of the coefficients that are not aliased.
kept_model_matrix <- function(model) {
  X <- stats::model.matrix(model)
  X[, !is.na(model$coefficients[colnames(X)]), drop = FALSE]
}

# Each row's working weight and working residual times it, sandwich's
# scores before the model's columns.
glm_working_scores <- function(x) {
  v <- fit_values(x)
  w <- glm_working_weights(x$family, v)
  list(w = w, wres = glm_residuals(x$family, v, "working") * w)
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
#' [vcov()][vcov.dornel_fit] gives robust covariances on any source.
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
  X <- kept_model_matrix(x)
  scores <- glm_working_scores(x)
  wres <- scores$wres[rownames(X)]
  out <- wres * X / sandwich_dispersion(x, wres, scores$w[rownames(X)])
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
}

#' @rdname glm_diagnostics
#' @exportS3Method sandwich::bread
bread.dornel_glm <- function(x, ...) {
  check_no_fixed_effects(x, "sandwich's bread()")
  scores <- glm_working_scores(x)
  kept <- !is.na(x$coefficients)
  x$cov.unscaled[kept, kept, drop = FALSE] * (x$rank + x$df.residual) * sandwich_dispersion(x, scores$wres, scores$w)
}

# lmtest's tests of a GLM's coefficients are z tests, as its glm methods make them.

#' @exportS3Method lmtest::coeftest
coeftest.dornel_glm <- function(x, vcov. = NULL, df = Inf, ...) lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)

#' @exportS3Method lmtest::coefci
coefci.dornel_glm <- function(x, parm = NULL, level = 0.95, vcov. = NULL, df = Inf, ...) {
  lmtest::coefci.default(x, parm = parm, level = level, vcov. = vcov., df = df, ...)
}

# plot() of a glm() fit draws its deviance and Pearson residuals, which the
# least-squares panels do not: refused, not drawn wrong.
#' @export
plot.dornel_glm <- function(x, ...) {
  abort("not_supported", "plot() of a dornel_glm() fit is not supported; plot residuals(fit, type = \"deviance\") against predict(fit), or hatvalues(fit) and cooks.distance(fit)")
}
