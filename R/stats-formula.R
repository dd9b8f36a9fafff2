# Two-block model formulas: `y ~ <first block> | <second block>`.

# The operators of formula algebra; the arguments of any other call (I(),
# log(), poly(), ...) are ordinary R code.
formula_operators <- c("+", "-", "*", ":", "/", "^", "(", "%in%")

is_call_to <- function(expr, names) is.call(expr) && is.name(expr[[1L]]) && as.character(expr[[1L]]) %in% names

# Whether formula algebra in `expr` has a `|` anywhere.
has_bar <- function(expr) {
  if (is_call_to(expr, "|")) return(TRUE)
  if (!is_call_to(expr, formula_operators)) return(FALSE)
  any(vapply(as.list(expr)[-1L], has_bar, NA))
}

has_dot <- function(expr) {
  if (identical(expr, as.name("."))) return(TRUE)
  is_call_to(expr, formula_operators) && any(vapply(as.list(expr)[-1L], has_dot, NA))
}

replace_dot <- function(expr, by) {
  if (identical(expr, as.name("."))) return(by)
  if (!is_call_to(expr, formula_operators)) return(expr)
  for (i in seq_along(expr)[-1L]) expr[[i]] <- replace_dot(expr[[i]], by)
  expr
}

sum_of <- function(names) {
  Reduce(function(a, b) call("+", a, b), lapply(names, as.name))
}

# Checks the formula and expands `.`: in the first block, every column of
# the data but the response and the second block's variables; in the second,
# every column not used by the response or the first block. Returns the
# response, both blocks' right-hand sides (`second` NULL when there is no
# `|`) and the expanded formula.
parse_formula <- function(formula, columns) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("bad_argument", "`formula` must be a two-sided formula such as y ~ x1 + x2 | z1 + z2", argument = "formula")
  }
  if (is_iv_formula(formula)) return(parse_iv_formula(formula, columns))
  rhs <- formula[[3L]]
  first <- rhs
  second <- NULL
  if (is_call_to(rhs, "|")) {
    first <- rhs[[2L]]
    second <- rhs[[3L]]
  }
  if (is_call_to(first, "|")) {
    abort("bad_formula", "`formula` has more than one `|`: write y ~ <first block> | <second block>")
  }
  if (has_bar(first) || (!is.null(second) && has_bar(second))) {
    abort("bad_formula", paste0("`formula` has a `|` inside a term, as lme4 writes random effects (1 | g); ",
                                "write y ~ x | g, and lambda = \"reml\" for random intercepts"))
  }
  response <- formula[[2L]]
  if (!is.null(second)) second <- fixed_interactions(second)
  if (has_dot(first) && !is.null(second) && has_dot(second)) {
    abort("bad_formula", "`formula` has `.` in both blocks: use it in one of them")
  }
  if (has_dot(first)) {
    first <- expand_dot(first, setdiff(columns, variables_of(response, second)), "first")
  }
  if (!is.null(second) && has_dot(second)) {
    second <- expand_dot(second, setdiff(columns, variables_of(response, first)), "second")
  }
  whole <- if (is.null(second)) first else call("|", first, second)
  list(response = response, first = first, second = second,
       formula = stats::as.formula(call("~", response, whole), env = environment(formula)))
}

# fixest's `g^h` in the second block (one factor whose levels are the
# pairs of levels that occur), as interaction() writes it: missing where
# either is. Powers by numbers are left to terms().
fixed_interactions <- function(expr) {
  if (is_call_to(expr, "+") && length(expr) == 3L) {
    expr[[2L]] <- fixed_interactions(expr[[2L]])
    expr[[3L]] <- fixed_interactions(expr[[3L]])
    return(expr)
  }
  if (!is_call_to(expr, "^") || is.numeric(expr[[3L]])) return(expr)
  operands <- function(e) if (is_call_to(e, "^")) c(operands(e[[2L]]), operands(e[[3L]])) else list(e)
  as.call(c(quote(interaction), operands(expr), list(sep = "^", drop = TRUE)))
}

# A second-block factor's name as the formula wrote it: `g^h` for the
# interaction that fixed_interactions() made of it.
factor_label <- function(name) {
  expr <- tryCatch(str2lang(name), error = function(e) NULL)
  if (!is_call_to(expr, "interaction") || !identical(expr$sep, "^") || !isTRUE(expr$drop)) return(name)
  operands <- as.list(expr)[-1L]
  operands <- operands[!names(operands) %in% c("sep", "drop") | names(operands) == ""]
  paste(vapply(operands, deparse1, ""), collapse = "^")
}

# The formula as printed: interactions of the second block as `g^h`.
shown_formula <- function(formula) {
  back <- function(e) {
    if (!is.call(e)) return(e)
    if (is_call_to(e, "interaction") && identical(e$sep, "^") && isTRUE(e$drop)) {
      return(str2lang(factor_label(deparse1(e))))
    }
    as.call(lapply(as.list(e), back))
  }
  deparse1(back(formula))
}

expand_dot <- function(expr, names, block) {
  if (length(names) == 0L) abort("bad_formula", sprintf("`.` in the %s block stands for no column of `data`", block))
  replace_dot(expr, sum_of(names))
}

# A formula whose terms list every variable of both blocks, so that a single
# model frame holds them all.
frame_formula <- function(variables, env) {
  rhs <- if (length(variables) > 1L) Reduce(function(a, b) call("+", a, b), variables[-1L]) else 1
  stats::as.formula(call("~", variables[[1L]], rhs), env = env)
}

term_variables <- function(terms) as.list(attr(terms, "variables"))[-1L]

# Instruments, as fixest writes them: `y ~ exog | endog ~ inst`, or with
# fixed effects `y ~ exog | fe | endog ~ inst` (R reads this as
# `(y ~ exog | fe | endog) ~ inst`). The statistics are those of the model
# whose first block holds every column of the three parts,
# `y ~ exog + endog + inst | fe`; `iv` keeps the parts, and the formula as
# written (its `.` expanded), for the fit.
parse_iv_formula <- function(formula, columns) {
  model <- formula[[2L]]
  usage <- "`formula` with instruments must be y ~ exog | endog ~ inst, or y ~ exog | fe | endog ~ inst (y ~ 1 | endog ~ inst without exogenous regressors)"
  if (length(model) != 3L) abort("bad_formula", usage)
  parts <- bar_parts(model[[3L]])
  if (length(parts) < 2L || length(parts) > 3L) {
    abort("bad_formula", paste0(usage, "; an ivreg-style y ~ x | z is read here as a two-block model, not as instruments"))
  }
  response <- model[[2L]]
  exogenous <- parts[[1L]]
  second <- if (length(parts) == 3L) parts[[2L]]
  endogenous <- parts[[length(parts)]]
  instruments <- formula[[3L]]
  for (part in list(endogenous, instruments)) {
    if (has_bar(part) || is_call_to(part, "~")) abort("bad_formula", paste0("`formula` has a `|` or `~` inside its endogenous or instrument part: ", usage))
    if (has_dot(part)) abort("bad_formula", "`.` stands for columns in the first part only, not among the endogenous regressors or the instruments")
    if (attr(stats::terms(stats::as.formula(call("~", part))), "intercept") != 1L) {
      abort("bad_formula", "the endogenous and instrument parts cannot remove the intercept (`- 1`, `0 +`): remove it in the first part, y ~ 0 + x | endog ~ inst")
    }
  }
  if (has_dot(exogenous)) {
    exogenous <- expand_dot(exogenous, setdiff(columns, variables_of(response, second, endogenous, instruments)), "first")
  }
  env <- environment(formula)
  union <- call("+", call("+", exogenous, endogenous), instruments)
  parsed <- parse_formula(stats::as.formula(call("~", response, if (is.null(second)) union else call("|", union, second)), env = env),
                          columns)
  written <- call("~", call("~", response, call("|", if (is.null(second)) exogenous else call("|", exogenous, parsed$second), endogenous)),
                  instruments)
  parsed$iv <- list(formula = stats::as.formula(written, env = env), exogenous = exogenous, endogenous = endogenous,
                    instruments = instruments)
  parsed
}

# Whether `formula` has instruments (a second `~`).
is_iv_formula <- function(formula) inherits(formula, "formula") && length(formula) == 3L && is_call_to(formula[[2L]], "~")

# The parts of `a | b | c`, left to right.
bar_parts <- function(expr) if (is_call_to(expr, "|")) c(bar_parts(expr[[2L]]), list(expr[[3L]])) else list(expr)
