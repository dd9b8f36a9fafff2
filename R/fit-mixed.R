# One variance component (lambda = "reml" or "ml"): u ~ N(0, sigma_u^2 I)
# is a random effect and lambda = sigma^2 / sigma_u^2 is estimated by
# restricted or full maximum likelihood, profiling sigma^2 out and
# searching log(lambda) over a bounded interval. The covariance covers the
# fixed effects (the first block).

#' @export
fit_lambda.dornel_mixed <- function(kind, sys, tol) {
  search <- estimate_lambda(sys, kind$method, tol)
  list(lambda = search$lambda, search = search)
}

#' @export
fit_dispersion.dornel_mixed <- function(kind, est, sys, h, inverse) {
  nobs <- sys$nobs
  rank_x <- sum(h$keep[seq_len(sys$p)])
  est$sigma <- sqrt(max(0, h$rss) / (if (kind$method == "reml") nobs - rank_x else nobs))
  est$sigma_u <- est$sigma / sqrt(h$lambda)
  est$df.residual <- nobs - rank_x
  est$loglik <- -0.5 * criterion(sys, h, kind$method)
  est$loglik_df <- rank_x + 2
  est$n_groups <- sys$q
  est
}

#' @export
first_block_only.dornel_mixed <- function(kind, h) TRUE

#' @export
fit_label.dornel_mixed <- function(x) {
  sprintf("one variance component, %s", if (x$method == "reml") "REML" else "maximum likelihood")
}

# What summary() calls the criterion it prints.
criterion_label <- function(fit) if (fit$method == "reml") "REML criterion" else "-2 log-likelihood"

# A REML fit's likelihood is not comparable with others': refitted by ML
# from its statistics.
#' @export
ml_refit.dornel_mixed <- function(fit) {
  if (fit$method != "reml") return(NULL)
  fit_with(fit$stats, "ml", fit$tol, if (length(fit$contrasts) > 0L) fit$contrasts, NULL, refine = FALSE)
}

# -2 log-likelihood, restricted ("reml") or full ("ml"), profiled over sigma^2,
# of y = X b + Z u + e with u ~ N(0, sigma^2 / lambda I).
criterion <- function(sys, h, method) {
  n <- sys$nobs
  q <- sys$q
  lambda <- h$lambda
  if (method == "reml") {
    p <- sum(h$keep[seq_len(sys$p)])
    dev <- (n - p) * (log(2 * pi * h$rss / (n - p)) + 1) + h$logdet - q * log(lambda)
  } else {
    logdet_z <- z_logdet(sys$block, sys, lambda)
    dev <- n * (log(2 * pi * h$rss / n) + 1) + logdet_z - q * log(lambda)
  }
  dev - sys$sum_log_weights
}

# lambda by a bounded search over log(lambda). Where the criterion is as low
# at an end of the interval as at the search's optimum (it flattens out as a
# variance goes to zero), the estimate lies on that bound.
estimate_lambda <- function(sys, method, tol) {
  size <- z_scale(sys$block, sys)
  if (!(size > 0)) size <- 1
  bounds <- log(size) + c(-25, 25)
  objective <- function(t) criterion(sys, henderson(sys, exp(t), tol), method)
  best <- stats::optimize(objective, bounds, tol = 1e-8)
  at <- best$minimum
  value <- best$objective
  edge <- "none"
  for (end in c("upper", "lower")) {
    t <- bounds[if (end == "upper") 2L else 1L]
    at_end <- objective(t)
    if (at_end <= value + 1e-7) {
      edge <- end
      at <- t
      value <- at_end
    }
  }
  list(lambda = exp(at), deviance = value, on_bound = edge, bounds = exp(bounds))
}
