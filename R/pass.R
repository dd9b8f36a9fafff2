# Every pass over the data after the statistics of a linear fit (a GLM's
# are in pass-glm.R): refinement, fitted values and residuals, hat values,
# predictions' rows, the robust covariances' meat. Each reads a source (the fit's data frame, or the source it was made
# from) through data_pass(), which checks that it saw the rows the
# statistics counted, and works on each chunk's rows in the basis of the
# fit's equations (system_design()).

# The source a fit reads again: its data frame, or the source it was made from.
pass_source <- function(object, what) {
  if (!is.null(object$data)) return(as_source(object$data, list(chunk_rows = default_chunk_rows)))
  if (is.null(object$source)) {
    abort("no_data", sprintf("%s read the data again, and the fit keeps no data: use dornel_lm() or fit_stats(data = ) on data that can be read again (not a function)", what))
  }
  object$source
}

# One more pass: run_source() over `source`, whose visits each return the
# rows they used as `rows`; their sum must be the `rows` the statistics
# counted.
data_pass <- function(source, layout, visit, merge, init, extra, rows, what) {
  out <- run_source(source, layout, visit, merge, init, extra)
  check_same_rows(out$rows, rows, what)
  out
}

# A later pass over the data must see the rows that the statistics counted:
# data that gained or lost rows since (a table written to, a file replaced)
# would otherwise give values of other data, or misaligned ones.
check_same_rows <- function(seen, expected, what) {
  if (seen == expected) return(invisible())
  abort("data_changed", sprintf("%s read %.0f rows that the model uses, but the statistics counted %.0f: the data changed after they were read; fit the model again",
                                what, seen, expected), rows = seen, expected = expected)
}

# A chunk's rows in the fit's basis.

# A chunk's model columns in the system's basis, from its shifted full
# columns: the dense columns (about their means where the intercept absorbs
# them, so that large means cost no digits), the response likewise, and the
# factor block's groups among those with rows (NA for others).
system_design <- function(blocks, sys, coding) {
  design <- design_columns(blocks, coding)
  D <- design$X
  y <- design$y
  has_y <- !is.null(y)
  dimnames(D) <- NULL
  k <- length(sys$shift)
  if (sys$intercept > 0L) {
    for (j in sys$centred) D[, j] <- D[, j] - sys$centre[j]
    D[, sys$intercept] <- 1
    if (has_y) y <- y - sys$centre[k]
  } else {
    # The columns themselves, the shift added back.
    for (j in seq_len(ncol(D))) D[, j] <- D[, j] + sys$shift[j]
    if (has_y) y <- y + sys$shift[k]
  }
  list(D = D, y = y, groups = design$groups, sizes = design$sizes)
}

# A chunk's rows in the model's columns, for every kind of fit: the first
# block's coded columns and a dense second block's (`X`, from the shifted
# full columns of its blocks: columns that the coding only picks are one
# copy), the response (`y`, less the shift; NULL in new data), and each
# row's group among those with rows, where the second block keeps groups.
design_columns <- function(blocks, coding) {
  px <- nrow(coding$x$T)
  X <- if (!is.null(coding$x$selection)) blocks$D[, coding$x$selection, drop = FALSE] else
    blocks$D[, seq_len(px), drop = FALSE] %*% coding$x$T
  z <- z_design(coding$second, blocks, coding, px)
  if (!is.null(z$D)) X <- cbind(X, z$D)
  list(X = X, y = if (ncol(blocks$D) > px + z$width) blocks$D[, ncol(blocks$D)], groups = z$groups, sizes = z$sizes)
}

# The fitted values of the system (about the response's mean where there
# is an intercept), from its solution `theta` (aliased unknowns 0).
system_fitted <- function(design, sys, theta) {
  z_fitted(sys$block, drop(design$D %*% theta[seq_len(ncol(design$D))]), design, sys, theta)
}

# What a row's variance needs, in the system's basis: the inverse over the
# kept unknowns and, where the factor block was eliminated, its groups'
# 1 / (count + lambda) and sums; `leverage`: whether the rows' leverages
# (or fitted values' variances) are wanted, and not only their columns.
variance_parts <- function(object, leverage = TRUE) {
  keep <- !is.na(diag(object$inverse))
  block <- object$layout$second
  c(list(keep = keep, inverse = object$inverse[keep, keep, drop = FALSE], group_inverse = object$group_inverse,
         block = block), z_variance_parts(block, object, keep, leverage))
}

# Each row's part in the inverse of the equations, by the second block's
# kind: its kept columns `A` (less what eliminated groups take), and each
# row's d' M^-1 d.
row_terms <- function(design, parts) z_row_terms(parts$block, design, parts)

row_variance <- function(terms, parts) terms$base + rowSums((terms$A %*% parts$inverse) * terms$A)

# Refinement: the residuals' sums of squares and gradient.

# One chunk's part of the refinement pass, in the system's basis: the
# weighted residual sum of squares and the gradient [X Z]' W r.
residual_visit <- function(chunk, where, layout, extra) {
  sys <- extra$sys
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, sys, extra$coding)
  r <- design$y - system_fitted(design, sys, extra$theta)
  wr <- blocks$w * r
  gradient <- z_gradient(sys$block, drop(crossprod(design$D, wr)), wr, design, sys)
  list(gradient = gradient, rss = sum(wr * r), rows = length(r))
}

residual_merge <- function(a, b) list(gradient = a$gradient + b$gradient, rss = a$rss + b$rss, rows = a$rows + b$rows)

# Fitted values, residuals and hat values, of the fitted data or new data.

# The fitted values (any offset added back) and residuals of the rows of
# `data` that the model uses, computed about the means: large means cost no
# digits. `predictor`: the fit's solution and coding.
fitted_rows <- function(predictor, data, layout, where, with_response) {
  blocks <- chunk_blocks(data, layout, where, keep_zero_weights = TRUE)
  if (!with_response) check_used_levels(predictor, layout, blocks)
  sys <- predictor$system
  design <- system_design(blocks, sys, predictor$coding)
  eta <- system_fitted(design, sys, predictor$theta)
  residuals <- if (with_response) design$y - eta
  # sigma^2 times this is the variance of each fitted value.
  spread <- if (!is.null(predictor$variance)) row_variance(row_terms(design, predictor$variance), predictor$variance)
  if (sys$intercept > 0L) {
    k <- length(sys$shift)
    eta <- (eta + sys$centre[k]) + sys$shift[k]
  }
  list(fitted = eta + blocks$offset, residuals = residuals, spread = spread, hat = leverages(blocks$w, spread), w = blocks$w,
       rows = blocks$rows, selected = blocks$selected)
}

# Hat values from the rows' weights and variances: within rounding of 1
# they are 1, as lm.influence() makes them (a row alone in a level of a
# factor, whose residual is 0).
leverages <- function(w, spread) {
  if (is.null(spread)) return(NULL)
  hat <- w * spread
  hat[hat > 1 - 10 * .Machine$double.eps] <- 1
  hat
}

predictor_of <- function(object, variance = FALSE, leverage = variance) {
  c(object[c("system", "coding", "theta")],
    list(level_counts = object$stats$level_counts, variance = if (variance) variance_parts(object, leverage)))
}

# The values of every row of the data the fit was made from, for every kind
# of fit (a named list of vectors, by the kind's row_values()): rows of
# zero weight too; with na.exclude, NA for the rows that missing values
# dropped. A data frame kept by reference gives them named by row; any
# other source that can be read again is read once more, on the workers
# for a parallel source, and gives them in the order of its rows. `hat`:
# whether a linear fit's hat values are wanted too.
fit_values <- function(object, hat = FALSE) {
  extra <- c(values_parts(object, hat), list(scorer = structure(list(), class = class(object))))
  if (!is.null(object$data)) {
    return(row_values(extra$scorer, object$data, "data", object$layout, c(extra, list(names = rownames(object$data))))$values)
  }
  data_pass(pass_source(object, "fitted values and residuals"), object$layout, values_visit, values_merge, NULL, extra,
            rows = object$nobs + object$stats$zero_weights,
            what = "a later pass over the data (fitted values and residuals)")$values
}

values_visit <- function(chunk, where, layout, extra) row_values(extra$scorer, chunk, where, layout, extra)

values_merge <- function(a, b) {
  if (is.null(a)) return(b)
  list(values = Map(function(u, v) unname(c(u, v)), a$values, b$values), rows = a$rows + b$rows)
}

# What a chunk's values need (`extra`), by the fit's kind, and the chunk's
# values with the rows they cover (`rows`).
values_parts <- function(object, hat) UseMethod("values_parts")
row_values <- function(scorer, chunk, where, layout, extra) UseMethod("row_values")

#' @export
values_parts.dornel_fit <- function(object, hat) list(predictor = predictor_of(object, variance = hat), hat = hat)

# A linear fit's fitted values (any offset added back), residuals, weights
# and, where asked, hat values.
#' @export
row_values.dornel_fit <- function(scorer, chunk, where, layout, extra) {
  out <- fitted_rows(extra$predictor, chunk, layout, where, with_response = TRUE)
  values <- list(fitted = out$fitted, residuals = out$residuals, w = out$w, hat = if (extra$hat) out$hat)
  list(values = lapply(Filter(Negate(is.null), values), function(v) by_row(layout, out, v, extra$names)), rows = length(out$rows))
}

# One value of each row of a linear fit: "fitted", "residuals", "w" or
# "hat" (0 for the rows that na.exclude left out, as lm.influence() gives).
kept_values <- function(object, what) {
  values <- fit_values(object, hat = what == "hat")[[what]]
  if (what == "hat") values[is.na(values)] <- 0
  values
}

# Values of the used rows, named by row; with na.exclude, NA for the rows in
# the subset that missing values dropped, as lm() pads them.
by_row <- function(layout, out, values, row_names) {
  if (!identical(layout$na_action, "exclude")) return(stats::setNames(values, row_names[out$rows]))
  padded <- stats::setNames(rep(NA_real_, length(out$selected)), row_names[out$selected])
  padded[match(out$rows, out$selected)] <- values
  padded
}

# The QR pass: each chunk's rows, weighted, reduced to the R factor of
# their QR (LINPACK's, without pivoting); R factors merge by stacking and
# reducing again.
qr_visit <- function(chunk, where, layout, extra) {
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, extra$sys, extra$coding)
  A <- cbind(design$D, design$y)
  if (!blocks$unit_weights) A <- A * sqrt(blocks$w)
  list(R = if (nrow(A) > 0L) qr.R(qr(A, tol = 0)), rows = nrow(A))
}

qr_merge <- function(a, b) {
  R <- if (is.null(a$R)) b$R else if (is.null(b$R)) a$R else qr.R(qr(rbind(a$R, b$R), tol = 0))
  list(R = R, rows = a$rows + b$rows)
}

# The robust covariances' meat.

# A chunk's part of the meat, for every kind of fit: each row's score (by
# the fit's kind, row_scores()), divided by (1 - hat)^hat_power as the
# covariance type says, reduced to the outer products' sum, or for clusters
# to each cluster's sum of scores (merged by the cluster's value).
meat_visit <- function(chunk, where, layout, extra) {
  scores <- row_scores(extra$scorer, chunk, where, layout, extra)
  score <- scores$score
  if (extra$type$hat_power > 0) score <- score / (1 - scores$hat())^extra$type$hat_power
  meat_part(scores$A * score, chunk, scores$rows, where, extra)
}

# A chunk's rows for the meat: their columns `A` in the basis of the
# bread, each row's raw score (the columns' multiplier), its hat value (a
# function, computed only where the type needs it) and the rows used.
# `scorer` is an object of the fit's class.
row_scores <- function(scorer, chunk, where, layout, extra) UseMethod("row_scores")

# Least squares: w r times the row of the equations (less its group's
# share where the groups were eliminated).
#' @export
row_scores.dornel_fit <- function(scorer, chunk, where, layout, extra) {
  predictor <- extra$predictor
  parts <- predictor$variance
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, predictor$system, predictor$coding)
  r <- design$y - system_fitted(design, predictor$system, predictor$theta)
  terms <- row_terms(design, parts)
  list(A = terms$A, score = blocks$w * r, hat = function() leverages(blocks$w, row_variance(terms, parts)), rows = blocks$rows)
}

# Rows' scores `A` reduced to their outer products' sum, or for clusters to
# each cluster's sum of scores.
# With several cluster variables, the scores are summed by each set of
# them (`extra$cluster_sets`: each variable, each pair's intersection, ...),
# as multi-way clustering combines them.
meat_part <- function(A, chunk, rows, where, extra) {
  if (!extra$type$clustered) return(list(scores = crossprod(A), rows = nrow(A)))
  for (name in extra$cluster) {
    if (anyNA(chunk[[name]][rows])) abort("missing_values", sprintf("%s: `cluster` column '%s' has missing values in rows the model uses", where, name))
  }
  ids <- lapply(extra$cluster, function(name) as.character(chunk[[name]][rows]))
  scores <- lapply(extra$cluster_sets, function(set) {
    id <- if (length(set) == 1L) ids[[set]] else do.call(paste, c(ids[set], sep = "\r"))
    rowsum(A, id, reorder = FALSE)
  })
  list(scores = scores, rows = nrow(A))
}

meat_merge <- function(a, b) {
  if (is.null(a)) return(b)
  rows <- a$rows + b$rows
  if (!is.list(a$scores)) return(list(scores = a$scores + b$scores, rows = rows))
  list(scores = Map(merge_cluster_sums, a$scores, b$scores), rows = rows)
}

# Two parts' score sums by cluster, those of a cluster both have added.
merge_cluster_sums <- function(a, b) {
  at <- match(rownames(b), rownames(a))
  old <- !is.na(at)
  a[at[old], ] <- a[at[old], , drop = FALSE] + b[old, , drop = FALSE]
  rbind(a, b[!old, , drop = FALSE])
}
