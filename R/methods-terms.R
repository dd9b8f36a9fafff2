# A fit's model as lm() would state it: one formula whose terms are the first
# block's, then the second block's (the first block's only for a random
# effect), its model frame and matrix where the data are at hand, and
# update() with the two blocks kept apart.

# The formula's response, first block and second block (NULL where none).
formula_blocks <- function(formula) {
  rhs <- formula[[3L]]
  if (is_call_to(rhs, "|")) list(response = formula[[2L]], first = rhs[[2L]], second = rhs[[3L]])
  else list(response = formula[[2L]], first = rhs, second = NULL)
}

# `y ~ first + second`, or `y ~ first` for the fixed effects alone.
one_block_formula <- function(formula, env, fixed_only = FALSE) {
  blocks <- formula_blocks(formula)
  rhs <- if (is.null(blocks$second) || fixed_only) blocks$first else call("+", blocks$first, blocks$second)
  stats::as.formula(call("~", blocks$response, rhs), env = env)
}


#' @export
formula.dornel_fit <- function(x, ...) {
  f <- x$layout$formula
  environment(f) <- x$formula_env
  f
}

#' @export
terms.dornel_fit <- function(x, ...) {
  stats::terms(one_block_formula(x$layout$formula, x$formula_env, fixed_only = is_mixed(x)))
}

# The data a fit was made from, where it keeps them.
fit_data <- function(object, what) {
  if (is.null(object$data)) {
    abort("no_data", sprintf("%s needs the data in memory: the fit keeps them only when dornel_lm() is given a data frame", what))
  }
  object$data
}

#' Model frame and matrix of a fit
#'
#' The model frame and model matrix that `lm()` (or `glm()`) would use for
#' the same model, with the first block's columns before the second
#' block's (the first block's alone for a REML or ML fit, as lme4 gives the
#' fixed effects'), in the order of [coef()]: for a [dornel_glm()] fit with
#' groups as fixed effects, the frame has the groups' column and the matrix
#' the slopes' columns. They need the data in memory: a fit of
#' [dornel_lm()] or [dornel_glm()] on a data frame keeps it.
#'
#' @param formula,object A `"dornel_fit"` or `"dornel_glm"`.
#' @param ... Unused.
#' @return A data frame, or a matrix with `lm()`'s `"assign"` and
#'   `"contrasts"` attributes.
#' @examples
#' fit <- dornel_lm(mpg ~ wt + factor(cyl), mtcars)
#' head(model.frame(fit))
#' all.equal(model.matrix(fit), model.matrix(lm(mpg ~ wt + factor(cyl), mtcars)))
#' @name model_frame
#' @export
model.frame.dornel_fit <- function(formula, ...) fit_model_frame(formula, stats::terms(formula))

#' @rdname model_frame
#' @export
model.frame.dornel_glm <- function(formula, ...) {
  # A two-column binomial response carries its trials itself, as in glm().
  two_column <- is_call_to(formula$formula[[2L]], "cbind")
  fit_model_frame(formula, stats::terms(formula), with_weights = !two_column)
}

# The model frame of `terms` over the fit's data, with its subset, weights
# and offset.
fit_model_frame <- function(object, terms, with_weights = TRUE) {
  data <- fit_data(object, "model.frame()")
  layout <- object$layout
  call <- call("model.frame", formula = terms, data = quote(data), drop.unused.levels = TRUE,
               na.action = switch(layout$na_action, exclude = quote(na.exclude), fail = quote(na.fail), quote(na.omit)))
  for (field in c("subset", if (with_weights) "weights", "offset")) {
    if (!is.null(layout[[field]])) call[[field]] <- layout[[field]][[2L]]
  }
  # The layout's expressions share one environment, which holds the values they use.
  env <- new.env(parent = environment(layout$formula))
  assign("data", data, envir = env)
  eval(call, env, asNamespace("stats"))
}

#' @rdname model_frame
#' @export
model.matrix.dornel_fit <- function(object, ...) {
  shown <- names(object$coefficients)
  fit_model_matrix(object, shown[seq_len(if (is_mixed(object)) object$system$p else length(shown))])
}

#' @rdname model_frame
#' @export
model.matrix.dornel_glm <- function(object, ...) fit_model_matrix(object, names(object$coefficients))

# The columns of the model frame's matrix that the fit names, in its order.
fit_model_matrix <- function(object, columns) {
  frame <- stats::model.frame(object)
  X <- stats::model.matrix(attr(frame, "terms"), frame,
                           contrasts.arg = if (length(object$contrasts) > 0L) object$contrasts)
  order <- match(columns, colnames(X))
  out <- X[, order, drop = FALSE]
  attr(out, "assign") <- attr(X, "assign")[order]
  attr(out, "contrasts") <- attr(X, "contrasts")
  out
}

#' Update and refit a two-block model
#'
#' As [stats::update()]: the call is changed and evaluated again, reading
#' the same data. A new formula keeps the two blocks apart: `. ~ . - hp`
#' removes `hp` from whichever block has it and `. ~ . + x` adds `x` to the
#' first block, the second block kept as it is; a new formula with `|`
#' updates each block by its own side (`. ~ . | . + z2`).
#'
#' @param object A `"dornel_fit"`.
#' @param formula. Changes to the formula, as in [stats::update.formula()].
#' @param ... Other arguments of the call to change, as `name = value`.
#' @param evaluate Whether to refit, or return the new call.
#' @return A new fit, or its call.
#' @export
#' @examples
#' fit <- dornel_lm(mpg ~ wt + hp | am + gear, mtcars)
#' update(fit, . ~ . - hp)      # mpg ~ wt | am + gear
#' update(fit, . ~ . - gear)    # mpg ~ wt + hp | am
update.dornel_fit <- function(object, formula., ..., evaluate = TRUE) {
  call <- updated_call(object, if (!missing(formula.)) formula., match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rawNamespace S3method(update, dornel_glm, update.dornel_fit)

# The fit's call with the formula updated block by block and the other
# arguments replaced.
updated_call <- function(object, formula., extras) {
  call <- object$call
  if (is.null(call)) abort("bad_argument", "`object` has no call to update", argument = "object")
  if (!is.null(formula.)) {
    if (is.null(call$formula)) {
      abort("bad_argument", "update() of the formula needs a fit by dornel_lm(): a fit from statistics has the statistics' model; build new statistics with model_stats()", argument = "formula.")
    }
    call$formula <- if (is.null(object$layout$iv)) update_blocks(stats::formula(object), stats::as.formula(formula.)) else
      replaced_iv_formula(object, formula.)
  }
  for (name in names(extras)) call[[name]] <- extras[[name]]
  call
}

# The formula `old` updated by `new`, block by block.
update_blocks <- function(old, new) {
  env <- environment(old)
  blocks <- formula_blocks(old)
  lhs <- if (length(new) == 3L) new[[2L]] else quote(.)
  response <- stats::update.formula(stats::as.formula(call("~", blocks$response, 1)), call("~", lhs, 1))[[2L]]
  rhs <- new[[length(new)]]
  # One block stays one: as update.formula() writes it.
  if (is.null(blocks$second) && !is_call_to(rhs, "|")) return(stats::update.formula(old, new))
  if (is_call_to(rhs, "|")) {
    first <- updated_rhs(blocks$first, rhs[[2L]])
    second <- updated_rhs(if (is.null(blocks$second)) 0 else blocks$second, rhs[[3L]])
  } else {
    whole <- if (is.null(blocks$second)) blocks$first else call("+", blocks$first, blocks$second)
    terms <- stats::terms(stats::update.formula(call("~", whole), call("~", rhs)))
    labels <- attr(terms, "term.labels")
    offsets <- vapply(as.list(attr(terms, "variables"))[-1L][attr(terms, "offset")], deparse1, "")
    in_second <- if (!is.null(blocks$second)) attr(stats::terms(stats::as.formula(call("~", blocks$second))), "term.labels") else character()
    first <- block_rhs(c(setdiff(labels, in_second), offsets), attr(terms, "intercept") == 1L)
    kept <- intersect(in_second, labels)
    second <- if (length(kept) > 0L) block_rhs(kept, TRUE)
  }
  stats::as.formula(call("~", response, if (is.null(second)) first else call("|", first, second)), env = env)
}

# An instrumental-variables formula is replaced whole, or its exogenous
# regressors changed by a formula with `.` and no `|` (`. ~ . - x`, as
# lmtest's waldtest() writes it): the fixed effects, the endogenous
# regressors and the instruments stay.
replaced_iv_formula <- function(object, formula.) {
  formula. <- stats::as.formula(formula.)
  usage <- "update() of an instrumental-variables fit takes a whole new formula, y ~ exog | fe | endog ~ inst, or . ~ . + x or . ~ . - x for the exogenous regressors"
  if (is_iv_formula(formula.)) {
    if ("." %in% all.names(formula.)) abort("not_supported", usage)
    return(formula.)
  }
  rhs <- formula.[[length(formula.)]]
  if (has_bar(rhs) || (length(formula.) == 3L && !identical(formula.[[2L]], quote(.)))) abort("not_supported", usage)
  old <- stats::formula(object)
  iv <- object$layout$iv
  exogenous <- updated_rhs(iv$exogenous, rhs)
  labels <- function(e) attr(stats::terms(stats::as.formula(call("~", e))), "term.labels")
  if (setequal(labels(exogenous), labels(iv$exogenous))) {
    abort("not_supported", sprintf("%s changes no exogenous regressor: %s", deparse1(formula.), usage))
  }
  parts <- bar_parts(old[[2L]][[3L]])
  parts[[1L]] <- exogenous
  stats::as.formula(call("~", call("~", old[[2L]][[2L]], Reduce(function(a, b) call("|", a, b), parts)), old[[3L]]),
                    env = environment(old))
}

updated_rhs <- function(old, new) stats::update.formula(call("~", old), call("~", new))[[2L]]

block_rhs <- function(labels, intercept) {
  if (length(labels) == 0L) return(if (intercept) 1 else 0)
  stats::reformulate(labels, intercept = intercept)[[2L]]
}
