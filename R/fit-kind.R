# The fit's kind: the class of the fit object, chosen once from the call
# (`lambda`, or dornel_glm()), whose methods are the steps where kinds
# differ. A kind is one file: fit-ls.R (least squares), fit-ridge.R (ridge
# on the second block), fit-mixed.R (one variance component, REML or ML),
# fit-iv.R (instrumental variables, by two-stage least squares),
# fit-glm.R (GLMs by IRLS, which shares every "dornel_fit" method whose
# behaviour is the same). Before the fit exists, its kind is a prototype of
# its class holding `method` and `lambda`, so that the same methods serve
# the steps and the finished fit.

# The kind that `lambda` asks for: 0 least squares, a positive number
# ridge, "reml" or "ml" a variance component.
fit_kind <- function(lambda, layout) {
  if (!is.null(layout$iv)) return(iv_kind(lambda, layout))
  if (is.character(lambda)) {
    if (!has_second_block(layout$second)) abort("bad_argument", sprintf("`lambda = \"%s\"` needs a second block (y ~ x | z)", lambda), argument = "lambda")
    return(new_fit_kind("mixed", lambda, NA_real_))
  }
  if (lambda == 0) return(new_fit_kind("ls", "ls", 0))
  if (!has_second_block(layout$second)) abort("bad_argument", "`lambda > 0` needs a second block (y ~ x | z)", argument = "lambda")
  new_fit_kind("ridge", "ridge", lambda)
}

new_fit_kind <- function(kind, method, lambda) {
  structure(list(method = method, lambda = lambda), class = c(paste0("dornel_", kind), "dornel_fit"))
}

is_least_squares <- function(x) inherits(x, "dornel_ls")

is_mixed <- function(x) inherits(x, "dornel_mixed")

# lambda for the solve: given, or estimated (with the search's record).
fit_lambda <- function(kind, sys, tol) UseMethod("fit_lambda")
#' @export
fit_lambda.dornel_fit <- function(kind, sys, tol) list(lambda = kind$lambda, search = NULL)

# The solve and the estimates that follow from it, with the digits they
# keep: see fit_with().
fit_solution <- function(kind, sys, stats, coding, source, refine, tol) UseMethod("fit_solution")

# The estimates that follow from the solution: sigma, the residual degrees
# of freedom, R squared and the likelihood, by the kind's rules.
fit_dispersion <- function(kind, est, sys, h, inverse) UseMethod("fit_dispersion")

# Whether the covariance covers the first block only (the second block's
# unknowns being random, or eliminated group by group).
first_block_only <- function(kind, h) UseMethod("first_block_only")
#' @export
first_block_only.dornel_fit <- function(kind, h) isTRUE(h$schur)

# Whether the kind takes a QR pass over the data where its normal
# equations cannot hold the digits.
takes_qr_pass <- function(kind) UseMethod("takes_qr_pass")
#' @export
takes_qr_pass.dornel_fit <- function(kind) FALSE

# The fit refitted by maximum likelihood where its likelihood is another
# (REML), for comparing likelihoods; NULL where it is its own.
ml_refit <- function(fit) UseMethod("ml_refit")
#' @export
ml_refit.dornel_fit <- function(fit) NULL

# What the fit is, in words ("least squares", ...).
fit_label <- function(x) UseMethod("fit_label")

# Degrees of freedom of the t and F tests: least squares has them; the
# others' tests and intervals are normal.
test_df <- function(x) UseMethod("test_df")
#' @export
test_df.dornel_fit <- function(x) Inf
