#' Fit a two-block linear model from its statistics
#'
#' Fits y = X b + Z u + e, e ~ N(0, sigma^2 I) (or with precision weights),
#' from the statistics of [model_stats()] alone:
#' * `lambda = 0`: least squares on `[X Z]`, the fit of `lm()`;
#' * `lambda > 0`: ridge on the second block, solving Henderson's equations
#'   `[X'X, X'Z; Z'X, Z'Z + lambda I] [b; u] = [X'y; Z'y]`, `X` unpenalised;
#' * `lambda = "reml"` or `"ml"`: `u ~ N(0, sigma_u^2 I)` is a random effect
#'   and `lambda = sigma^2 / sigma_u^2` is estimated by restricted or full
#'   maximum likelihood, profiling `sigma^2` out and searching `log(lambda)`
#'   over a bounded interval.
#'
#' The equations are scaled to unit diagonal and factored by Cholesky, taking
#' columns in order: a column that the earlier ones explain, up to `tol`
#' relative to its norm, is aliased (its coefficient is `NA`, as in `lm()`),
#' and a message names it. The condition number of the scaled equations is
#' reported; a warning gives it when the fit keeps fewer than about six
#' significant digits, and an error when it would keep none. A factor second
#' block is eliminated group by group, so many groups cost `O(groups p^2)`.
#'
#' When the data are at hand (`data`), one step of iterative refinement
#' computes the residuals from the data and corrects the solution with the
#' same factor, which brings the accuracy close to that of `lm()`'s QR.
#'
#' @param stats A `"dornel_stats"` object from [model_stats()].
#' @param lambda `0`, a positive number, `"reml"` or `"ml"`.
#' @param tol Tolerance for aliased columns (as `lm()`'s `tol`); `0` turns
#'   rank detection off.
#' @param contrasts Optional contrasts for factors of the model, a named list
#'   as `lm()`'s `contrasts` (see *Factors and contrasts* in
#'   [model_stats()]).
#' @param data The data the statistics came from, in any form that
#'   [model_stats()] reads, for the refinement step; `NULL` for none.
#' @param chunk_rows,query,... How to read `data`, as in [model_stats()].
#' @return An object of class `"dornel_fit"`, with methods for `print()`,
#'   `summary()`, `coef()`, `vcov()`, `confint()`, `predict()`, `sigma()`,
#'   `nobs()`, `logLik()` (and so `AIC()` and `BIC()`), `df.residual()` and
#'   [generics::tidy()].
#' @seealso [dornel_lm()], which builds the statistics and keeps the data.
#' @export
#' @examples
#' s <- model_stats(mpg ~ wt + hp | qsec + drat, mtcars)
#' fit_stats(s)                # least squares
#' fit_stats(s, lambda = 10)   # ridge on qsec and drat
#'
#' g <- model_stats(Reaction ~ Days | Subject, data.frame(
#'   Reaction = c(250, 259, 251, 321, 356, 222, 205, 202, 203, 205),
#'   Days = c(0, 1, 0, 1, 2, 0, 1, 2, 3, 4),
#'   Subject = c("a", "a", "b", "b", "b", "c", "c", "c", "c", "c")))
#' fit_stats(g, lambda = "reml")
fit_stats <- function(stats, lambda = 0, tol = 1e-7, contrasts = NULL, data = NULL, chunk_rows = 100000L,
                      query = NULL, ...) {
  if (!inherits(stats, "dornel_stats")) abort("bad_argument", "`stats` must be a \"dornel_stats\" object from model_stats()")
  check_fit_args(lambda, tol)
  reading <- if (!is.null(data)) reading_args(data, chunk_rows, query, list(...))
  fit_with(stats, lambda, tol, contrasts, data, reading, refine = TRUE)
}

check_fit_args <- function(lambda, tol) {
  named <- is.character(lambda) && length(lambda) == 1L && lambda %in% c("reml", "ml")
  if (!named && (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda < 0)) {
    abort("bad_argument", "`lambda` must be 0, a positive number, \"reml\" or \"ml\"")
  }
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0) {
    abort("bad_argument", "`tol` must be a single non-negative number")
  }
}

# The fit's steps: the model's columns from the statistics, the solve (with
# lambda's search), a refinement pass where asked for, then the object,
# whose constructor checks the accuracy. `refine`: TRUE for a refinement
# step whenever `data` is given, "auto" for one only where the statistics
# alone would keep fewer than 12 digits.
fit_with <- function(stats, lambda, tol, contrasts, data, reading, refine) {
  method <- fit_method(lambda, stats$layout)
  coding <- model_coding(stats, contrasts)
  coded <- coded_stats(stats, coding)
  check_scales(coded)
  sys <- normal_system(coded)
  search <- NULL
  if (method %in% c("reml", "ml")) {
    search <- estimate_lambda(sys, method, tol)
    lambda <- search$lambda
  }
  h <- henderson(sys, lambda, tol)
  refined <- NULL
  if (!is.null(data) && (isTRUE(refine) || a_priori_digits(sys, h) < 12)) {
    refined <- refine(sys, h, stats$layout, coding, as_source(data, reading))
    h <- refined$h
  }
  new_fit(stats, coding, sys, h, method, search, refined)
}

# The digits of the solution from the statistics alone, before anything else
# is computed: each coefficient's error relative to its size only.
a_priori_digits <- function(sys, h) {
  theta <- ifelse(is.na(h$theta), 0, h$theta)
  estimated_digits(sys, h, scaled_inverse(h$chol), coefficients_from(sys, theta), numeric())
}

fit_method <- function(lambda, layout) {
  if (is.character(lambda)) {
    if (layout$z_kind == "none") abort("bad_argument", sprintf("`lambda = \"%s\"` needs a second block (y ~ x | z)", lambda))
    return(lambda)
  }
  if (lambda > 0 && layout$z_kind == "none") abort("bad_argument", "`lambda > 0` needs a second block (y ~ x | z)")
  if (lambda == 0 && layout$z_kind == "factor" && length(layout$z_full) > 2000L) {
    abort("bad_argument", sprintf("least squares with a factor of %d levels as second block would solve %d dense equations; use lambda > 0 or \"reml\"",
                                  length(layout$z_full), length(layout$z_full) + length(layout$x_full)))
  }
  if (lambda == 0) "ls" else "ridge"
}

# Coefficients b and u from the solution in the system's basis: the intercept
# takes back the means that the centred columns left out.
coefficients_from <- function(sys, theta) {
  beta <- theta
  if (sys$intercept > 0L) {
    centred <- sys$centred
    beta[sys$intercept] <- theta[sys$intercept] + sys$mean_y - sum(sys$mean[centred] * theta[centred], na.rm = TRUE)
  }
  beta
}

# The same change of basis for a covariance matrix of the first unknowns.
covariance_from <- function(sys, V) {
  if (sys$intercept == 0L) return(V)
  aliased <- is.na(diag(V))
  V[aliased, ] <- 0
  V[, aliased] <- 0
  J <- diag(nrow(V))
  centred <- sys$centred[sys$centred <= nrow(V)]
  J[sys$intercept, centred] <- -sys$mean[centred]
  V <- J %*% V %*% t(J)
  V[aliased, ] <- NA
  V[, aliased] <- NA
  V
}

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
                     list(gradient = numeric(length(theta)), rss = 0),
                     extra = list(sys = sys, coding = coding, theta = theta))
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
  list(gradient = gradient, rss = sum(wr * r))
}

residual_merge <- function(a, b) list(gradient = a$gradient + b$gradient, rss = a$rss + b$rss)

# A chunk's model columns in the system's basis: the dense columns (about
# their means where the intercept absorbs them, through the shift, so that
# large means cost no digits), the response likewise, and the factor
# block's groups among those with rows (NA for others).
system_design <- function(blocks, sys, coding) {
  D <- coded_columns(blocks$X, coding$x)
  if (!is.null(blocks$Z)) D <- cbind(D, coded_columns(blocks$Z, coding$z))
  dimnames(D) <- NULL
  y <- blocks$y
  if (sys$intercept > 0L) {
    for (j in sys$centred) D[, j] <- (D[, j] - sys$shift[j]) - sys$centre[j]
    k <- length(sys$shift)
    if (!is.null(y)) y <- (y - sys$shift[k]) - sys$centre[k]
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

new_fit <- function(stats, coding, sys, h, method, search, refined) {
  layout <- stats$layout
  names_all <- c(coding$x$names, coding$z$names)
  p <- sys$p
  q <- sys$q
  coefficients <- stats::setNames(coefficients_from(sys, h$theta), names_all)
  ch <- h$chol
  rank_x <- sum(h$keep[seq_len(p)])
  nobs <- sys$nobs
  aliased <- names_all[!h$keep]
  if (length(aliased) > 0L) {
    inform("aliased", sprintf("aliased column%s, coefficient set to NA: %s", if (length(aliased) > 1L) "s" else "",
                              paste(aliased, collapse = ", ")), columns = aliased)
  }
  z <- p + seq_len(q)
  fit <- list(coefficients = coefficients, method = method, lambda = h$lambda, rank = sum(h$keep),
              aliased = aliased, condition = ch$condition, refined = !is.null(refined),
              nobs = nobs, weight_sum = stats$n, sum_log_weights = sys$sum_log_weights,
              stats = stats, layout = layout, coding = coding, contrasts = coding$contrasts,
              theta = ifelse(h$keep, h$theta, 0), system = sys[c("p", "q", "intercept", "centred", "shift", "centre", "factor_block")],
              search = search)
  # Covariance of the unknowns in the system's basis, over the first block
  # only where the second is a factor or a random effect.
  inverse_scaled <- scaled_inverse(ch)
  inverse <- unscaled_inverse(ch, inverse_scaled)
  if (method %in% c("ls", "ridge")) {
    rss_pen <- h$rss
    rss <- max(0, rss_pen - h$lambda * sum(h$theta[z]^2, na.rm = TRUE)) # an exact fit can round below 0
    edf <- if (method == "ls") sum(h$keep) else sum(h$keep) - h$lambda * ridge_trace(sys, h, inverse)
    fit$df.residual <- nobs - edf
    fit$rss <- rss
    fit$sigma <- sqrt(rss / fit$df.residual)
    # sys$yy is y's centred sum of squares with an intercept, its raw one without.
    fit$r.squared <- if (method == "ls") 1 - rss / sys$yy else NA_real_
    with_intercept <- as.numeric(sys$intercept > 0L)
    fit$adj.r.squared <- if (method == "ls") 1 - (1 - fit$r.squared) * ((nobs - with_intercept) / fit$df.residual) else NA_real_
    fit$edf <- edf
    fit$loglik <- 0.5 * (sys$sum_log_weights - nobs * (log(2 * pi) + 1 - log(nobs) + log(rss)))
    fit$loglik_df <- edf + 1
  } else {
    denominator <- if (method == "reml") nobs - rank_x else nobs
    fit$sigma <- sqrt(max(0, h$rss) / denominator)
    fit$sigma_u <- fit$sigma / sqrt(h$lambda)
    fit$df.residual <- nobs - rank_x
    fit$loglik <- -0.5 * criterion(sys, h, method)
    fit$loglik_df <- rank_x + 2
    fit$n_groups <- q
    if (search$on_bound != "none") {
      inform("on_bound", sprintf("lambda lies on the %s bound of its search (%s): %s", search$on_bound,
                                 format(h$lambda, digits = 3),
                                 if (search$on_bound == "upper") "the second block's variance is estimated as zero" else "the residual variance is estimated as zero"))
    }
  }
  # The change of basis covers every unknown whose mean the intercept takes
  # back (a dense second block's too) before the first block is cut out.
  V <- covariance_from(sys, fit$sigma^2 * inverse)
  if (method %in% c("reml", "ml") || h$schur) V <- V[seq_len(p), seq_len(p), drop = FALSE]
  dimnames(V) <- list(names_all[seq_len(nrow(V))], names_all[seq_len(nrow(V))])
  fit$vcov <- V
  se <- sqrt(diag(V))
  correction <- if (!is.null(refined)) relative_correction(sys, refined$delta, coefficients, se)
  fit$digits <- check_accuracy(estimated_digits(sys, h, inverse_scaled, coefficients, se),
                               ch$condition, correction, sum(ch$keep))
  structure(fit, class = "dornel_fit")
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
    rounding <- rounding / size[sys$intercept]
  }
  relative <- (error / size)[h$chol$keep & size > 0]
  digits <- function(e) min(15, -log10(max(e, 1e-16)))
  structure(if (length(relative) == 0L) 15 else digits(relative), intercept = digits(rounding))
}

# tr of the second block of M^-1, for the ridge fit's degrees of freedom.
ridge_trace <- function(sys, h, inverse) {
  z <- sys$p + seq_len(sys$q)
  if (!h$schur) return(sum(diag(inverse)[z], na.rm = TRUE))
  keep <- h$chol$keep
  Bk <- sys$B[, keep, drop = FALSE] * h$e
  sum(h$e) + sum((Bk %*% inverse[keep, keep, drop = FALSE]) * Bk)
}

# Never more digits than are there: an error where the statistics alone give
# none, a warning where they give fewer than six. After a refinement step the
# error left is about its correction times the step's contraction (near the
# condition number times the rounding unit), but no less than the rounding of
# the residuals themselves (the square root of it) and of the intercept's
# means. Returns the digits.
check_accuracy <- function(digits, condition, correction, unknowns) {
  if (!is.null(correction)) {
    unit <- unknowns * .Machine$double.eps
    left <- max(correction * min(1, condition * unit), sqrt(condition) * unit, 1e-16)
    digits <- min(15, -log10(left), attr(digits, "intercept"))
    if (digits < 6) {
      warn("few_digits", sprintf("the scaled equations have condition number %.2g, and one refinement step corrected the coefficients by up to %.1g of their size: they may have only about %d correct significant digits",
                                 condition, correction, max(1L, as.integer(floor(digits)))),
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

#' Fit a two-block linear model to data
#'
#' `dornel_lm()` is [fit_stats()] applied to [model_stats()]: it reads the
#' data once for the statistics and, where the data are in memory and the
#' statistics alone would keep fewer than 12 significant digits, once more for
#' a step of iterative refinement. It keeps an in-memory data frame (by
#' reference: R does not copy it) for `fitted()` and `residuals()`.
#'
#' @inheritParams model_stats
#' @inheritParams fit_stats
#' @param refine Whether to make the refinement pass over `data`: `TRUE`,
#'   `FALSE`, or `NULL` (the default) for one where it is cheap (a data frame
#'   or a list of them) and useful (fewer than 12 digits from the statistics
#'   alone). A function source cannot be read twice.
#' @return An object of class `"dornel_fit"`: see [fit_stats()].
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp + factor(cyl), mtcars)
#' summary(fit)
#' all.equal(coef(fit), coef(lm(mpg ~ wt + hp + factor(cyl), mtcars)))
#'
#' # Random intercepts by group, estimated by REML.
#' d <- data.frame(g = rep(letters[1:8], each = 6), x = rnorm(48))
#' d$y <- 1 + d$x + rnorm(8)[as.integer(factor(d$g))] + rnorm(48)
#' summary(dornel_lm(y ~ x | g, d, lambda = "reml"))
dornel_lm <- function(formula, data, lambda = 0, weights = NULL, subset = NULL, offset = NULL,
                      na.action = NULL, contrasts = NULL, chunk_rows = 100000L, levels = NULL, query = NULL,
                      tol = 1e-7, refine = NULL, ...) {
  args <- model_args(substitute(weights), substitute(subset), substitute(offset), na.action, levels,
                     parent.frame())
  check_fit_args(lambda, tol)
  if (!is.null(refine) && !isTRUE(refine) && !isFALSE(refine)) abort("bad_argument", "`refine` must be TRUE, FALSE or NULL")
  if (isTRUE(refine) && is.function(data)) abort("bad_argument", "`refine = TRUE` needs data that can be read twice, not a function")
  if (!is.null(contrasts) && !is.list(contrasts)) abort("bad_argument", "`contrasts` must be a named list, as lm()'s: list(f = \"contr.sum\")")
  reading <- reading_args(data, chunk_rows, query, list(...))
  stats <- build_stats(formula, data, args, reading)
  in_memory <- is.data.frame(data) || (is.list(data) && all(vapply(data, is.data.frame, NA)))
  use_data <- if (is.null(refine)) in_memory else isTRUE(refine)
  fit <- fit_with(stats, lambda, tol, contrasts, if (use_data) data, reading,
                  refine = if (is.null(refine)) "auto" else TRUE)
  fit$call <- match.call()
  if (is.data.frame(data)) fit$data <- data
  fit
}
