# Regression diagnostics of least-squares fits, as lm.influence() gives
# them: standardised residuals, Cook's distances and plot.lm()'s plots,
# from the residuals and hat values (read again where the data are not in
# memory).

# Residuals, weighted residuals, hat values, sigma and rank, by row (NA for
# rows that na.exclude left out).
influence_parts <- function(model) {
  if (!is_least_squares(model)) {
    abort("bad_argument", sprintf("regression diagnostics need a least-squares fit, not %s", fit_label(model)), argument = "model")
  }
  # One read of the rows' values for all of them.
  values <- fit_values(model, hat = TRUE)
  hat <- values$hat
  hat[is.na(hat)] <- 0 # as lm.influence(): rows that na.exclude left out
  list(residuals = values$residuals, w = values$w, e = sqrt(values$w) * values$residuals, hat = hat,
       sigma = model$sigma, rank = model$rank, rss = model$rss, df = model$df.residual)
}

# lm.influence()'s measures from the parts: standardised residuals, Cook's
# distances and the leave-one-out sigma; NaN, as lm's, where a hat value
# of 1 makes them infinite (and such a row, whose residual is 0, leaves
# the residual sum of squares as it is).
influence_measures <- function(parts) {
  e <- parts$e
  h <- parts$hat
  s <- parts$sigma
  list(std = finite_or_nan(e / (s * sqrt(1 - h))), cooks = finite_or_nan((e / (s * (1 - h)))^2 * h / parts$rank),
       sigma = sqrt((parts$rss - ifelse(h < 1, e^2 / (1 - h), 0)) / (parts$df - 1)))
}

finite_or_nan <- function(v) replace(v, is.infinite(v), NaN)

#' @export
rstandard.dornel_fit <- function(model, type = c("sd.1", "predictive"), ...) {
  type <- match.arg(type)
  parts <- influence_parts(model)
  # As rstandard.lm(): the predictive (leave-one-out) residuals.
  if (type == "predictive") return(finite_or_nan(parts$e / (1 - parts$hat)))
  influence_measures(parts)$std
}

#' @export
rstudent.dornel_fit <- function(model, ...) {
  parts <- influence_parts(model)
  measures <- influence_measures(parts)
  finite_or_nan(parts$e / (measures$sigma * sqrt(1 - parts$hat)))
}

#' @export
cooks.distance.dornel_fit <- function(model, ...) influence_measures(influence_parts(model))$cooks

#' Diagnostic plots of a least-squares fit
#'
#' The six plots of [stats::plot.lm()], with its arguments and defaults:
#' residuals against fitted values (1), a normal Q-Q plot of the
#' standardised residuals (2), scale-location (3), Cook's distances (4),
#' standardised residuals against leverage with Cook's distance contours
#' (5), and Cook's distances against leverage / (1 - leverage) (6); the
#' `id.n` most extreme rows labelled, rows of zero weight left out. Where
#' the data are not in memory they are read again. Where every row has the
#' same leverage, plot 5 is left out with a message.
#'
#' @param x A least-squares `"dornel_fit"`.
#' @param which Which plots, among 1 to 6.
#' @param caption Captions above the plots, a list of six.
#' @param panel The function that draws each plot's points (by default
#'   [graphics::panel.smooth()] with `iter.smooth` iterations where
#'   `add.smooth`, else [graphics::points()]).
#' @param sub.caption A caption below each plot (one plot a page) or for the
#'   page; by default the fit's call.
#' @param main A title above each plot.
#' @param ask Whether to ask before each new page.
#' @param ... Passed to [graphics::plot()] and `panel`.
#' @param id.n How many of the most extreme rows to label.
#' @param labels.id Their labels, by default the row names.
#' @param cex.id Their size.
#' @param qqline Whether to add a line to the Q-Q plot.
#' @param cook.levels The Cook's distances of the contours in plot 5.
#' @param cook.col,cook.lty The contours' colour and line type.
#' @param cook.legendChanges Changes to the contours' legend, or `NULL` for
#'   none.
#' @param add.smooth,iter.smooth Whether to add a smooth, and its
#'   iterations.
#' @param label.pos Where labels go, left and right of the centre.
#' @param cex.caption,cex.oma.main The captions' sizes.
#' @param extend.ylim.f How far plots 1 and 5 widen their y range for labels.
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am, mtcars)
#' oldpar <- par(mfrow = c(2, 3))
#' plot(fit, which = 1:6)
#' par(oldpar)
plot.dornel_fit <- function(x, which = c(1, 2, 3, 5),
                            caption = list("Residuals vs Fitted", "Normal Q-Q", "Scale-Location", "Cook's distance",
                                           "Residuals vs Leverage", expression("Cook's dist vs Leverage* " * h[ii] / (1 - h[ii]))),
                            panel = if (add.smooth) function(x, y, ...) graphics::panel.smooth(x, y, iter = iter.smooth, ...) else graphics::points,
                            sub.caption = NULL, main = "",
                            ask = prod(graphics::par("mfcol")) < length(which) && grDevices::dev.interactive(), ...,
                            id.n = 3, labels.id = NULL, cex.id = 0.75, qqline = TRUE, cook.levels = c(0.5, 1),
                            cook.col = 8, cook.lty = 2, cook.legendChanges = list(), add.smooth = getOption("add.smooth"),
                            iter.smooth = 3, label.pos = c(4, 2), cex.caption = 1, cex.oma.main = 1.25,
                            extend.ylim.f = 0.08) {
  if (!is.numeric(which) || !all(which %in% 1:6)) abort("bad_argument", "`which` must be among 1 to 6", argument = "which")
  parts <- influence_parts(x)
  measures <- influence_measures(parts)
  # The rows of positive weight, as plot.lm() shows them.
  shown <- !is.na(parts$residuals) & parts$w > 0
  r <- parts$residuals[shown]
  fitted <- kept_values(x, "fitted")[shown]
  hat <- parts$hat[shown]
  cook <- measures$cooks[shown]
  std <- measures$std[shown]
  on_one <- hat >= 1
  if (any(on_one)) {
    warn("leverage_one", sprintf("not plotting observations with leverage one:\n  %s", paste(which(on_one), collapse = ", ")))
    std[on_one] <- NaN
  }
  labels <- if (is.null(labels.id)) names(r) else labels.id[shown]
  n <- length(r)
  id.n <- if (is.null(id.n)) 0L else as.integer(id.n)
  if (id.n < 0L || id.n > n) abort("bad_argument", sprintf("`id.n` must be in 0 to %d", n), argument = "id.n")
  if (is.null(labels)) labels <- as.character(seq_len(n))
  largest <- function(v) if (id.n > 0L) order(-abs(v))[seq_len(id.n)] else integer()
  label_points <- function(px, py, rows, beside = TRUE, usr = graphics::par("usr")) {
    if (length(rows) == 0L) return(invisible())
    position <- if (beside) label.pos[(px > mean(usr[1:2])) + 1L] else 3
    graphics::text(px, py, labels[rows], cex = cex.id, xpd = TRUE, pos = position, offset = 0.25)
  }
  # A label below a negative point starts a third of a line lower.
  below <- function(py) ifelse(py < 0, py - graphics::strheight(" ") / 3, py)
  caption_of <- function(k) if (length(caption) < k) NA_character_ else grDevices::as.graphicsAnnot(caption[[k]])
  if (is.null(sub.caption)) sub.caption <- call_caption(x$call)
  one_figure <- prod(graphics::par("mfcol")) == 1
  # Plot k's caption above it, and the call below it where it has the page.
  annotate <- function(k) {
    if (one_figure) graphics::title(sub = sub.caption, ...)
    graphics::mtext(caption_of(k), 3, 0.25, cex = cex.caption)
  }
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  ylab <- "Standardized residuals"
  widened <- function(v) if (id.n > 0L) grDevices::extendrange(r = range(v, na.rm = TRUE), f = extend.ylim.f) else range(v, na.rm = TRUE)
  if (1 %in% which) {
    graphics::plot(fitted, r, xlab = "Fitted values", ylab = "Residuals", main = main, ylim = widened(r), type = "n", ...)
    panel(fitted, r, ...)
    annotate(1)
    rows <- largest(r)
    label_points(fitted[rows], below(r[rows]), rows)
    graphics::abline(h = 0, lty = 3, col = "gray")
  }
  if (2 %in% which) {
    ylim <- range(std, na.rm = TRUE)
    ylim[2L] <- ylim[2L] + diff(ylim) * 0.075
    qq <- stats::qqnorm(std, main = main, ylab = ylab, ylim = ylim, ...)
    if (qqline) stats::qqline(std, lty = 3, col = "gray50")
    annotate(2)
    rows <- largest(std)
    label_points(qq$x[rows], qq$y[rows], rows)
  }
  if (3 %in% which) {
    root <- sqrt(abs(std))
    graphics::plot(fitted, root, xlab = "Fitted values", ylab = as.expression(substitute(sqrt(abs(YL)), list(YL = as.name(ylab)))),
                   main = main, ylim = c(0, max(root, na.rm = TRUE)), type = "n", ...)
    panel(fitted, root, ...)
    annotate(3)
    rows <- largest(std)
    label_points(fitted[rows], root[rows], rows)
  }
  by_cook <- if (id.n > 0L) order(-cook)[seq_len(id.n)] else integer()
  if (4 %in% which) {
    graphics::plot(cook, type = "h", ylim = c(0, if (id.n > 0L) cook[by_cook[1L]] * 1.075 else max(cook, na.rm = TRUE)),
                   main = main, xlab = "Obs. number", ylab = "Cook's distance", ...)
    annotate(4)
    label_points(by_cook, cook[by_cook], by_cook, beside = FALSE)
  }
  hat_range <- range(hat, na.rm = TRUE)
  if (5 %in% which && (all(hat_range == 0) || diff(hat_range) < 1e-10 * mean(hat, na.rm = TRUE))) {
    message(sprintf("hat values (leverages) are all = %s: no plot no. 5", format(mean(hat_range))))
    graphics::frame()
  } else if (5 %in% which) {
    leverage <- replace(hat, hat >= 1, NA)
    graphics::plot(leverage, std, xlim = c(0, max(leverage, na.rm = TRUE)), ylim = widened(std), main = main,
                   xlab = "Leverage", ylab = ylab, type = "n", ...)
    panel(leverage, std, ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    annotate(5)
    if (length(cook.levels)) cook_contours(x$rank, hat_range, cook.levels, cook.lty, cook.col, cook.legendChanges, cex.id)
    label_points(leverage[by_cook], below(std[by_cook]), by_cook)
  }
  if (6 %in% which) {
    g <- hat / (1 - hat)
    g[on_one] <- NaN
    graphics::plot(g, cook, xlim = c(0, max(g, na.rm = TRUE)), ylim = c(0, max(cook, na.rm = TRUE) * 1.025), main = main,
                   ylab = "Cook's distance", xlab = expression("Leverage  " * h[ii]), xaxt = "n", type = "n", ...)
    panel(g, cook, ...)
    ticks <- pretty(hat)
    graphics::axis(1, at = ticks / (1 - ticks), labels = paste(ticks))
    annotate(6)
    leverage_contours(x$rank, cook, g, cook.lty)
    label_points(g[by_cook], cook[by_cook], by_cook)
  }
  if (!one_figure && graphics::par("oma")[3L] >= 1) graphics::mtext(sub.caption, outer = TRUE, cex = cex.oma.main)
  invisible(x)
}

# The fit's call with its formula alone, shortened to a line, as plot.lm()
# writes it below a plot.
call_caption <- function(call) {
  if (is.null(call)) return("")
  at <- match("formula", names(call))
  if (!is.na(at)) {
    call <- call[c(1L, at)]
    names(call)[2L] <- ""
  }
  text <- deparse(call, 80)
  if (length(text) > 1L || nchar(text[1L], "c") > 75L) paste(substr(text[1L], 1L, min(75L, nchar(text[1L], "c"))), "...") else text[1L]
}

# Plot 5's contours of equal Cook's distance: standardised residual
# +/- sqrt(level p (1 - h) / h), their legend and their levels on the right.
cook_contours <- function(p, hat_range, levels, lty, col, legend_changes, cex) {
  right <- graphics::par("usr")[2L]
  h <- seq.int(min(hat_range[1L], hat_range[2L] / 100), right, length.out = 101)
  for (level in levels) {
    bound <- sqrt(level * p * (1 - h) / h)
    graphics::lines(h, bound, lty = lty, col = col)
    graphics::lines(h, -bound, lty = lty, col = col)
  }
  if (!is.null(legend_changes)) {
    do.call(graphics::legend, utils::modifyList(list(x = "bottomleft", legend = "Cook's distance", lty = lty, col = col,
                                                     text.col = col, bty = "n", x.intersp = 1 / 4, y.intersp = 1 / 8),
                                                legend_changes))
  }
  at <- sqrt(levels) * sqrt(p * (1 - min(0.99, right)) / min(0.99, right))
  graphics::axis(4, at = c(-rev(at), at), labels = paste(c(rev(levels), levels)), mgp = c(0.25, 0.25, 0), las = 2,
                 tck = 0, cex.axis = cex, col.axis = col)
}

# Plot 6's lines of equal standardised residual through the origin, each
# labelled where it leaves the plot.
leverage_contours <- function(p, cook, g, lty) {
  values <- pretty(sqrt(p * cook / g), 5)
  usr <- graphics::par("usr")
  for (value in values) {
    slope <- value^2
    if (p * usr[4L] > slope * usr[2L]) {
      x_at <- usr[2L] + graphics::strwidth(" ") / 3
      graphics::abline(0, slope, lty = lty)
      graphics::text(x_at, slope * x_at / p, paste(value), adj = 0, xpd = TRUE)
    } else {
      y_at <- usr[4L] - 1.5 * graphics::strheight(" ")
      graphics::lines(c(0, p * y_at / slope), c(0, y_at), lty = lty)
      graphics::text(p * y_at / slope, usr[4L] - 0.8 * graphics::strheight(" "), paste(value), adj = 0.5, xpd = TRUE)
    }
  }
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
  if (eliminates_groups(model$layout$second)) {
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
  infl$coefficients / outer(infl$sigma, sqrt(unscaled_variances(model)))
}

# The diagonal of (X'WX)^-1 over the coefficients that are not aliased.
unscaled_variances <- function(model) UseMethod("unscaled_variances")
#' @export
unscaled_variances.dornel_fit <- function(model) diag(stats::vcov(model, complete = FALSE)) / model$sigma^2
#' @export
unscaled_variances.dornel_glm <- function(model) {
  kept <- !is.na(model$coefficients)
  diag(model$cov.unscaled)[kept]
}

# car's tests on the residuals, registered when car is loaded, as car's
# methods for lm() fits compute them.

#' @exportS3Method car::outlierTest
outlierTest.dornel_fit <- function(model, cutoff = 0.05, n.max = 10, order = TRUE, labels = names(studentized), ...) {
  studentized <- stats::rstudent(model)
  names(studentized) <- labels
  studentized <- studentized[!is.na(studentized)]
  n <- length(studentized)
  # car's test of a glm() fit is normal, whatever the family.
  p <- if (inherits(model, "dornel_glm")) 2 * stats::pnorm(abs(studentized), lower.tail = FALSE) else
    2 * stats::pt(abs(studentized), model$df.residual - 1, lower.tail = FALSE)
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
    abort("bad_argument", sprintf("ncvTest() needs a least-squares fit, not %s", fit_label(model)), argument = "model")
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

# stats' versions read a glm() fit's QR, which a dornel_glm() fit has not.
refuse_glm_influence <- function(model, what) {
  if (!inherits(model, "dornel_glm")) return(invisible())
  abort("not_supported", sprintf("%s of a dornel_glm() fit is not supported: influence(), hatvalues(), rstandard(), rstudent(), cooks.distance() and dfbeta() give glm()'s",
                                 what))
}

#' @rdname lm_influence
#' @export
lm.influence <- function(model, do.coef = TRUE, ...) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::lm.influence, match.call(), model, parent.frame()))
  refuse_glm_influence(model, "lm.influence()")
  influence.dornel_fit(model, do.coef = do.coef)
}

#' @rdname lm_influence
#' @export
dffits <- function(model, infl, res) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::dffits, match.call(), model, parent.frame()))
  refuse_glm_influence(model, "dffits()")
  if (missing(infl)) infl <- influence.dornel_fit(model, do.coef = FALSE)
  if (missing(res)) res <- stats::weighted.residuals(model)
  stats::dffits(model, infl, res)
}

#' @rdname lm_influence
#' @export
covratio <- function(model, infl, res) {
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::covratio, match.call(), model, parent.frame()))
  refuse_glm_influence(model, "covratio()")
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
  if (!inherits(model, "dornel_fit")) return(stats_call(stats::influence.measures, match.call(), model, parent.frame()))
  refuse_glm_influence(model, "influence.measures()")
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
# arguments as given (the others take stats' defaults), the model as
# already evaluated.
stats_call <- function(fun, call, model, env) {
  call[[1L]] <- fun
  call$model <- model
  eval(call, env)
}
