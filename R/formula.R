# Two-block model formulas: `y ~ <first block> | <second block>`.

# Splits a model formula at the top-level `|` of its right-hand side into the
# first block's formula (response and intercept included) and the second
# block's one-sided formula (no intercept), or NULL when there is none.
split_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a two-sided formula such as y ~ x1 + x2 | z1 + z2", call. = FALSE)
  }
  rhs <- formula[[3L]]
  env <- environment(formula)
  second <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    second <- stats::as.formula(call("~", call("-", rhs[[3L]], 1)), env = env)
    rhs <- rhs[[2L]]
  }
  first <- stats::as.formula(call("~", formula[[2L]], rhs), env = env)
  list(first = first, second = second)
}

# A formula whose terms list every variable of both blocks, so that a single
# model frame holds them all.
frame_formula <- function(variables, env) {
  rhs <- if (length(variables) > 1L) Reduce(function(a, b) call("+", a, b), variables[-1L]) else 1
  stats::as.formula(call("~", variables[[1L]], rhs), env = env)
}

term_variables <- function(terms) as.list(attr(terms, "variables"))[-1L]
