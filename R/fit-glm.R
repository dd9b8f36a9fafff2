#' Generalised linear models by IRLS over any source
#'
#' Fits the generalised linear model of [stats::glm()] by iteratively
#' reweighted least squares, each iteration one pass over the data: every
#' chunk's working response and weights at the current coefficients are
#' reduced to weighted moments of the model's columns, merged exactly (on
#' future's workers for a parallel source, with progress), and the weighted
#' least-squares equations are solved from them as [fit_stats()] solves the
#' linear ones (scaled, rank detected, aliased columns `NA` as in `glm()`).
#' The same pass returns the deviance of the coefficients it was given, so
#' that convergence (`glm()`'s criterion on the deviance, `epsilon` and
#' `maxit` of [stats::glm.control()]) and step-halving (where the deviance
#' is not finite or `valideta()`/`validmu()` fail) need no second pass.
#' Starting values come from the family's `initialize` in the first pass,
#' or from `start`.
#'
#' The data are read once for the model's layout (levels, columns) and once
#' per iteration; they must be data that can be read again (not a
#' function). A binomial response is, as in `glm()`, 0/1 (or logical), a
#' factor (its first level a failure, the others successes), proportions
#' with `weights` the number of trials, or `cbind(successes, failures)`
#' (without `weights`).
#'
#' A factor second block (`y ~ x | g`) gives the groups fixed effects, as
#' `glm(y ~ x + g)` and `fixest::feglm()` fit them: each iteration
#' eliminates the groups from their sums, so that any number of groups costs
#' O(groups p^2) per pass and no dense matrix of them. The fit reports the
#' slopes (the groups absorb the intercept), with `glm()`'s standard errors
#' (fixest's default multiplies them by `sqrt((n - 1) / (n - K))`), and
#' [group_effects()] each group's effect on the linear predictor. Fixed
#' effects of several factors (`y ~ x | g + h + k`, as `fixest::fepois()`
#' and `feglm()`) are fitted alike: each pass sums the working weights and
#' columns by every factor's levels and by each pair of factors' levels, and
#' its equations are solved as [dornel_lm()] solves those of least squares
#' (the factor of most levels eliminated, the others' equations by a sparse
#' Cholesky); `group_effects()` states the effects as for least squares.
#' Robust covariances (`vcov(fit, type = "HC0")`, `"HC1"`, `"CL"`, one-way
#' or multi-way) are `sandwich`'s for `glm()` with the groups as dummies
#' (fixest's default for `fepois()` clusters by the first factor, with its
#' own small-sample factor). `anova()`, `drop1()`, HC2, HC3 and `se.fit` are
#' not supported for such fits yet (a classed error says so). With an
#' offset and an intercept the null deviance is, as in `glm()`, that of the
#' intercept's own fit: more passes.
#' AIC is `glm()`'s for the binomial, Poisson, Gaussian and inverse Gaussian
#' families, from one more pass for the Gamma family (and for binomial
#' counts that are not whole numbers), and `NA` for the quasi families, as
#' in `glm()`.
#'
#' In a database, with `pushdown` as for [model_stats()], the binomial
#' family with the logit link and the Poisson family with the log link are
#' computed there: each iteration is one aggregate query (a few for many
#' columns) with the current coefficients written into it, which needs the
#' database's `EXP()` and `LN()` (PostgreSQL has them; SQLite's rows are
#' fetched, as for the statistics). PostgreSQL runs each such query on its
#' parallel workers where its settings allow. Where the query does more than
#' read one table (a join, a view), the model's columns are computed once
#' into an unlogged table named `dornel_coded_*`, which each iteration reads
#' and which is dropped once the fit is made (one that a crashed session
#' leaves behind can be dropped); where no table can be created (a read-only
#' database, no privilege), that is said and each iteration computes the
#' columns from the query. Other families and links, offsets, and
#' groups as fixed effects fetch the rows, and say so (`pushdown = NA`) or
#' are an error (`pushdown = TRUE`).
#'
#' @inheritParams model_stats
#' @param family A family object such as [stats::binomial()], a family
#'   function or its name, as `glm()` takes it.
#' @param start Starting values for the coefficients, in the order of the
#'   model's columns.
#' @param control A list of `epsilon`, `maxit` and `trace`, as
#'   [stats::glm.control()].
#' @param contrasts Contrasts for the model's factors, as `glm()`'s.
#' @param tol Tolerance for aliased columns, as in [fit_stats()].
#' @param singletons `"keep"` or `"drop"`, as in [dornel_lm()] (fixest's
#'   `fepois()` and `feglm()` leave singletons out by default).
#' @return An object of class `"dornel_glm"`, with methods for `print()`,
#'   `summary()`, `coef()`, `vcov()` (model-based, or robust and clustered
#'   from a pass: [vcov()][vcov.dornel_fit]), [confint()][confint.dornel_glm] (profile likelihood, as `glm()`'s),
#'   `predict()` (link or response, with `se.fit`, on new data), `fitted()`,
#'   `residuals()` and `weights()` ([glm_values]), `anova()` and `drop1()`
#'   ([anova.dornel_glm()]), `update()`, `deviance()`, `df.residual()`,
#'   `logLik()` (and so `AIC()`, `BIC()`), `nobs()`, `family()`, `formula()`,
#'   and broom's `tidy()`, `glance()` and `augment()` ([dornel_glm_broom]).
#' @export
#' @examples
#' fit <- dornel_glm(am ~ wt + hp, mtcars, family = binomial())
#' summary(fit)
#' all.equal(coef(fit), coef(glm(am ~ wt + hp, binomial(), mtcars)))
dornel_glm <- function(formula, data, family = stats::gaussian(), weights = NULL, subset = NULL, offset = NULL,
                       na.action = NULL, start = NULL, control = list(), contrasts = NULL, chunk_rows = 100000L,
                       levels = NULL, query = NULL, pushdown = NA, tol = 1e-7, singletons = "keep", ...) {
  family <- glm_family(family)
  if (is_iv_formula(formula)) {
    abort("not_supported", "dornel_glm() has no instruments: fit two-stage least squares with dornel_lm(y ~ exog | endog ~ inst)")
  }
  check_singletons(singletons)
  control <- do.call(stats::glm.control, as.list(control))
  args <- model_args(substitute(weights), substitute(subset), substitute(offset), na.action, levels,
                     parent.frame())
  check_number(tol, "tol", least = 0, what = "a single non-negative number")
  check_pushdown(pushdown, data)
  if (isTRUE(pushdown)) check_sql_family(family)
  if (reads_once(data)) {
    abort("bad_argument", "dornel_glm() reads the data once per iteration: `data` must be data that can be read again, not a function", argument = "data")
  }
  indexed <- indexed_rows(data, args)
  data <- indexed$data
  args <- indexed$args
  source <- as_source(data, reading_args(data, chunk_rows, query, list(...), model_variables(formula, args)))
  model <- binomial_response(formula, args, family, source$first)
  keep <- new.env()
  stats <- build_stats(model$formula, source, model$args, pushdown, keep)
  if (identical(singletons, "drop")) {
    stats <- singleton_stats(stats, singletons)
    if (!is.null(stats$singletons)) keep$blocks <- NULL # they hold the rows left out
  }
  z_glm_check(stats$layout$second, start)
  coding <- model_coding(stats, contrasts)
  coding$x$mean <- glm_column_means(stats, coding)
  if (!is.null(start) && (!is.numeric(start) || length(start) != length(coding$x$names))) {
    abort("bad_argument", sprintf("`start` must give %d numbers, one per column of the model: %s",
                                  length(coding$x$names), paste(coding$x$names, collapse = ", ")), argument = "start")
  }
  # The iterations read a data frame's blocks kept from the statistics'
  # pass, coded once, or are computed in the database with the statistics.
  coded <- if (!is.null(keep$blocks)) kept_blocks_rows(keep, coding, stats$layout$shift) else
    if (!is.null(keep$sql_plan)) sql_irls_source(source, stats, family, keep$sql_plan, pushdown)
  in_database <- inherits(coded, "dornel_sql_irls")
  if (in_database) on.exit(drop_coded_tables(coded), add = TRUE)
  fit <- glm_fit(stats, coding, family, control, source, start, tol, coded)
  # Iterations computed by the database: refits elsewhere would fetch its rows.
  fit$iterated_in_database <- in_database
  fit$call <- match.call()
  fit$formula <- formula
  fit$formula_env <- environment(formula)
  keep_data(fit, source)
}

# Binomial responses as glm() takes them, stated as a proportion the
# statistics read: a factor is 0 for its first level and 1 for the others;
# cbind(successes, failures) is the share of successes, weighted by the
# trials (a row of no trials has weight 0, as in glm()).
binomial_response <- function(formula, args, family, first) {
  out <- list(formula = formula, args = args)
  if (!family$family %in% c("binomial", "quasibinomial") || !inherits(formula, "formula") || length(formula) != 3L) return(out)
  lhs <- formula[[2L]]
  env <- environment(formula)
  if (is_call_to(lhs, "cbind") && length(lhs) == 3L) {
    if (!is.null(args$weights)) {
      abort("not_supported", "a two-column binomial response with `weights` is not supported: give the share of successes as the response and weights = trials * weights")
    }
    trials <- call("+", lhs[[2L]], lhs[[3L]])
    out$formula[[2L]] <- call("ifelse", call(">", trials, 0), call("/", lhs[[2L]], trials), 0)
    out$args$weights <- stats::as.formula(call("~", trials), env = env)
  } else if (is.name(lhs) && is.factor(first[[as.character(lhs)]])) {
    out$formula[[2L]] <- call("!=", lhs, levels(first[[as.character(lhs)]])[1L])
  }
  out
}

glm_family <- function(family) {
  bad <- function(e = NULL) abort("bad_argument", "`family` must be a family object such as binomial(), as glm() takes it", argument = "family")
  if (is.character(family)) family <- tryCatch(get(family, mode = "function", envir = parent.frame(2L)), error = bad)
  if (is.function(family)) family <- tryCatch(family(), error = bad)
  if (!inherits(family, "family") || is.null(family$linkfun) || is.null(family$dev.resids)) bad()
  family
}

# The IRLS iterations, as glm.fit() makes them: a pass at the current
# coefficients gives their deviance and the moments of the next weighted
# least-squares fit; the deviance decides convergence, and a step whose
# deviance is not finite, or whose eta or mu are not valid, is halved
# towards the last good coefficients (each try one more pass).
# `start_change`: for a refit with a coefficient held at a value, the
# change of that value since `start`, so that the first pass's linear
# predictor is the last refit's (glm.fit()'s `etastart`).
irls <- function(stats, coding, family, control, source, start, tol, start_change = NULL) {
  layout <- stats$layout
  # A data frame in memory is coded once and read from its coded pieces
  # (the model matrix's size in memory); other sources are read each time.
  if (!is.null(source$frame)) source <- kept_glm_rows(source, layout, coding)
  pass_at <- function(beta, previous, first = FALSE, start_change = NULL) {
    glm_pass(source, stats, coding, family, beta, previous, first, start_change)
  }
  current <- pass_at(start, NULL, first = TRUE, start_change = start_change)
  data_sums <- current[glm_data_fields]
  if (!is.null(start) && !current$valid) abort("bad_data", "`start` gives values of eta or mu that the family does not accept")
  beta <- start
  dev_old <- current$deviance
  converged <- FALSE
  for (iter in seq_len(control$maxit)) {
    if (is.null(current$moments)) current$moments <- kept_moments(source, stats, family)
    solved <- glm_solve(current, layout, coding, tol)
    proposed <- pass_at(solved$coefficients, beta)
    halvings <- 0L
    while (!proposed$valid || !is.finite(proposed$deviance)) {
      if (is.null(beta)) abort("bad_data", "no valid set of coefficients has been found: please supply starting values (`start`)")
      halvings <- halvings + 1L
      if (halvings > control$maxit) abort("bad_data", "inner loop 1; cannot correct step size")
      solved$coefficients <- (solved$coefficients + ifelse(is.na(beta), 0, beta)) / 2
      proposed <- pass_at(solved$coefficients, beta)
    }
    if (isTRUE(control$trace)) cat("Deviance =", proposed$deviance, "Iterations -", iter, "\n")
    if (abs(proposed$deviance - dev_old) / (abs(proposed$deviance) + 0.1) < control$epsilon) {
      converged <- TRUE
      break
    }
    dev_old <- proposed$deviance
    beta <- solved$coefficients
    current <- proposed
  }
  proposed[glm_data_fields] <- data_sums
  list(solved = solved, pass = proposed, iter = iter, converged = converged, source = source, previous = beta)
}

# An origin for the working response near its mean: the link of the mean
# response (0 where that is not finite, or out of the link's range: with an
# offset the statistics hold the response less the offset, and logit's
# link stops on a value outside (0, 1) where probit's gives NaN).
glm_z_reference <- function(stats, family) {
  k <- length(stats$shift)
  z <- tryCatch(suppressWarnings(family$linkfun(stats$shift[k] + stats$centre[k])), error = function(e) NA_real_)
  if (is.finite(z)) z else 0
}

# The means of the model's columns in the whole data, from the statistics.
glm_column_means <- function(stats, coding) {
  means <- stats$shift + stats$centre
  drop(coded_columns(matrix(means[seq_len(nrow(coding$x$T))], 1L), coding$x))
}

# The deviance and rank of the model on some of its columns (`keep`), fitted
# from the family's starting values, as anova() and drop1() refit glm()'s.
glm_subfit <- function(object, keep, source) {
  check_no_fixed_effects(object, "refitting part of the model (anova(), drop1())")
  coding <- kept_coding(object$coding, keep)
  if (!any(keep)) {
    # No columns: the deviance of the offset alone.
    return(list(deviance = glm_pass(source, object$stats, coding, object$family, numeric())$deviance, rank = 0L))
  }
  fitted <- irls(object$stats, coding, object$family, object$control, source, NULL, object$tol)
  list(deviance = fitted$pass$deviance, rank = fitted$solved$rank)
}

# What a fit with groups as fixed effects does not do yet.
check_no_fixed_effects <- function(object, what) {
  if (!eliminates_groups(object$layout$second)) return(invisible())
  abort("not_supported", sprintf("%s is not supported for a dornel_glm() fit with groups as fixed effects (y ~ x | g)", what))
}

# The fit: the iterations (over `coded`, the source's rows in the model's
# columns, where they are at hand), glm()'s warnings, and the null deviance,
# which with an offset and an intercept is that of the intercept's own fit.
glm_fit <- function(stats, coding, family, control, source, start, tol, coded = NULL) {
  fitted <- irls(stats, coding, family, control, if (is.null(coded)) source else coded, start, tol)
  if (!fitted$converged) warn("glm_not_converged", "glm.fit: algorithm did not converge")
  glm_warnings(family, fitted$pass)
  if (is.na(fitted$pass$null_deviance) && stats$layout$intercept) {
    intercept_only <- list(x = list(T = diag(nrow(coding$x$T))[, 1L, drop = FALSE], selection = 1L, names = "(Intercept)",
                                    mean = 1), second = new_block("none"))
    fitted$pass$null_deviance <- irls(stats, intercept_only, family, control, source, NULL, tol)$pass$deviance
  }
  # An AIC summed over the rows fetches them from a database.
  rows <- if (inherits(fitted$source, "dornel_sql_irls")) source else fitted$source
  fit <- new_glm_fit(stats, coding, family, fitted$solved, fitted$pass, fitted$iter, fitted$converged, rows)
  # glm()'s working weights are those of the last iteration's equations:
  # at the coefficients before the last step.
  fit$working_coefficients <- if (is.null(fitted$previous)) fit$eta_coefficients else fitted$previous
  fit$control <- control
  fit$tol <- tol
  fit
}

# glm()'s warnings of fitted values on the edge of their range.
glm_warnings <- function(family, pass) {
  eps <- 10 * .Machine$double.eps
  if (family$family == "binomial" && (pass$mu_range[1L] < eps || pass$mu_range[2L] > 1 - eps)) {
    warn("glm_fitted_edge", "glm.fit: fitted probabilities numerically 0 or 1 occurred")
  }
  if (family$family == "poisson" && pass$mu_range[1L] < eps) warn("glm_fitted_edge", "glm.fit: fitted rates numerically 0 occurred")
}

# The mean of the null model: the weighted mean response with an intercept
# (NA with an offset too, where glm() fits the intercept by IRLS), or the
# offset's mean without one.
glm_null_mu <- function(stats, layout) {
  has_offset <- !is.null(layout$offset) || !is.null(attr(layout$terms_all, "offset"))
  if (!layout$intercept) return(if (has_offset) "offset" else NULL)
  if (has_offset) return(NA_real_)
  k <- length(stats$shift)
  stats$shift[k] + stats$centre[k]
}

# The weighted least-squares solution from a pass's moments, in the
# model's columns: the equations of fit_stats(), scaled, rank detected.
glm_solve <- function(pass, layout, coding, tol) {
  m <- pass$moments
  p <- length(coding$x$names)
  coded <- list(S = m$S, shift = m$centre, centre = numeric(p + 1L), offcentre = numeric(p + 1L), n = m$n,
                nobs = pass$rows, sum_log_weights = 0, x_names = coding$x$names, z_names = character(),
                intercept = layout$intercept, dense_z = 0L, block = new_block("none"))
  sys <- normal_system(z_glm_coded(coding$second, coded, m, coding))
  h <- henderson(sys, 0, tol)
  inverse <- unscaled_inverse(h$chol, scaled_inverse(h$chol))
  out <- list(cov_unscaled = if (eliminates_groups(sys$block)) inverse else covariance_from(sys, inverse), rank = sum(h$keep),
              condition = h$chol$condition)
  out$coefficients <- z_glm_solution(sys$block, sys, h, layout, coding)
  level_slopes <- z_level_slopes(sys$block, sys, h)
  if (!is.null(level_slopes)) out$partial <- list(centre = m$centre[seq_len(p)], level_slopes = level_slopes)
  out
}

new_glm_fit <- function(stats, coding, family, solved, pass, iter, converged, source) {
  layout <- stats$layout
  eta_coefficients <- solved$coefficients
  solved <- z_glm_fit(layout$second, solved, coding, layout)
  names <- names(solved$coefficients)
  nobs <- pass$rows
  rank <- solved$rank
  df.residual <- nobs - rank
  dispersion <- if (family$family %in% c("poisson", "binomial")) 1 else pass$pearson / df.residual
  cov_unscaled <- solved$cov_unscaled
  dimnames(cov_unscaled) <- list(names, names)
  report_aliased(list(aliased = names[is.na(solved$coefficients)]))
  fit <- list(coefficients = solved$coefficients, eta_coefficients = eta_coefficients, family = family,
              group_effects = solved$group_effects, deviance = pass$deviance,
              null.deviance = pass$null_deviance, df.residual = df.residual,
              df.null = nobs - as.integer(layout$intercept), rank = rank, iter = iter, converged = converged,
              dispersion = dispersion, cov.unscaled = cov_unscaled, vcov = dispersion * cov_unscaled,
              nobs = nobs, condition = solved$condition, layout = layout, coding = coding, stats = stats,
              contrasts = coding$contrasts, partial = solved$partial)
  fit$aic <- glm_aic(family, pass, rank, source, fit)
  structure(fit, class = c("dornel_glm", "dornel_fit"))
}

# glm()'s AIC: from totals that every pass adds up for the Gaussian and
# inverse Gaussian families, and for the binomial and Poisson families
# where the counts are whole; otherwise from one more pass at the final
# coefficients, as the AIC sums over the rows (the Gamma family's with the
# final dispersion).
glm_aic <- function(family, pass, rank, source, fit) {
  N <- pass$rows
  dev <- pass$deviance
  aic <- switch(family$family,
    binomial = , poisson = if (is.na(pass$saturated_aic)) row_aic(fit, source, NA) else dev + pass$saturated_aic,
    gaussian = N * (log(dev / N * 2 * pi) + 1) + 2 - pass$sum_log_weights,
    inverse.gaussian = pass$weight_sum * (log(dev / pass$weight_sum * 2 * pi) + 1) + 3 * pass$sum_log_y_weights + 2,
    Gamma = row_aic(fit, source, dev / pass$weight_sum) + 2,
    NA_real_)
  aic + 2 * rank
}

# A GLM is a fit of its own kind: what it shares with the linear fits
# (coef(), nobs(), df.residual(), ...) is their "dornel_fit" methods.

#' @export
fit_label.dornel_glm <- function(x) sprintf("a GLM (%s family, %s link)", x$family$family, x$family$link)
