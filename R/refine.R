# Refinement: one more pass over the data for the residuals, and a
# correction solved with the same factor.

# Solves the penalised normal equations with the same factor for a
# right-hand side in the system's basis.
solve_again <- function(sys, h, rhs) {
  if (!h$schur) return(factor_solve(h$chol, rhs))
  x <- seq_len(sys$p)
  solution <- schur_solve(sys, h$chol, h$e, rhs[x], rhs[-x])
  c(solution$beta, solution$u)
}

# The unpenalised Gram matrix times v, in the system's basis.
gram_times <- function(sys, v) {
  p <- sys$p
  dense <- length(sys$mean)
  out <- drop(sys$A %*% v[seq_len(dense)])
  if (sys$factor_block) {
    u <- v[-seq_len(p)]
    out <- c(out + drop(crossprod(sys$B, u)), drop(sys$B %*% v[seq_len(p)]) + sys$counts * u)
  }
  out
}

# One step of iterative refinement: residuals from the data, the residual of
# the penalised normal equations, a correction solved with the same factor.
# Everything is computed in the system's basis (columns about their means),
# where the residuals are not the small difference of large numbers. The
# residual sum of squares is then taken from the data as well.
refine <- function(sys, h, layout, coding, source) {
  theta <- ifelse(is.na(h$theta), 0, h$theta)
  pass <- run_source(source, layout, residual_visit, residual_merge,
                     list(gradient = numeric(length(theta)), rss = 0, rows = 0),
                     extra = list(sys = sys, coding = coding, theta = theta))
  check_same_rows(pass$rows, sys$nobs, "the refinement pass")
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

# One chunk's part of the refinement pass, in the system's basis: the
# weighted residual sum of squares and the gradient [X Z]' W r.
residual_visit <- function(chunk, where, layout, extra) {
  sys <- extra$sys
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, sys, extra$coding)
  r <- design$y - system_fitted(design, sys, extra$theta)
  wr <- blocks$w * r
  gradient <- drop(crossprod(design$D, wr))
  if (sys$factor_block) {
    sums <- numeric(sys$q)
    at <- rowsum(wr, design$groups, reorder = FALSE)
    sums[as.integer(rownames(at))] <- at[, 1L]
    gradient <- c(gradient, sums)
  }
  list(gradient = gradient, rss = sum(wr * r), rows = length(r))
}

residual_merge <- function(a, b) list(gradient = a$gradient + b$gradient, rss = a$rss + b$rss, rows = a$rows + b$rows)

# A later pass over the data must see the rows that the statistics counted:
# data that gained or lost rows since (a table written to, a file replaced)
# would otherwise give values of other data, or misaligned ones.
check_same_rows <- function(seen, expected, what) {
  if (seen == expected) return(invisible())
  abort("data_changed", sprintf("%s read %.0f rows that the model uses, but the statistics counted %.0f: the data changed after they were read; fit the model again",
                                what, seen, expected), rows = seen, expected = expected)
}

# A chunk's model columns in the system's basis, from its shifted full
# columns: the dense columns (about their means where the intercept absorbs
# them, so that large means cost no digits), the response likewise, and the
# factor block's groups among those with rows (NA for others).
system_design <- function(blocks, sys, coding) {
  px <- nrow(coding$x$T)
  D <- coded_columns(blocks$D[, seq_len(px), drop = FALSE], coding$x)
  dense_z <- !sys$factor_block && sys$q > 0L
  if (dense_z) D <- cbind(D, coded_columns(blocks$D[, px + seq_len(nrow(coding$z$T)), drop = FALSE], coding$z))
  dimnames(D) <- NULL
  k <- length(sys$shift)
  has_y <- ncol(blocks$D) > px + if (dense_z) nrow(coding$z$T) else 0L
  y <- if (has_y) blocks$D[, ncol(blocks$D)]
  if (sys$intercept > 0L) {
    for (j in sys$centred) D[, j] <- D[, j] - sys$centre[j]
    D[, sys$intercept] <- 1
    if (has_y) y <- y - sys$centre[k]
  } else {
    # The columns themselves, the shift added back.
    for (j in seq_len(ncol(D))) D[, j] <- D[, j] + sys$shift[j]
    if (has_y) y <- y + sys$shift[k]
  }
  groups <- if (sys$factor_block) match(blocks$codes, coding$z$groups)
  list(D = D, y = y, groups = groups)
}

# The fitted values of the system (about the response's mean where there
# is an intercept), from its solution `theta` (aliased unknowns 0).
system_fitted <- function(design, sys, theta) {
  fitted <- drop(design$D %*% theta[seq_len(ncol(design$D))])
  if (sys$factor_block) fitted <- fitted + theta[-seq_len(sys$p)][design$groups]
  fitted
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
