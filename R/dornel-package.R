#' dornel: two-block linear models from sufficient statistics, for data of any size
#'
#' Fits linear models with a response `y` and two blocks of regressors, `y ~
#' x1 + x2 | z1 + z2`, from their sufficient statistics, read chunk by chunk
#' from data frames, lists of them, functions, CSV files ([csv_source()]) and
#' databases ([db_source()], or sums pushed down into SQL), on the workers of
#' a `future` plan:
#'
#' * [model_stats()] reads the data and reduces them to weight sums, means
#'   and centred cross-products, which merge exactly ([combine_stats()]);
#' * [fit_stats()] fits least squares (the fit of `lm()`, with a factor
#'   second block as fixed effects: [group_effects()]), ridge on the second
#'   block, or one variance component by REML or ML (random intercepts, as
#'   `lme4::lmer(y ~ x + (1 | g))`);
#' * [dornel_lm()] does both, and refines the solution on the data;
#' * fits answer `lm()`'s methods: `summary()`, `vcov()` (robust and
#'   clustered too), `predict()`, `anova()`, `residuals()`, broom's verbs, and
#'   more (see [fit_stats()]).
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
