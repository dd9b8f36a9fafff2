# Instrumental variables (`y ~ exog | endog ~ inst`, with fixed effects
# `y ~ exog | fe | endog ~ inst`): two-stage least squares from the
# statistics of [X, y], X every column of the exogenous regressors, the
# endogenous ones and the instruments, with the fixed effects partialled
# out (z_partial_out()). With P their Gram matrix, Q = [exog, inst] and
# W = [exog, endog]: the first stage Pi = P_QQ^-1 P_QW, A = P_WQ Pi,
# b = A^-1 Pi' P_Qy, and u'u = P_yy - 2 b'P_Wy + b'P_WW b for the structural
# residuals u = y - W b. The fit's solution holds b over the columns of X,
# the instruments' 0, so that every pass (fitted values, residuals,
# predictions, the sandwich's residuals) reads it as least squares' own.

iv_kind <- function(lambda, layout) {
  if (!identical(as.numeric(lambda), 0)) {
    abort("bad_argument", "instruments are fitted by two-stage least squares: `lambda` must be 0", argument = "lambda")
  }
  block <- layout$second
  if (has_second_block(block) && !eliminates_groups(block)) {
    abort("not_supported", "instruments go with fixed effects of factors (y ~ exog | fe | endog ~ inst), not with a second block of numeric columns: put those columns among the exogenous regressors")
  }
  new_fit_kind("iv", "iv", 0)
}

#' @export
fit_label.dornel_iv <- function(x) "two-stage least squares"

#' @export
test_df.dornel_iv <- function(x) x$df.residual

# Each column of the first block's coding: "exogenous", "endogenous" or
# "instrument", by its term.
column_roles <- function(layout, coding) c("exogenous", unname(layout$iv$roles))[coding$x$assign + 1L]

#' @export
fit_solution.dornel_iv <- function(kind, sys, stats, coding, source, refine, tol) {
  names <- coding$x$names
  roles <- column_roles(stats$layout, coding)
  out <- z_partial_out(sys$block, sys, tol)
  P <- out$P
  p <- sys$p
  y <- p + 1L
  absorbed <- out$eliminated & seq_len(p) == sys$intercept
  W <- which(roles != "instrument" & !absorbed)
  Q <- which(roles != "endogenous" & !absorbed)
  check_order_condition(names, roles)
  first <- first_stage(sys, P, Q, W, tol, names, roles)
  second <- second_stage(first, tol, names[W])
  # Where the statistics would keep fewer than six digits and the data
  # can be read again, the first stage comes from their R factor instead.
  digits_before <- iv_digits(first, second, W)
  qr_pass <- digits_before < 6 && !out$eliminated && !is.null(source) && !isFALSE(refine)
  if (qr_pass) {
    condition_before <- first$condition * second$condition
    first <- first_stage_from_data(sys, stats$layout, coding, source, Q, W)
    second <- second_stage(first, tol, names[W])
  }
  b <- second$b
  theta <- numeric(p)
  theta[W] <- b
  effects <- out$effects(theta)
  rss <- max(0, if (qr_pass) first$residual_ss(b) else P[y, y] - 2 * sum(b * P[W, y]) + sum(b * (P[W, W, drop = FALSE] %*% b)))
  h <- list(theta = c(theta, effects$theta), keep = c(!absorbed, effects$keep))
  est <- iv_estimates(sys, h, second$bread, rss, names, W, fe_dof = sum(effects$keep), out$extra)
  est$iv <- list(W = W, Q = Q, Pi = first$Pi, bread = second$bread, roles = roles,
                 diagnostics = iv_diagnostics(sys, P, first, b, rss, names, roles, W, Q, y, est, out$eliminated))
  est$condition <- first$condition * second$condition
  digits <- check_iv_digits(iv_digits(first, second, W), est$condition, data_at_hand = qr_pass || out$eliminated)
  if (qr_pass) {
    inform("qr_pass", sprintf("the statistics' equations have condition number %.2g and would keep about %.0f significant digits: the first stage came from a QR pass over the data instead; it keeps about %.0f",
                              condition_before, max(0, floor(digits_before)), floor(digits)), digits = digits)
  }
  list(h = h, est = est, digits = digits, search = NULL, refined = NULL, qr_pass = qr_pass)
}

# The digits a solution keeps, by a first-order bound: the first stage's
# condition (the instruments' equations, squared where they come from the
# statistics) times the second stage's least-squares sensitivity.
iv_digits <- function(first, second, W) {
  min(15, -log10(max(first$condition * second$sensitivity * length(W) * .Machine$double.eps, 1e-16)))
}

# Never more digits than are there: an error where the fit would keep
# none, a warning where fewer than six. `data_at_hand`: whether a QR pass
# over the data was taken or cannot help (fixed effects).
check_iv_digits <- function(digits, condition, data_at_hand) {
  advice <- if (data_at_hand) "remove near-collinear columns" else "fit with the data at hand (dornel_lm(), fit_stats(data = )), which takes a QR pass, or remove near-collinear columns"
  if (digits < 1) {
    abort("too_few_digits", sprintf("two-stage least squares here has condition number %.2g and would keep no correct digits: %s", condition, advice),
          condition_number = condition)
  }
  if (digits < 6) {
    warn("few_digits", sprintf("two-stage least squares here has condition number %.2g: the coefficients may have only about %d correct significant digits; %s",
                               condition, as.integer(floor(digits)), advice), condition_number = condition, digits = digits)
  }
  digits
}

# The second stage, least squares of M_y on M_W by LINPACK's QR with lm()'s
# rule for aliasing (columns scaled to unit norm): b, the bread A^-1 and
# the condition number of A. A column that the others explain is one the
# instruments do not identify.
second_stage <- function(first, tol, names) {
  MW <- first$MW
  norms <- sqrt(colSums(MW^2))
  scale <- ifelse(norms > 0, 1 / norms, 0)
  decided <- qr(MW * rep(scale, each = nrow(MW)), tol = tol, LAPACK = FALSE)
  R <- qr.R(decided)
  k <- ncol(MW)
  if (decided$rank < k || any(abs(diag(R)) <= k * .Machine$double.eps)) {
    lost <- if (decided$rank < k) names[sort(decided$pivot[(decided$rank + 1L):k])] else names[which.min(abs(diag(R)))]
    abort("not_identifiable", sprintf("the instruments do not identify %s: given the others, %s no part that the excluded instruments predict; add instruments that move %s",
                                      paste0("'", lost, "'", collapse = ", "), if (length(lost) > 1L) "they have" else "it has", if (length(lost) > 1L) "them" else "it"),
          columns = lost)
  }
  b <- scale * backsolve(R, qr.qty(decided, first$My)[seq_len(k)])
  # Least squares' sensitivity to its data: kappa (1 + kappa tan theta),
  # theta the angle between M_y and its fit.
  kappa <- 1 / rcond(R, triangular = TRUE)
  fit <- drop(MW %*% b)
  tangent <- sqrt(sum((first$My - fit)^2)) / max(sqrt(sum(fit^2)), .Machine$double.xmin)
  list(b = b, bread = chol2inv(R) * tcrossprod(scale), condition = kappa^2, sensitivity = kappa * (1 + kappa * tangent))
}

# The first stage from the R factor of the rows of [Q, the endogenous
# columns, y] (a QR pass over the data, in the system's basis): the first
# |Q| rows of R, in the columns of W and y, are M (R_QQ' R_QQ = P_QQ), and
# the residual sum of squares is |R_y - R_W b|^2, neither squaring the
# data's condition number.
first_stage_from_data <- function(sys, layout, coding, source, Q, W) {
  pass <- data_pass(source, layout, qr_visit, qr_merge, list(R = NULL, rows = 0), extra = list(sys = sys, coding = coding),
                    rows = sys$nobs, what = "the QR pass")
  y <- ncol(pass$R)
  order <- c(Q, setdiff(W, Q), y)
  R <- qr.R(qr(pass$R[, order, drop = FALSE], tol = 0))
  q <- length(Q)
  RQ <- R[seq_len(q), seq_len(q), drop = FALSE]
  M <- R[seq_len(q), match(c(W, y), order), drop = FALSE]
  MW <- M[, seq_along(W), drop = FALSE]
  norms <- sqrt(colSums(RQ^2))
  at_W <- match(W, order)
  list(MW = MW, My = M[, length(W) + 1L], Pi = backsolve(RQ, MW),
       condition = 1 / rcond(RQ * rep(1 / norms, each = q), triangular = TRUE),
       residual_ss = function(b) sum((R[, ncol(R)] - drop(R[, at_W, drop = FALSE] %*% b))^2))
}

# At least as many excluded instruments' columns as endogenous ones.
check_order_condition <- function(names, roles) {
  endogenous <- names[roles == "endogenous"]
  excluded <- names[roles == "instrument"]
  if (length(excluded) >= length(endogenous)) return(invisible())
  abort("not_identifiable", sprintf("the model is under-identified: %d endogenous column%s (%s) and %d excluded instrument%s (%s); two-stage least squares needs at least as many instruments as endogenous regressors",
                                    length(endogenous), if (length(endogenous) > 1L) "s" else "", paste(endogenous, collapse = ", "),
                                    length(excluded), if (length(excluded) == 1L) "" else "s",
                                    if (length(excluded) > 0L) paste(excluded, collapse = ", ") else "none"),
        columns = c(endogenous, excluded))
}

# The first stage in the scaled triangular basis of the instruments: with
# R'R = S P_QQ S (S scaling to unit diagonal, columns judged against their
# norms before any fixed effects were partialled out), M = R^-T S P_Q[W, y],
# so that A = M_W' M_W, b solves least squares of M_y on M_W, and
# Pi = S R^-1 M_W.
# Instruments or exogenous columns that the earlier ones explain are
# refused, by name.
first_stage <- function(sys, P, Q, W, tol, names, roles) {
  y <- nrow(P)
  chQ <- partialled_cholesky(sys, P, tol, Q)
  if (!all(chQ$keep)) {
    bad <- Q[!chQ$keep]
    they <- length(bad) > 1L
    abort("not_identifiable", sprintf("%s %s a linear combination of the exogenous regressors and instruments before %s%s: these must be linearly independent; remove %s",
                                      paste(sprintf("'%s' (%s)", names[bad], ifelse(roles[bad] == "instrument", "an instrument", "exogenous")), collapse = ", "),
                                      if (they) "are each" else "is", if (they) "them" else "it",
                                      if (eliminates_groups(sys$block)) " or of the fixed effects" else "", if (they) "them" else "it"),
          columns = names[bad])
  }
  M <- backsolve(chQ$R, chQ$scale * P[Q, c(W, y), drop = FALSE], transpose = TRUE)
  MW <- M[, seq_along(W), drop = FALSE]
  list(MW = MW, My = M[, length(W) + 1L], Pi = chQ$scale * backsolve(chQ$R, MW), condition = chQ$condition)
}

# Coefficients over the regressors W (the intercept left out where fixed
# effects absorb it), their classical covariance sigma^2 A^-1, sigma from
# the structural residuals over n less the regressors and the fixed
# effects' levels (ivreg's with the factors as dummies), and R squared as
# ivreg's (1 - u'u over y's centred sum of squares; it can be negative).
iv_estimates <- function(sys, h, bread, rss, names, W, fe_dof, extra) {
  p <- sys$p
  nobs <- sys$nobs
  rank <- length(W) + fe_dof
  est <- list(lambda = 0, rank = rank, aliased = character(), df.residual = nobs - rank, rss = rss, edf = rank,
              loglik = NA_real_, loglik_df = NA_real_)
  est$sigma <- sqrt(rss / est$df.residual)
  est$r.squared <- 1 - rss / sys$yy
  est$adj.r.squared <- 1 - (1 - est$r.squared) * ((nobs - as.numeric(sys$intercept > 0L)) / est$df.residual)
  coefficients <- coefficients_from(sys, h$theta[seq_len(p)])
  V <- matrix(0, p, p)
  V[W, W] <- est$sigma^2 * bread
  V <- covariance_from(sys, V)[W, W, drop = FALSE]
  dimnames(V) <- list(names[W], names[W])
  est$coefficients <- stats::setNames(coefficients[W], names[W])
  est$vcov <- V
  # In the system's basis, over the first block's columns: the unscaled
  # covariance (0 for the instruments; NA where the fixed effects absorb the
  # intercept), which marks the columns the rows' terms keep.
  inverse <- matrix(0, p, p)
  inverse[W, W] <- bread
  absorbed <- !h$keep[seq_len(p)]
  inverse[absorbed, ] <- NA
  inverse[, absorbed] <- NA
  est$inverse <- inverse
  est$group_inverse <- extra$e
  c(est, extra[intersect(names(extra), c("components", "level_slopes", "effects_solve"))])
}

# ivreg's diagnostics, all quadratic forms of P: for each endogenous
# column, the F test of the excluded instruments in its first stage;
# Wu-Hausman, the F test of the first stages' fitted values added to the
# regressors; Sargan's n R^2 of the structural residuals on the
# instruments (with more instruments than endogenous columns).
iv_diagnostics <- function(sys, P, first, b, rss, names, roles, W, Q, y, est, eliminated) {
  nobs <- sys$nobs
  fe_dof <- est$rank - length(W)
  endogenous <- which(roles[W] == "endogenous")
  exogenous_in_Q <- which(roles[Q] == "exogenous")
  df_first <- nobs - length(Q) - fe_dof
  k_inst <- length(Q) - length(exogenous_in_Q)
  weak <- t(vapply(endogenous, function(j) {
    column <- W[j]
    restricted <- residual_ss(P, Q[exogenous_in_Q], column)
    full <- residual_ss(P, Q, column)
    f_row(c(k_inst, df_first), ((restricted - full) / k_inst) / (full / df_first))
  }, numeric(4L)))
  rownames(weak) <- if (length(endogenous) > 1L) sprintf("Weak instruments (%s)", names[W][endogenous]) else "Weak instruments"
  # [W, fitted endogenous columns, y]: X^_e' X^_e = M_e' M_e, X^_e' W = M_e' M_W,
  # X^_e' y = M_e' M_y.
  Me <- first$MW[, endogenous, drop = FALSE]
  augmented <- rbind(cbind(P[W, W, drop = FALSE], crossprod(first$MW, Me), P[W, y]),
                     cbind(crossprod(Me, first$MW), crossprod(Me), crossprod(Me, first$My)),
                     c(P[y, W], crossprod(first$My, Me), P[y, y]))
  k <- length(W)
  k_e <- length(endogenous)
  rss_w <- residual_ss(augmented, seq_len(k), k + k_e + 1L)
  rss_we <- residual_ss(augmented, seq_len(k + k_e), k + k_e + 1L)
  df_wu <- c(k_e, nobs - k - k_e - fe_dof)
  wu <- f_row(df_wu, ((rss_w - rss_we) / df_wu[1L]) / (rss_we / df_wu[2L]))
  # u'P_Q u = |M_y - M_W b|^2; the residuals' mean is 0 where an intercept
  # or fixed effects are among the instruments.
  projected <- sum((first$My - drop(first$MW %*% b))^2)
  mean_u <- if (sys$intercept == 0L && !eliminated) sys$mean_y - sum(sys$mean[W] * b) else 0
  df_sargan <- k_inst - k_e
  sargan <- c(df_sargan, NA_real_, NA_real_, NA_real_)
  if (df_sargan > 0L) {
    sargan[3L] <- nobs * projected / (rss - nobs * mean_u^2)
    sargan[4L] <- stats::pchisq(sargan[3L], df_sargan, lower.tail = FALSE)
  }
  out <- rbind(weak, `Wu-Hausman` = wu, Sargan = sargan)
  colnames(out) <- c("df1", "df2", "statistic", "p-value")
  out
}

f_row <- function(df, statistic) c(df, statistic, stats::pf(statistic, df[1L], df[2L], lower.tail = FALSE))

# The residual sum of squares of column `y` of a Gram matrix on columns `x`.
residual_ss <- function(P, x, y) {
  if (length(x) == 0L) return(P[y, y])
  s <- 1 / sqrt(diag(P)[x])
  R <- chol(P[x, x, drop = FALSE] * tcrossprod(s))
  m <- backsolve(R, s * P[x, y], transpose = TRUE)
  P[y, y] - sum(m^2)
}

# The sandwich of two-stage least squares, as sandwich's for an ivreg fit:
# bread A^-1, each row's score its projected regressors x^ = q' Pi times
# w u (q its columns with any fixed effects partialled out), and its hat
# value x' A^-1 x^ (plus its share of the fixed effects), ivreg's.
#' @export
check_robust_fit.dornel_iv <- function(object) invisible()

#' @export
meat_parts.dornel_iv <- function(object, type) {
  hat <- type$hat_power > 0
  if (hat) check_iv_hat(object)
  parts <- variance_parts(object, leverage = hat)
  placed <- iv_placed(object$iv, parts$keep)
  parts$inverse <- placed$hat_form
  list(inverse = object$iv$bread, keep = rep(TRUE, length(object$iv$W)), linear = TRUE,
       extra = list(predictor = predictor_of(object), parts = parts, projection = placed$projection))
}

#' @export
row_scores.dornel_iv <- function(scorer, chunk, where, layout, extra) {
  predictor <- extra$predictor
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, predictor$system, predictor$coding)
  r <- design$y - system_fitted(design, predictor$system, predictor$theta)
  terms <- row_terms(design, extra$parts)
  list(A = terms$A %*% extra$projection, score = blocks$w * r, hat = function() leverages(blocks$w, row_variance(terms, extra$parts)),
       rows = blocks$rows)
}

# Over the columns a row's terms keep (`keep`): the first stage's Pi among
# them (`projection`, so that a row's projected regressors are its columns
# times it), and the bilinear form E A^-1 Pi' whose value at a row is its
# hat value (`hat_form`, E placing the regressors among the columns), read
# as least squares reads the inverse of its equations.
iv_placed <- function(iv, keep) {
  kept <- which(keep)
  placed <- function(rows, values) {
    out <- matrix(0, length(kept), length(iv$W))
    out[match(rows, kept), ] <- values
    out
  }
  projection <- placed(iv$Q, iv$Pi)
  list(projection = projection, hat_form = placed(iv$W, diag(length(iv$W))) %*% iv$bread %*% t(projection))
}

# ivreg's hat values of a weighted fit differ from these: refused.
check_iv_hat <- function(object) {
  if (is.null(object$layout$weights)) return(invisible())
  abort("not_supported", "hat values of a weighted two-stage least squares fit (and so HC2 and HC3) are not ivreg's, whose weighted hat values differ from these: use \"HC0\" or \"HC1\"")
}

# The sandwich over the regressors, in the system's basis, as the
# coefficients' covariance.
#' @export
robust_covariance.dornel_iv <- function(object, V) {
  W <- object$iv$W
  p <- object$system$p
  full <- matrix(0, p, p)
  full[W, W] <- V
  out <- covariance_from(object$system, full)[W, W, drop = FALSE]
  dimnames(out) <- dimnames(object$vcov)
  out
}
