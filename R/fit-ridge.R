# Ridge on the second block (lambda > 0): Henderson's equations with lambda
# added to the second block's diagonal, X unpenalised; the residual degrees
# of freedom count the effective parameters, n - tr(H).

#' @export
fit_dispersion.dornel_ridge <- function(kind, est, sys, h, inverse) {
  residual_dispersion(est, sys, h, edf = sum(h$keep) - h$lambda * ridge_trace(sys, h, inverse), r_squared = FALSE)
}

#' @export
fit_label.dornel_ridge <- function(x) sprintf("ridge on the second block, lambda = %s", format(x$lambda, digits = 4))

# tr of the second block of M^-1, for the ridge fit's degrees of freedom.
ridge_trace <- function(sys, h, inverse) {
  z <- sys$p + seq_len(sys$q)
  if (!h$schur) return(sum(diag(inverse)[z], na.rm = TRUE))
  keep <- h$chol$keep
  Bk <- sys$B[, keep, drop = FALSE] * h$e
  sum(h$e) + sum((Bk %*% inverse[keep, keep, drop = FALSE]) * Bk)
}
