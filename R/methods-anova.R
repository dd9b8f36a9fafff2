# Analysis of variance and model comparison from the statistics alone: each
# nested fit is a solve of part of the same equations, with no new pass.

#' Analysis of variance tables and model comparison
#'
#' One least-squares fit: the sequential table of `anova.lm()`, terms in the
#' order of the fit's columns (the first block's, then the second block's),
#' each term's sum of squares from the nested fits that the statistics give.
#' Several fits: for least squares the F tests of `anova.lm()`; where a fit is
#' REML or ML, the likelihood-ratio tests of lme4's `anova()`, REML fits
#' refitted by ML first (from their statistics), as lme4 does. Fits must be
#' of the same data (the same rows, response and weights) and nested.
#'
#' @param object A `"dornel_fit"`.
#' @param ... Further fits to compare with `object`.
#' @return An object of class `"anova"`, as `anova.lm()` returns.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am, mtcars)
#' anova(fit)
#' anova(dornel_lm(mpg ~ wt, mtcars), fit)
anova.dornel_fit <- function(object, ...) {
  others <- list(...)
  if (length(others) == 0L) return(sequential_anova(object))
  fits <- c(list(object), others)
  if (!all(vapply(fits, inherits, NA, "dornel_fit")) || any(vapply(fits, inherits, NA, "dornel_glm"))) {
    abort("bad_argument", "anova() compares linear fits (dornel_lm(), fit_stats()) with linear fits, and dornel_glm() fits with dornel_glm() fits", argument = "...")
  }
  labels <- vapply(as.list(match.call())[-1L], deparse1, "")
  check_comparable(fits)
  if (any(vapply(fits, is_mixed, NA))) likelihood_ratio_table(fits, labels) else f_test_table(fits)
}

sequential_anova <- function(object) {
  if (!is_least_squares(object)) {
    abort("bad_argument", sprintf("anova() of one fit needs least squares, not %s; compare fits with anova(fit0, fit)",
                                  fit_label(object)), argument = "object")
  }
  sys <- fit_system(object)
  labels <- c(attr(object$layout$terms_x, "term.labels"), attr(object$layout$terms_z, "term.labels"))
  assign <- dense_assign(object)
  before <- nested_fit(sys, assign <= 0L, object$tol)
  rows <- matrix(numeric(), 0L, 2L)
  for (j in seq_along(labels)) {
    after <- if (j > max(assign)) list(rss = object$rss, rank = object$rank) else nested_fit(sys, assign <= j, object$tol)
    rows <- rbind(rows, c(after$rank - before$rank, before$rss - after$rss))
    before <- after
  }
  table <- data.frame(Df = c(rows[, 1L], object$df.residual), `Sum Sq` = c(rows[, 2L], object$rss),
                      check.names = FALSE, row.names = c(labels, "Residuals"))
  table <- table[c(rows[, 1L] > 0, TRUE), , drop = FALSE]
  table$`Mean Sq` <- table$`Sum Sq` / table$Df
  scale <- object$rss / object$df.residual
  terms <- seq_len(nrow(table) - 1L)
  table$`F value` <- c(table$`Mean Sq`[terms] / scale, NA)
  table$`Pr(>F)` <- c(stats::pf(table$`F value`[terms], table$Df[terms], object$df.residual, lower.tail = FALSE), NA)
  structure(table, heading = c("Analysis of Variance Table\n", sprintf("Response: %s", object$layout$response)),
            class = c("anova", "data.frame"))
}

# Each dense column's term, numbered over the first block's terms and then
# a dense second block's, as model.matrix()'s "assign".
dense_assign <- function(object) {
  layout <- object$layout
  c(object$coding$x$assign,
    if (length(z_term_labels(layout$second, layout))) length(attr(layout$terms_x, "term.labels")) + object$coding$z$assign)
}

# The terms of the dense columns, first block's then a dense second block's.
dense_labels <- function(layout) {
  c(attr(layout$terms_x, "term.labels"), z_term_labels(layout$second, layout))
}

# Least squares on the dense columns in `use`: the residual sum of squares
# and the rank.
nested_fit <- function(sys, use, tol) {
  if (!any(use)) return(list(rss = sys$yy, rank = 0L))
  ch <- scaled_cholesky(sys$A[use, use, drop = FALSE], tol)
  theta <- factor_solve(ch, sys$r[use])
  list(rss = max(0, sys$yy - sum(theta * sys$r[use], na.rm = TRUE)), rank = sum(ch$keep))
}

# Fits of the same rows, response and weights, each nested in the next (in
# either order; least-squares fits that are not are said to be so).
check_comparable <- function(fits) {
  check_same_data(fits)
  terms <- lapply(fits, function(fit) c(if (fit$layout$intercept) "(Intercept)", labels(stats::terms(fit)),
                                        if (is_mixed(fit)) paste("|", attr(fit$layout$terms_z, "term.labels"))))
  for (i in seq_along(fits)[-1L]) {
    a <- terms[[i - 1L]]
    b <- terms[[i]]
    if (!all(a %in% b) && !all(b %in% a)) {
      # As anova.lm(), least-squares fits get their F test all the same.
      if (!all(vapply(fits, is_least_squares, NA))) {
        abort("incompatible_fits", sprintf("model %d and model %d are not nested: neither has all the terms of the other", i - 1L, i))
      }
      inform("not_nested", sprintf("model %d and model %d are not nested (neither has all the terms of the other): their F test is anova.lm()'s, not a test of one model within the other",
                                   i - 1L, i))
    }
  }
}

# Fits of the same rows, response and weights.
check_same_data <- function(fits) {
  fingerprint <- function(fit) {
    sys <- fit$system
    k <- length(sys$shift)
    c(fit$nobs, fit$weight_sum, fit$sum_log_weights, sys$shift[k] + sys$centre[k], fit$stats$S[nrow(fit$stats$S), ncol(fit$stats$S)])
  }
  first <- fingerprint(fits[[1L]])
  for (fit in fits[-1L]) {
    other <- fingerprint(fit)
    if (fits[[1L]]$layout$response != fit$layout$response ||
        any(abs(other - first) > 1e-8 * pmax(abs(first), 1))) {
      abort("incompatible_fits", "the fits are not of the same data: their rows, response or weights differ")
    }
  }
}

f_test_table <- function(fits) {
  if (!all(vapply(fits, is_least_squares, NA))) {
    abort("bad_argument", "anova() compares least-squares fits by F tests and REML or ML fits by likelihood ratios; ridge fits have neither", argument = "...")
  }
  rdf <- vapply(fits, `[[`, 1, "df.residual")
  rss <- vapply(fits, `[[`, 1, "rss")
  big <- order(rdf)[1L]
  scale <- rss[big] / rdf[big]
  df <- c(NA, -diff(rdf))
  ss <- c(NA, -diff(rss))
  f <- ss / df / scale
  f[!is.na(df) & df == 0] <- NA
  table <- data.frame(Res.Df = rdf, RSS = rss, Df = df, `Sum of Sq` = ss, F = f,
                      `Pr(>F)` = stats::pf(f, abs(df), rdf[big], lower.tail = FALSE), check.names = FALSE,
                      row.names = as.character(seq_along(fits)))
  formulas <- vapply(fits, function(fit) shown_formula(fit$layout$formula), "")
  structure(table, heading = c("Analysis of Variance Table\n", paste0("Model ", seq_along(fits), ": ", formulas, collapse = "\n")),
            class = c("anova", "data.frame"))
}

likelihood_ratio_table <- function(fits, labels) {
  if (any(vapply(fits, inherits, NA, what = "dornel_ridge"))) {
    abort("bad_argument", "anova() cannot compare a ridge fit by likelihood: its penalty is not a likelihood's", argument = "...")
  }
  refits <- lapply(fits, ml_refit)
  if (!all(vapply(refits, is.null, NA))) inform("refit_ml", "refitting model(s) with ML (instead of REML)")
  logliks <- Map(function(fit, refit) stats::logLik(if (is.null(refit)) fit else refit), fits, refits)
  npar <- vapply(logliks, attr, 1, "df")
  ll <- vapply(logliks, as.numeric, 1)
  n <- fits[[1L]]$nobs
  order <- order(npar)
  npar <- npar[order]
  ll <- ll[order]
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  table <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar, BIC = -2 * ll + log(n) * npar, logLik = ll,
                      deviance = -2 * ll, Chisq = chisq, Df = df,
                      `Pr(>Chisq)` = stats::pchisq(chisq, df, lower.tail = FALSE), check.names = FALSE,
                      row.names = labels[order])
  formulas <- vapply(fits[order], function(fit) shown_formula(fit$layout$formula), "")
  data <- fits[[1L]]$call$data
  structure(table, heading = c(sprintf("Data: %s\nModels:", if (is.null(data)) "the same rows" else deparse1(data)), paste0(labels[order], ": ", formulas, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# The maximised likelihood, a REML fit's refitted by ML from its statistics.
ml_loglik <- function(fit) {
  refit <- ml_refit(fit)
  stats::logLik(if (is.null(refit)) fit else refit)
}

#' @export
extractAIC.dornel_fit <- function(fit, scale = 0, k = 2, ...) {
  if (is_mixed(fit)) {
    loglik <- ml_loglik(fit)
    edf <- attr(loglik, "df")
    return(c(edf, -2 * as.numeric(loglik) + k * edf))
  }
  n <- fit$nobs
  edf <- n - fit$df.residual
  dev <- if (scale > 0) fit$rss / scale - n else n * log(fit$rss / n)
  c(edf, dev + k * edf)
}

# As extractAIC() of a glm() fit: its n counts the rows of zero weight.
#' @export
extractAIC.dornel_glm <- function(fit, scale = 0, k = 2, ...) {
  edf <- fit$nobs + fit$stats$zero_weights - fit$df.residual
  c(edf, fit$aic + (k - 2) * edf)
}

#' @exportS3Method car::Anova
Anova.dornel_fit <- function(mod, ..., white.adjust = FALSE) {
  if (!is_least_squares(mod)) return(NextMethod())
  if (!isFALSE(white.adjust)) {
    # As car's Anova.lm(): F tests with a heteroskedasticity-consistent covariance.
    type <- if (isTRUE(white.adjust)) "HC3" else toupper(match.arg(white.adjust, c("hc3", "hc0", "hc1", "hc2")))
    return(NextMethod(test.statistic = "F", vcov. = stats::vcov(mod, type = type, complete = FALSE)))
  }
  # A least-squares fit gets lm()'s table: F tests, whose sums of squares
  # are F times the degrees of freedom times sigma^2.
  table <- NextMethod(test.statistic = "F")
  terms <- seq_len(nrow(table) - 1L)
  out <- data.frame(`Sum Sq` = c(table$F[terms] * table$Df[terms] * mod$sigma^2, mod$rss), Df = table$Df,
                    `F value` = table$F, `Pr(>F)` = table$`Pr(>F)`, check.names = FALSE, row.names = rownames(table))
  structure(out, heading = sub("Analysis of Deviance", "Anova", attr(table, "heading")), class = c("anova", "data.frame"))
}

# lmtest's and car's Wald tests of least-squares fits are F tests, as for lm().

#' @exportS3Method lmtest::waldtest
waldtest.dornel_fit <- function(object, ..., test = c("F", "Chisq")) {
  test <- match.arg(test)
  # Called as lmtest's lm method calls it: waldtest() refits the updated
  # models in its caller's frame, counted from here.
  lmtest::waldtest.default(object, ..., test = if (is.finite(test_df(object))) test else "Chisq")
}

# A GLM's test is car's default method's, as for a glm() fit.
#' @exportS3Method car::linearHypothesis
linearHypothesis.dornel_glm <- function(model, ...) car::linearHypothesis.default(model, ...)

#' @exportS3Method car::linearHypothesis
linearHypothesis.dornel_fit <- function(model, ..., test = c("F", "Chisq")) {
  test <- match.arg(test)
  if (!is_least_squares(model)) return(NextMethod(test = "Chisq"))
  table <- NextMethod(test = test)
  if (!is.null(list(...)$vcov.)) return(table)
  # As car's method for lm(): the residual sums of squares of the
  # restricted and the full model, from the test's statistic.
  ssh <- table[2L, test] * if (test == "F") abs(table[2L, "Df"]) else 1
  rss <- c(model$rss + ssh * model$rss / table[2L, "Res.Df"], model$rss)
  out <- cbind(table, RSS = rss, `Sum of Sq` = c(NA, abs(diff(rss))))[, c(1L, 5L, 2L, 6L, 3L, 4L)]
  structure(out, heading = attr(table, "heading"), value = attr(table, "value"), vcov = attr(table, "vcov"),
            class = c("anova", "data.frame"))
}

#' @export
drop1.dornel_fit <- function(object, scope, scale = 0, all.cols = TRUE, test = c("none", "Chisq", "F"), k = 2, ...) {
  test <- match.arg(test)
  # Least squares with dense blocks: lm()'s table, each deletion a nested
  # solve of the same equations. Other fits refit, as drop1() does.
  if (!is_least_squares(object) || eliminates_groups(object$layout$second)) return(NextMethod())
  layout <- object$layout
  labels <- dense_labels(layout)
  assign <- dense_assign(object)
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) scope <- attr(stats::terms(stats::update.formula(stats::formula(object), scope)), "term.labels")
    if (!all(scope %in% labels)) abort("bad_argument", "`scope` is not a subset of the model's terms", argument = "scope")
  }
  sys <- fit_system(object)
  nested <- lapply(scope, function(term) nested_fit(sys, assign != match(term, labels), object$tol))
  n <- object$nobs + object$stats$zero_weights # as lm() counts the rows of its model matrix
  dfs <- c(object$rank, vapply(nested, `[[`, 1, "rank"))
  rss <- c(object$rss, vapply(nested, `[[`, 1, "rss"))
  aic <- if (scale > 0) rss / scale - n + k * dfs else n * log(rss / n) + k * dfs
  dfs <- dfs[1L] - dfs
  dfs[1L] <- NA
  table <- data.frame(Df = dfs, `Sum of Sq` = c(NA, rss[-1L] - rss[1L]), RSS = rss, AIC = aic,
                      row.names = c("<none>", scope), check.names = FALSE)
  if (scale > 0) names(table) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    dev <- if (scale > 0) table$`Sum of Sq` / scale else n * log(rss / n) - n * log(rss[1L] / n)
    dev[1L] <- NA
    table$`Pr(>Chi)` <- stats::pchisq(dev, dfs, lower.tail = FALSE)
  } else if (test == "F") {
    f <- (table$`Sum of Sq` / dfs) / (rss[1L] / object$df.residual)
    f[!is.na(dfs) & dfs < 1e-4] <- NA
    table$`F value` <- f
    table$`Pr(>F)` <- stats::pf(f, dfs, object$df.residual, lower.tail = FALSE)
  }
  structure(table, heading = c("Single term deletions", "\nModel:", deparse(stats::formula(object)),
                               if (scale > 0) paste("\nscale: ", format(scale), "\n")),
            class = c("anova", "data.frame"))
}

# add1() as add1.lm() computes it: the model with every term of the scope
# is fitted once (one pass over the data, on the rows complete for all its
# terms, as lm()'s combined fit), and each addition is a nested solve of its
# equations. Other fits go to add1.default().
#' @export
add1.dornel_fit <- function(object, scope, scale = 0, test = c("none", "Chisq", "F"), x = NULL, k = 2, ...) {
  test <- match.arg(test)
  if (!is_least_squares(object) || eliminates_groups(object$layout$second)) return(NextMethod())
  if (missing(scope) || is.null(scope)) abort("bad_argument", "`scope` must give the terms to add", argument = "scope")
  if (!is.character(scope)) scope <- stats::add.scope(stats::terms(object), stats::update.formula(stats::formula(object), scope))
  if (length(scope) == 0L) abort("bad_argument", "`scope` adds no terms to the model", argument = "scope")
  # Evaluated where the model's formula was written, as add1.lm() finds its data.
  combined <- eval(stats::update(object, stats::as.formula(paste("~ . +", paste(scope, collapse = " + "))), evaluate = FALSE),
                   object$formula_env)
  old_n <- object$nobs + object$stats$zero_weights
  n <- combined$nobs + combined$stats$zero_weights
  if (n < old_n) warn("combined_rows", sprintf("using the %d/%d rows from a combined fit", n, old_n))
  layout <- combined$layout
  labels <- dense_labels(layout)
  sorted <- function(labels) vapply(strsplit(labels, ":", fixed = TRUE), function(v) paste(sort(v), collapse = ":"), "")
  assign <- dense_assign(combined)
  old_terms <- attr(stats::terms(object), "term.labels")
  base <- assign == 0L | assign %in% match(sorted(old_terms), sorted(labels))
  sys <- fit_system(combined)
  fits <- c(list(nested_fit(sys, base, object$tol)),
            lapply(scope, function(term) nested_fit(sys, base | assign %in% match(sorted(term), sorted(labels)), object$tol)))
  dfs <- vapply(fits, `[[`, 1, "rank")
  rss <- vapply(fits, `[[`, 1, "rss")
  aic <- if (scale > 0) rss / scale - n + k * dfs else n * log(rss / n) + k * dfs
  dfs <- dfs - dfs[1L]
  dfs[1L] <- NA
  table <- data.frame(Df = dfs, `Sum of Sq` = c(NA, rss[1L] - rss[-1L]), RSS = rss, AIC = aic,
                      row.names = c("<none>", scope), check.names = FALSE)
  if (scale > 0) names(table) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    dev <- if (scale > 0) table$`Sum of Sq` / scale else (n * log(rss / n))[1L] - n * log(rss / n)
    dev[1L] <- NA
    table$`Pr(>Chi)` <- stats::pchisq(dev, ifelse(dfs > 0, dfs, NA), lower.tail = FALSE)
  } else if (test == "F") {
    # As add1.lm(): the residual degrees of freedom of the model given.
    rdf <- object$df.residual
    f <- (table$`Sum of Sq` / dfs) / ((rss[1L] - table$`Sum of Sq`) / (rdf - dfs))
    f[!is.na(dfs) & dfs < .Machine$double.eps] <- NA
    table$`F value` <- f
    table$`Pr(>F)` <- stats::pf(f, dfs, rdf - dfs, lower.tail = FALSE)
  }
  structure(table, heading = c("Single term additions", "\nModel:", deparse(stats::formula(object)),
                               if (scale > 0) paste("\nscale: ", format(scale), "\n")),
            class = c("anova", "data.frame"))
}

# multcomp's simultaneous tests of a least-squares fit are t tests with its
# residual degrees of freedom, as it makes them for lm() (it knows lm's
# class only); GLMs get its z tests, as glm() fits do.

#' @exportS3Method multcomp::modelparm
modelparm.dornel_fit <- function(model, coef. = stats::coef, vcov. = function(x) stats::vcov(x, complete = FALSE), df = NULL, ...) {
  if (is.null(df) && is_least_squares(model)) df <- model$df.residual
  NextMethod(coef. = coef., vcov. = vcov., df = df)
}
