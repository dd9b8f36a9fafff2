# Methods for "dornel_fit" objects, in lm()'s and lme4's vocabulary. A
# fit's class says what it is (fit-kind.R): "dornel_ls" (least squares),
# "dornel_ridge", "dornel_mixed" (REML or ML) or "dornel_glm", each also
# "dornel_fit"; methods differ where the fits do.

#' @export
print.dornel_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-block linear model (", fit_label(x), ")\n", sep = "")
  cat("  ", shown_formula(x$layout$formula), "\n\n", sep = "")
  cat("Coefficients:\n")
  print(x$coefficients, digits = digits)
  invisible(x)
}

#' @export
print.dornel_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-block linear model (", fit_label(x), ")\n", sep = "")
  cat("  ", shown_formula(x$layout$formula), "\n\n", sep = "")
  cat("Fixed effects:\n")
  print(x$coefficients[seq_len(x$system$p)], digits = digits)
  cat(sprintf("\nsigma_u = %s, sigma = %s, lambda = %s; %d groups/columns in the second block\n",
              format(x$sigma_u, digits = digits), format(x$sigma, digits = digits),
              format(x$lambda, digits = digits), x$n_groups))
  invisible(x)
}

#' @export
coef.dornel_fit <- function(object, ...) object$coefficients

#' @export
sigma.dornel_fit <- function(object, ...) object$sigma

# As stats' sigma() of a glm() fit: the deviance over n less the
# coefficients.
#' @export
sigma.dornel_glm <- function(object, ...) sqrt(object$deviance / (object$nobs - length(object$coefficients)))

#' @export
nobs.dornel_fit <- function(object, ...) object$nobs

#' @export
df.residual.dornel_fit <- function(object, ...) object$df.residual

#' @export
logLik.dornel_fit <- function(object, ...) {
  structure(object$loglik, nall = object$nobs, nobs = object$nobs, df = object$loglik_df, class = "logLik")
}

# The covariance a caller chose: NULL for the classical one, a type of
# vcov() ("HC1", ...), a function of the fit (sandwich::vcovHC) or a matrix.
chosen_vcov <- function(object, vcov) {
  if (is.null(vcov)) return(object$vcov)
  if (is.character(vcov)) return(stats::vcov(object, type = vcov))
  if (is.function(vcov)) vcov <- vcov(object)
  if (!is.matrix(vcov) || !identical(dim(vcov), dim(object$vcov))) {
    abort("bad_argument", sprintf("`vcov` must be a type of vcov() (\"HC1\", ...), a function of the fit or a %d x %d matrix",
                                  nrow(object$vcov), ncol(object$vcov)), argument = "vcov")
  }
  vcov
}

# Estimates and standard errors of the coefficients that vcov() covers.
coefficient_table <- function(object, V = object$vcov) {
  estimate <- object$coefficients[rownames(V)]
  se <- sqrt(diag(V))
  table <- cbind(Estimate = estimate, `Std. Error` = se, `t value` = estimate / se)
  if (is.finite(test_df(object))) {
    table <- cbind(table, `Pr(>|t|)` = 2 * stats::pt(abs(table[, 3L]), test_df(object), lower.tail = FALSE))
  }
  table
}

#' @export
confint.dornel_fit <- function(object, parm, level = 0.95, vcov = NULL, ...) {
  table <- coefficient_table(object, chosen_vcov(object, vcov))
  if (!missing(parm)) table <- table[parm, , drop = FALSE]
  a <- (1 - level) / 2
  quantile <- stats::qt(1 - a, test_df(object))
  out <- table[, 1L] + outer(table[, 2L], c(-quantile, quantile))
  colnames(out) <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  rownames(out) <- rownames(table)
  out
}

#' Summary of a two-block fit
#'
#' @param object A `"dornel_fit"`.
#' @param vcov The coefficients' covariance: `NULL` for the classical one, a
#'   `type` of [vcov.dornel_fit()] such as `"HC1"`, a function of the fit
#'   (such as `sandwich::vcovHC`) or a matrix (such as
#'   `vcov(fit, type = "CL", cluster = ~ g)`).
#' @param ... Unused.
#' @return An object of class `"summary.dornel_fit"` with the fields of
#'   `summary.lm()` where they apply: `coefficients` (the table of the
#'   coefficients that are not aliased, with `lm()`'s columns), `aliased` (a
#'   named logical vector), `sigma`, `df`, `r.squared`, `adj.r.squared`,
#'   `fstatistic` (least squares with an intercept) and `cov.unscaled`; for
#'   REML and ML fits `coefficients` is the fixed effects' table and
#'   `variance_components` holds the variances and standard deviations.
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp, mtcars)
#' summary(fit)$coefficients
#' all.equal(summary(fit)$r.squared, summary(lm(mpg ~ wt + hp, mtcars))$r.squared)
#' @export
summary.dornel_fit <- function(object, vcov = NULL, ...) {
  out <- object[c("method", "lambda", "sigma", "sigma_u", "df.residual", "r.squared", "adj.r.squared",
                  "condition", "refined", "nobs", "loglik", "n_groups", "search", "layout")]
  table <- coefficient_table(object, chosen_vcov(object, vcov))
  estimable <- !is.na(table[, 1L])
  out$coefficients <- table[estimable, , drop = FALSE]
  out$aliased <- stats::setNames(!estimable, rownames(table))
  out$label <- fit_label(object)
  out$least_squares <- is_least_squares(object)
  out$mixed <- is_mixed(object)
  if (out$mixed) out$criterion <- criterion_label(object)
  out$vcov_given <- !is.null(vcov)
  out$df <- c(object$rank, object$df.residual, length(object$coefficients))
  out$cov.unscaled <- object$vcov[estimable, estimable, drop = FALSE] / object$sigma^2
  # As summary.lm(): the weighted residuals, where the data are in memory
  # (elsewhere they would cost a pass).
  if (is_least_squares(object) && !is.null(object$data)) {
    r <- stats::residuals(object, type = "pearson")
    out$residuals <- r[!is.na(r)]
    out$weighted <- !is.null(object$layout$weights)
  }
  # With an intercept the F test is against the intercept alone, without
  # one against the zero model, as summary.lm() gives it.
  df_model <- object$rank - as.integer(object$layout$intercept)
  if (is_least_squares(object) && df_model > 0L) {
    out$fstatistic <- c(value = (object$r.squared / df_model) / ((1 - object$r.squared) / object$df.residual),
                        numdf = df_model, dendf = object$df.residual)
  }
  if (is_mixed(object)) {
    out$variance_components <- data.frame(Variance = c(object$sigma_u^2, object$sigma^2),
                                          Std.Dev. = c(object$sigma_u, object$sigma),
                                          row.names = c("second block", "residual"))
  }
  structure(out, class = "summary.dornel_fit")
}

#' @export
print.summary.dornel_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Two-block linear model (", x$label, ")\n", sep = "")
  cat("  ", shown_formula(x$layout$formula), "\n\n", sep = "")
  reml <- x$mixed
  if (!is.null(x$residuals)) print_residual_quantiles(x$residuals, x$df.residual, x$weighted, digits)
  cat(if (reml) "Fixed effects" else "Coefficients", if (isTRUE(x$vcov_given)) " (standard errors from the covariance given)", ":\n", sep = "")
  aliased <- names(which(x$aliased))
  if (length(aliased) > 0L) cat(sprintf("(%d not defined because of singularities: %s)\n",
                                        length(aliased), paste(aliased, collapse = ", ")))
  stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = x$least_squares, ...)
  cat("\n")
  if (reml) {
    cat("Variance components:\n")
    print(x$variance_components, digits = digits)
    cat(sprintf("lambda = sigma^2 / sigma_u^2 = %s; %s = %s%s\n", format(x$lambda, digits = digits),
                x$criterion,
                format(-2 * x$loglik, digits = digits + 2),
                if (x$search$on_bound != "none") sprintf(" (on the %s bound of the search)", x$search$on_bound) else ""))
  } else {
    cat(sprintf("Residual standard error: %s on %s degrees of freedom\n", format(x$sigma, digits = digits),
                format(x$df.residual, digits = digits)))
  }
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat(sprintf("Multiple R-squared:  %s,\tAdjusted R-squared:  %s\n", formatC(x$r.squared, digits = digits),
                formatC(x$adj.r.squared, digits = digits)))
    cat(sprintf("F-statistic: %s on %d and %s DF,  p-value: %s\n", formatC(f[["value"]], digits = digits),
                as.integer(f[["numdf"]]), format(f[["dendf"]]),
                format.pval(stats::pf(f[["value"]], f[["numdf"]], f[["dendf"]], lower.tail = FALSE), digits = digits)))
  }
  cat(sprintf("%s observations; condition number of the scaled equations %s%s\n", format(x$nobs, big.mark = ","),
              format(x$condition, digits = 3), if (x$refined) ", refined on the data" else ""))
  invisible(x)
}

# As print.summary.lm(): the residuals' quantiles, or the residuals
# themselves where there are few.
print_residual_quantiles <- function(r, rdf, weighted, digits) {
  cat(if (weighted) "Weighted ", "Residuals:\n", sep = "")
  if (rdf > 5L) {
    print(structure(zapsmall(stats::quantile(r), digits + 1L), names = c("Min", "1Q", "Median", "3Q", "Max")),
          digits = digits)
  } else if (rdf > 0L) {
    print(r, digits = digits)
  } else {
    cat("ALL", length(r), "residuals are 0: no residual degrees of freedom!\n")
  }
  cat("\n")
}

#' @export
deviance.dornel_fit <- function(object, ...) object$rss

#' @export
deviance.dornel_mixed <- function(object, ...) -2 * object$loglik

# A level that has no rows in the fitted data has no coefficient.
check_used_levels <- function(predictor, layout, blocks) {
  for (name in names(blocks$level_counts)) {
    if (layout$factors[[name]]$kind == "logical") next
    new <- blocks$level_counts[[name]] > 0 & predictor$level_counts[[name]] == 0
    if (any(new)) {
      levels <- layout$factors[[name]]$levels[new]
      abort("unseen_level", sprintf("newdata: variable '%s' has level%s %s, which the fitted data do not have",
                                    name, if (length(levels) > 1L) "s" else "",
                                    column_list(paste0("'", levels, "'"), shown = 5L)),
            variable = name, levels = levels)
    }
  }
}

prediction_layout <- function(layout) {
  layout$terms_all <- stats::delete.response(layout$terms_all)
  layout$terms_x <- stats::delete.response(layout$terms_x)
  layout$columns <- intersect(layout$columns, variables_of(layout$terms_all, layout$offset))
  layout$weights <- NULL
  layout$subset <- NULL
  layout$response <- NULL
  layout$na_action <- "omit"
  layout$shift <- layout$shift[-length(layout$shift)]
  if (!is.null(layout$plain)) layout$plain$frame <- setdiff(layout$plain$frame, layout$plain$columns[length(layout$plain$columns)])
  layout
}

#' @export
fitted.dornel_fit <- function(object, ...) kept_values(object, "fitted")

#' @export
residuals.dornel_fit <- function(object, type = c("working", "response", "deviance", "pearson", "partial"), ...) {
  type <- match.arg(type)
  if (type == "partial") {
    abort("not_supported", "residuals(type = \"partial\") needs the terms of each prediction, which a dornel fit does not give; use residuals(fit) and fitted(fit)")
  }
  r <- kept_values(object, "residuals")
  # As residuals.lm(): deviance and Pearson residuals are weighted.
  if (type %in% c("deviance", "pearson") && !is.null(object$layout$weights)) r <- sqrt(kept_values(object, "w")) * r
  r
}

#' Prior weights of a fit, as weights() of lm()
#'
#' `NULL` for a fit without weights; otherwise each row's weight, in the
#' order of the rows (padded with `NA` for rows that `na.exclude` left out),
#' read again where the data are not in memory.
#'
#' @param object A `"dornel_fit"`.
#' @param ... Unused.
#' @return A numeric vector, or `NULL`.
#' @examples
#' fit <- dornel_lm(mpg ~ wt, mtcars, weights = cyl)
#' head(weights(fit))
#' @export
weights.dornel_fit <- function(object, ...) {
  if (is.null(object$layout$weights)) NULL else kept_values(object, "w")
}
