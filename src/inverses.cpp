#include "dornel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// (a + b) / 2, correctly rounded whenever it is finite: a sum that does not
// overflow is exact or halves exactly, and one that does is formed from the
// halves. Symmetric in a and b, and midpoint(a, a) == a.
double midpoint(double a, double b) {
    const double sum = a + b;
    return std::isfinite(sum) ? sum * 0.5 : a * 0.5 + b * 0.5;
}

// The symmetric part (A + A') / 2, exactly symmetric; the diagonal is A's.
arma::mat symmetric_part(const arma::mat& A) {
    if (A.n_rows != A.n_cols) {
        throw std::logic_error("addition: incompatible matrix dimensions: " +
                               std::to_string(A.n_rows) + "x" + std::to_string(A.n_cols) +
                               " and " + std::to_string(A.n_cols) + "x" +
                               std::to_string(A.n_rows));
    }
    const arma::uword n = A.n_rows;
    arma::mat S(n, n, arma::fill::none);
    // Tile by tile on and below the diagonal, so that the row-wise reads of A
    // and writes of S stay in cache. midpoint(a, a) is a: the diagonal is A's.
    const arma::uword tile = 64;
    for (arma::uword j0 = 0; j0 < n; j0 += tile) {
        const arma::uword j1 = std::min(j0 + tile, n);
        for (arma::uword i0 = j0; i0 < n; i0 += tile) {
            const arma::uword i1 = std::min(i0 + tile, n);
            for (arma::uword j = j0; j < j1; ++j) {
                for (arma::uword i = std::max(i0, j); i < i1; ++i) {
                    const double value = midpoint(A.at(i, j), A.at(j, i));
                    S.at(i, j) = value;
                    S.at(j, i) = value;
                }
            }
        }
    }
    return S;
}

}  // namespace

// Inverts the symmetric part of A; no error for asymmetry itself. Armadillo
// factorises its output in place, so passing the symmetric part as both input
// and output saves a copy.
arma::mat invert_spd_cpp(const arma::mat& A) {
    arma::mat inverse = symmetric_part(A);
    if (!arma::inv_sympd(inverse, inverse)) {
        Rcpp::stop("invert_spd_cpp: matrix is not symmetric positive-definite");
    }
    return inverse;
}

// Only an exactly zero pivot is refused; ill-conditioned input is inverted.
arma::mat invert_general_cpp(const arma::mat& A) {
    arma::mat inverse;
    if (!arma::inv(inverse, A)) {
        Rcpp::stop("invert_general_cpp: matrix is singular or near-singular");
    }
    return inverse;
}

// A tolerance of zero or below asks for Armadillo's default threshold; NaN is
// passed on for Armadillo to refuse.
arma::mat pinv_cpp(const arma::mat& A, double tol) {
    const double threshold = (tol > 0.0 || std::isnan(tol)) ? tol : 0.0;
    arma::mat inverse;
    if (!arma::pinv(inverse, A, threshold)) {
        inverse.reset();
        Rcpp::stop("pinv_cpp: SVD did not converge");
    }
    return inverse;
}
