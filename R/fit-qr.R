# Least squares from a QR pass over the data, where the normal equations
# cannot hold the digits: their condition number is the square of the
# design's, so a design that lm()'s QR solves to 7 digits can leave them
# none, or alias columns that lm() keeps. Each chunk's rows (in the basis of
# the fit's equations, weighted by sqrt(w)) are reduced to the R factor of
# their QR, and R factors stacked and reduced again merge exactly, in any
# order, on any worker (pass.R: qr_visit(), qr_merge()). The final R gives
# the coefficients, the residual sum of squares and (X'WX)^-1 without
# forming X'WX.

# Whether a least-squares fit takes the QR pass: where the Cholesky factor
# of the equations aliased a column that is not another's exactly (more of
# it was left than rounding: lm()'s QR may keep it), or where the statistics
# alone would keep fewer than six digits. Data must be at hand, and the fit
# not told to make no pass (`refine = FALSE`).
needs_qr_pass <- function(kind, sys, h, source, refine) {
  if (!takes_qr_pass(kind) || eliminates_groups(sys$block) || is.null(source) || isFALSE(refine)) return(FALSE)
  near <- !h$keep & h$chol$left > 1e3 * .Machine$double.eps
  any(near) || a_priori_digits(sys, h) < 6
}

# The solution from the data's R factor, shaped as henderson()'s: its
# factor of the scaled equations is the R factor's (R'R = X'WX), so that
# refinement steps and the accuracy checks read it as they read a Cholesky
# factor. Aliasing is decided by lm()'s rule: LINPACK's limited pivoting
# with `tol` on the R factor of the columns as the data hold them
# (orthogonal transforms keep the columns' norms, so the decisions are
# those on the data themselves); the solve is made in the equations' basis,
# where columns are taken about their means.
qr_solution <- function(sys, layout, coding, source, tol) {
  k <- length(sys$mean)
  pass <- data_pass(source, layout, qr_visit, qr_merge, list(R = NULL, rows = 0),
                    extra = list(sys = sys, coding = coding), rows = sys$nobs, what = "the QR pass")
  R <- pass$R
  raw <- R[, seq_len(k), drop = FALSE]
  if (sys$intercept > 0L) {
    centred <- sys$centred
    raw[, centred] <- raw[, centred] + outer(raw[, sys$intercept], sys$mean[centred])
  }
  decided <- qr(raw, tol = tol, LAPACK = FALSE)
  keep <- logical(k)
  keep[decided$pivot[seq_len(decided$rank)]] <- TRUE
  r <- sum(keep)
  Rk <- qr.R(qr(R[, c(which(keep), k + 1L), drop = FALSE], tol = 0))
  Rxx <- Rk[seq_len(r), seq_len(r), drop = FALSE]
  theta <- rep(NA_real_, k)
  theta[keep] <- backsolve(Rxx, Rk[seq_len(r), r + 1L])
  norms <- sqrt(colSums(R[, seq_len(k), drop = FALSE]^2))
  scale <- ifelse(norms > 0, 1 / norms, 0)
  scaled <- Rxx * rep(scale[keep], each = r)
  list(theta = theta, keep = keep, rss = if (nrow(Rk) > r) Rk[r + 1L, r + 1L]^2 else 0, lambda = 0,
       schur = FALSE, absorbed = FALSE, factored_rhs = sys$r,
       chol = list(R = scaled, keep = keep, scale = scale, Ms = sys$A * tcrossprod(scale),
                   condition = 1 / rcond(scaled, triangular = TRUE)^2),
       inverse_scaled = chol2inv(scaled))
}

# What the user is told: that the fit came from a QR pass, why, and the
# digits it keeps.
report_qr_pass <- function(before, h, sys, names, digits) {
  newly_kept <- names[seq_along(before$keep)][!before$keep & h$keep]
  why <- if (length(newly_kept) > 0L) {
    sprintf("their Cholesky factor would alias %s, which lm()'s QR keeps", paste(newly_kept, collapse = ", "))
  } else {
    sprintf("they would keep about %.0f significant digits", max(0, floor(a_priori_digits(sys, before))))
  }
  inform("qr_pass", sprintf("the normal equations have condition number %.2g and %s: fitted from a QR pass over the data instead, and refined; it keeps about %.0f significant digits",
                            before$chol$condition, why, floor(digits)), digits = digits)
}
