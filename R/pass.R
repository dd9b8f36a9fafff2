# Every pass over the data after the statistics: refinement, fitted values
# and residuals, hat values, predictions' rows, the robust covariances'
# meat. Each reads a source (the fit's data frame, or the source it was made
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
  px <- nrow(coding$x$T)
  D <- coded_columns(blocks$D[, seq_len(px), drop = FALSE], coding$x)
  z <- z_design(sys$block, blocks, sys, coding, px)
  if (!is.null(z$D)) D <- cbind(D, z$D)
  dimnames(D) <- NULL
  k <- length(sys$shift)
  has_y <- ncol(blocks$D) > px + z$width
  y <- if (has_y) blocks$D[, ncol(blocks$D)]
  if (sys$intercept > 0L) {
    for (j in sys$centred) D[, j] <- D[, j] - sys$centre[j]
    D[, sys$intercept] <- 1
    if (has_y) y <- y - sys$centre[k]
  } else {
    # The columns themselves, the shift added back.
    for (j in seq_len(ncol(D))) D[, j] <- D[, j] + sys$shift[j]
    if (has_y) y <- y + sys$shift[k]
  }
  list(D = D, y = y, groups = z$groups)
}

# The fitted values of the system (about the response's mean where there
# is an intercept), from its solution `theta` (aliased unknowns 0).
system_fitted <- function(design, sys, theta) {
  z_fitted(sys$block, drop(design$D %*% theta[seq_len(ncol(design$D))]), design, sys, theta)
}

# What a row's variance needs, in the system's basis: the inverse over the
# kept unknowns and, where the factor block was eliminated, its groups'
# 1 / (count + lambda) and sums.
variance_parts <- function(object) {
  keep <- !is.na(diag(object$inverse))
  list(keep = keep, inverse = object$inverse[keep, keep, drop = FALSE], group_inverse = object$group_inverse,
       B = if (eliminates_groups(object$layout$second)) fit_system(object)$B[, keep, drop = FALSE])
}

# Each row's part in the inverse of the equations: its kept columns `A`
# and, where the factor block was eliminated, its group's e_g = 1 / (count +
# lambda), with a = d - e_g B_g, the row less its group's share.
row_terms <- function(design, parts) {
  A <- design$D[, parts$keep, drop = FALSE]
  if (is.null(parts$B)) return(list(A = A, base = 0))
  base <- parts$group_inverse[design$groups]
  list(A = A - base * parts$B[design$groups, , drop = FALSE], base = base)
}

# Each row's d' M^-1 d: e_g + a' S^-1 a, with S the Schur complement where
# the factor block was eliminated.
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
  list(fitted = eta + blocks$offset, residuals = residuals, spread = spread, hat = blocks$w * spread, w = blocks$w,
       rows = blocks$rows, selected = blocks$selected)
}

predictor_of <- function(object, variance = FALSE) {
  c(object[c("system", "coding", "theta")],
    list(level_counts = object$stats$level_counts, variance = if (variance) variance_parts(object)))
}

# Fitted values or residuals of the data the fit was made from: a data frame
# kept by reference, named by row; any other source that can be read again
# is read once more, on the workers for a parallel source, and gives them in
# the order of its rows.
kept_values <- function(object, what) {
  predictor <- predictor_of(object, variance = what == "hat")
  values <- if (!is.null(object$data)) {
    out <- fitted_rows(predictor, object$data, object$layout, "data", with_response = TRUE)
    by_row(object$layout, out, out[[what]], rownames(object$data))
  } else {
    # Rows of zero weight have values too.
    data_pass(pass_source(object, "fitted values and residuals"), object$layout, kept_visit, kept_merge,
              list(values = NULL, rows = 0), extra = list(predictor = predictor, what = what),
              rows = object$nobs + object$stats$zero_weights, what = sprintf("a later pass over the data (%s)", what))$values
  }
  # As lm.influence(): rows that na.exclude left out have hat values of 0.
  if (what == "hat") values[is.na(values)] <- 0
  values
}

kept_visit <- function(chunk, where, layout, extra) {
  out <- fitted_rows(extra$predictor, chunk, layout, where, with_response = TRUE)
  list(values = unname(by_row(layout, out, out[[extra$what]], NULL)), rows = length(out$rows))
}

kept_merge <- function(a, b) list(values = c(a$values, b$values), rows = a$rows + b$rows)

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

# A chunk's part of the meat: the sum of the squared scores' outer products,
# or for clusters, each cluster's sum of scores (merged by the cluster's value).
meat_visit <- function(chunk, where, layout, extra) {
  predictor <- extra$predictor
  parts <- predictor$variance
  blocks <- chunk_blocks(chunk, layout, where)
  design <- system_design(blocks, predictor$system, predictor$coding)
  r <- design$y - system_fitted(design, predictor$system, predictor$theta)
  terms <- row_terms(design, parts)
  score <- blocks$w * r
  if (extra$type$hat_power > 0) {
    hat <- blocks$w * row_variance(terms, parts)
    score <- score / (1 - hat)^extra$type$hat_power
  }
  meat_part(terms$A * score, chunk, blocks$rows, where, extra)
}

# Rows' scores `A` reduced to their outer products' sum, or for clusters to
# each cluster's sum of scores.
meat_part <- function(A, chunk, rows, where, extra) {
  if (!extra$type$clustered) return(list(scores = crossprod(A), rows = nrow(A)))
  id <- chunk[[extra$cluster]][rows]
  if (anyNA(id)) abort("missing_values", sprintf("%s: `cluster` column '%s' has missing values in rows the model uses", where, extra$cluster))
  list(scores = rowsum(A, as.character(id), reorder = FALSE), rows = nrow(A))
}

# A chunk's part of a GLM's meat: working residual times working weight
# (glm()'s, of the last iteration's equations) times the row's columns.
glm_meat_visit <- function(chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding)
  family <- extra$family
  X <- glm_columns(rows)[, extra$keep, drop = FALSE]
  eta <- glm_eta(rows, extra$beta)
  w <- working_weights(family, glm_eta(rows, extra$working_beta), rows$pw)
  score <- (rows$y - family$linkinv(eta)) / family$mu.eta(eta) * w
  if (extra$type$hat_power > 0) {
    hat <- w * rowSums((X %*% extra$inverse) * X)
    score <- score / (1 - hat)^extra$type$hat_power
  }
  meat_part(X * score, chunk, rows$rows, where, extra)
}

meat_merge <- function(a, b) {
  if (is.null(a)) return(b)
  rows <- a$rows + b$rows
  if (is.null(rownames(a$scores))) return(list(scores = a$scores + b$scores, rows = rows))
  at <- match(rownames(b$scores), rownames(a$scores))
  scores <- a$scores
  old <- !is.na(at)
  scores[at[old], ] <- scores[at[old], , drop = FALSE] + b$scores[old, , drop = FALSE]
  list(scores = rbind(scores, b$scores[!old, , drop = FALSE]), rows = rows)
}

# IRLS passes of dornel_glm(): a chunk's model columns, response, offset
# and prior weights (rows of zero weight left out, as glm() fits them), or
# those kept from an earlier pass.
glm_rows <- function(chunk, where, layout, coding, keep_zero_weights = FALSE) {
  if (inherits(chunk, "dornel_glm_rows")) return(chunk)
  coded_glm_rows(chunk_blocks(chunk, layout, where, keep_zero_weights = keep_zero_weights, shift = NULL), coding)
}

# The rows of a chunk's blocks, whose dense columns are less `shift` (none:
# as they are).
coded_glm_rows <- function(blocks, coding, shift = NULL) {
  px <- nrow(coding$x$T)
  D <- blocks$D
  # Columns picked straight from the block: one copy.
  X <- if (!is.null(coding$x$selection)) D[, coding$x$selection, drop = FALSE] else D[, seq_len(px), drop = FALSE] %*% coding$x$T
  y <- if (ncol(D) > px) D[, ncol(D)] + blocks$offset + (if (is.null(shift)) 0 else shift[ncol(D)]) # none in new data
  # The columns are kept less their means in the whole data (the coding's,
  # where it has them), so that the moments of each pass lose no digits to
  # large means, need no copy to centre them, and share one origin.
  x_mean <- if (!is.null(coding$x$mean)) coding$x$mean else if (nrow(X) > 0L) colMeans(X) else numeric(ncol(X))
  origin <- if (is.null(shift)) x_mean else x_mean - drop(coded_columns(matrix(shift[seq_len(px)], 1L), coding$x))
  # A column whose coefficient is held at a value (a likelihood profile's
  # refit) joins the offset; its values are kept for the refit's start.
  offset <- blocks$offset
  fixed <- coding$x$fixed
  fixed_x <- if (!is.null(fixed)) drop(D[, seq_len(px), drop = FALSE] %*% fixed$T) + if (is.null(shift)) 0 else sum(shift[seq_len(px)] * fixed$T)
  if (!is.null(fixed)) offset <- offset + fixed$value * fixed_x
  structure(list(Xc = X - column_values(origin, nrow(X)), x_mean = x_mean, y = y, offset = offset, fixed_x = fixed_x,
                 pw = blocks$w, rows = blocks$rows, selected = blocks$selected, codes = blocks$codes),
            class = "dornel_glm_rows")
}

# The model's columns of the rows.
glm_columns <- function(rows) rows$Xc + column_values(rows$x_mean, nrow(rows$Xc))

# Each row's response, prior weight and linear predictor at the fit's
# coefficients, for fitted values and residuals: rows of zero weight too,
# as glm() gives them fitted values; with na.exclude, NA for the rows that
# missing values dropped. A data frame kept by the fit gives them named by
# row; another source is read once more, in the order of its rows.
glm_values <- function(object) {
  extra <- list(coding = object$coding, beta = object$eta_coefficients, family = object$family,
                working_beta = object$working_coefficients)
  if (!is.null(object$data)) {
    return(glm_values_visit(object$data, "data", object$layout, c(extra, list(names = rownames(object$data))))$values)
  }
  data_pass(pass_source(object, "fitted values and residuals"), object$layout, glm_values_visit, glm_values_merge,
            NULL, extra, rows = object$nobs + object$stats$zero_weights,
            what = "a later pass over the data (fitted values and residuals)")$values
}

glm_values_visit <- function(chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding, keep_zero_weights = TRUE)
  # The response as the family's `initialize` leaves it (binomial: 0 where
  # the weight is 0).
  y <- suppressWarnings(glm_initialize(extra$family, rows$y, rows$pw)$y)
  values <- list(y = y, eta = glm_eta(rows, extra$beta), weights = rows$pw,
                 working_eta = glm_eta(rows, extra$working_beta))
  list(values = lapply(values, function(v) by_row(layout, rows, v, extra$names)), rows = length(rows$y))
}

glm_values_merge <- function(a, b) {
  if (is.null(a)) return(b)
  list(values = Map(function(u, v) unname(c(u, v)), a$values, b$values), rows = a$rows + b$rows)
}

# The linear predictor of a chunk's rows at `beta` (aliased coefficients 0).
# With groups as fixed effects (a factor second block), `beta` is the
# slopes followed by every level's effect, and each row adds its group's.
glm_eta <- function(rows, beta) {
  beta <- ifelse(is.na(beta), 0, beta)
  p <- ncol(rows$Xc)
  slopes <- beta[seq_len(p)]
  eta <- drop(rows$Xc %*% slopes) + (sum(rows$x_mean * slopes) + rows$offset)
  if (is.null(rows$codes)) eta else eta + beta[p + rows$codes]
}

# A data frame's pieces coded once, for the IRLS passes to read instead of
# the frame: the copies and the coding are made once, not per iteration.
kept_glm_rows <- function(source, layout, coding) {
  pieces <- run_source(source, layout, function(chunk, where, layout, extra) list(glm_rows(chunk, where, layout, extra)),
                       c, list(), extra = coding)
  coded_source(pieces)
}

# The blocks that the statistics' pass kept (in `keep`), coded: each block
# is let go as soon as its rows are.
kept_blocks_rows <- function(keep, coding, shift) {
  blocks <- keep$blocks
  keep$blocks <- NULL
  pieces <- vector("list", length(blocks))
  for (i in seq_along(blocks)) {
    pieces[[i]] <- coded_glm_rows(blocks[[i]], coding, shift)
    blocks[i] <- list(NULL)
  }
  coded_source(pieces)
}

coded_source <- function(pieces) {
  tasks <- lapply(seq_along(pieces), function(i) {
    piece <- pieces[[i]]
    piece$state <- new.env(parent = emptyenv()) # what the last pass leaves for kept_moments()
    function(visit, columns = NULL, threads = NULL) visit(piece, sprintf("piece %d", i))
  })
  new_source(tasks, NULL, parallel = FALSE, kind = "coded")
}

# IRLS's working weights at the linear predictor `eta`.
working_weights <- function(family, eta, pw) pw * family$mu.eta(eta)^2 / family$variance(family$linkinv(eta))

# The family's starting values, as glm.fit() evaluates its `initialize`.
glm_initialize <- function(family, y, weights) {
  env <- list2env(list(y = y, weights = weights, nobs = length(y), etastart = NULL, mustart = NULL, start = NULL,
                       family = family, n = NULL))
  eval(family$initialize, env)
  list(y = env$y, mustart = env$mustart)
}

# A chunk's part of an IRLS pass at the coefficients `beta` (NULL: the
# family's starting values): the deviance, the moments of [X, z] weighted
# by the working weights (about the chunk's means, merged exactly), the
# Pearson sum at `beta` with the working weights of `previous` (as
# summary.glm() takes the dispersion); in the `first` pass, the data's sums.
glm_visit <- function(chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding)
  family <- extra$family
  n <- length(rows$y)
  if (n == 0L) return(NULL)
  eta_of <- function(beta) {
    if (is.null(beta)) family$linkfun(glm_initialize(family, rows$y, rows$pw)$mustart) else glm_eta(rows, beta)
  }
  y <- rows$y
  pw <- rows$pw
  eta <- eta_of(extra$beta)
  # A profile's refit starts from the last refit's linear predictor, whose
  # held coefficient had another value.
  if (!is.null(extra$start_change)) eta <- eta + extra$start_change * rows$fixed_x
  mu <- family$linkinv(eta)
  valid <- (is.null(family$valideta) || family$valideta(eta)) && (is.null(family$validmu) || family$validmu(mu))
  mu_eta <- family$mu.eta(eta)
  good <- pw > 0 & mu_eta != 0
  z <- (eta - rows$offset) + (y - mu) / mu_eta
  w <- pw * mu_eta^2 / family$variance(mu) # working_weights(), from mu and mu.eta already at hand
  # Rows kept in memory keep what their moments need instead: the pass
  # that converges needs none (kept_moments()).
  moments <- if (is.null(rows$state)) glm_moments(rows, z, w, good, extra$z_reference, extra$levels) else
    list2env(list(z = z, w = w, good = good), rows$state)
  # The dispersion's Pearson sum, where the family estimates it.
  pearson <- if (family$family %in% c("binomial", "poisson")) 0 else {
    previous_eta <- if (identical(extra$beta, extra$previous)) eta else eta_of(extra$previous)
    previous_w <- working_weights(family, previous_eta, pw)
    sum((previous_w * ((y - mu) / mu_eta)^2)[good])
  }
  out <- list(moments = if (is.list(moments)) moments, deviance = sum(family$dev.resids(y, mu, pw)), pearson = pearson,
              valid = valid, mu_range = range(mu), rows = n)
  if (extra$first) c(out, glm_data_sums(family, y, pw, rows$offset, extra$null_mu)) else out
}

# What an IRLS pass adds up that does not depend on the coefficients, so
# that the first pass alone computes it: the null deviance (NA where the
# null model is fitted by IRLS), and the sums of glm()'s AIC.
glm_data_fields <- c("null_deviance", "saturated_aic", "sum_log_weights", "weight_sum", "sum_log_y_weights")

glm_data_sums <- function(family, y, pw, offset, null_mu) {
  n <- length(y)
  null_mu <- if (is.null(null_mu)) family$linkinv(numeric(n)) else
    if (identical(null_mu, "offset")) family$linkinv(offset + numeric(n)) else null_mu
  list(null_deviance = if (anyNA(null_mu)) NA_real_ else sum(family$dev.resids(y, rep_len(null_mu, n), pw)),
       saturated_aic = saturated_aic(family, y, pw), sum_log_weights = sum(log(pw)), weight_sum = sum(pw),
       sum_log_y_weights = if (family$family == "inverse.gaussian") sum(log(y) * pw) else 0)
}

# The moments of [X, z] weighted by `w`, over the `good` rows, about their
# weighted means: one call of sufficient_stats() on the columns (kept less
# their means) and z less its weighted mean, each row scaled by sqrt(w).
# The moments are about the pass's origin (the columns' means in the whole
# data and `z_reference`) and then about their own means. With groups as
# fixed effects (`levels` of them), also each group's weight and sums of
# [X, z] about the origin, which chunks add up as they are.
glm_moments <- function(rows, z, w, good, z_reference, levels = NULL) {
  Xc <- rows$Xc
  codes <- rows$codes
  if (!all(good)) {
    Xc <- Xc[good, , drop = FALSE]
    z <- z[good]
    w <- w[good]
    codes <- codes[good]
  }
  root_w <- sqrt(w)
  zc <- z - z_reference
  ss <- sufficient_stats(root_w, Xc * root_w, matrix(zc * root_w))
  total <- ss$a
  sums <- c(drop(ss$b), ss$Zty)
  S <- rbind(cbind(ss$C, ss$XtZ), cbind(t(ss$XtZ), ss$ZtZ)) - tcrossprod(sums) / total
  origin <- c(rows$x_mean, z_reference)
  out <- list(n = total, centre = origin + sums / total, S = S)
  if (is.null(codes)) return(out)
  by_group <- block_group_sums(list(Xc, zc), codes, w, levels)
  c(out, list(origin = origin, group_weights = by_group$weights, group_sums = matrix(by_group$sums, levels)))
}

# Two chunks' moments pooled; their group sums, about the same origin, added.
glm_pool <- function(a, b) {
  out <- pool_centred(a, b)
  if (is.null(a$group_sums)) return(out)
  c(out, list(origin = a$origin, group_weights = a$group_weights + b$group_weights,
              group_sums = a$group_sums + b$group_sums))
}

glm_merge <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  sums <- intersect(c("deviance", "pearson", "rows", glm_data_fields), names(a))
  out <- a
  out[sums] <- Map(`+`, a[sums], b[sums])
  out$valid <- a$valid && b$valid
  out$mu_range <- range(a$mu_range, b$mu_range)
  if (!is.null(a$moments)) out$moments <- glm_pool(a$moments, b$moments)
  out
}

# The moments of the last pass over rows kept in memory, when an iteration
# needs them.
kept_moments <- function(source, stats, family) {
  run_source(source, stats$layout, kept_moments_visit, kept_moments_merge, NULL, glm_moments_origin(stats, family))
}

kept_moments_visit <- function(chunk, where, layout, extra) {
  state <- chunk$state
  if (is.null(state$w)) return(NULL) # no rows
  glm_moments(chunk, state$z, state$w, state$good, extra$z_reference, extra$levels)
}

kept_moments_merge <- function(a, b) if (is.null(a)) b else if (is.null(b)) a else glm_pool(a, b)

# The binomial and Poisson families' AIC at mu = y, where the counts are
# whole numbers (NA where not): glm()'s AIC is then the deviance plus this
# sum, and needs no pass of its own.
saturated_aic <- function(family, y, pw) {
  whole <- function(v) all(v == round(v)) || all(abs(v - round(v)) <= 1e-12 * pmax(1, abs(v)))
  counts <- switch(family$family, binomial = whole(pw) && whole(pw * y), poisson = whole(y), FALSE)
  if (!counts) return(NA_real_)
  # Responses of 0 and 1 have probability 1 at mu = y.
  if (family$family == "binomial" && all(y == 0 | y == 1)) 0 else family$aic(y, rep(1, length(y)), y, pw, 0)
}

# A chunk's part of the AIC at the final coefficients, for the families
# whose AIC sums over the rows (binomial, Poisson) or whose log-densities
# take the final dispersion (Gamma: its aic() takes the dispersion as
# dev / sum(wt), and adds 2).
glm_aic_visit <- function(chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding)
  if (length(rows$y) == 0L) return(list(sum = 0, rows = 0))
  mu <- extra$family$linkinv(glm_eta(rows, extra$beta))
  gamma <- extra$family$family == "Gamma"
  part <- extra$family$aic(rows$y, rep(1, length(mu)), mu, rows$pw, if (gamma) extra$dispersion * sum(rows$pw) else 0) -
    if (gamma) 2 else 0
  list(sum = part, rows = length(rows$y))
}

glm_aic_merge <- function(a, b) list(sum = a$sum + b$sum, rows = a$rows + b$rows)
