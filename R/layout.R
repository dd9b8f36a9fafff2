# The model's layout, fixed from the first chunk: terms with their
# data-dependent bases (poly(), scale(), ...), factor levels, contrasts and
# column names. Every later chunk is read through it.

model_layout <- function(formula, chunk, weights, levels) {
  parts <- split_formula(formula)
  env <- environment(formula)
  chunk <- as.data.frame(chunk)
  check_variables(formula, chunk, weights, env)
  terms_x <- stats::terms(parts$first, data = chunk)
  if (attr(terms_x, "response") != 1L) stop("`formula` needs a response on its left-hand side", call. = FALSE)
  terms_z <- if (!is.null(parts$second)) stats::terms(parts$second, data = chunk)
  variables <- unique(c(term_variables(terms_x), if (!is.null(terms_z)) term_variables(terms_z)))
  first_frame <- stats::model.frame(frame_formula(variables, env), chunk, na.action = stats::na.pass)
  terms_all <- attr(first_frame, "terms") # carries the first chunk's bases as "predvars"
  xlev <- factor_levels(first_frame, levels)
  first_frame <- apply_levels(first_frame, xlev, "chunk 1")

  layout <- list(formula = formula, columns = intersect(all.vars(formula), names(chunk)),
               terms_all = terms_all, terms_x = terms_x, terms_z = terms_z, xlev = xlev,
               weights = weights, response = deparse1(formula[[2L]]),
               intercept = attr(terms_x, "intercept") == 1L)
  X <- stats::model.matrix(terms_x, first_frame)
  layout$contrasts_x <- attr(X, "contrasts")
  layout$x_names <- colnames(X)
  layout$z_kind <- second_block_kind(terms_z, first_frame)
  if (layout$z_kind == "factor") {
    layout$z_factor <- attr(terms_z, "term.labels")
    layout$z_names <- paste0(layout$z_factor, xlev[[layout$z_factor]])
  } else if (layout$z_kind == "dense") {
    Z <- stats::model.matrix(terms_z, first_frame)
    layout$contrasts_z <- attr(Z, "contrasts")
    layout$z_names <- colnames(Z)
  } else {
    layout$z_names <- character()
  }
  layout
}

check_variables <- function(formula, chunk, weights, env) {
  wanted <- setdiff(unique(c(all.vars(formula), if (!is.null(weights)) all.vars(weights))), ".")
  missing <- wanted[!wanted %in% names(chunk) & !vapply(wanted, exists, NA, envir = env)]
  if (length(missing) > 0L) {
    stop(sprintf("variables not found in `data`: %s", paste(missing, collapse = ", ")), call. = FALSE)
  }
}

# "none", "dense" (columns from model.matrix) or "factor" (a single factor,
# kept as group counts and sums).
second_block_kind <- function(terms_z, frame) {
  if (is.null(terms_z)) return("none")
  labels <- attr(terms_z, "term.labels")
  if (length(labels) == 0L) return("none")
  if (length(labels) == 1L && labels %in% names(frame) && is.factor(frame[[labels]])) "factor" else "dense"
}

# Levels of every factor or character variable: those of the first chunk,
# after the ones the user gave in `levels`.
factor_levels <- function(frame, levels) {
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)) || any(names(levels) == ""))) {
    stop("`levels` must be a named list of character vectors", call. = FALSE)
  }
  unknown <- setdiff(names(levels), names(frame))
  if (length(unknown) > 0L) {
    stop(sprintf("`levels` names variables that are not in the model: %s",
                 paste(unknown, collapse = ", ")), call. = FALSE)
  }
  out <- list()
  for (name in names(frame)[-1L]) {
    v <- frame[[name]]
    if (!is.factor(v) && !is.character(v)) next
    seen <- if (is.factor(v)) levels(v) else sort(unique(v[!is.na(v)]))
    out[[name]] <- unique(c(as.character(levels[[name]]), seen))
  }
  out
}

# Factors of a chunk's frame with the model's levels; a level the model does
# not know is an error, not a silently dropped row.
apply_levels <- function(frame, xlev, where) {
  for (name in names(xlev)) {
    v <- frame[[name]]
    values <- if (is.factor(v)) levels(droplevels(v)) else unique(as.character(v[!is.na(v)]))
    unseen <- setdiff(values, xlev[[name]])
    if (length(unseen) > 0L) {
      stop(sprintf("%s: variable '%s' has level%s %s, not in the first chunk or in `levels`",
                   where, name, if (length(unseen) > 1L) "s" else "",
                   column_list(paste0("'", unseen, "'"), shown = 5L)), call. = FALSE)
    }
    frame[[name]] <- factor(as.character(v), levels = xlev[[name]])
  }
  frame
}

# The blocks of one chunk, rows with missing values (and, unless kept, rows
# of zero weight) removed; `rows` are those kept. A layout without a response
# (for predictions) gives no y.
chunk_blocks <- function(chunk, layout, where, keep_zero_weights = FALSE) {
  chunk <- as.data.frame(chunk)
  missing <- setdiff(layout$columns, names(chunk))
  if (length(missing) > 0L) {
    stop(sprintf("%s: columns missing: %s", where, paste(missing, collapse = ", ")), call. = FALSE)
  }
  frame <- stats::model.frame(layout$terms_all, chunk, na.action = stats::na.pass)
  frame <- apply_levels(frame, layout$xlev, where)
  y <- NULL
  if (!is.null(layout$response)) {
    y <- frame[[1L]]
    if (is.logical(y)) y <- as.numeric(y)
    if (!is.numeric(y) || !is.null(dim(y))) {
      stop(sprintf("the response '%s' must be a numeric vector, not %s", layout$response,
                   class(y)[1L]), call. = FALSE)
    }
  }
  w <- chunk_weights(layout, chunk, nrow(frame), where)
  complete <- stats::complete.cases(frame)
  keep <- complete & (keep_zero_weights | w > 0)
  frame <- take_rows(frame, which(keep))
  X <- stats::model.matrix(layout$terms_x, frame, contrasts.arg = layout$contrasts_x)
  check_columns(colnames(X), layout$x_names, "first", where)
  Z <- NULL
  codes <- NULL
  if (layout$z_kind == "dense") {
    Z <- stats::model.matrix(layout$terms_z, frame, contrasts.arg = layout$contrasts_z)
    check_columns(colnames(Z), layout$z_names, "second", where)
  } else if (layout$z_kind == "factor") {
    codes <- as.integer(frame[[layout$z_factor]])
  }
  list(X = X, Z = Z, codes = codes, y = y[keep], w = w[keep], rows = which(keep),
       na_dropped = sum(!complete), zero_weights = sum(complete & w == 0))
}

chunk_weights <- function(layout, chunk, rows, where) {
  w <- if (!is.null(layout$weights)) eval(layout$weights[[2L]], chunk, environment(layout$weights))
  if (is.null(w)) return(rep(1, rows))
  if (is.character(w) && length(w) == 1L && w %in% names(chunk)) w <- chunk[[w]]
  if (!is.numeric(w) || length(w) != rows) {
    stop(sprintf("%s: `weights` must give one number per row (%d), not %s of length %d",
                 where, rows, class(w)[1L], length(w)), call. = FALSE)
  }
  if (anyNA(w)) stop(sprintf("%s: `weights` has missing values", where), call. = FALSE)
  if (any(w < 0)) stop(sprintf("%s: `weights` has negative values", where), call. = FALSE)
  as.numeric(w)
}

check_columns <- function(found, expected, block, where) {
  if (!identical(found, expected)) {
    stop(sprintf("%s: the %s block has columns %s, but the model has %s", where, block,
                 paste(found, collapse = ", "), paste(expected, collapse = ", ")), call. = FALSE)
  }
}
