# Confidence intervals of a GLM's coefficients, as glm()'s confint() gives
# them: by profiling the likelihood (MASS's profile.glm() and its
# confint()), each coefficient stepped away from its estimate and the
# others refitted with it as an offset; Wald intervals where the data are
# not in memory, with a message that says so.

#' Confidence intervals of a generalised linear model's coefficients
#'
#' As `confint()` of a `glm()` fit: profile-likelihood intervals, each
#' coefficient stepped away from its estimate (in steps of a fifth of the
#' largest signed root deviance of interest, times its standard error, up to
#' ten steps a side) while the others are refitted by IRLS with it as an
#' offset, and the interval read from a spline of the signed root deviance.
#' The refits need the model's rows in memory (a fit of [dornel_glm()] on a
#' data frame, without groups as fixed effects); for other fits the
#' intervals are Wald's, `confint.default()`'s, and a message of class
#' `"dornel_wald_intervals"` says so.
#'
#' @param object A `"dornel_glm"`.
#' @param parm Coefficients, by name or position; by default all.
#' @param level The confidence level.
#' @param ... Unused.
#' @return A matrix with a row per coefficient (a vector for one), as
#'   `confint()` of a `glm()` fit.
#' @export
#' @examples
#' fit <- dornel_glm(am ~ wt, mtcars, family = binomial())
#' confint(fit)
confint.dornel_glm <- function(object, parm, level = 0.95, ...) {
  names <- names(object$coefficients)
  parm <- if (missing(parm)) seq_along(names) else if (is.character(parm)) match(parm, names, nomatch = 0L) else parm
  if (is.null(object$data) || object$layout$z_kind == "factor") {
    inform("wald_intervals", "Wald intervals (estimate +/- quantile x standard error): glm()'s confint() profiles the likelihood, which needs the model's rows in memory (a fit on a data frame, without groups as fixed effects)")
    return(wald_intervals(object, parm, level))
  }
  profile_intervals(object, parm, level)
}

wald_intervals <- function(object, parm, level) {
  estimate <- object$coefficients
  se <- sqrt(diag(object$vcov))
  a <- (1 - level) / 2
  out <- estimate + outer(se, stats::qnorm(c(a, 1 - a)))
  colnames(out) <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  out[parm, , drop = FALSE]
}

profile_intervals <- function(object, parm, level) {
  names <- names(object$coefficients)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  out <- array(NA_real_, c(length(parm), 2L), list(names[parm], paste(round(100 * a, 1), "%")))
  profiles <- glm_profiles(object, parm, alpha = (1 - level) / 4)
  for (j in parm) {
    profile <- profiles[[names[j]]]
    if (is.null(profile)) next
    sp <- stats::spline(x = profile$values, y = profile$z)
    out[names[j], ] <- stats::approx(sp$y, sp$x, xout = stats::qnorm(a))$y
  }
  drop(out)
}

# Each coefficient's profile: the signed root of the deviance's rise (over
# the dispersion) at values stepped away from the estimate, both ways.
glm_profiles <- function(object, parm, alpha, max_steps = 10L) {
  frame <- stats::model.frame(object)
  y <- stats::model.response(frame)
  n <- NROW(y)
  offset <- stats::model.offset(frame)
  if (is.null(offset)) offset <- rep(0, n)
  weights <- stats::model.weights(frame)
  if (is.null(weights)) weights <- rep(1, n)
  X <- stats::model.matrix(object)
  beta <- object$coefficients
  kept <- !is.na(beta)
  se <- sqrt(diag(object$vcov))
  family <- object$family
  p <- length(beta)
  z_max <- if (family$family %in% c("binomial", "poisson")) sqrt(stats::qchisq(1 - alpha, 1)) else
    sqrt(stats::qf(1 - alpha, 1, n - p))
  step_size <- z_max / 5
  profiles <- list()
  for (j in parm[kept[parm]]) {
    others <- kept
    others[j] <- FALSE
    Xj <- X[, others, drop = FALSE]
    values <- beta[j]
    z <- 0
    for (sign in c(-1, 1)) {
      step <- 0
      zj <- 0
      eta <- drop(X[, kept, drop = FALSE] %*% beta[kept]) + offset
      while ((step <- step + 1L) < max_steps && abs(zj) < z_max) {
        value <- beta[[j]] + sign * step * step_size * se[[j]]
        fixed <- offset + X[, j] * value
        refit <- stats::glm.fit(x = Xj, y = y, weights = weights, etastart = eta, offset = fixed, family = family,
                                control = object$control)
        eta <- drop(Xj %*% ifelse(is.na(refit$coefficients), 0, refit$coefficients)) + fixed
        rise <- (refit$deviance - object$deviance) / object$dispersion
        if (rise < -1e-3) {
          abort("bad_data", "profiling has found a better solution, so the original fit had not converged")
        }
        zj <- sign * sqrt(max(rise, 0))
        values <- c(values, value)
        z <- c(z, zj)
      }
    }
    order <- order(z)
    profiles[[names(beta)[j]]] <- list(z = z[order], values = values[order])
  }
  profiles
}
