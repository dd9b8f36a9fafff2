# Numerical honesty: the digits a fit can claim, from a rounding-error bound
# on the solve and what merging far from the shift can lose; never more
# digits than are there.

# How much larger than rounding the errors of the statistics can be, per
# column: chunks whose means lie far from the shift (in standard deviations)
# lose digits when they are merged. 1 where nothing is lost.
merge_loss <- function(coded) {
  spread <- sqrt(pmax(diag(coded$S), 0) / coded$n)
  loss <- ifelse(spread > 0, coded$offcentre / spread, 0)
  pmax(1, loss)
}

# Columns whose squares fall outside double precision's normal range cannot
# be summed: refused, rather than fitted with digits that are not there.
check_scales <- function(coded) {
  spread <- sqrt(pmax(diag(coded$S), 0) / coded$n)
  scale <- pmax(spread, abs(coded$shift + coded$centre))
  names <- c(coded$x_names, coded$z_names[seq_len(coded$dense_z)], "the response")
  bad <- scale > 0 & (scale < 1e-150 | scale > 1e150)
  if (any(bad)) {
    abort("bad_data", sprintf("the values of %s are of order %s: their squares fall outside double precision's range, so their cross-products cannot be summed; rescale %s",
                              paste(names[bad], collapse = ", "), format(scale[bad][1L], digits = 2),
                              if (sum(bad) > 1L) "them" else "it"), columns = names[bad])
  }
}

# A first-order bound on the rounding error of the solution of M x = b,
# componentwise, for entries of M and b each off by a few units in the last
# place, times `loss` (per unknown) and `loss_y` where merging chunks far
# from the shift lost more: |M^-1| (|M| |x| + |b|) k eps. Taken in the
# scaled equations, where each component's relative error is the same as in
# the unscaled ones.
solution_error <- function(ch, inverse, x, b, loss = rep(1, length(x)), loss_y = 1) {
  k <- ch$keep
  s <- ch$scale[k]
  xs <- abs(x[k] / s)
  lk <- loss[k]
  entries <- if (is.null(ch$entry_bound)) abs(ch$Ms[k, k, drop = FALSE]) else ch$entry_bound[k, k, drop = FALSE]
  rhs <- if (is.null(ch$rhs_bound)) abs(b[k]) else pmax(abs(b[k]), ch$rhs_bound[k])
  bound <- abs(inverse) %*% ((entries * tcrossprod(lk)) %*% xs + rhs * s * lk * loss_y)
  out <- numeric(length(x))
  out[k] <- drop(bound) * s * sum(k) * .Machine$double.eps
  out
}

# Equations from which groups were eliminated (`after`: A - B' E B, and the
# response's sum of squares left) carry the rounding errors of the entries
# before (`before`: A, r, yy), however much smaller the difference is (a column
# that varies little within its groups): the error bound takes A's entries
# (`entry_bound`, scaled as the equations are) and, for the right-hand
# side, r's entries and what the elimination took from them, at most the
# geometric mean of what it took from the column's and the response's sums
# of squares (`rhs_bound`); the condition number is A's largest eigenvalue
# over the equations' least. Like every bound here, it takes each entry
# off by a few units in its last place, not the sums' rounding over rows.
eliminated_errors <- function(ch, before, after) {
  ch$entry_bound <- abs(before$A) * tcrossprod(ch$scale)
  taken <- sqrt(pmax(diag(before$A) - diag(after$A), 0) * max(before$yy - after$yy, 0))
  ch$rhs_bound <- abs(before$r) + taken
  k <- ch$keep
  if (any(k)) {
    least <- min(eigen(ch$Ms[k, k, drop = FALSE], symmetric = TRUE, only.values = TRUE)$values)
    largest <- max(eigen(ch$entry_bound[k, k, drop = FALSE], symmetric = TRUE, only.values = TRUE)$values)
    if (least > 0) ch$condition <- max(ch$condition, largest / least)
  }
  ch
}

# The digits of the solution from the statistics alone, before the fit is
# made: each coefficient's error relative to its size or its standard error
# (from the same equations), whichever is larger, as the fit will judge it.
a_priori_digits <- function(sys, h) {
  scale <- coefficient_scale(sys, h)
  estimated_digits(sys, h, scale$inverse_scaled, scale$coefficients, scale$se)
}

# The coefficients of a solution and their standard errors, by which its
# errors are judged.
coefficient_scale <- function(sys, h) {
  theta <- ifelse(is.na(h$theta), 0, h$theta)
  inverse_scaled <- solution_inverse(h)
  sigma2 <- max(h$rss, 0) / max(1, sys$nobs - sum(h$keep))
  V <- covariance_from(sys, sigma2 * unscaled_inverse(h$chol, inverse_scaled))
  list(coefficients = coefficients_from(sys, theta, h$absorbed), se = sqrt(diag(V)), inverse_scaled = inverse_scaled)
}

# Significant digits of the coefficients solved from the statistics, by the
# rounding-error bound, each relative to the coefficient or its standard
# error, whichever is larger (the least over the coefficients). The intercept
# also carries the rounding of taking the means back.
estimated_digits <- function(sys, h, inverse, coefficients, se) {
  k <- length(h$chol$keep)
  theta <- h$theta[seq_len(k)]
  dense <- length(sys$mean)
  loss <- c(sys$merge_loss[seq_len(min(k, dense))], rep(1, max(0L, k - dense)))
  error <- solution_error(h$chol, inverse, ifelse(is.na(theta), 0, theta), h$factored_rhs, loss,
                          sys$merge_loss[dense + 1L])
  size <- abs(coefficients[seq_len(k)])
  if (length(se) > 0L) size <- pmax(size, se[seq_len(k)], na.rm = TRUE)
  rounding <- 0 # of the intercept, from taking the means back: refinement does not remove it
  if (sys$intercept > 0L) {
    centred <- sys$centred[sys$centred <= k]
    taken_back <- abs(sys$mean[centred])
    rounding <- .Machine$double.eps * (abs(sys$mean_y) + sum(taken_back * abs(theta[centred]), na.rm = TRUE))
    error[sys$intercept] <- error[sys$intercept] + sum(taken_back * error[centred]) + rounding
    at <- size[sys$intercept]
    rounding <- if (is.finite(at) && at > 0) rounding / at else 0 # an intercept the groups absorbed
  }
  relative <- (error / size)[h$chol$keep & size > 0]
  digits <- function(e) min(15, -log10(max(e, 1e-16)))
  structure(if (length(relative) == 0L) 15 else digits(relative), intercept = digits(rounding))
}

# Never more digits than are there: an error where the statistics alone give
# none, a warning where they give fewer than six. After refinement the
# error left is about the last step's correction times its contraction (near the
# condition number times the rounding unit), but no less than the rounding of
# the residuals themselves (the square root of it) and of the intercept's
# means. Returns the digits.
check_accuracy <- function(digits, condition, refined, unknowns) {
  if (!is.null(refined)) {
    correction <- refined$correction
    unit <- unknowns * .Machine$double.eps
    left <- max(correction * min(1, condition * unit), sqrt(condition) * unit, 1e-16)
    digits <- min(15, -log10(left), attr(digits, "intercept"))
    if (digits < 6) {
      warn("few_digits", sprintf("the scaled equations have condition number %.2g, and the last of %d refinement steps corrected the coefficients by up to %.1g of their size: they may have only about %d correct significant digits",
                                 condition, refined$steps, correction, max(1L, as.integer(floor(digits)))),
           condition_number = condition, digits = digits)
    }
    return(digits)
  }
  if (digits < 1) {
    abort("too_few_digits", sprintf("the scaled equations have condition number %.2g: the coefficients from the statistics alone would have no correct digits; fit with the data at hand (dornel_lm(), or fit_stats(data = )) or remove near-collinear columns",
                                    condition), condition_number = condition)
  }
  if (digits < 6) {
    warn("few_digits", sprintf("the scaled equations have condition number %.2g: the coefficients may have only about %d correct significant digits; fitting with the data at hand (dornel_lm(), fit_stats(data = )) refines them",
                               condition, as.integer(floor(digits))), condition_number = condition, digits = digits)
  }
  digits
}
