# The second block's kind: an object with a method for each step where
# kinds differ, from the layout of the statistics to the fit's solve, its
# passes over the data, its SQL and its refusals. A kind is one file:
# block-none.R (no second block), block-dense.R (columns from
# model.matrix()), block-factor.R (one factor kept as its groups' counts and
# sums, eliminated group by group), block-factors.R (fixed effects of
# several factors). A new kind is a constructor branch below and a file of
# methods; the defaults here are what the kinds without groups share.

# The kind of the terms after `|`: none, one factor of the data (its
# groups), several factors (fixed effects of each), or dense columns.
second_block <- function(terms_z, frame, factors) {
  labels <- if (!is.null(terms_z)) attr(terms_z, "term.labels") else character()
  if (length(labels) == 0L) return(new_block("none"))
  if (length(labels) == 1L && labels %in% names(frame) && labels %in% names(factors)) {
    return(new_block("factor", factor = labels, label = factor_label(labels)))
  }
  if (length(labels) > 1L && all(labels %in% names(frame)) && all(labels %in% names(factors))) {
    return(new_block("factors", factors = labels, labels = vapply(labels, factor_label, "", USE.NAMES = FALSE)))
  }
  say_numeric_groups(terms_z, frame)
  new_block("dense")
}

new_block <- function(kind, ...) structure(list(...), class = c(paste0("dornel_block_", kind), "dornel_block"))

# Whether the model has a second block at all (ridge and random effects
# need one).
has_second_block <- function(block) UseMethod("has_second_block")
#' @export
has_second_block.dornel_block <- function(block) TRUE

# The factors kept as groups rather than as indicator columns.
group_factors <- function(block) UseMethod("group_factors")
#' @export
group_factors.dornel_block <- function(block) character()

# Whether the fit eliminates the block group by group: its unknowns are
# then not in the equations' matrix, and what needs that matrix whole (a QR
# pass, sandwich's functions, leave-one-out changes, nested solves) is
# refused or done otherwise.
eliminates_groups <- function(block) UseMethod("eliminates_groups")
#' @export
eliminates_groups.dornel_block <- function(block) FALSE

# The layout's second-block columns: `z_full` (every column of the full
# coding, or every group) and, among the statistics' dense columns, the
# block's own (`z_dense`).
z_columns <- function(block, layout, one_row) UseMethod("z_columns")

# The block's dense columns in the full coding, counted before any is
# allocated.
z_width <- function(block, layout) UseMethod("z_width")
#' @export
z_width.dornel_block <- function(block, layout) 0

# The block's dense terms (term_table()'s rows) and their labels.
z_terms <- function(block, layout) UseMethod("z_terms")
#' @export
z_terms.dornel_block <- function(block, layout) list()

z_term_labels <- function(block, layout) UseMethod("z_term_labels")
#' @export
z_term_labels.dornel_block <- function(block, layout) character()

# What print() of the statistics says of the block.
z_describe <- function(block, layout) UseMethod("z_describe")

# A chunk: the block's dense columns (NULL where it has none), and each
# row's group codes (NULL where it keeps no groups).
z_chunk_columns <- function(block, frame, layout, where) UseMethod("z_chunk_columns")
#' @export
z_chunk_columns.dornel_block <- function(block, frame, layout, where) NULL

z_codes <- function(block, frame) UseMethod("z_codes")
#' @export
z_codes.dornel_block <- function(block, frame) NULL

# A chunk's group codes of factor `f` renumbered: code k becomes to[k].
z_recode <- function(block, codes, f, to) UseMethod("z_recode")
#' @export
z_recode.dornel_block <- function(block, codes, f, to) codes

# A chunk's moments with the block's own (its groups' counts and sums).
z_moments <- function(block, moments, blocks, weights, layout) UseMethod("z_moments")
#' @export
z_moments.dornel_block <- function(block, moments, blocks, weights, layout) moments

# The fit: the block's coding (names, and a dense block's map from the full
# columns) and checks of the fit's kind (fit-kind.R), before and after the
# coding.
z_coding <- function(block, layout, used, contrasts) UseMethod("z_coding")

z_check_fit <- function(block, layout, kind, contrasts) UseMethod("z_check_fit")
#' @export
z_check_fit.dornel_block <- function(block, layout, kind, contrasts) invisible()

z_check_coded <- function(block, stats, coding, kind) UseMethod("z_check_coded")
#' @export
z_check_coded.dornel_block <- function(block, stats, coding, kind) invisible()

# The block's codings among the dense columns' (a dense block's), and its
# share of the coded statistics (a factor's group sums).
z_dense_coding <- function(block, coding) UseMethod("z_dense_coding")
#' @export
z_dense_coding.dornel_block <- function(block, coding) list()

z_coded_stats <- function(block, coded, stats, coding) UseMethod("z_coded_stats")
#' @export
z_coded_stats.dornel_block <- function(block, coded, stats, coding) coded

# The block's part of the normal equations (see normal_system()), given
# the dense unknowns `d`, the response's index `y`, the means `m`.
z_system <- function(block, sys, coded, d, y, m) UseMethod("z_system")

# Henderson's equations at `lambda` solved; the block's log-determinant in
# the ML criterion; the scale of its diagonal, where lambda's search starts.
z_henderson <- function(block, sys, lambda, tol) UseMethod("z_henderson")
#' @export
z_henderson.dornel_block <- function(block, sys, lambda, tol) henderson_dense(sys, lambda, tol)

# The second block partialled out of the first block's columns and the
# response, for fits that solve their own equations from what is left
# (instrumental variables): `P`, the Gram matrix of [X, y] less what the
# second block explains; `eliminated`, whether the block's unknowns were
# eliminated (a factor's, which absorb the intercept); `effects(b)`, the
# block's unknowns given the first block's (`theta`, with `keep`); `extra`,
# what the fit object keeps of the elimination.
z_partial_out <- function(block, sys, tol) UseMethod("z_partial_out")
#' @export
z_partial_out.dornel_block <- function(block, sys, tol) {
  list(P = rbind(cbind(sys$A, sys$r), c(sys$r, sys$yy)), eliminated = FALSE,
       effects = function(b) list(theta = numeric(), keep = logical()), extra = list())
}

z_logdet <- function(block, sys, lambda) UseMethod("z_logdet")
#' @export
z_logdet.dornel_block <- function(block, sys, lambda) 2 * sum(log(diag(chol(sys$ZtZ + diag(lambda, sys$q)))))

z_scale <- function(block, sys) UseMethod("z_scale")
#' @export
z_scale.dornel_block <- function(block, sys) mean(diag(sys$ZtZ))

# A chunk's rows in the system's basis: the block's dense columns (coded,
# NULL for none) and its rows' groups among those with rows (NULL).
z_design <- function(block, blocks, coding, px) UseMethod("z_design")
#' @export
z_design.dornel_block <- function(block, blocks, coding, px) list(D = NULL, width = 0L, groups = NULL)

# The block's share of the fitted values, and of the gradient [X Z]' W r,
# beyond its dense columns.
z_fitted <- function(block, fitted, design, sys, theta) UseMethod("z_fitted")
#' @export
z_fitted.dornel_block <- function(block, fitted, design, sys, theta) fitted

z_gradient <- function(block, gradient, wr, design, sys) UseMethod("z_gradient")
#' @export
z_gradient.dornel_block <- function(block, gradient, wr, design, sys) gradient

# The solve of the equations for another right-hand side (refinement's
# correction), with the solution's factor where it has one.
z_solve_again <- function(block, sys, h, rhs) UseMethod("z_solve_again")
#' @export
z_solve_again.dornel_block <- function(block, sys, h, rhs) {
  if (!h$schur) return(factor_solve(h$chol, rhs))
  x <- seq_len(sys$p)
  solution <- schur_solve(sys, h$chol, h$e, rhs[x], rhs[-x])
  c(solution$beta, solution$u)
}

# The unpenalised Gram matrix of the system times `v` (refinement's
# residual of the equations).
z_gram_times <- function(block, sys, v) UseMethod("z_gram_times")
#' @export
z_gram_times.dornel_block <- function(block, sys, v) drop(sys$A %*% v[seq_along(sys$mean)])

# What rows' parts in the inverse of the equations need of the block
# (variance_parts(); `leverage`: whether the rows' leverages are wanted),
# and the rows' terms: `A` (their kept columns, less what the eliminated
# groups take) and `base`, each row's part in the eliminated groups.
z_variance_parts <- function(block, object, keep, leverage = TRUE) UseMethod("z_variance_parts")
#' @export
z_variance_parts.dornel_block <- function(block, object, keep, leverage = TRUE) list()

z_row_terms <- function(block, design, parts) UseMethod("z_row_terms")
#' @export
z_row_terms.dornel_block <- function(block, design, parts) list(A = design$D[, parts$keep, drop = FALSE], base = 0)

# The fit object as the kind states it (what it reports of the block).
z_finish <- function(block, fit) UseMethod("z_finish")
#' @export
z_finish.dornel_block <- function(block, fit) fit

# The estimates' share of the block: the fit of least squares states the
# groups' effects.
z_estimates <- function(block, est, sys, h, kind) UseMethod("z_estimates")
#' @export
z_estimates.dornel_block <- function(block, est, sys, h, kind) est

# The statistics in SQL: the block's dense columns or its grouping column
# (list(columns =, group =), or `reason` where SQL cannot hold it), its
# levels found in the database's groups, and its share of the moments.
z_sql <- function(block, layout, first, id, value, dialect) UseMethod("z_sql")

z_sql_levels <- function(block, layout, groups, plan) UseMethod("z_sql_levels")
#' @export
z_sql_levels.dornel_block <- function(block, layout, groups, plan) layout

z_sql_moments <- function(block, moments, sql, sums_by_group, layout) UseMethod("z_sql_moments")
#' @export
z_sql_moments.dornel_block <- function(block, moments, sql, sums_by_group, layout) moments

# Group sums that queries of their own compute, after the moments'
# (`pushed`: the moments and their layout, returned with the block's).
z_sql_group_sums <- function(block, pushed, plan, db, parallel) UseMethod("z_sql_group_sums")
#' @export
z_sql_group_sums.dornel_block <- function(block, pushed, plan, db, parallel) pushed

# GLMs: the kinds they take (with `start` or not), the number of groups
# each pass sums by, the groups' share of a pass's equations and of the fit.
z_glm_check <- function(block, start) UseMethod("z_glm_check")
#' @export
z_glm_check.dornel_block <- function(block, start) invisible()

z_glm_groups <- function(block, layout) UseMethod("z_glm_groups")
#' @export
z_glm_groups.dornel_block <- function(block, layout) NULL

z_glm_coded <- function(block, coded, moments, coding) UseMethod("z_glm_coded")
#' @export
z_glm_coded.dornel_block <- function(block, coded, moments, coding) coded

z_glm_solution <- function(block, sys, h, layout, coding) UseMethod("z_glm_solution")
#' @export
z_glm_solution.dornel_block <- function(block, sys, h, layout, coding) {
  stats::setNames(coefficients_from(sys, h$theta), coding$x$names)
}

z_glm_fit <- function(block, solved, coding, layout) UseMethod("z_glm_fit")
#' @export
z_glm_fit.dornel_block <- function(block, solved, coding, layout) solved

# A GLM's robust covariance: each level's slopes of the model's columns on
# the groups in the last equations (NULL without groups), and a chunk's
# columns `X` (less their means) with the groups partialled out by them.
z_level_slopes <- function(block, sys, h) UseMethod("z_level_slopes")
#' @export
z_level_slopes.dornel_block <- function(block, sys, h) NULL

z_partialled <- function(block, X, codes, coding, level_slopes) UseMethod("z_partialled")
#' @export
z_partialled.dornel_block <- function(block, X, codes, coding, level_slopes) X

# fixest's singletons: the statistics without the rows alone in a level of
# a fixed-effect factor (repeatedly, as leaving rows out makes more), and the
# layout that leaves them out of every later pass (z_dropped_rows(): which
# of a chunk's rows; NULL for none).
z_drop_singletons <- function(block, stats) UseMethod("z_drop_singletons")
#' @export
z_drop_singletons.dornel_block <- function(block, stats) stats

z_dropped_rows <- function(block, frame, layout) UseMethod("z_dropped_rows")
#' @export
z_dropped_rows.dornel_block <- function(block, frame, layout) NULL

# The levels of the groups that have effects (group_effects()).
z_group_levels <- function(block, layout, coding) UseMethod("z_group_levels")
#' @export
z_group_levels.dornel_block <- function(block, layout, coding) NULL
