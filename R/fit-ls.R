# Least squares (lambda = 0): lm()'s fit, its t and F tests, and a QR pass
# over the data where the normal equations cannot hold the digits.

#' @export
fit_dispersion.dornel_ls <- function(kind, est, sys, h, inverse) {
  residual_dispersion(est, sys, h, edf = sum(h$keep), r_squared = TRUE)
}

#' @export
takes_qr_pass.dornel_ls <- function(kind) TRUE

#' @export
fit_label.dornel_ls <- function(x) "least squares"

#' @export
test_df.dornel_ls <- function(x) x$df.residual

# sigma from the (penalised) residual sum of squares over the residual
# degrees of freedom n - edf, and the Gaussian likelihood at it; R squared
# where the fit is least squares.
residual_dispersion <- function(est, sys, h, edf, r_squared) {
  nobs <- sys$nobs
  z <- sys$p + seq_len(sys$q)
  rss <- max(0, h$rss - h$lambda * sum(h$theta[z]^2, na.rm = TRUE)) # an exact fit can round below 0
  est$df.residual <- nobs - edf
  est$rss <- rss
  est$sigma <- sqrt(rss / est$df.residual)
  # sys$yy is y's centred sum of squares with an intercept, its raw one without.
  est$r.squared <- if (r_squared) 1 - rss / sys$yy else NA_real_
  with_intercept <- as.numeric(sys$intercept > 0L)
  est$adj.r.squared <- if (r_squared) 1 - (1 - est$r.squared) * ((nobs - with_intercept) / est$df.residual) else NA_real_
  est$edf <- edf
  est$loglik <- 0.5 * (sys$sum_log_weights - nobs * (log(2 * pi) + 1 - log(nobs) + log(rss)))
  est$loglik_df <- edf + 1
  est
}
