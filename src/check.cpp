#include "dornel.h"

#include <sstream>

// Proves that the library loads and its call frame works; touches no BLAS.
std::string dornel_rcpp_check() {
    const arma::mat identity = arma::eye<arma::mat>(3, 3);
    std::ostringstream out;
    out << "OK (Armadillo " << ARMA_VERSION_MAJOR << "." << ARMA_VERSION_MINOR << "."
        << ARMA_VERSION_PATCH << "; trace(I_3) = " << arma::trace(identity) << ")";
    return out.str();
}
