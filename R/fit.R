#' Fit a two-block linear model from its statistics
#'
#' Fits y = X b + Z u + e, e ~ N(0, sigma^2 I) (or with precision weights),
#' from the statistics of [model_stats()] alone:
#' * `lambda = 0`: least squares on `[X Z]`, the fit of `lm()`;
#' * `lambda > 0`: ridge on the second block, solving Henderson's equations
#'   `[X'X, X'Z; Z'X, Z'Z + lambda I] [b; u] = [X'y; Z'y]`, `X` unpenalised;
#' * `lambda = "reml"` or `"ml"`: `u ~ N(0, sigma_u^2 I)` is a random effect
#'   and `lambda = sigma^2 / sigma_u^2` is estimated by restricted or full
#'   maximum likelihood, profiling `sigma^2` out and searching `log(lambda)`
#'   over a bounded interval.
#'
#' A second block that is a single factor is eliminated group by group, so
#' any number of groups costs `O(groups p^2)`. With `lambda = 0` that is least
#' squares with the groups as fixed effects (the within estimator), stated
#' as `lm(y ~ x + g)` states it: the intercept is the first group's effect,
#' the other groups' coefficients their differences from it (treatment
#' contrasts; others are refused), and `vcov()` covers them too, up to 2000
#' groups; beyond, it covers the first block, and [group_effects()] gives
#' every group's effect with its standard error. Without an intercept each
#' group has its own effect (`lm(y ~ x + g - 1)`'s). A column constant within
#' groups is aliased, and a group without weight has no effect.
#'
#' Several factors (`y ~ x | g + h + k`) are fixed effects of each, fitted by
#' least squares (and by [dornel_glm()]): the slopes of
#' `lm(y ~ x + g + h + k)`, as `fixest::feols()` gives them, the intercept
#' and every level's effect absorbed. fixest's `g^h` is one factor whose
#' levels are the pairs of levels that occur (`interaction(g, h, drop =
#' TRUE)`, missing where either is), named `g^h`. `coef()` and the
#' classical `vcov()` cover the slopes; `sigma()` and `df.residual()` are
#' `lm()`'s (the levels with rows, less one per connected component of the
#' factors' graph and any further aliasing, so nested factors count once and
#' singletons are kept, unless `singletons = "drop"`); a slope that the
#' factors explain is aliased. The fit eliminates the factor of most levels
#' (its equations are diagonal), then the next largest factor's: with its
#' level per connected component dropped, these are positive definite, and
#' are solved by conjugate gradients with a Jacobi preconditioner, never
#' formed (beyond 200 levels, to a residual of about 10^-13 of the right-hand
#' side's; `fit$effects_solve` gives the method, the iterations and the
#' residual reached), or by a sparse Cholesky factor (Matrix's CHOLMOD).
#' Factors of few levels beyond these two (500 in all) are eliminated last,
#' densely, where pivoting finds their aliasing; more factors of many levels
#' join the sparse equations, where a dense factor with pivoting (up to 4000
#' levels) finds aliasing that the sparse one cannot.
#' `fitted()`, `residuals()`, `predict()`, hat values and robust covariances
#' (`type = "HC0"` to `"HC3"`, `"CL"` with one or several cluster variables)
#' read the data once more. A row's leverage needs the equations of every
#' factor but the largest inverted: densely, up to 4000 levels, beyond which
#' hat values, HC2, HC3 and standard errors of predictions are refused (and
#' say so); its cost grows as the rows' pairs of levels times those levels
#' (10^6 rows, 10^5 and 10^3 levels: HC3 5.8 s, HC1 0.25 s; `bench/micro.R`). Ridge and REML are not
#' supported with several factors.
#'
#' With `lambda = "reml"` or `"ml"`, groups that all have one row cannot
#' tell the two variances apart: refused, as lme4 refuses them.
#'
#' The equations are scaled to unit diagonal and factored by Cholesky, taking
#' columns in order: a column that the earlier ones explain, up to `tol`
#' relative to its norm, is aliased (its coefficient is `NA`, as in `lm()`),
#' and a message names it. The condition number of the scaled equations is
#' reported; a warning gives it when the fit keeps fewer than about six
#' significant digits, and an error when it would keep none.
#'
#' When the data are at hand (`data`), one step of iterative refinement
#' computes the residuals from the data and corrects the solution with the
#' same factor, which brings the accuracy close to that of `lm()`'s QR.
#'
#' The normal equations square the design's condition number. Where they
#' would keep fewer than six digits, or their Cholesky factor aliases a
#' column that is not another's exactly, least squares (with weights and a
#' dense second block) takes a QR pass over the data instead, when they are
#' at hand: each chunk's rows are reduced to the R factor of their QR, and
#' the R factors merge exactly, in any order, on any worker. Columns are
#' aliased by `lm()`'s rule (LINPACK's limited pivoting with `tol`), the
#' solution is refined on the data, and a message of class
#' `"dornel_qr_pass"` says so with the digits kept. Ridge, REML and ML fits,
#' and a factor second block, keep the normal equations.
#'
#' @param stats A `"dornel_stats"` object from [model_stats()].
#' @param lambda `0`, a positive number, `"reml"` or `"ml"`.
#' @param tol Tolerance for aliased columns (as `lm()`'s `tol`); `0` turns
#'   rank detection off.
#' @param contrasts Optional contrasts for factors of the model, a named list
#'   as `lm()`'s `contrasts` (see *Factors and contrasts* in
#'   [model_stats()]).
#' @param data The data the statistics came from, in any form that
#'   [model_stats()] reads, for the refinement step and for what reads the
#'   data again (`fitted()`, `residuals()`, robust covariances); `NULL` for
#'   none.
#' @param chunk_rows,query,... How to read `data`, as in [model_stats()].
#' @param singletons With fixed effects of several factors: `"keep"` (the
#'   default, `lm()`'s answer) or `"drop"`, which leaves out the rows alone
#'   in a level of some factor, and then those that this leaves alone, as
#'   fixest does by default: its `nobs()`, degrees of freedom and standard
#'   errors. Found from the statistics, with a message of class
#'   `"dornel_singletons"`; later passes leave the rows out too.
#' @return An object of class `"dornel_fit"`, with methods for `print()`,
#'   `summary()`, `coef()`, [vcov()][vcov.dornel_fit] (robust and clustered
#'   too), `confint()`, [predict()][predict.dornel_fit] (with intervals),
#'   `sigma()`, `nobs()`, `logLik()` (and so `AIC()` and `BIC()`),
#'   `df.residual()`, `deviance()`, [anova()][anova.dornel_fit],
#'   [update()][update.dornel_fit], `extractAIC()` (and so `step()`),
#'   `terms()`, `formula()`, [model.frame()][model_frame], `model.matrix()`,
#'   `hatvalues()`, `rstandard()`, `cooks.distance()`,
#'   [plot()][plot.dornel_fit], and broom's `tidy()`, `glance()` and `augment()`
#'   ([dornel_broom]).
#' @seealso [dornel_lm()], which builds the statistics and keeps the data.
#' @export
#' @examples
#' s <- model_stats(mpg ~ wt + hp | qsec + drat, mtcars)
#' fit_stats(s)                # least squares
#' fit_stats(s, lambda = 10)   # ridge on qsec and drat
#'
#' g <- model_stats(Reaction ~ Days | Subject, data.frame(
#'   Reaction = c(250, 259, 251, 321, 356, 222, 205, 202, 203, 205),
#'   Days = c(0, 1, 0, 1, 2, 0, 1, 2, 3, 4),
#'   Subject = c("a", "a", "b", "b", "b", "c", "c", "c", "c", "c")))
#' fit_stats(g, lambda = "reml")
fit_stats <- function(stats, lambda = 0, tol = 1e-7, contrasts = NULL, data = NULL, chunk_rows = 100000L,
                      query = NULL, singletons = "keep", ...) {
  if (!inherits(stats, "dornel_stats")) abort("bad_argument", "`stats` must be a \"dornel_stats\" object from model_stats()", argument = "stats")
  check_fit_args(lambda, tol)
  check_singletons(singletons)
  if (is.null(data) && (length(list(...)) > 0L || !is.null(query))) {
    abort("bad_argument", "`query` and `...` say how to read `data`, which is not given", argument = "query")
  }
  source <- if (!is.null(data)) as_source(data, reading_args(data, chunk_rows, query, list(...)))
  fit <- fit_with(singleton_stats(stats, singletons), lambda, tol, contrasts, if (!is.null(source) && source$rereadable) source,
                  refine = TRUE)
  fit$call <- match.call()
  fit$formula_env <- environment(stats$layout$formula)
  keep_data(fit, source)
}

# What a fit keeps for later passes (fitted values, residuals, robust
# covariances): a data frame by reference, or the source's tasks.
keep_data <- function(fit, source) {
  if (!is.null(source$frame)) fit$data <- source$frame else if (!is.null(source) && source$rereadable) fit$source <- source[c("tasks", "parallel")]
  fit
}

check_singletons <- function(singletons) {
  if (!is.character(singletons) || length(singletons) != 1L || !singletons %in% c("keep", "drop")) {
    abort("bad_argument", "`singletons` must be \"keep\" (lm()'s answer) or \"drop\" (fixest's: rows alone in a level of a fixed-effect factor left out)",
          argument = "singletons")
  }
}

# The statistics as the fit takes them: with or without the singletons.
singleton_stats <- function(stats, singletons) {
  if (identical(singletons, "drop")) z_drop_singletons(stats$layout$second, stats) else stats
}

check_fit_args <- function(lambda, tol) {
  named <- is.character(lambda) && length(lambda) == 1L && lambda %in% c("reml", "ml")
  if (!named && (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda < 0)) {
    abort("bad_argument", "`lambda` must be 0, a positive number, \"reml\" or \"ml\"", argument = "lambda")
  }
  check_number(tol, "tol", least = 0, what = "a single non-negative number")
}

# The fit's steps, one job each: the model's columns from the statistics,
# the solve (with lambda's search), a refinement pass where asked for, the
# estimates, the checks that tell the user what to know, the object.
# `refine`: TRUE for refinement whenever a `source` is given, "auto" only
# where the statistics alone would keep fewer than 12 digits, "never" for
# none, FALSE for no pass at all. Least squares whose equations cannot
# hold the digits takes a QR pass over the data instead (fit-qr.R).
fit_with <- function(stats, lambda, tol, contrasts, source, refine) {
  kind <- fit_kind(lambda, stats$layout)
  z_check_fit(stats$layout$second, stats$layout, kind, contrasts)
  coding <- model_coding(stats, contrasts)
  z_check_coded(stats$layout$second, stats, coding, kind)
  coded <- coded_stats(stats, coding)
  check_scales(coded)
  sys <- normal_system(coded)
  solved <- fit_solution(kind, sys, stats, coding, source, refine, tol)
  fit <- z_finish(stats$layout$second, new_fit(stats, coding, sys, solved$h, kind, solved$search, solved$refined, solved$est,
                                               solved$digits, tol))
  fit$from_qr_pass <- solved$qr_pass
  fit
}

# The normal equations' solve (with lambda's search), a refinement pass
# where asked for, the estimates and the checks that tell the user what to
# know.
#' @export
fit_solution.dornel_fit <- function(kind, sys, stats, coding, source, refine, tol) {
  chosen <- fit_lambda(kind, sys, tol)
  search <- chosen$search
  h <- henderson(sys, chosen$lambda, tol)
  refined <- NULL
  equations_only <- NULL # the solution of the normal equations, where a QR pass replaced it
  names <- c(coding$x$names, coding$z$names)
  if (needs_qr_pass(kind, sys, h, source, refine)) {
    equations_only <- h
    h <- qr_solution(sys, stats$layout, coding, source, tol)
  }
  qr_pass <- !is.null(equations_only)
  if (qr_pass || (!is.null(source) && (isTRUE(refine) || (identical(refine, "auto") && a_priori_digits(sys, h) < 12)))) {
    refined <- refine_until_small(sys, h, stats$layout, coding, source)
    h <- refined$h
  }
  est <- fit_estimates(kind, sys, h, names)
  digits <- check_fit(est, sys, h, search, refined)
  if (qr_pass) report_qr_pass(equations_only, h, sys, names, digits)
  list(h = h, est = est, digits = digits, search = search, refined = refined, qr_pass = qr_pass)
}

#' Fit a two-block linear model to data
#'
#' `dornel_lm()` is [fit_stats()] applied to [model_stats()]: it reads the
#' data once for the statistics and, where the data are in memory and the
#' statistics alone would keep fewer than 12 significant digits, once more for
#' a step of iterative refinement. It keeps an in-memory data frame (by
#' reference: R does not copy it) for `fitted()` and `residuals()`; for other
#' data that can be read again (lists of data frames, files, databases) they
#' read the data once more, on the workers where the statistics were made
#' there, and come in the order of the rows, unnamed.
#'
#' @inheritParams model_stats
#' @inheritParams fit_stats
#' @param refine Whether to make the refinement pass over `data`: `TRUE`,
#'   `FALSE` (no pass after the statistics, not even a QR pass), or `NULL`
#'   (the default) for one where it is cheap (a data frame or a list of
#'   them) and useful (fewer than 12 digits from the statistics alone); with
#'   `NULL` any data that can be read again are read for a QR pass where the
#'   normal equations cannot hold the digits. A function source cannot be
#'   read twice.
#' @return An object of class `"dornel_fit"`: see [fit_stats()].
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp + factor(cyl), mtcars)
#' summary(fit)
#' all.equal(coef(fit), coef(lm(mpg ~ wt + hp + factor(cyl), mtcars)))
#'
#' # Random intercepts by group, estimated by REML.
#' d <- data.frame(g = rep(letters[1:8], each = 6), x = rnorm(48))
#' d$y <- 1 + d$x + rnorm(8)[as.integer(factor(d$g))] + rnorm(48)
#' summary(dornel_lm(y ~ x | g, d, lambda = "reml"))
dornel_lm <- function(formula, data, lambda = 0, weights = NULL, subset = NULL, offset = NULL,
                      na.action = NULL, contrasts = NULL, chunk_rows = 100000L, levels = NULL, query = NULL,
                      pushdown = NA, tol = 1e-7, refine = NULL, singletons = "keep", ...) {
  args <- model_args(substitute(weights), substitute(subset), substitute(offset), na.action, levels,
                     parent.frame())
  check_fit_args(lambda, tol)
  check_singletons(singletons)
  if (!is.null(refine) && !isTRUE(refine) && !isFALSE(refine)) abort("bad_argument", "`refine` must be TRUE, FALSE or NULL", argument = "refine")
  if (!is.null(contrasts) && !is.list(contrasts)) abort("bad_argument", "`contrasts` must be a named list, as lm()'s: list(f = \"contr.sum\")", argument = "contrasts")
  check_pushdown(pushdown, data)
  if (isTRUE(refine) && reads_once(data)) abort("bad_argument", "`refine = TRUE` needs data that can be read twice, not a function", argument = "refine")
  indexed <- indexed_rows(data, args)
  data <- indexed$data
  args <- indexed$args
  source <- as_source(data, reading_args(data, chunk_rows, query, list(...), model_variables(formula, args)))
  stats <- singleton_stats(build_stats(formula, source, args, pushdown), singletons)
  # Without `refine`, data in memory are refined where that pays; other
  # data are read again only for a QR pass that the equations need.
  fit <- fit_with(stats, lambda, tol, contrasts, if (source$rereadable) source,
                  refine = if (is.null(refine)) (if (source$in_memory) "auto" else "never") else refine)
  fit$call <- match.call()
  fit$formula_env <- environment(formula)
  keep_data(fit, source)
}
