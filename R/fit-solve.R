# Solving the normal (Henderson's) equations of a two-block model from its
# statistics: well-scaled equations, rank detection, one variance component.

# The statistics of the model's columns [X, Z, y] from those of the full
# coding: S_X = T' S_D T and so on, with T over both blocks and y.
coded_stats <- function(stats, coding) {
  layout <- stats$layout
  blocks <- c(list(coding$x), z_dense_coding(layout$second, coding))
  y_column <- list(T = matrix(1), selection = 1L)
  all <- c(blocks, list(y_column))
  whole <- list(T = block_diagonal(lapply(all, `[[`, "T")))
  if (all(!vapply(all, function(b) is.null(b$selection), NA))) {
    whole$selection <- unlist(Map(function(b, at) b$selection + at, all,
                                  c(0L, cumsum(vapply(all, function(b) nrow(b$T), 1L)))[seq_along(all)]))
  }
  row <- function(v) drop(coded_columns(matrix(v, 1L), whole))
  S <- coded_columns(stats$S, whole)
  S <- if (is.null(whole$selection)) crossprod(whole$T, S) else S[whole$selection, , drop = FALSE]
  out <- list(S = S, shift = row(stats$shift), centre = row(stats$centre),
              offcentre = drop(matrix(stats$offcentre, 1L) %*% abs(whole$T)),
              n = stats$n, nobs = stats$nobs, sum_log_weights = stats$sum_log_weights,
              x_names = coding$x$names, z_names = coding$z$names, intercept = layout$intercept,
              dense_z = sum(vapply(blocks[-1L], function(b) ncol(b$T), 1L)), block = layout$second)
  z_coded_stats(layout$second, out, stats, coding)
}

# The equations in a basis where they come straight from the centred moments:
# with an intercept, every dense column is taken about its mean and the
# intercept absorbs the means (a unit-triangular change of basis, so
# determinants are unchanged). Without one, the raw cross-products.
normal_system <- function(coded) {
  p <- length(coded$x_names)
  q <- length(coded$z_names)
  d <- seq_len(p + coded$dense_z)
  y <- length(d) + 1L
  m <- coded$shift + coded$centre
  n <- coded$n
  # A model whose intercept's column is left out (held at a value, say) has none.
  intercept <- if (coded$intercept) match("(Intercept)", coded$x_names, nomatch = 0L) else 0L
  A <- coded$S[d, d, drop = FALSE]
  r <- coded$S[d, y]
  yy <- coded$S[y, y]
  if (intercept > 0L) {
    A[intercept, ] <- 0
    A[, intercept] <- 0
    A[intercept, intercept] <- n
    r[intercept] <- 0
  } else {
    A <- A + n * tcrossprod(m[d])
    r <- r + n * m[d] * m[y]
    yy <- yy + n * m[y]^2
  }
  # `centred`: the columns taken about their means, whose means the intercept
  # takes back; `shift` and `centre` locate those means exactly.
  out <- list(A = A, r = r, yy = yy, p = p, q = q, intercept = intercept,
              centred = if (intercept > 0L) d[-intercept] else integer(), mean = m[d], mean_y = m[y],
              shift = coded$shift, centre = coded$centre, block = coded$block,
              nobs = coded$nobs, sum_log_weights = coded$sum_log_weights,
              merge_loss = merge_loss(coded))
  z_system(coded$block, out, coded, d, y, m)
}

# Cholesky factor of M scaled to unit diagonal (or by `reference`, the
# squared norms of the columns before something was eliminated from them).
# Columns are taken in order, and one that the earlier ones explain up to
# `tol` (relative to its norm, as lm()'s QR judges it) is passed over: it is
# aliased.
scaled_cholesky <- function(M, tol, reference = diag(M)) {
  if (!all(is.finite(M))) {
    abort("bad_data", "the statistics are not finite: the data have infinite values or overflow")
  }
  k <- ncol(M)
  d <- reference
  scale <- ifelse(d > 0, 1 / sqrt(d), 0)
  Ms <- M * tcrossprod(scale)
  # Below this, the remaining part of a column is rounding in the cross-products.
  threshold <- if (tol > 0) max(tol^2, 16 * k * .Machine$double.eps) else 0
  R <- if (all(d > 0)) tryCatch(chol(Ms), error = function(e) NULL)
  # What was left of each aliased column (its squared norm's share): about
  # the rounding unit where the column is another's exactly.
  left <- numeric(k)
  if (!is.null(R) && all(diag(R)^2 > threshold)) {
    keep <- rep(TRUE, k)
  } else if (tol > 0) {
    keep <- logical(k)
    R <- matrix(0, 0, 0)
    for (j in which(d > 0)) {
      r <- if (any(keep)) backsolve(R, Ms[keep, j], transpose = TRUE) else numeric()
      rest <- Ms[j, j] - sum(r^2)
      if (rest > threshold) {
        R <- rbind(cbind(R, r), c(numeric(length(r)), sqrt(rest)))
        keep[j] <- TRUE
      } else {
        left[j] <- rest
      }
    }
  } else {
    abort("too_few_digits", "the equations are singular; use a positive `tol` to detect aliased columns")
  }
  dimnames(R) <- NULL
  list(R = R, keep = keep, scale = scale, Ms = Ms, left = left,
       condition = if (any(keep)) 1 / rcond(R, triangular = TRUE)^2 else 1,
       logdet = 2 * sum(log(diag(R))) - 2 * sum(log(scale[keep])))
}

# The Cholesky factor of the partialled equations P[d, d] (by default
# over every column of X), columns judged aliased against their norms
# before the second block was partialled out (a column constant within a
# factor's levels is), with the errors that the elimination carries.
partialled_cholesky <- function(sys, P, tol, d = seq_len(nrow(sys$A))) {
  y <- nrow(P)
  eliminated_errors(scaled_cholesky(P[d, d, drop = FALSE], tol, reference = diag(sys$A)[d]),
                    list(A = sys$A[d, d, drop = FALSE], r = sys$r[d], yy = sys$yy),
                    list(A = P[d, d, drop = FALSE], yy = P[y, y]))
}

# Solves M x = b with the factor, aliased unknowns NA.
factor_solve <- function(ch, b) {
  x <- rep(NA_real_, length(b))
  if (!any(ch$keep)) return(x)
  s <- ch$scale[ch$keep]
  x[ch$keep] <- s * backsolve(ch$R, backsolve(ch$R, s * b[ch$keep], transpose = TRUE))
  x
}

# The inverse of the scaled M over the kept unknowns.
scaled_inverse <- function(ch) invert_spd(ch$Ms[ch$keep, ch$keep, drop = FALSE])

# A solution's scaled inverse: from its R factor where it came from a QR
# pass (M itself may be too ill-conditioned to invert), else from M.
solution_inverse <- function(h) if (is.null(h$inverse_scaled)) scaled_inverse(h$chol) else h$inverse_scaled

# The inverse of M, aliased rows and columns NA.
unscaled_inverse <- function(ch, inverse) {
  k <- length(ch$keep)
  out <- matrix(NA_real_, k, k)
  out[ch$keep, ch$keep] <- inverse * tcrossprod(ch$scale[ch$keep])
  out
}

# Henderson's equations at `lambda` (added to the second block's diagonal):
# the solution (in the system's basis), the penalised residual sum of squares
# and log det M, by the second block's kind: a factor's is eliminated
# group by group (its Z'Z is diagonal), leaving a p x p Schur complement.
henderson <- function(sys, lambda, tol) z_henderson(sys$block, sys, lambda, tol)

# The equations as they are, for dense blocks.
henderson_dense <- function(sys, lambda, tol) {
  M <- sys$A
  rhs <- sys$r
  z <- sys$p + seq_len(sys$q)
  diag(M)[z] <- diag(M)[z] + lambda
  ch <- scaled_cholesky(M, tol)
  theta <- factor_solve(ch, rhs)
  list(theta = theta, chol = ch, factored_rhs = rhs, keep = ch$keep, logdet = ch$logdet,
       rss = sys$yy - sum(theta * rhs, na.rm = TRUE), lambda = lambda, schur = FALSE)
}
