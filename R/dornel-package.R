#' dornel: regressions from sufficient statistics, for data of any size
#'
#' Fits linear models, generalised linear models and their econometric
#' relatives from sufficient statistics read chunk by chunk, with the
#' answers of `lm()`, `glm()`, `lme4::lmer()` and `fixest`: from data frames
#' and lists of them, functions ([function_source()]), CSV files
#' ([csv_source()]), Parquet files ([parquet_source()]), databases (a DBI
#' connection or a [db_source()]; in SQLite, PostgreSQL and ClickHouse
#' clusters the sums are computed in the database and only they travel),
#' and on the workers of a `future` plan:
#'
#' * [model_stats()] reads the data of `y ~ x1 + x2 | z1 + z2` and reduces
#'   them to weight sums, means and centred cross-products, which merge
#'   exactly (`+`, [combine_stats()]);
#' * [fit_stats()] fits least squares (the fit of `lm()`), ridge on the
#'   second block, or one variance component by REML or ML (random
#'   intercepts, as `lme4::lmer(y ~ x + (1 | g))`);
#' * [dornel_lm()] does both from the data, and refines the solution on them
#'   (or takes a QR pass where the normal equations cannot hold the
#'   digits); `y ~ x | g + h` gives fixed effects of several factors
#'   ([group_effects()]), and `y ~ exog | endog ~ inst` two-stage least
#'   squares with instruments, as `fixest::feols()` writes them;
#' * [dornel_glm()] fits `glm()`'s models by iteratively reweighted least
#'   squares, one pass over the data per iteration (computed in the
#'   database for logistic and Poisson models), with fixed effects too;
#' * fits answer `lm()`'s and `glm()`'s methods: `summary()`, `vcov()`
#'   (robust and multi-way clustered too), `predict()`, `anova()`,
#'   `residuals()`, influence measures, and the clients of those fits
#'   (sandwich, lmtest, car, broom, emmeans, marginaleffects, modelsummary).
#'
#' Every condition has a class: see [dornel_conditions].
#'
#' Underneath is a C++ core: [sufficient_stats()] computes every
#' cross-product of `y`, `X` and `Z` in one call, and [invert_spd()],
#' [invert_general()] and [pinv()] invert the small matrices that result:
#' symmetric positive-definite, general square, and the Moore-Penrose
#' pseudo-inverse. [dornel_check()] reports that the compiled library works.
#'
#' @section Errors of the core routines:
#' Every error raised by the compiled code is a condition of class
#' `c(<C++ exception type>, "C++Error", "error", "condition")`, for example
#' `"Rcpp::exception"` for the package's own messages, `"std::logic_error"`
#' for Armadillo's dimension and size errors, and `"Rcpp::not_compatible"` or
#' `"Rcpp::not_a_matrix"` for arguments that cannot be converted. Its `call`
#' is the call of the package function you made. Catch them with
#' `tryCatch(..., error = )` or by the more specific classes.
#'
#' @keywords internal
#' @useDynLib dornel, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

#' @importFrom stats coef confint fitted logLik nobs predict residuals sigma vcov df.residual deviance
#' @importFrom stats anova extractAIC formula hatvalues model.frame model.matrix terms update rstandard cooks.distance rstudent weights drop1 family add1 influence dfbeta dfbetas
#' @importFrom graphics plot
NULL
