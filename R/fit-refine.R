# Refinement: one more pass over the data for the residuals, and a
# correction solved with the same factor.

# Solves the penalised normal equations with the same factor for a
# right-hand side in the system's basis, as the second block's kind solves
# them.
solve_again <- function(sys, h, rhs) z_solve_again(sys$block, sys, h, rhs)

# The unpenalised Gram matrix times v, in the system's basis.
gram_times <- function(sys, v) z_gram_times(sys$block, sys, v)

# One step of iterative refinement: residuals from the data, the residual of
# the penalised normal equations, a correction solved with the same factor.
# Everything is computed in the system's basis (columns about their means),
# where the residuals are not the small difference of large numbers. The
# residual sum of squares is then taken from the data as well.
refine <- function(sys, h, layout, coding, source) {
  theta <- ifelse(is.na(h$theta), 0, h$theta)
  pass <- data_pass(source, layout, residual_visit, residual_merge,
                    list(gradient = numeric(length(theta)), rss = 0, rows = 0),
                    extra = list(sys = sys, coding = coding, theta = theta), rows = sys$nobs, what = "the refinement pass")
  g <- pass$gradient
  z <- sys$p + seq_len(sys$q)
  rhs <- g
  rhs[z] <- rhs[z] - h$lambda * theta[z]
  rhs[!h$keep] <- 0
  delta <- solve_again(sys, h, rhs)
  delta[!h$keep] <- 0
  rss_data <- pass$rss - 2 * sum(delta * g) + sum(delta * gram_times(sys, delta))
  h$theta[h$keep] <- (theta + delta)[h$keep]
  h$rss <- rss_data + h$lambda * sum(h$theta[z]^2, na.rm = TRUE)
  list(h = h, delta = delta)
}

# Refinement steps, each a pass over the data, until a step corrects the
# coefficients by less than 1e-6 of their size (or standard error): each
# step shrinks the error by about the condition number times the rounding
# unit, so ill-conditioned fits take two or three. `steps` counts them.
refine_until_small <- function(sys, h, layout, coding, source, most = 3L) {
  for (step in seq_len(most)) {
    refined <- refine(sys, h, layout, coding, source)
    h <- refined$h
    scale <- coefficient_scale(sys, h)
    refined$correction <- relative_correction(sys, refined$delta, scale$coefficients, scale$se)
    refined$steps <- step
    if (refined$correction < 1e-6) break
  }
  refined
}

# The refinement's largest correction, relative to each coefficient or its
# standard error, whichever is larger; predicted random effects relative to
# the largest of them.
relative_correction <- function(sys, delta, coefficients, se) {
  if (sys$intercept > 0L) {
    delta[sys$intercept] <- delta[sys$intercept] - sum(sys$mean[sys$centred] * delta[sys$centred])
  }
  size <- abs(coefficients)
  size[is.na(size)] <- 0
  covered <- seq_along(se)
  size[covered] <- pmax(size[covered], se, na.rm = TRUE)
  rest <- setdiff(seq_along(size), covered)
  if (length(rest) > 0L) size[rest] <- pmax(size[rest], 1e-8 * max(size[rest]))
  relative <- abs(delta / size)[size > 0]
  if (length(relative) == 0L) 0 else max(relative)
}
