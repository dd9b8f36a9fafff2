# The easystats packages (insight, parameters, performance) read a model
# through insight's generics: a fit's family, the statistic of its
# coefficients' tests and the likelihood of a transformed response are what
# they cannot find on their own.

#' @export
family.dornel_fit <- function(object, ...) stats::gaussian()

#' @exportS3Method insight::find_statistic
find_statistic.dornel_fit <- function(x, ...) if (is_least_squares(x)) "t-statistic" else "z-statistic"

# The likelihood of the response as given: for a least-squares fit of
# log(y), say, insight adds the change of variable's Jacobian, as for lm().

# A GLM's are insight's own, from its formula.
#' @exportS3Method insight::find_transformation
find_transformation.dornel_fit <- function(x, ...) {
  if (inherits(x, "dornel_glm")) return(NextMethod())
  insight::find_transformation(x$layout$response)
}

#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.dornel_fit <- function(x, check_response = FALSE, verbose = TRUE, ...) {
  if (inherits(x, "dornel_glm")) return(NextMethod())
  ll <- stats::logLik(x)
  if (!isTRUE(check_response) || !is_least_squares(x)) return(ll)
  transform <- insight::find_transformation(x)
  if (is.null(transform) || identical(transform, "identity")) return(ll)
  adjustment <- insight::get_loglikelihood_adjustment(x)
  if (is.null(adjustment)) {
    abort("not_supported", sprintf("the likelihood of the response '%s' before its transformation cannot be computed", x$layout$response))
  }
  ll[1L] <- ll[1L] + adjustment
  ll
}

#' @exportS3Method insight::find_statistic
find_statistic.dornel_glm <- function(x, ...) if (glm_estimated_dispersion(x)) "t-statistic" else "z-statistic"

# insight counts a binomial GLM as Bernoulli (a 0/1 response, for Tjur's
# R2) only for classes it knows.

#' @exportS3Method insight::model_info
model_info.dornel_glm <- function(x, ...) {
  info <- NextMethod()
  if (is.list(info) && isTRUE(info$is_binomial)) {
    response <- stats::model.response(stats::model.frame(x))
    info$is_bernoulli <- is.null(dim(response)) && all(as.numeric(as.factor(response)) %in% 1:2) &&
      is.null(x$layout$weights)
  }
  info
}

# parameters gives a GLM's coefficients profile-likelihood intervals, as
# confint() of a glm() fit.

#' @exportS3Method parameters::model_parameters
model_parameters.dornel_glm <- function(model, ci = 0.95, ci_method = NULL, ...) {
  NextMethod(ci = ci, ci_method = if (is.null(ci_method)) "profile" else ci_method)
}

#' @exportS3Method parameters::ci
ci.dornel_glm <- function(x, ci = 0.95, method = "profile", ...) {
  if (!identical(tolower(method), "profile")) return(NextMethod())
  do.call(rbind, lapply(ci, function(level) {
    limits <- matrix(stats::confint(x, level = level), ncol = 2L)
    data.frame(Parameter = names(x$coefficients), CI = level, CI_low = limits[, 1L], CI_high = limits[, 2L],
               stringsAsFactors = FALSE)
  }))
}

# performance's R2: lm()'s for least squares; for GLMs Tjur's where the
# response is 0/1, else Nagelkerke's, as for glm() fits.

#' @exportS3Method performance::r2
r2.dornel_fit <- function(model, ...) {
  if (!is_least_squares(model)) {
    abort("not_supported", sprintf("performance::r2() needs a least-squares fit, not %s", fit_label(model)))
  }
  f <- summary(model)$fstatistic
  structure(list(R2 = c(R2 = model$r.squared), R2_adjusted = c(`adjusted R2` = model$adj.r.squared)),
            p = if (!is.null(f)) c(value = stats::pf(f[["value"]], f[["numdf"]], f[["dendf"]], lower.tail = FALSE)),
            F = if (!is.null(f)) c(value = f[["value"]]), df = if (!is.null(f)) c(numdf = f[["numdf"]]),
            df_residual = if (!is.null(f)) c(dendf = f[["dendf"]]), model_type = "Linear", class = "r2_generic")
}

#' @exportS3Method performance::r2
r2.dornel_glm <- function(model, ...) {
  if (isTRUE(insight::model_info(model, verbose = FALSE)$is_bernoulli)) {
    return(structure(list(R2_Tjur = performance::r2_tjur(model)), model_type = "Logistic", class = c("r2_pseudo", "list")))
  }
  n <- model$nobs
  cox_snell <- 1 - exp((model$deviance - model$null.deviance) / n)
  nagelkerke <- cox_snell / (1 - exp(-model$null.deviance / n))
  structure(list(R2_Nagelkerke = c(`Nagelkerke's R2` = nagelkerke)), model_type = "Generalized Linear",
            class = c("r2_pseudo", "list"))
}

# performance's table of a model's indices, made as for lm() and glm() fits
# from performance's exported functions: AIC, AICc, BIC, R2, RMSE, sigma
# and, for binomial and count models, log loss, scores and the percentage
# correctly predicted.

#' @exportS3Method performance::model_performance
model_performance.dornel_fit <- function(model, metrics = "all", verbose = TRUE, ...) {
  performance_table(model, metrics, verbose)
}

performance_table <- function(model, metrics, verbose) {
  wanted <- toupper(metrics)
  if (all(wanted == "ALL")) wanted <- c("AIC", "AICC", "BIC", "R2", "R2_ADJ", "RMSE", "SIGMA", "LOGLOSS", "PCP", "SCORE")
  if (all(wanted == "COMMON")) wanted <- c("AIC", "BIC", "R2", "R2_ADJ", "RMSE")
  wanted[wanted == "LOG_LOSS"] <- "LOGLOSS"
  info <- insight::model_info(model, verbose = FALSE)
  binomial <- isTRUE(info$is_binomial)
  safely <- function(expr) tryCatch(expr, error = function(e) NULL)
  out <- list()
  if ("AIC" %in% wanted) out$AIC <- safely(performance::performance_aic(model))
  if ("AICC" %in% wanted) out$AICc <- safely(performance::performance_aicc(model))
  if ("BIC" %in% wanted) out$BIC <- safely(stats::BIC(insight::get_loglikelihood(model, check_response = TRUE)))
  r2 <- if (any(c("R2", "R2_ADJ") %in% wanted)) safely(performance::r2(model))
  if (!is.null(r2)) {
    if ("R2" %in% wanted && !is.null(r2[["R2"]])) out$R2 <- r2[["R2"]]
    if ("R2_ADJ" %in% wanted && !is.null(r2[["R2_adjusted"]])) out$R2_adjusted <- r2[["R2_adjusted"]]
    if (is.null(r2[["R2"]])) out <- c(out, r2)
  }
  if ("RMSE" %in% wanted) out$RMSE <- safely(performance::performance_rmse(model, verbose = verbose))
  if ("SIGMA" %in% wanted) out$Sigma <- safely(as.numeric(insight::get_sigma(model, verbose = verbose)))
  if ("LOGLOSS" %in% wanted && binomial) out$Log_loss <- safely(performance::performance_logloss(model, verbose = verbose))
  if ("SCORE" %in% wanted && (binomial || isTRUE(info$is_count))) {
    scores <- safely(performance::performance_score(model, verbose = verbose))
    if (!is.null(scores)) out[c("Score_log", "Score_spherical")] <- list(scores$logarithmic, scores$spherical)
  }
  if ("PCP" %in% wanted && binomial) out$PCP <- safely(performance::performance_pcp(model, verbose = verbose)$pcp_model)
  out <- Filter(function(v) length(v) == 1L && !is.na(v), out)
  out <- as.data.frame(lapply(out, unname), check.names = FALSE)
  structure(out, r2 = if (!is.null(r2)) attributes(r2), class = c("performance_model", "data.frame"))
}

# modelsummary adds the log-likelihood (and a Wald F test of the covariance
# it was given, which its hook for other packages does not pass on: left
# out) to the figures of lm() and glm() fits.

#' @exportS3Method modelsummary::glance_custom
glance_custom.dornel_fit <- function(x, ...) data.frame(logLik = as.numeric(stats::logLik(x)))
