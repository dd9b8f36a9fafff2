# A factor second block (y ~ x | g): one factor of the data, kept as its
# groups' weights and sums of the dense columns, never as indicator
# columns, so that any number of groups costs O(groups p^2). Its Z'Z is
# diagonal: the fit eliminates it group by group, leaving a p x p Schur
# complement. Least squares gives the groups as fixed effects, stated as
# lm(y ~ x + g) states them; ridge and REML/ML as random intercepts.

#' @export
group_factors.dornel_block_factor <- function(block) block$factor

#' @export
eliminates_groups.dornel_block_factor <- function(block) TRUE

#' @export
z_columns.dornel_block_factor <- function(block, layout, one_row) {
  list(full = paste0(block$factor, layout$factors[[block$factor]]$levels), dense = character())
}

#' @export
z_describe.dornel_block_factor <- function(block, layout) {
  sprintf("  second block (Z): factor %s, %d levels: %s\n", block$label, length(layout$z_full),
          column_list(layout$factors[[block$factor]]$levels))
}

#' @export
z_codes.dornel_block_factor <- function(block, frame) as.integer(frame[[block$factor]])

#' @export
z_drop_singletons.dornel_block_factor <- function(block, stats) {
  abort("not_supported", sprintf("`singletons = \"drop\"` takes fixed effects of several factors (y ~ x | g + h); with one factor '%s', a row alone in its group changes neither the slopes nor sigma",
                                 block$label))
}

#' @export
z_recode.dornel_block_factor <- function(block, codes, f, to) to[codes]

#' @export
z_moments.dornel_block_factor <- function(block, moments, blocks, weights, layout) {
  by_group <- group_sums(blocks$D, blocks$codes, weights, length(layout$z_full) + length(blocks$found[[block$factor]]))
  moments$group_sums <- by_group$sums
  moments$counts <- by_group$weights
  moments
}

# The groups with rows, in lm()'s order of the factor's levels.
#' @export
z_coding.dornel_block_factor <- function(block, layout, used, contrasts) {
  name <- block$factor
  list(names = paste0(block$label, used[[name]]), groups = match(used[[name]], layout$factors[[name]]$levels))
}

#' @export
z_check_fit.dornel_block_factor <- function(block, layout, kind, contrasts) {
  if (is_least_squares(kind)) check_group_coding(layout, contrasts)
}

#' @export
z_check_coded.dornel_block_factor <- function(block, stats, coding, kind) {
  if (is_mixed(kind)) check_groups_identify(stats, coding)
}

# The group sums of the model's dense columns and the response, of the
# groups with rows.
#' @export
z_coded_stats.dornel_block_factor <- function(block, coded, stats, coding) {
  coded$group_sums <- coded_columns(stats$group_sums[coding$z$groups, , drop = FALSE], first_block_and_response(coding))
  coded$counts <- stats$counts[coding$z$groups]
  coded
}

# The coding of the first block's full columns and the response, which
# group sums hold (a dense second block has none of its columns there).
first_block_and_response <- function(coding) {
  xy <- list(T = block_diagonal(list(coding$x$T, matrix(1))))
  if (!is.null(coding$x$selection)) xy$selection <- c(coding$x$selection, nrow(coding$x$T) + 1L)
  xy
}

# B = Z'X and Z'y by group, in the system's basis (the intercept's column
# the groups' weights), and the groups' weights, Z'Z's diagonal.
#' @export
z_system.dornel_block_factor <- function(block, sys, coded, d, y, m) {
  parts <- group_parts(coded$group_sums, coded$counts, sys, d, y, m)
  sys[c("B", "rz", "counts")] <- parts[c("B", "rz", "counts")]
  sys
}

# A factor's group sums (about the means) and weights in the system's basis,
# given its dense unknowns `d`, the response's index `y` and the means `m`.
group_parts <- function(sums, counts, sys, d, y, m) {
  B <- sums[, d, drop = FALSE]
  rz <- sums[, y]
  if (sys$intercept > 0L) {
    B[, sys$intercept] <- counts
  } else {
    B <- B + outer(counts, m[d])
    rz <- rz + counts * m[y]
  }
  list(B = B, rz = rz, counts = counts)
}

#' @export
z_henderson.dornel_block_factor <- function(block, sys, lambda, tol) henderson_factor(sys, lambda, tol)

#' @export
z_logdet.dornel_block_factor <- function(block, sys, lambda) sum(log(sys$counts + lambda))

#' @export
z_scale.dornel_block_factor <- function(block, sys) mean(sys$counts)

#' @export
z_design.dornel_block_factor <- function(block, blocks, coding, px) {
  list(D = NULL, width = 0L, groups = match(blocks$codes, coding$z$groups))
}

#' @export
z_fitted.dornel_block_factor <- function(block, fitted, design, sys, theta) {
  fitted + theta[-seq_len(sys$p)][design$groups]
}

#' @export
z_gradient.dornel_block_factor <- function(block, gradient, wr, design, sys) c(gradient, tabulate_weights(design$groups, wr, sys$q))

#' @export
z_gram_times.dornel_block_factor <- function(block, sys, v) {
  p <- sys$p
  u <- v[-seq_len(p)]
  c(drop(sys$A %*% v[seq_len(p)]) + drop(crossprod(sys$B, u)), drop(sys$B %*% v[seq_len(p)]) + sys$counts * u)
}

# Each row's group e_g = 1 / (count + lambda) and a = d - e_g B_g, the row
# less its group's share; its d' M^-1 d is e_g + a' S^-1 a, with S the Schur
# complement.
#' @export
z_variance_parts.dornel_block_factor <- function(block, object, keep, leverage = TRUE) list(B = fit_system(object)$B[, keep, drop = FALSE])

#' @export
z_row_terms.dornel_block_factor <- function(block, design, parts) {
  base <- parts$group_inverse[design$groups]
  list(A = design$D[, parts$keep, drop = FALSE] - base * parts$B[design$groups, , drop = FALSE], base = base)
}

#' @export
z_estimates.dornel_block_factor <- function(block, est, sys, h, kind) {
  if (is_least_squares(kind)) fixed_group_estimates(est, sys, h) else est
}

#' @export
z_group_levels.dornel_block_factor <- function(block, layout, coding) {
  data.frame(group = layout$factors[[block$factor]]$levels[coding$z$groups], stringsAsFactors = FALSE)
}

# SQL: the statistics grouped by the factor's column.
#' @export
z_sql.dornel_block_factor <- function(block, layout, first, id, value, dialect) {
  group <- sql_factor(block$factor, first)
  if (is.null(group)) return(list(reason = sprintf("the second block '%s'", block$factor)))
  list(group = group)
}

# The levels that the database's groups add to the first chunk's and those
# given in `levels`.
#' @export
z_sql_levels.dornel_block_factor <- function(block, layout, groups, plan) {
  if (length(setdiff(groups, layout$factors[[block$factor]]$levels)) == 0L) return(layout)
  given <- as.character(plan$given_levels[[block$factor]])
  with_group_levels(layout, unique(c(given, sorted_levels(groups, plan$group_numeric))))
}

#' @export
z_sql_moments.dornel_block_factor <- function(block, moments, sql, sums_by_group, layout) {
  index <- match(sql$groups, layout$factors[[block$factor]]$levels)
  levels <- length(layout$z_full)
  moments$counts <- numeric(levels)
  moments$counts[index] <- sql$weight_sum
  moments$group_sums <- matrix(0, levels, ncol(sums_by_group))
  moments$group_sums[index, ] <- sums_by_group
  moments$level_counts[[block$factor]] <- replace(numeric(levels), index, sql$rows)
  moments
}

# GLMs: the groups as fixed effects, without `start`.
#' @export
z_glm_check.dornel_block_factor <- function(block, start) {
  if (!is.null(start)) abort("not_supported", "`start` is not supported with groups as fixed effects (y ~ x | g)")
}

#' @export
z_glm_groups.dornel_block_factor <- function(block, layout) length(layout$z_full)

# The group sums about the means, as the equations take them.
#' @export
z_glm_coded.dornel_block_factor <- function(block, coded, moments, coding) {
  groups <- coding$z$groups
  coded$group_sums <- moments$group_sums[groups, , drop = FALSE] - outer(moments$group_weights[groups], moments$centre - moments$origin)
  coded$counts <- moments$group_weights[groups]
  coded$z_names <- coding$z$names
  coded$block <- block
  coded
}

#' @export
z_glm_solution.dornel_block_factor <- function(block, sys, h, layout, coding) {
  fixed_effects_solution(sys, h, length(layout$z_full), coding$z$groups, coding)
}

# Each group's weighted means of the columns (less their means).
#' @export
z_level_slopes.dornel_block_factor <- function(block, sys, h) sys$B / replace(sys$counts, sys$counts <= 0, 1)

#' @export
z_partialled.dornel_block_factor <- function(block, X, codes, coding, level_slopes) {
  X - level_slopes[match(codes, coding$z$groups), , drop = FALSE]
}

#' @export
z_glm_fit.dornel_block_factor <- function(block, solved, coding, layout) fixed_effects_fit(solved, coding, layout)

# The layout with the levels of its factor second block found in the
# database's groups (after those given in `levels`, and before the first
# chunk's, as the layout orders them): they change none of the dense
# columns, nor the shift.
with_group_levels <- function(layout, levels) {
  name <- layout$second$factor
  layout$factors[[name]]$levels <- unique(c(levels, layout$factors[[name]]$levels))
  layout$z_full <- paste0(name, layout$factors[[name]]$levels)
  layout
}

# Least squares states the groups of a factor second block as lm() codes
# the factor after the first block: by treatment contrasts after an
# intercept, by an indicator per level without one. Codings that this
# statement cannot give are refused rather than ignored.
check_group_coding <- function(layout, contrasts) {
  name <- layout$second$factor
  advice <- sprintf("put '%s' in the first block (y ~ x + %s) for lm()'s coding", name, name)
  if (!layout$intercept) {
    x_variables <- vapply(term_variables(layout$terms_x), deparse1, "")
    if (any(setdiff(names(layout$factors), name) %in% x_variables)) {
      abort("not_supported", sprintf("least squares without an intercept and with a factor in the first block codes the second block's factor '%s' by contrasts, which a factor second block does not give; %s",
                                     name, advice))
    }
    return(invisible())
  }
  info <- layout$factors[[name]]
  choice <- contrasts[[name]]
  if (is.null(choice)) choice <- info$contrasts
  if (is.null(choice)) choice <- getOption("contrasts")[[if (info$ordered) 2L else 1L]]
  treatment <- identical(choice, "contr.treatment") || identical(choice, stats::contr.treatment) ||
    (is.matrix(choice) && isTRUE(all.equal(unname(choice), unname(stats::contr.treatment(nrow(choice))))))
  if (!treatment) {
    abort("not_supported", sprintf("least squares gives the groups of the factor second block '%s' by treatment contrasts (as lm() codes an unordered factor by default), not by those chosen for it; %s",
                                   name, advice))
  }
}

# A variance component needs groups of more than one row: where every group
# has one, its variance and the residual's are the same thing.
check_groups_identify <- function(stats, coding) {
  groups <- length(coding$z$groups)
  if (groups >= stats$nobs) {
    abort("not_identifiable", sprintf("the second block '%s' has %d groups with rows for %.0f rows: with one row a group, the group and residual variances cannot be told apart (lme4 refuses this too); fit least squares or ridge instead",
                                      stats$layout$second$factor, groups, stats$nobs))
  }
}

# With lambda = 0 this is least squares with the groups as fixed effects
# (the within estimator): a group without weight has no effect, and the
# intercept is absorbed by the groups (its coefficient NA, and each group's
# effect its own intercept). Columns are judged aliased against their norms
# before the groups were eliminated, so a column constant within groups is.
henderson_factor <- function(sys, lambda, tol) {
  weighted <- sys$counts + lambda > 0
  e <- replace(1 / (sys$counts + lambda), !weighted, 0)
  eliminated <- sys$A - crossprod(sys$B, sys$B * e)
  reference <- if (lambda == 0) diag(sys$A) else diag(eliminated)
  ch <- eliminated_errors(scaled_cholesky(eliminated, tol, reference), sys[c("A", "r", "yy")],
                          list(A = eliminated, yy = sys$yy - sum(e * sys$rz^2)))
  solution <- schur_solve(sys, ch, e, sys$r, sys$rz)
  b0 <- ifelse(is.na(solution$beta), 0, solution$beta)
  u <- replace(solution$u, !weighted, NA_real_)
  list(theta = c(solution$beta, u), chol = ch, e = e,
       factored_rhs = solution$factored_rhs, keep = c(ch$keep, weighted),
       absorbed = lambda == 0 && sys$intercept > 0L,
       logdet = if (lambda > 0) sum(log(sys$counts + lambda)) + ch$logdet,
       rss = sys$yy - sum(b0 * sys$r) - sum(solution$u * sys$rz), lambda = lambda, schur = TRUE)
}

# The groups eliminated from [X, y]: A - B' E B, as henderson_factor()
# with lambda = 0, and each group's effect given the slopes.
#' @export
z_partial_out.dornel_block_factor <- function(block, sys, tol) {
  weighted <- sys$counts > 0
  e <- replace(1 / sys$counts, !weighted, 0)
  R <- cbind(sys$B, sys$rz)
  list(P = rbind(cbind(sys$A, sys$r), c(sys$r, sys$yy)) - crossprod(R, R * e), eliminated = TRUE,
       effects = function(b) list(theta = replace(e * (sys$rz - drop(sys$B %*% b)), !weighted, NA_real_), keep = weighted),
       extra = list(e = e))
}

# Solves [A, B'; B, diag(1 / e)] [beta; u] = [rx; rz] with the factor `ch` of
# the Schur complement A - B' diag(e) B: first beta, then u group by group.
schur_solve <- function(sys, ch, e, rx, rz) {
  factored_rhs <- rx - drop(crossprod(sys$B * e, rz))
  beta <- factor_solve(ch, factored_rhs)
  b0 <- ifelse(is.na(beta), 0, beta)
  list(beta = beta, u = e * (rz - drop(sys$B %*% b0)), factored_rhs = factored_rhs)
}

# Up to this many groups, vcov() of least squares with a factor second block
# covers the groups' coefficients too (a matrix of 32 MB); beyond, the first
# block's, and group_effects() gives each group's standard error.
max_group_covariance <- 2000L

# Least squares with the groups as fixed effects, stated as lm(y ~ x + g)
# states it: with an intercept, the intercept is the reference group's
# effect and each other group's coefficient its difference from it
# (treatment contrasts); without, each group's own effect. Every group's
# effect is its weighted mean response less its mean regressors times the
# slopes, so that their covariances need only the slopes' and the group
# weights: cov(u_g, u_h) = x_g' V x_h + sigma^2 / c_g [g = h].
fixed_group_estimates <- function(est, sys, h) {
  p <- sys$p
  groups <- p + seq_len(sys$q)
  names <- names(est$coefficients)
  effects <- est$coefficients[groups]
  weighted <- h$keep[groups]
  V0 <- est$vcov
  V0[is.na(V0)] <- 0
  means <- group_means(sys)
  e <- replace(1 / sys$counts, !weighted, 0)
  sigma2 <- est$sigma^2
  est$group_effects <- list(effect = unname(effects),
                            std.error = replace(sqrt(sigma2 * e + rowSums((means %*% V0) * means)), !weighted, NA_real_))
  # lm() leaves the first level out; where that group has no weight, the
  # intercept is the sum of the others' columns, and it aliases the last.
  ref <- if (sys$intercept == 0L) 0L else if (weighted[1L]) 1L else max(which(weighted))
  shown <- if (ref > 0L) seq_len(sys$q)[-1L] else seq_len(sys$q)
  coefficients <- est$coefficients[seq_len(p)]
  group_coefficients <- effects[shown]
  Kx <- diag(p)
  if (ref > 0L) {
    coefficients[sys$intercept] <- effects[ref]
    group_coefficients <- group_coefficients - effects[ref]
    group_coefficients[shown == ref] <- NA
    Kx[sys$intercept, ] <- -means[ref, ]
  }
  est$coefficients <- c(coefficients, group_coefficients)
  est$aliased <- names(est$coefficients)[is.na(est$coefficients)]
  # The covariance of the first block's coefficients (and of the groups'
  # where there are not too many): K V K' from the slopes, plus the groups'
  # own sigma^2 / c_g.
  covered <- if (length(shown) <= max_group_covariance) shown else integer()
  Kg <- -means[covered, , drop = FALSE]
  if (ref > 0L) Kg <- sweep(Kg, 2L, means[ref, ], `+`)
  K <- rbind(Kx, Kg)
  V <- K %*% V0 %*% t(K)
  g <- p + seq_along(covered)
  V[g, g] <- V[g, g] + sigma2 * diag(e[covered], length(covered))
  if (ref > 0L) {
    i <- sys$intercept
    V[c(i, g), c(i, g)] <- V[c(i, g), c(i, g)] + sigma2 * e[ref] * tcrossprod(c(1, rep(-1, length(g))))
  }
  kept <- !is.na(est$coefficients[c(seq_len(p), p + seq_along(covered))])
  V[!kept, ] <- NA
  V[, !kept] <- NA
  dimnames(V) <- rep(list(names(est$coefficients)[c(seq_len(p), p + seq_along(covered))]), 2L)
  est$vcov <- V
  est
}

# Each group's weighted means of the first block's columns, as the data
# hold them (the intercept's column 0: it has no coefficient of its own).
group_means <- function(sys) {
  means <- sys$B / replace(sys$counts, sys$counts <= 0, 1)
  if (sys$intercept > 0L) {
    means[, sys$centred] <- sweep(means[, sys$centred, drop = FALSE], 2L, sys$mean[sys$centred], `+`)
    means[, sys$intercept] <- 0
  }
  means
}

# The slopes and every level's effect (0 for levels without rows) in the
# model's columns, from the solution in the system's basis, where with an
# intercept the columns and z are taken about their means and the groups
# absorb the intercept.
fixed_effects_solution <- function(sys, h, levels, groups, coding) {
  p <- sys$p
  slopes <- h$theta[seq_len(p)]
  u <- h$theta[p + seq_along(groups)]
  known <- ifelse(is.na(slopes), 0, slopes)
  base <- if (sys$intercept > 0L) sys$mean_y - sum(known[sys$centred] * sys$mean[sys$centred]) else 0
  effects <- numeric(levels)
  effects[groups] <- replace(u + base, is.na(u), 0)
  c(stats::setNames(slopes, coding$x$names), effects)
}

# With groups as fixed effects, the fit reports the slopes (the groups
# absorb the intercept, as in fixest::feglm()) and keeps each group's
# effect for group_effects().
fixed_effects_fit <- function(solved, coding, layout) {
  p <- length(coding$x$names)
  slopes <- solved$coefficients[seq_len(p)]
  kept <- coding$x$names != "(Intercept)"
  solved$group_effects <- list(effect = unname(solved$coefficients[p + coding$z$groups]),
                               std.error = rep(NA_real_, length(coding$z$groups)))
  solved$coefficients <- slopes[kept]
  solved$cov_unscaled <- solved$cov_unscaled[kept, kept, drop = FALSE]
  solved
}
