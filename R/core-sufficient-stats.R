#' Cross-product statistics of a two-block linear model
#'
#' Reduces the data of the model `y ~ X + Z` to the cross-products its normal
#' equations need, in one call: y'y, X'y, X'X, Z'Z, Z'y and X'Z, and the
#' number of observations. `X` and `Z` are read where they lie, without a
#' copy, when their storage is double.
#'
#' @param y Response: a numeric vector of length n (a matrix is taken as the
#'   vector of all its elements). Integer, logical, raw and complex values
#'   are converted with R's coercion rules.
#' @param X,Z Design blocks: numeric matrices with n rows, of p and q
#'   columns.
#' @return A list of seven elements:
#'   \describe{
#'     \item{`a`}{y'y, a double of length 1.}
#'     \item{`b`}{X'y, a p x 1 double matrix.}
#'     \item{`C`}{X'X, a p x p double matrix, exactly symmetric.}
#'     \item{`ZtZ`}{Z'Z, a q x q double matrix, exactly symmetric.}
#'     \item{`Zty`}{Z'y, a q x 1 double matrix.}
#'     \item{`XtZ`}{X'Z, a p x q double matrix.}
#'     \item{`n_obs`}{n, an integer.}
#'   }
#'   No element carries dimnames. Missing and non-finite values propagate as
#'   in ordinary arithmetic.
#' @section Errors:
#' A condition of class `"std::logic_error"` (then `"C++Error"`, `"error"`,
#' `"condition"`) when the rows of `X`, then of `Z`, differ from the length
#' of `y`, for example
#' `"matrix multiplication: incompatible matrix dimensions: 3x10 and 9x1"`;
#' `"Rcpp::not_compatible"` or `"Rcpp::not_a_matrix"` when an argument cannot
#' be converted. See [dornel-package] for the shape of these conditions.
#' @export
#' @examples
#' X <- cbind(1, mtcars$wt)
#' Z <- cbind(mtcars$hp, mtcars$qsec)
#' s <- sufficient_stats(mtcars$mpg, X, Z)
#' str(s)
#' all.equal(s$C, crossprod(X))
sufficient_stats <- function(y, X, Z) {
  .Call(`_dornel_compute_sufficient_stats_cpp`, y, X, Z)
}
