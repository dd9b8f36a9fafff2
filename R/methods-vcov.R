# Sandwich covariances of least-squares fits and GLMs, from one more pass
# over the data on any source: the meat adds up chunk by chunk, each row's
# score by the fit's kind (row_scores(): for least squares w r a, with `a`
# its row of the equations, less its group's mean where the factor block
# was eliminated).

# The robust covariance types, one row each: each row's score divided by
# (1 - hat)^hat_power; scores summed by cluster or not; and the factor that
# scales the sandwich, of the rows n, the rank k, the clusters G and whether
# the fit is least squares (as sandwich's defaults, which adjust clusters
# by HC1 for lm() and by HC0 for glm()). A new type is a row here.
covariance_types <- list(
  HC0 = list(hat_power = 0, clustered = FALSE, adjust = function(n, k, G, ls) 1),
  HC1 = list(hat_power = 0, clustered = FALSE, adjust = function(n, k, G, ls) n / (n - k)),
  HC2 = list(hat_power = 0.5, clustered = FALSE, adjust = function(n, k, G, ls) 1),
  HC3 = list(hat_power = 1, clustered = FALSE, adjust = function(n, k, G, ls) 1),
  CL = list(hat_power = 0, clustered = TRUE, adjust = function(n, k, G, ls) G / (G - 1) * if (ls) (n - 1) / (n - k) else 1)
)

#' Covariance of the coefficients, classical or robust
#'
#' `vcov(fit)` is the classical covariance `sigma^2 (X'WX)^-1` (for REML and
#' ML fits, the fixed effects'). `type` gives the heteroskedasticity-robust
#' sandwich estimates of `sandwich::vcovHC()` (`"HC0"` to `"HC3"`), or with
#' `type = "CL"` and `cluster` the clustered one of `sandwich::vcovCL()`
#' (with its default adjustments, `G / (G - 1)` and `(n - 1) / (n - k)`).
#' These read the data once more, on the workers of a parallel source, with
#' progress; they need least squares and data that can be read again. For
#' a factor second block (groups as fixed effects) they cover the slopes:
#' the rows of the intercept and of the groups are `NA`; for fixed effects
#' of several factors, the slopes' (`HC0`, `HC1` and `CL`).
#'
#' For a [dornel_glm()] fit, the model-based covariance of `vcov(glm_fit)`,
#' or with `type` the sandwich of `sandwich::vcovHC()` and
#' `sandwich::vcovCL()` with their defaults for a `glm` fit (`type = "CL"`:
#' HC0 scores, adjusted by `G / (G - 1)`), from one more pass over the data.
#'
#' @param object A `"dornel_fit"` (a [dornel_glm()] fit is one too).
#' @param type `NULL` (classical), `"HC0"`, `"HC1"`, `"HC2"`, `"HC3"` or
#'   `"CL"`.
#' @param cluster For `type = "CL"`: a one-sided formula naming the column
#'   whose values are the clusters, such as `~ firm`, or several columns
#'   for multi-way clustering (`~ firm + year`), which adds the meats
#'   clustered by each column and subtracts those by their intersections
#'   (V_firm + V_year - V_firm:year), each adjusted by its own number of
#'   clusters, as `sandwich::vcovCL()` does (fixest's small-sample factor
#'   instead takes the smallest number of clusters for every term: its
#'   `ssc(cluster.adj = TRUE, cluster.df = "min")`); the columns may be
#'   ones that the model does not use.
#' @param complete Whether aliased coefficients have rows and columns (of
#'   `NA`), as in `vcov.lm()`.
#' @param ... Unused.
#' @return A matrix named by coefficient.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp, mtcars)
#' vcov(fit, type = "HC1")
#' vcov(fit, type = "CL", cluster = ~ cyl)
#'
#' logit <- dornel_glm(am ~ wt + hp, mtcars, family = binomial())
#' vcov(logit, type = "HC0")
#' @aliases vcov.dornel_glm
vcov.dornel_fit <- function(object, type = NULL, cluster = NULL, complete = TRUE, ...) {
  if (!is.null(type)) check_robust_fit(object)
  V <- if (is.null(type)) object$vcov else robust_vcov(object, check_robust_args(type, cluster), cluster)
  kept_covariance(V, complete)
}

# Without the rows and columns of aliased coefficients, unless `complete`.
kept_covariance <- function(V, complete) {
  if (complete) return(V)
  kept <- !is.na(diag(V))
  V[kept, kept, drop = FALSE]
}

check_robust_args <- function(type, cluster) {
  if (!is.character(type) || length(type) != 1L || !type %in% names(covariance_types)) {
    abort("bad_argument", sprintf("`type` must be NULL or one of %s",
                                  paste0("\"", names(covariance_types), "\"", collapse = ", ")), argument = "type")
  }
  clustered <- covariance_types[[type]]$clustered
  if (clustered && !(inherits(cluster, "formula") && length(cluster) == 2L && length(all.vars(cluster)) >= 1L)) {
    abort("bad_argument", sprintf("`type = \"%s\"` needs `cluster`, a one-sided formula naming one column, or several for multi-way clusters: cluster = ~ g, cluster = ~ g + h", type),
          argument = "cluster")
  }
  if (!clustered && !is.null(cluster)) abort("bad_argument", "`cluster` goes with `type = \"CL\"`", argument = "cluster")
  type
}

# The sandwich from one pass over the data, for every kind of fit that has
# one: the kind gives the bread and what its rows' scores need
# (meat_parts()), and places the result among the coefficients
# (robust_covariance()).
robust_vcov <- function(object, type, cluster) {
  chosen <- covariance_types[[type]]
  parts <- meat_parts(object, chosen)
  extra <- c(parts$extra, list(scorer = structure(list(), class = class(object)), type = chosen,
                               cluster = if (chosen$clustered) all.vars(cluster)))
  extra$cluster_sets <- if (chosen$clustered) cluster_sets(length(extra$cluster))
  layout <- object$layout
  layout$columns <- union(layout$columns, extra$cluster)
  meat <- data_pass(pass_source(object, "robust covariances"), layout, meat_visit, meat_merge, NULL, extra,
                    rows = object$nobs, what = "robust covariances")
  V <- matrix(NA_real_, length(parts$keep), length(parts$keep))
  V[parts$keep, parts$keep] <- sandwich_of(chosen, meat$scores, parts$inverse, object$nobs, object$rank, parts$linear,
                                           extra$cluster_sets)
  robust_covariance(object, V)
}

# Whether the fit has a sandwich: least squares and GLMs (without groups
# as fixed effects) do.
check_robust_fit <- function(object) UseMethod("check_robust_fit")
#' @export
check_robust_fit.dornel_fit <- function(object) {
  abort("bad_argument", sprintf("robust covariances need a least-squares fit, not %s", fit_label(object)), argument = "type")
}
#' @export
check_robust_fit.dornel_ls <- function(object) invisible()
#' @export
check_robust_fit.dornel_glm <- function(object) invisible()

# The bread over the kept unknowns (`inverse`, `keep`), what the rows'
# scores need (`extra`), for the covariance type `type`, and whether the
# fit is linear (`linear`: clusters are adjusted by HC1 as for lm()).
meat_parts <- function(object, type) UseMethod("meat_parts")
#' @export
meat_parts.dornel_ls <- function(object, type) {
  predictor <- predictor_of(object, variance = TRUE, leverage = type$hat_power > 0)
  list(inverse = predictor$variance$inverse, keep = predictor$variance$keep, extra = list(predictor = predictor), linear = TRUE)
}
# A GLM's bread is the unscaled covariance: the dispersion cancels.
#' @export
meat_parts.dornel_glm <- function(object, type) {
  keep <- !is.na(object$coefficients)
  inverse <- object$cov.unscaled[keep, keep, drop = FALSE]
  list(inverse = inverse, keep = keep, linear = FALSE,
       extra = list(coding = object$coding, family = object$family, beta = object$eta_coefficients,
                    working_beta = object$working_coefficients, keep = keep, inverse = inverse,
                    columns = match(names(object$coefficients), object$coding$x$names), partial = object$partial))
}

# The sandwich `V` over the kept unknowns as the coefficients' covariance.
robust_covariance <- function(object, V) UseMethod("robust_covariance")
# Least squares' is in the system's basis: its change of basis gives the
# first block's unknowns; where the groups were eliminated, the meat covers
# the slopes alone, and the intercept's and groups' rows are NA.
#' @export
robust_covariance.dornel_ls <- function(object, V) {
  V <- covariance_from(object$system, V)
  unknowns <- c(object$coding$x$names, object$coding$z$names)[seq_len(nrow(V))]
  out <- object$vcov
  out[] <- NA_real_
  shown <- intersect(rownames(out), unknowns)
  out[shown, shown] <- V[match(shown, unknowns), match(shown, unknowns)]
  out
}
#' @export
robust_covariance.dornel_glm <- function(object, V) {
  dimnames(V) <- dimnames(object$vcov)
  V
}

# bread meat bread, the meat from the pass's scores (by cluster, or their
# outer products' sum), scaled as the covariance type says.
# Multi-way clustering, as sandwich::vcovCL() and fixest compute it: the
# meats clustered by each non-empty set of the variables (each variable, and
# the intersections of two, three, ...), added with the sign (-1)^(size + 1),
# each adjusted by its own number of clusters: V_g + V_h - V_gh for two.
cluster_sets <- function(k) unlist(lapply(seq_len(k), function(size) utils::combn(k, size, simplify = FALSE)), recursive = FALSE)

sandwich_of <- function(chosen, scores, inverse, n, k, least_squares, sets = NULL) {
  meat <- if (chosen$clustered) {
    Reduce(`+`, Map(function(s, set) (-1)^(length(set) + 1) * chosen$adjust(n, k, nrow(s), least_squares) * crossprod(s),
                    scores, sets))
  } else {
    chosen$adjust(n, k, NULL, least_squares) * scores
  }
  inverse %*% meat %*% inverse
}

# sandwich's own functions, where the data are in memory.

#' @exportS3Method sandwich::estfun
estfun.dornel_fit <- function(x, ...) {
  check_sandwich_fit(x)
  check_cluster_type(sys.function(sys.parent()), parent.frame())
  X <- stats::model.matrix(x)
  X <- X[, !is.na(x$coefficients[colnames(X)]), drop = FALSE]
  out <- fitted_rows(predictor_of(x), fit_data(x, "estfun()"), x$layout, "data", with_response = TRUE)
  X * (out$w * out$residuals)
}

#' @exportS3Method sandwich::bread
bread.dornel_fit <- function(x, ...) {
  check_sandwich_fit(x)
  V <- vcov(x, complete = FALSE)
  V / x$sigma^2 * x$nobs
}

check_sandwich_fit <- function(x) {
  if (!is_least_squares(x) || eliminates_groups(x$layout$second)) {
    abort("bad_argument", "sandwich's functions need a least-squares fit with a dense second block; use vcov(fit, type = ) for others", argument = "x")
  }
}

# sandwich::vcovCL() adjusts by HC1 by default for an lm() fit only (it
# looks at the class), by HC0 for any other: called on a dornel fit without
# `type`, it would differ from lm()'s answer in silence.
check_cluster_type <- function(caller, frame) {
  if (!identical(caller, sandwich::meatCL) || !is.null(get0("type", envir = frame, inherits = FALSE))) return(invisible())
  abort("not_supported", "sandwich::vcovCL() adjusts a dornel fit by HC0, where it adjusts lm()'s by HC1: give `type = \"HC1\"` for lm()'s answer, or use vcov(fit, type = \"CL\", cluster = )")
}
