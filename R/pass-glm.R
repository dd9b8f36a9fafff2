# dornel_glm()'s passes over the data: each chunk's rows in the model's
# columns (or those kept coded from an earlier pass), an IRLS pass's
# deviance and weighted moments, the sums that do not depend on the
# coefficients, the fitted values and residuals, the AIC's pass and the
# robust covariances' meat.

# A chunk's rows for a GLM's meat (see meat_visit()): working residual
# times working weight (glm()'s, of the last iteration's equations) times
# the row's columns (the reported ones; with groups as fixed effects, less
# their weighted projection on the groups in those equations, as in glm()'s
# with the groups as dummies, whose hat values the fit does not have).
#' @export
row_scores.dornel_glm <- function(scorer, chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding)
  family <- extra$family
  X <- glm_columns(rows)
  partial <- extra$partial
  if (!is.null(partial)) {
    X <- z_partialled(extra$coding$second, X - column_values(partial$centre, nrow(X)), rows$codes, extra$coding,
                      partial$level_slopes)
  }
  X <- X[, extra$columns, drop = FALSE][, extra$keep, drop = FALSE]
  eta <- glm_eta(rows, extra$beta)
  w <- working_weights(family, glm_eta(rows, extra$working_beta), rows$pw)
  hat <- if (is.null(partial)) function() w * rowSums((X %*% extra$inverse) * X) else function() {
    abort("not_supported", "HC2 and HC3 need each row's leverage, which a GLM with groups as fixed effects does not have; use HC0, HC1 or CL")
  }
  list(A = X, score = (rows$y - family$linkinv(eta)) / family$mu.eta(eta) * w, hat = hat, rows = rows$rows)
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
  design <- design_columns(blocks, coding)
  X <- design$X
  y <- if (!is.null(design$y)) design$y + blocks$offset + (if (is.null(shift)) 0 else shift[ncol(D)]) # none in new data
  # The columns are kept less their means in the whole data (the coding's,
  # where it has them), so that the moments of each pass lose no digits to
  # large means, need no copy to centre them, and share one origin.
  x_mean <- if (!is.null(coding$x$mean)) coding$x$mean else if (nrow(X) > 0L) colMeans(X) else numeric(ncol(X))
  origin <- if (is.null(shift)) x_mean else x_mean - drop(coded_columns(matrix(shift[seq_len(px)], 1L), coding$x))
  # A column whose coefficient is held at a value (a likelihood profile's
  # refit) joins the offset; its values are kept for the refit's start.
  offset <- blocks$offset
  # A fit without the groups (the null model's) reads no codes.
  codes <- if (eliminates_groups(coding$second)) blocks$codes
  fixed <- coding$x$fixed
  fixed_x <- if (!is.null(fixed)) drop(D[, seq_len(px), drop = FALSE] %*% fixed$T) + if (is.null(shift)) 0 else sum(shift[seq_len(px)] * fixed$T)
  if (!is.null(fixed)) offset <- offset + fixed$value * fixed_x
  structure(list(Xc = X - column_values(origin, nrow(X)), x_mean = x_mean, y = y, offset = offset, fixed_x = fixed_x,
                 pw = blocks$w, rows = blocks$rows, selected = blocks$selected, codes = codes,
                 effects_at = if (is.list(codes)) c(0L, cumsum(coding$z$sizes))),
            class = "dornel_glm_rows")
}

# The model's columns of the rows.
glm_columns <- function(rows) rows$Xc + column_values(rows$x_mean, nrow(rows$Xc))

# A GLM's values of each row (see fit_values()): its response, prior
# weight and linear predictor at the fit's coefficients and at the last
# iteration's (for glm()'s working weights), rows of zero weight too, as
# glm() gives them fitted values.
#' @export
values_parts.dornel_glm <- function(object, hat) {
  list(coding = object$coding, beta = object$eta_coefficients, family = object$family,
       working_beta = object$working_coefficients)
}

#' @export
row_values.dornel_glm <- function(scorer, chunk, where, layout, extra) {
  rows <- glm_rows(chunk, where, layout, extra$coding, keep_zero_weights = TRUE)
  # The response as the family's `initialize` leaves it (binomial: 0 where
  # the weight is 0).
  y <- suppressWarnings(glm_initialize(extra$family, rows$y, rows$pw)$y)
  values <- list(y = y, eta = glm_eta(rows, extra$beta), weights = rows$pw,
                 working_eta = glm_eta(rows, extra$working_beta))
  list(values = lapply(values, function(v) by_row(layout, rows, v, extra$names)), rows = length(rows$y))
}

# The linear predictor of a chunk's rows at `beta` (aliased coefficients 0).
# With groups as fixed effects (a factor second block), `beta` is the
# slopes followed by every level's effect, and each row adds its group's;
# with several factors (`codes` a list), each factor's levels follow the
# last's (`effects_at`), and each row adds its level's of each.
glm_eta <- function(rows, beta) {
  beta <- ifelse(is.na(beta), 0, beta)
  p <- ncol(rows$Xc)
  slopes <- beta[seq_len(p)]
  eta <- drop(rows$Xc %*% slopes) + (sum(rows$x_mean * slopes) + rows$offset)
  if (is.null(rows$codes)) return(eta)
  if (!is.list(rows$codes)) return(eta + beta[p + rows$codes])
  for (k in seq_along(rows$codes)) eta <- eta + beta[p + rows$effects_at[k] + rows$codes[[k]]]
  eta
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
# fixed effects (`levels` of them; with several factors, each one's), also
# each group's weight and sums of [X, z] about the origin, which chunks add
# up as they are (and each pair of factors' table of weights).
glm_moments <- function(rows, z, w, good, z_reference, levels = NULL) {
  Xc <- rows$Xc
  codes <- rows$codes
  if (!all(good)) {
    Xc <- Xc[good, , drop = FALSE]
    z <- z[good]
    w <- w[good]
    codes <- if (is.list(codes)) lapply(codes, `[`, good) else codes[good]
  }
  root_w <- sqrt(w)
  zc <- z - z_reference
  m <- weighted_moments(root_w, Xc * root_w, matrix(zc * root_w))
  origin <- c(rows$x_mean, z_reference)
  out <- list(n = m$n, centre = origin + m$sums / m$n, S = m$S)
  if (is.null(codes)) return(out)
  if (is.list(codes)) return(c(out, list(origin = origin), factor_moments(cbind(Xc, zc), codes, w, levels)))
  by_group <- group_sums(cbind(Xc, zc), codes, w, levels)
  c(out, list(origin = origin, group_weights = by_group$weights, group_sums = by_group$sums))
}

# Two chunks' moments pooled; their group sums, about the same origin, added.
glm_pool <- function(a, b) {
  out <- pool_centred(a, b)
  if (!is.null(a$factor_sums)) return(c(out, list(origin = a$origin), merge_factor_sums(a, b)[c("factor_sums", "pair_sums")]))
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

# One IRLS pass at `beta`: its deviance and the next equations' moments.
glm_pass <- function(source, stats, coding, family, beta, previous = beta, first = FALSE, start_change = NULL) {
  if (inherits(source, "dornel_sql_irls")) return(sql_irls_pass(source, stats, coding, family, beta, first))
  layout <- stats$layout
  data_pass(source, layout, glm_visit, glm_merge, NULL,
            extra = c(list(coding = coding, family = family, beta = beta, previous = previous,
                           null_mu = glm_null_mu(stats, layout), first = first, start_change = start_change),
                      glm_moments_origin(stats, family)),
            rows = stats$nobs, what = "an IRLS pass")
}

# What glm_moments() needs besides the rows: the working response's origin
# and, with groups as fixed effects, how many groups there are.
glm_moments_origin <- function(stats, family) {
  list(z_reference = glm_z_reference(stats, family),
       levels = z_glm_groups(stats$layout$second, stats$layout))
}

row_aic <- function(fit, source, dispersion) {
  data_pass(source, fit$layout, glm_aic_visit, glm_aic_merge, list(sum = 0, rows = 0),
            extra = list(coding = fit$coding, family = fit$family, beta = fit$eta_coefficients, dispersion = dispersion),
            rows = fit$nobs, what = "the AIC's pass")$sum
}
