# Regression diagnostics of least-squares fits, as lm.influence() gives
# them: standardised residuals, Cook's distances and plot.lm()'s plots,
# from the residuals and hat values (read again where the data are not in
# memory).

# Residuals, weighted residuals, hat values, sigma and rank, by row (NA for
# rows that na.exclude left out).
influence_parts <- function(model) {
  if (!is_least_squares(model)) {
    abort("bad_argument", sprintf("regression diagnostics need a least-squares fit, not %s", fit_label(model)))
  }
  residuals <- kept_values(model, "residuals")
  w <- kept_values(model, "w")
  list(residuals = residuals, w = w, e = sqrt(w) * residuals, hat = kept_values(model, "hat"),
       sigma = model$sigma, rank = model$rank, rss = model$rss, df = model$df.residual)
}

# lm.influence()'s measures from the parts: standardised residuals, Cook's
# distances and the leave-one-out sigma.
influence_measures <- function(parts) {
  e <- parts$e
  h <- parts$hat
  s <- parts$sigma
  list(std = e / (s * sqrt(1 - h)), cooks = (e / (s * (1 - h)))^2 * h / parts$rank,
       sigma = sqrt((parts$rss - e^2 / (1 - h)) / (parts$df - 1)))
}

#' @export
rstandard.dornel_fit <- function(model, type = c("sd.1", "predictive"), ...) {
  type <- match.arg(type)
  parts <- influence_parts(model)
  # As rstandard.lm(): the predictive (leave-one-out) residuals.
  if (type == "predictive") return(parts$e / (1 - parts$hat))
  influence_measures(parts)$std
}

#' @export
rstudent.dornel_fit <- function(model, ...) {
  parts <- influence_parts(model)
  measures <- influence_measures(parts)
  parts$e / (measures$sigma * sqrt(1 - parts$hat))
}

#' @export
cooks.distance.dornel_fit <- function(model, ...) influence_measures(influence_parts(model))$cooks

#' Diagnostic plots of a least-squares fit
#'
#' The plots of [stats::plot.lm()]: residuals against fitted values (1),
#' a normal Q-Q plot of the standardised residuals (2), scale-location (3)
#' and standardised residuals against leverage with Cook's distance
#' contours (5). Where the data are not in memory they are read again.
#'
#' @param x A least-squares `"dornel_fit"`.
#' @param which Which plots, among 1, 2, 3 and 5.
#' @param ask Whether to ask before each new page.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am, mtcars)
#' oldpar <- par(mfrow = c(2, 2))
#' plot(fit)
#' par(oldpar)
plot.dornel_fit <- function(x, which = c(1L, 2L, 3L, 5L), ask = length(which) > 1L && grDevices::dev.interactive(), ...) {
  if (!is.numeric(which) || !all(which %in% c(1, 2, 3, 5))) abort("bad_argument", "`which` must be among 1, 2, 3 and 5")
  parts <- influence_parts(x)
  measures <- influence_measures(parts)
  fitted <- kept_values(x, "fitted")
  residuals <- parts$residuals
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  smooth <- function(u, v) {
    ok <- is.finite(u) & is.finite(v)
    if (sum(ok) > 2L) graphics::lines(stats::lowess(u[ok], v[ok]), col = 2)
  }
  if (1 %in% which) {
    graphics::plot(fitted, residuals, xlab = "Fitted values", ylab = "Residuals", main = "Residuals vs Fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    smooth(fitted, residuals)
  }
  if (2 %in% which) {
    stats::qqnorm(measures$std, main = "Normal Q-Q", ylab = "Standardized residuals", ...)
    stats::qqline(measures$std, lty = 3, col = "gray50")
  }
  if (3 %in% which) {
    root <- sqrt(abs(measures$std))
    graphics::plot(fitted, root, xlab = "Fitted values", ylab = expression(sqrt(abs("Standardized residuals"))),
                   main = "Scale-Location", ...)
    smooth(fitted, root)
  }
  if (5 %in% which) {
    graphics::plot(parts$hat, measures$std, xlab = "Leverage", ylab = "Standardized residuals",
                   main = "Residuals vs Leverage", ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    leverage <- seq(max(min(parts$hat, na.rm = TRUE), 1e-3), max(parts$hat, na.rm = TRUE), length.out = 101)
    for (level in c(0.5, 1)) {
      bound <- sqrt(level * parts$rank * (1 - leverage) / leverage)
      graphics::lines(leverage, bound, lty = 2, col = 2)
      graphics::lines(leverage, -bound, lty = 2, col = 2)
    }
  }
  invisible(x)
}

#' Leave-one-out influence of each row on a least-squares fit
#'
#' As [stats::lm.influence()] and its generics: `influence()` gives the hat
#' values, each row's change in the coefficients when it is left out
#' (`coefficients`, one column per coefficient that is not aliased), the
#' leave-one-out sigma and the weighted residuals; `dfbeta()` the changes,
#' `dfbetas()` them scaled by the leave-one-out sigma and the coefficients'
#' unscaled standard errors. Rows of zero weight are left out, as
#' `lm.influence()` leaves them. The changes need the model matrix, so the
#' data in memory (a fit by [dornel_lm()] on a data frame) and a dense
#' second block. `influence.measures()`, `dffits()` and `covratio()` call
#' `lm.influence()` itself, which needs `lm()`'s QR: they are not available.
#'
#' @param model A least-squares `"dornel_fit"`.
#' @param do.coef Whether to compute the coefficients' changes.
#' @param infl The result of `influence()`.
#' @param ... Unused.
#' @return As `lm.influence()`, `dfbeta()` and `dfbetas()`.
#' @name dornel_influence
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp, mtcars)
#' head(dfbetas(fit))
NULL

#' @rdname dornel_influence
#' @export
influence.dornel_fit <- function(model, do.coef = TRUE, ...) {
  parts <- influence_parts(model)
  positive <- is.na(parts$e) | parts$w > 0
  measures <- influence_measures(parts)
  out <- list(hat = parts$hat[positive])
  if (do.coef) out$coefficients <- coefficient_changes(model, parts)[positive[!is.na(parts$e)], , drop = FALSE]
  c(out, list(sigma = measures$sigma[positive], wt.res = parts$e[positive]))
}

# Each used row's change in the coefficients when it is left out:
# (X'WX)^-1 x_i w_i r_i / (1 - h_i), over the coefficients that are not aliased.
coefficient_changes <- function(model, parts) {
  if (isTRUE(model$system$factor_block)) {
    abort("not_supported", "the coefficients' leave-one-out changes need a dense second block; put the factor in the first block")
  }
  X <- stats::model.matrix(model)
  X <- X[, !is.na(model$coefficients[colnames(X)]), drop = FALSE]
  inverse <- stats::vcov(model, complete = FALSE) / model$sigma^2
  used <- !is.na(parts$e)
  scale <- sqrt(parts$w[used]) * parts$e[used] / (1 - parts$hat[used])
  changes <- (X %*% inverse) * scale
  dimnames(changes) <- list(names(parts$e)[used], colnames(X))
  changes
}

#' @rdname dornel_influence
#' @export
dfbeta.dornel_fit <- function(model, infl = stats::influence(model, do.coef = TRUE), ...) infl$coefficients

#' @rdname dornel_influence
#' @export
dfbetas.dornel_fit <- function(model, infl = stats::influence(model, do.coef = TRUE), ...) {
  unscaled <- diag(stats::vcov(model, complete = FALSE)) / model$sigma^2
  infl$coefficients / outer(infl$sigma, sqrt(unscaled))
}

# car's tests on the residuals, registered when car is loaded, as car's
# methods for lm() fits compute them.

#' @exportS3Method car::outlierTest
outlierTest.dornel_fit <- function(model, cutoff = 0.05, n.max = 10, order = TRUE, labels = names(studentized), ...) {
  studentized <- stats::rstudent(model)
  names(studentized) <- labels
  studentized <- studentized[!is.na(studentized)]
  n <- length(studentized)
  p <- 2 * stats::pt(abs(studentized), model$df.residual - 1, lower.tail = FALSE)
  bonferroni <- n * p
  ord <- if (order) order(bonferroni) else seq_len(n)
  ord <- ord[bonferroni[ord] <= cutoff]
  result <- if (length(ord) == 0L) {
    largest <- which.max(abs(studentized))
    list(rstudent = studentized[largest], p = p[largest], bonf.p = bonferroni[largest], signif = FALSE, cutoff = cutoff)
  } else {
    ord <- utils::head(ord, n.max)
    list(rstudent = studentized[ord], p = p[ord], bonf.p = bonferroni[ord], signif = TRUE, cutoff = cutoff)
  }
  structure(result, class = "outlierTest")
}

#' @exportS3Method car::ncvTest
ncvTest.dornel_fit <- function(model, var.formula, ...) {
  if (!is_least_squares(model)) {
    abort("bad_argument", sprintf("ncvTest() needs a least-squares fit, not %s", fit_label(model)))
  }
  residuals <- stats::residuals(model, type = "pearson")
  scaled <- residuals^2 / (model$df.residual * model$sigma^2 / sum(!is.na(residuals)))
  if (missing(var.formula)) {
    auxiliary <- stats::lm(scaled ~ stats::fitted(model))
    var.formula <- ~ fitted.values
    df <- 1
  } else {
    data <- fit_data(model, "ncvTest() with `var.formula`")
    rows <- match(names(residuals), rownames(data))
    data <- data[rows, , drop = FALSE]
    data$.U <- scaled
    auxiliary <- stats::lm(stats::as.formula(paste(".U ~", deparse1(var.formula[[2L]]))), data = data)
    df <- sum(!is.na(stats::coef(auxiliary))) - 1
  }
  ss <- stats::anova(auxiliary)$"Sum Sq"
  chisq <- (sum(ss) - ss[length(ss)]) / 2
  structure(list(formula = var.formula, formula.name = "Variance", ChiSquare = chisq, Df = df,
                 p = stats::pchisq(chisq, df, lower.tail = FALSE), test = "Non-constant Variance Score Test"),
            class = "chisqTest")
}

#' lm()'s influence measures of a least-squares fit
#'
#' [stats::lm.influence()], [stats::influence.measures()],
#' [stats::dffits()] and [stats::covratio()] read an `lm()` fit's QR
#' decomposition, which a dornel fit does not have. These versions give the
#' same measures for a least-squares `"dornel_fit"` from its hat values,
#' residuals and leave-one-out sigmas (see [influence()][dornel_influence]),
#' and call stats' own functions, unchanged, for any other model: attaching
#' dornel masks stats' functions without changing their answers.
#'
#' @param model A least-squares `"dornel_fit"` (or any model that stats'
#'   functions take).
#' @param do.coef Whether to compute the coefficients' leave-one-out changes.
#' @param infl The result of `lm.influence()` (or `influence()`).
#' @param res Weighted residuals, as [stats::weighted.residuals()] gives them.
#' @param ... Passed to stats' function for models other than dornel fits.
#' @return As stats' functions: for `influence.measures()` an object of
#'   class `"infl"` (`infmat`, `is.inf`, `call`) that `summary()` and
#'   `print()` show.
#' @name lm_influence
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp, mtcars)
#' summary(influence.measures(fit))
#' all.equal(dffits(fit), dffits(lm(mpg ~ wt + hp, mtcars)))
NULL

#' @rdname lm_influence
#' @export
lm.influence <- function(model, do.coef = TRUE, ...) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::lm.influence))
  influence.dornel_fit(model, do.coef = do.coef)
}

#' @rdname lm_influence
#' @export
dffits <- function(model, infl, res) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::dffits))
  if (missing(infl)) infl <- influence.dornel_fit(model, do.coef = FALSE)
  if (missing(res)) res <- stats::weighted.residuals(model)
  stats::dffits(model, infl, res)
}

#' @rdname lm_influence
#' @export
covratio <- function(model, infl, res) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::covratio))
  if (missing(infl)) infl <- influence.dornel_fit(model, do.coef = FALSE)
  if (missing(res)) res <- stats::weighted.residuals(model)
  # lm()'s n is the rows of its QR: those of positive weight.
  n <- length(infl$hat)
  p <- model$rank
  omh <- 1 - infl$hat
  e_star <- res / (infl$sigma * sqrt(omh))
  e_star[is.infinite(e_star)] <- NaN
  1 / (omh * (((n - p - 1) + e_star^2) / (n - p))^p)
}

# Its name reads as a method of influence() to R CMD check, which stats'
# own is exempted from: registered as one too (no object has the class
# "measures"), with the generic's arguments.

#' @rdname lm_influence
#' @export influence.measures
#' @rawNamespace S3method(influence, measures)
influence.measures <- function(model, infl, ...) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::influence.measures))
  if (missing(infl)) infl <- influence.dornel_fit(model, do.coef = TRUE)
  p <- model$rank
  e <- stats::weighted.residuals(model)
  s <- sqrt(sum(e^2, na.rm = TRUE) / model$df.residual)
  unscaled <- diag(stats::vcov(model, complete = FALSE)) / model$sigma^2
  dfbetas <- infl$coefficients / outer(infl$sigma, sqrt(unscaled))
  names <- colnames(infl$coefficients)
  names[names == "(Intercept)"] <- "1_"
  colnames(dfbetas) <- paste0("dfb.", abbreviate(names))
  h <- infl$hat
  dffit <- e * sqrt(h) / (infl$sigma * (1 - h))
  dffit[is.infinite(dffit)] <- NaN
  infmat <- cbind(dfbetas, dffit = dffit, cov.r = (infl$sigma / s)^(2 * p) / (1 - h),
                  cook.d = ((e / (s * (1 - h)))^2 * h) / p, hat = h)
  infmat[is.infinite(infmat)] <- NaN
  rownames(infmat) <- names(e)
  structure(list(infmat = infmat, is.inf = influential_rows(infmat, sum(h > 0)), call = model$call), class = "infl")
}

# influence.measures()'s flags: |dfbetas| > 1, |dffit| > 3 sqrt(k / (n - k)),
# |1 - cov.r| > 3k / (n - k), F(cook.d) > 0.5 and hat > 3k / n.
influential_rows <- function(infmat, n) {
  k <- ncol(infmat) - 4L
  if (n <= k) abort("bad_data", "too few rows with positive hat values for influence measures: n <= k")
  a <- abs(infmat)
  out <- cbind(a[, seq_len(k), drop = FALSE] > 1, a[, k + 1L] > 3 * sqrt(k / (n - k)),
               abs(1 - infmat[, k + 2L]) > (3 * k) / (n - k), stats::pf(infmat[, k + 3L], k, n - k) > 0.5,
               infmat[, k + 4L] > (3 * k) / n)
  attributes(out) <- attributes(infmat)
  out
}

# The caller's call, made to stats' function of the same name: its
# arguments as given, defaults and laziness kept.
stats_call <- function(fun) {
  call <- sys.call(-1L)
  call[[1L]] <- fun
  eval(call, parent.frame(2L))
}
