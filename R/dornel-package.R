#' dornel: cross-product statistics and exact inverses for linear models
#'
#' For a linear model with a response `y` and two blocks of regressors `X`
#' and `Z`, [sufficient_stats()] computes every cross-product the normal
#' equations need in one pass over the data. [invert_spd()],
#' [invert_general()] and [pinv()] invert the small matrices that result:
#' symmetric positive-definite, general square, and the Moore-Penrose
#' pseudo-inverse. [dornel_check()] reports that the compiled library works.
#'
#' @section Errors:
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
#' @importFrom stats anova extractAIC formula hatvalues model.frame model.matrix terms update rstandard cooks.distance
#' @importFrom graphics plot
NULL
