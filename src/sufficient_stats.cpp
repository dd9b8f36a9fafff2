#include "dornel.h"

// Each statistic is one Armadillo expression over the inputs where they lie:
// the transposes fold into BLAS calls (dgemv, dgemm) and X'X, Z'Z take the
// symmetric rank-k path, which fills one triangle and mirrors it, so "C" and
// "ZtZ" are exactly symmetric. The order of the products decides which
// dimension error is raised first: X'y before Z'y.
Rcpp::List compute_sufficient_stats_cpp(const arma::vec& y, const arma::mat& X,
                                        const arma::mat& Z) {
    const double a = arma::dot(y, y);
    const arma::mat b = X.t() * y;
    const arma::mat C = X.t() * X;
    const arma::mat ZtZ = Z.t() * Z;
    const arma::mat Zty = Z.t() * y;
    const arma::mat XtZ = X.t() * Z;
    const int n_obs = static_cast<int>(X.n_rows);

    return Rcpp::List(Rcpp::unwindProtect([&] {
        SEXP stats = PROTECT(Rf_allocVector(VECSXP, 7));
        SET_VECTOR_ELT(stats, 0, Rf_ScalarReal(a));
        SET_VECTOR_ELT(stats, 1, new_r_matrix(b));
        SET_VECTOR_ELT(stats, 2, new_r_matrix(C));
        SET_VECTOR_ELT(stats, 3, new_r_matrix(ZtZ));
        SET_VECTOR_ELT(stats, 4, new_r_matrix(Zty));
        SET_VECTOR_ELT(stats, 5, new_r_matrix(XtZ));
        SET_VECTOR_ELT(stats, 6, Rf_ScalarInteger(n_obs));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 7));
        const char* labels[] = {"a", "b", "C", "ZtZ", "Zty", "XtZ", "n_obs"};
        for (int i = 0; i < 7; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
        Rf_setAttrib(stats, R_NamesSymbol, names);
        UNPROTECT(2);
        return stats;
    }));
}
