# emmeans's two methods, registered when emmeans is loaded: the data for the
# reference grid, and the basis (model matrix of the grid, coefficients,
# covariance, degrees of freedom) for least-squares fits and GLMs, as
# emmeans builds them for lm() and glm() fits.

# Refusals are raised by emm_basis(): emmeans calls recover_data() inside
# try() and replaces its errors with its own.

#' @exportS3Method emmeans::recover_data
recover_data.dornel_fit <- function(object, ...) emmeans_data(object, ...)

# The data come from the fit's data frame, or from `data =` given to emmeans.
emmeans_data <- function(object, data = NULL, ...) {
  if (is.null(data)) data <- object$data
  if (is.null(object$call) || is.null(data)) {
    abort("no_data", "emmeans needs the data the fit was made from: give them as `data =` (a data frame)")
  }
  emmeans::recover_data(object$call, fixed_basis_terms(object$layout),
                        if (identical(object$layout$na_action, "exclude")) "exclude", data = as.data.frame(data), ...)
}

# The first block's terms, without the response, with the bases of poly()
# and the like that the first chunk fixed (the model frame's `predvars`).
fixed_basis_terms <- function(layout) {
  terms <- layout$terms_x
  all_variables <- vapply(as.list(attr(layout$terms_all, "variables"))[-1L], deparse1, "")
  fixed <- as.list(attr(layout$terms_all, "predvars"))[-1L]
  at <- match(vapply(as.list(attr(terms, "variables"))[-1L], deparse1, ""), all_variables)
  if (length(fixed) > 0L && !anyNA(at)) attr(terms, "predvars") <- as.call(c(quote(list), fixed[at]))
  stats::delete.response(terms)
}

#' @exportS3Method emmeans::emm_basis
emm_basis.dornel_fit <- function(object, trms, xlev, grid, ...) {
  if (!is_least_squares(object)) {
    abort("not_supported", sprintf("emmeans needs a least-squares fit or a dornel_glm() fit, not %s", fit_label(object)))
  }
  basis <- emmeans_basis(object, trms, xlev, grid)
  basis$dfargs <- list(df = object$df.residual)
  basis
}

#' @exportS3Method emmeans::emm_basis
emm_basis.dornel_glm <- function(object, trms, xlev, grid, ...) {
  check_no_fixed_effects(object, "emmeans")
  basis <- emmeans_basis(object, trms, xlev, grid)
  basis$dfargs <- list(df = if (glm_estimated_dispersion(object)) object$df.residual else Inf)
  basis$misc <- emmeans::.std.link.labels(object$family, list())
  basis
}

# The grid's model matrix with the fit's contrasts. Aliased coefficients
# would need the fitted data's null space to say which combinations are
# estimable: refused rather than guessed.
emmeans_basis <- function(object, trms, xlev, grid) {
  if (has_second_block(object$layout$second)) {
    abort("not_supported", "emmeans takes fits of one block: write the second block's terms in the first (y ~ x + z)")
  }
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
  bhat <- stats::coef(object)
  if (!identical(colnames(X), names(bhat))) {
    abort("not_supported", "emmeans: the fit's coefficients do not follow its model matrix")
  }
  if (anyNA(bhat)) {
    abort("not_supported", sprintf("emmeans: the fit has aliased coefficients (%s); remove them from the formula",
                                   paste(names(bhat)[is.na(bhat)], collapse = ", ")))
  }
  list(X = X, bhat = bhat, nbasis = estimability::all.estble, V = stats::vcov(object),
       dffun = function(k, dfargs) dfargs$df, misc = list())
}
