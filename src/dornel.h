// Declarations shared by the package's source units.
#ifndef DORNEL_H
#define DORNEL_H

#include <RcppArmadillo.h>

// Self-check: reports the Armadillo release the library was built against.
std::string dornel_rcpp_check();

// Cross-product statistics of a model with response y and blocks X and Z.
Rcpp::List compute_sufficient_stats_cpp(const arma::vec& y, const arma::mat& X,
                                        const arma::mat& Z);

// Inverses.
arma::mat invert_spd_cpp(const arma::mat& A);
arma::mat invert_general_cpp(const arma::mat& A);
arma::mat pinv_cpp(const arma::mat& A, double tol);

// Copies m into a new R double matrix with an integer "dim" attribute.
// It allocates R memory, so it may raise an R error: call it only under
// Rcpp::unwindProtect(), so that C++ destructors run before R unwinds.
SEXP new_r_matrix(const arma::mat& m);

#endif
