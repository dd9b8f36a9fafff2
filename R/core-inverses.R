#' Inverse of a symmetric positive-definite matrix
#'
#' Inverts the symmetric part `(A + t(A)) / 2` of a square matrix through its
#' Cholesky factorisation. Each entry of the symmetric part is correctly
#' rounded, so a symmetric `A` is inverted as it is, and the result is
#' exactly symmetric.
#'
#' If Armadillo's spot check finds the symmetric part not symmetric, which
#' happens only for `NaN` or infinite entries, it prints
#' `"warning: inv_sympd(): given matrix is not symmetric"` to the console
#' (text, not an R warning).
#'
#' @param A A square numeric matrix.
#' @return The inverse, a double matrix of the same order, without dimnames.
#' @section Errors:
#' `"Rcpp::exception"`: `"invert_spd_cpp: matrix is not symmetric
#' positive-definite"`. `"std::logic_error"` when `A` is not square, for
#' example `"addition: incompatible matrix dimensions: 3x2 and 2x3"`.
#' `"Rcpp::not_compatible"` or `"Rcpp::not_a_matrix"` when `A` cannot be
#' converted. See [dornel-package] for the shape of these conditions.
#' @seealso [chol2inv()], [invert_general()], [pinv()]
#' @export
#' @examples
#' A <- matrix(c(4, 2, 2, 3), 2)
#' invert_spd(A)
#' all.equal(invert_spd(A), chol2inv(chol(A)))
invert_spd <- function(A) {
  .Call(`_dornel_invert_spd_cpp`, A)
}

#' Inverse of a general square matrix
#'
#' Inverts a square matrix through Armadillo, which picks its route by the
#' matrix's structure (direct formulas for orders up to 3, triangular and
#' diagonal shortcuts, LU factorisation otherwise). A matrix is refused only
#' when the factorisation meets an exactly zero pivot; a badly conditioned
#' matrix is inverted.
#'
#' @param A A square numeric matrix.
#' @return The inverse, a double matrix of the same order, without dimnames.
#' @section Errors:
#' `"Rcpp::exception"`: `"invert_general_cpp: matrix is singular or
#' near-singular"`. `"std::logic_error"`: `"inv(): given matrix must be
#' square sized"`. `"Rcpp::not_compatible"` or `"Rcpp::not_a_matrix"` when
#' `A` cannot be converted. See [dornel-package] for the shape of these
#' conditions.
#' @seealso [solve()], [invert_spd()], [pinv()]
#' @export
#' @examples
#' A <- matrix(c(1, 3, 2, 4), 2)
#' invert_general(A)
#' all.equal(invert_general(A), solve(A))
invert_general <- function(A) {
  .Call(`_dornel_invert_general_cpp`, A)
}

#' Moore-Penrose pseudo-inverse
#'
#' The pseudo-inverse of a matrix of any shape and rank, from its singular
#' value decomposition: singular values at or above the threshold are
#' inverted, the others treated as zero.
#'
#' @param A A numeric matrix, m x n.
#' @param tol Absolute threshold for the singular values, a single number.
#'   Zero or below (the default) selects `max(m, n) * s1 * 2^-52`, where `s1`
#'   is the largest singular value. `Inf` gives the zero matrix.
#' @return The n x m pseudo-inverse, a double matrix without dimnames.
#' @section Errors:
#' `"Rcpp::exception"`: `"pinv_cpp: SVD did not converge"`, which is also
#' what a `NaN` or infinite entry gives. `"std::logic_error"`:
#' `"pinv(): tolerance must be > 0"` for a `tol` of `NA` or `NaN`.
#' `"Rcpp::not_compatible"` or `"Rcpp::not_a_matrix"` when an argument
#' cannot be converted. See [dornel-package] for the shape of these
#' conditions.
#' @seealso [MASS::ginv()], [invert_general()]
#' @export
#' @examples
#' A <- matrix(c(1, 2, 3, 2, 4, 6), 3) # rank 1
#' pinv(A)
#' all.equal(A %*% pinv(A) %*% A, A)
pinv <- function(A, tol = 0) {
  .Call(`_dornel_pinv_cpp`, A, tol)
}
