# Confidence intervals of a GLM's coefficients, as glm()'s confint() gives
# them: by profiling the likelihood (MASS's profile.glm() and its
# confint()), each coefficient stepped away from its estimate and the
# others refitted by IRLS with it as an offset; Wald intervals where the
# model cannot be refitted so, with a message that says so.

#' Confidence intervals of a generalised linear model's coefficients
#'
#' As `confint()` of a `glm()` fit: profile-likelihood intervals, each
#' coefficient stepped away from its estimate (in steps of a fifth of the
#' largest signed root deviance of interest, times its standard error, up to
#' ten steps a side) while the others are refitted by IRLS with it as an
#' offset, and the interval read from a spline of the signed root deviance.
#' Each refit is a few passes over the data (in memory for a data frame),
#' and a profile takes up to ten refits a side per coefficient: for data
#' read from files that is many passes. Where the model cannot be refitted
#' so (groups as fixed effects, iterations computed in a database, whose
#' rows each refit would fetch) the intervals are Wald's,
#' `confint.default()`'s, and a message of class `"dornel_wald_intervals"`
#' says so.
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
  if (eliminates_groups(object$layout$second) || isTRUE(object$iterated_in_database)) {
    inform("wald_intervals", "Wald intervals (estimate +/- quantile x standard error): glm()'s confint() profiles the likelihood, refitting the model many times over its rows, which needs no groups as fixed effects and iterations outside a database (its rows would be fetched for every refit)")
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
# the dispersion) at values stepped away from the estimate, both ways, as
# MASS's profile.glm() steps them.
glm_profiles <- function(object, parm, alpha, max_steps = 10L) {
  beta <- object$coefficients
  kept <- !is.na(beta)
  se <- sqrt(diag(object$vcov))
  rows <- object$nobs + object$stats$zero_weights
  z_max <- if (object$family$family %in% c("binomial", "poisson")) sqrt(stats::qchisq(1 - alpha, 1)) else
    sqrt(stats::qf(1 - alpha, 1, rows - length(beta)))
  step_size <- z_max / 5
  deviance_at <- profile_refit(object)
  profiles <- list()
  for (j in parm[kept[parm]]) {
    values <- beta[[j]]
    z <- 0
    for (sign in c(-1, 1)) {
      step <- 0L
      zj <- 0
      # Each refit starts from the last one's linear predictor, as MASS's do.
      start <- beta[kept & seq_along(beta) != j]
      last <- beta[[j]]
      while ((step <- step + 1L) < max_steps && abs(zj) < z_max) {
        value <- beta[[j]] + sign * step * step_size * se[[j]]
        refit <- deviance_at(j, value, start, last - value)
        start <- refit$coefficients
        last <- value
        rise <- (refit$deviance - object$deviance) / object$dispersion
        if (rise < -1e-3) abort("bad_data", "profiling has found a better solution, so the original fit had not converged")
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

# The deviance of the model refitted by IRLS with coefficient j held at a
# value: its column joins the offset, the others (those not aliased) are
# fitted, each refit a few passes over the data.
profile_refit <- function(object) {
  source <- pass_source(object, "profile-likelihood intervals")
  x <- object$coding$x
  function(j, value, start, start_change) {
    keep <- !is.na(object$coefficients)
    keep[j] <- FALSE
    coding <- kept_coding(object$coding, keep, fixed = list(T = x$T[, j], value = value))
    if (!any(keep)) return(list(deviance = glm_pass(source, object$stats, coding, object$family, numeric())$deviance))
    refit <- function(start, change) irls(object$stats, coding, object$family, object$control, source, start, object$tol, change)
    # A start the family does not accept (eta out of its range): from the family's own.
    fitted <- tryCatch(refit(ifelse(is.na(start), 0, start), start_change), dornel_bad_data = function(e) refit(NULL, NULL))
    list(deviance = fitted$pass$deviance, coefficients = fitted$solved$coefficients)
  }
}
