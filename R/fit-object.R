# The fit object: estimates from the solved system, then the object.

# Coefficients b and u from the solution in the system's basis: the intercept
# takes back the means that the centred columns left out (each group's
# effect does, where the groups absorb the intercept).
coefficients_from <- function(sys, theta, absorbed = FALSE) {
  beta <- theta
  if (sys$intercept > 0L) {
    centred <- sys$centred
    intercept <- sys$mean_y - sum(sys$mean[centred] * theta[centred], na.rm = TRUE)
    if (isTRUE(absorbed)) {
      groups <- sys$p + seq_len(sys$q)
      beta[groups] <- theta[groups] + intercept
    } else {
      beta[sys$intercept] <- theta[sys$intercept] + intercept
    }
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

# The estimates of a solved system: coefficients (NA where aliased), their
# covariance, sigma, degrees of freedom, likelihood, and the scaled inverse
# that the accuracy check uses.
fit_estimates <- function(kind, sys, h, names) {
  p <- sys$p
  absorbed <- isTRUE(h$absorbed) & seq_along(names) == sys$intercept
  est <- list(coefficients = stats::setNames(coefficients_from(sys, h$theta, h$absorbed), names),
              lambda = h$lambda, rank = sum(h$keep), aliased = names[!h$keep & !absorbed],
              condition = h$chol$condition)
  est$inverse_scaled <- solution_inverse(h)
  inverse <- unscaled_inverse(h$chol, est$inverse_scaled)
  # Kept, in the system's basis, for standard errors of predictions and
  # sandwich estimates: M^-1 (the Schur complement's where the factor block
  # was eliminated, with its groups' 1 / (count + lambda)).
  est$inverse <- inverse
  est$group_inverse <- h$e
  est <- fit_dispersion(kind, est, sys, h, inverse)
  # The change of basis covers every unknown whose mean the intercept takes
  # back (a dense second block's too) before the first block is cut out:
  # where the second block is a factor eliminated group by group or a random
  # effect, the covariance covers the first block only.
  V <- covariance_from(sys, est$sigma^2 * inverse)
  if (first_block_only(kind, h)) V <- V[seq_len(p), seq_len(p), drop = FALSE]
  dimnames(V) <- list(names[seq_len(nrow(V))], names[seq_len(nrow(V))])
  est$vcov <- V
  z_estimates(sys$block, est, sys, h, kind)
}

report_aliased <- function(est) {
  if (length(est$aliased) == 0L) return(invisible())
  inform("aliased", sprintf("aliased column%s, coefficient set to NA: %s", if (length(est$aliased) > 1L) "s" else "",
                            paste(est$aliased, collapse = ", ")), columns = est$aliased)
}

# What a user must be told about a fit: aliased columns, a variance on the
# bound of its search, and (an error or a warning) too few digits. Returns
# the digits the fit can claim.
check_fit <- function(est, sys, h, search, refined) {
  report_aliased(est)
  if (!is.null(search) && search$on_bound != "none") {
    inform("on_bound", sprintf("lambda lies on the %s bound of its search (%s): %s", search$on_bound,
                               format(h$lambda, digits = 3),
                               if (search$on_bound == "upper") "the second block's variance is estimated as zero" else "the residual variance is estimated as zero"))
  }
  se <- sqrt(diag(est$vcov))
  # Eliminated levels' equations add their rounding too, as a random walk.
  check_accuracy(estimated_digits(sys, h, est$inverse_scaled, est$coefficients, se),
                 est$condition, refined, sum(h$chol$keep) + sqrt(sum(h$keep) - sum(h$chol$keep)))
}

# The fit object, from what the earlier steps computed.
new_fit <- function(stats, coding, sys, h, kind, search, refined, est, digits, tol) {
  est$inverse_scaled <- NULL
  structure(c(est, list(method = kind$method, tol = tol, refined = !is.null(refined), digits = digits, nobs = sys$nobs,
                        weight_sum = stats$n, sum_log_weights = sys$sum_log_weights, stats = stats,
                        layout = stats$layout, coding = coding, contrasts = coding$contrasts,
                        theta = replace(h$theta, !h$keep, 0),
                        system = sys[c("p", "q", "intercept", "centred", "shift", "centre", "mean", "block")],
                        search = search)),
            class = class(kind))
}

# The fit's equations, again from its statistics (for what the fit object
# does not keep, such as the factor block's group sums).
fit_system <- function(object) normal_system(coded_stats(object$stats, object$coding))

#' Each group's effect in least squares with groups as fixed effects
#'
#' For a least-squares fit whose second block is a factor (`y ~ x | g`),
#' every group's own effect (its intercept: its weighted mean response less
#' its mean regressors times the slopes) with its standard error. `coef()`
#' states the same effects as `lm(y ~ x + g)` does, as the reference group's
#' and the others' differences from it; with many groups `vcov()` covers
#' only the first block, and this is where each group's standard error is.
#'
#' For a [dornel_glm()] fit with groups as fixed effects, each group's
#' effect on the linear predictor (its intercept, as `fixest::fixef()`
#' gives them); their standard errors are `NA`.
#'
#' For fixed effects of several factors (`y ~ x | g + h`), every level's
#' effect of every factor, normalised as `fixest::fixef()` normalises them:
#' in each connected component of the factors, one level of each factor but
#' the formula's first has effect 0, and the first factor's levels take the
#' intercept. That level is the first (with weight) in the factor's order of
#' levels, where `fixef()` takes the level of the data's first row: the
#' effects then differ from fixef()'s by a constant per factor (the first's
#' by their sum). Fitted values are the slopes' part plus each row's
#' effects. Standard errors are `NA` (the effects are identified only up to
#' the normalisation).
#'
#' @param object A `"dornel_fit"` of least squares, or a `"dornel_glm"`,
#'   with a factor second block or fixed effects of several factors.
#' @return A data frame with a row per group that has rows: `group`,
#'   `effect` and `std.error` (`NA` for a group of zero weight); for several
#'   factors, first a column `factor`.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt | factor(cyl), mtcars)
#' group_effects(fit)
group_effects <- function(object) {
  if (!inherits(object, "dornel_fit") || is.null(object$group_effects)) {
    abort("bad_argument", "group_effects() needs a least-squares \"dornel_fit\" or a \"dornel_glm\" whose second block is a factor (y ~ x | g), or fixed effects of several (y ~ x | g + h)", argument = "object")
  }
  layout <- object$layout
  levels <- z_group_levels(layout$second, layout, object$coding)
  data.frame(levels, effect = object$group_effects$effect, std.error = object$group_effects$std.error,
             stringsAsFactors = FALSE)
}
