# marginaleffects reaches a model through its generics get_predict() and
# set_coef() (and insight's, for the data and the covariance), and takes
# the classes named in the option "marginaleffects_model_classes": dornel's
# are added to it when marginaleffects is loaded (zzz.R).

marginaleffects_classes <- c("dornel_ls", "dornel_glm")

# A fit whose coefficients marginaleffects moves (to differentiate its
# predictions) keeps the fitted ones, which its solution still gives.

#' @exportS3Method marginaleffects::set_coef
set_coef.dornel_fit <- function(model, coefs, ...) {
  if (is.null(model$fitted_coefficients)) model$fitted_coefficients <- model$coefficients
  model$coefficients[names(coefs)] <- coefs
  model
}

#' @exportS3Method marginaleffects::set_coef
set_coef.dornel_glm <- function(model, coefs, ...) {
  check_no_fixed_effects(model, "marginaleffects")
  model$coefficients[names(coefs)] <- coefs
  model$eta_coefficients <- model$coefficients
  model
}

# Predictions at the fitted coefficients, plus the model's columns times the
# coefficients' change.

#' @exportS3Method marginaleffects::get_predict
get_predict.dornel_fit <- function(model, newdata, type = "response", ...) {
  if (!is_least_squares(model)) {
    abort("not_supported", sprintf("marginaleffects needs a least-squares fit, not %s", fit_label(model)))
  }
  newdata <- as.data.frame(newdata)
  estimate <- stats::predict(model, newdata)
  if (!is.null(model$fitted_coefficients)) {
    change <- model$coefficients - model$fitted_coefficients
    change[is.na(change)] <- 0
    if (any(change != 0)) estimate <- estimate + drop(newdata_matrix(model, newdata) %*% change)
  }
  predictions_table(estimate, newdata)
}

#' @exportS3Method marginaleffects::get_predict
get_predict.dornel_glm <- function(model, newdata, type = "response", ...) {
  if (!type %in% c("response", "link")) abort("bad_argument", "`type` must be \"response\" or \"link\"", argument = "type")
  say_predictions_type(list(...)$mfx)
  newdata <- as.data.frame(newdata)
  predictions_table(stats::predict(model, newdata, type = type), newdata)
}

# marginaleffects' shape: an estimate per row of newdata, with its row id.
predictions_table <- function(estimate, newdata) {
  data.frame(rowid = if (!is.null(newdata$rowid)) newdata$rowid else seq_len(nrow(newdata)), estimate = unname(estimate))
}

# marginaleffects' predictions() of a glm() fit builds its intervals on the
# link scale by default (it chooses the default by class); of a dornel_glm
# on the response scale. Where the user's call leaves `type` and `by` out,
# say so once a session.
say_predictions_type <- function(mfx) {
  call <- tryCatch(mfx@call, error = function(e) NULL)
  if (!is.call(call) || !identical(sub("^.*::", "", deparse1(call[[1L]])), "predictions")) return(invisible())
  if (!is.null(call$type) || !(is.null(call$by) || isFALSE(call$by))) return(invisible())
  say_once("predictions_type", "predictions_type",
           "predictions() of a glm() fit builds its intervals on the link scale by default; of a dornel_glm() fit on the response scale: give type = \"invlink(link)\" for glm()'s intervals")
}
