# Fixed effects of several factors (y ~ x | g + h + ...), by least squares:
# lm()'s slopes with the factors as dummies, from statistics that add up
# chunk by chunk. Each factor's levels keep their weight sums and sums of
# the shifted dense columns, as one factor's do; each pair of factors its
# table of weight sums (sparse: the pairs that occur). The fit eliminates
# the factor of most levels (its block is diagonal), then the others'
# equations, one symmetric system singular by a direction per other factor
# and connected component of the factors' graph: a reference level of each
# is dropped, and any further aliasing is found by solve_effects(). The
# slopes, sigma, the residual degrees of freedom (lm()'s rank) and the
# classical covariance come from the statistics; fitted values, residuals
# and robust covariances from one more pass.

#' @export
group_factors.dornel_block_factors <- function(block) block$factors

#' @export
eliminates_groups.dornel_block_factors <- function(block) TRUE

#' @export
z_columns.dornel_block_factors <- function(block, layout, one_row) {
  list(full = unlist(lapply(block$factors, function(f) paste0(f, layout$factors[[f]]$levels)), use.names = FALSE),
       dense = character())
}

#' @export
z_describe.dornel_block_factors <- function(block, layout) {
  sizes <- vapply(block$factors, function(f) length(layout$factors[[f]]$levels), 1L)
  sprintf("  second block (Z): fixed effects of %d factors: %s\n", length(sizes),
          paste(sprintf("%s (%d levels)", block$labels, sizes), collapse = ", "))
}

#' @export
z_codes.dornel_block_factors <- function(block, frame) {
  stats::setNames(lapply(block$factors, function(f) as.integer(frame[[f]])), block$factors)
}

#' @export
z_recode.dornel_block_factors <- function(block, codes, f, to) {
  codes[[f]] <- to[codes[[f]]]
  codes
}

# Each factor's level sums, and each pair's table of weight sums by the
# pair of levels (`i` of the first factor, `j` of the second), numbered as
# the chunk numbers them (the layout's levels, then those it found).
#' @export
z_moments.dornel_block_factors <- function(block, moments, blocks, weights, layout) {
  sizes <- factor_sizes(block, layout) + vapply(block$factors, function(f) length(blocks$found[[f]]), 1L)
  moments[c("factor_sums", "pair_sums")] <- factor_moments(blocks$D, blocks$codes, weights, sizes)
  moments
}

# The level sums of the rows of D and of their weights w, by each factor
# (`codes`, named, of `sizes` levels), and the pairs' tables.
factor_moments <- function(D, codes, w, sizes) {
  factor_sums <- stats::setNames(lapply(names(codes), function(f) {
    by_level <- group_sums(D, codes[[f]], w, sizes[[f]])
    list(counts = by_level$weights, sums = by_level$sums, rows = tabulate(codes[[f]], sizes[[f]]))
  }), names(codes))
  # A chunk's pairs as its rows give them: merge_factor_sums() sums them.
  w <- rep_len(w, nrow(D))
  pair_sums <- lapply(utils::combn(names(codes), 2L, simplify = FALSE), function(pair) {
    list(factors = pair, i = codes[[pair[1L]]], j = codes[[pair[2L]]], w = w)
  })
  list(factor_sums = factor_sums, pair_sums = pair_sums)
}

factor_sizes <- function(block, layout) {
  stats::setNames(vapply(block$factors, function(f) length(layout$factors[[f]]$levels), 1L), block$factors)
}

# Weight sums by pair of levels, by data.table's compiled grouping (over
# the vectors as they are: setDT() copies none, and nothing is changed in
# place; a merged table's entries can be as many as the rows).
keyed_sums <- function(i, j, w) {
  table <- data.table::setDT(list(i = i, j = j, w = w))[, list(w = sum(w)), by = c("i", "j")]
  list(i = table$i, j = table$j, w = table$w)
}

# Two chunks' factor statistics added; and moved by `by` per column times
# each level's weight (a new shift, or the means). A merged pair table is
# kept in `parts` by its first level (pair_parts()): each part holds its
# entries summed by pair (`i`, `j`, `w`) and the chunks' entries since as
# `pieces`, bound and summed only when they outgrow the summed ones (by a
# share of a million entries). Summing the whole table at every merge would
# cost its size once per chunk; summing it whole at all would hold several
# copies of it at once (where pairs rarely repeat, it has as many entries as
# rows). A chunk's table is its entries as the rows give them. Their sparse
# matrices sum what remains (pair_entries()), pairs in different parts too.
merge_factor_sums <- function(a, b) {
  a$factor_sums <- Map(function(x, y) list(counts = x$counts + y$counts, sums = x$sums + y$sums, rows = x$rows + y$rows),
                       a$factor_sums, b$factor_sums)
  a$pair_sums <- Map(function(x, y) {
    parts <- if (is.null(x$parts)) pair_parts(x) else x$parts
    added <- if (is.null(y$parts)) pair_parts(y) else y$parts
    parts <- Map(function(part, more) {
      part$pieces <- c(part$pieces, list(more[c("i", "j", "w")]), more$pieces)
      part$pending <- sum(part$pending, length(more$w), more$pending)
      if (part$pending <= length(part$w) + 1e6 / pair_buckets) return(part)
      entries <- pair_entries(part)
      keyed_sums(entries$i, entries$j, entries$w)
    }, parts, added)
    list(factors = x$factors, parts = parts)
  }, a$pair_sums, b$pair_sums)
  a
}

# A table's parts by its entries' first level: the same pair always falls
# in the same part, until levels are renumbered (then pairs may repeat
# across parts, which the sparse matrices sum).
pair_buckets <- 16L
pair_parts <- function(table) {
  bucket <- (table$i - 1L) %% pair_buckets + 1L
  by_bucket <- order(bucket, method = "radix") # split() would make a factor first: twice as slow
  sizes <- tabulate(bucket, pair_buckets)
  starts <- cumsum(sizes) - sizes
  lapply(seq_len(pair_buckets), function(k) {
    rows <- by_bucket[starts[k] + seq_len(sizes[k])]
    list(i = table$i[rows], j = table$j[rows], w = table$w[rows])
  })
}

# A pair table's entries, its parts and pieces bound (pairs may repeat).
pair_entries <- function(table) {
  all <- if (is.null(table$parts)) c(list(table[c("i", "j", "w")]), table$pieces) else {
    unlist(lapply(table$parts, function(part) c(list(part[c("i", "j", "w")]), part$pieces)), recursive = FALSE, use.names = FALSE)
  }
  bound <- function(name) unlist(lapply(all, `[[`, name), use.names = FALSE)
  list(factors = table$factors, i = bound("i"), j = bound("j"), w = bound("w"))
}

move_factor_sums <- function(m, by) {
  m$factor_sums <- lapply(m$factor_sums, function(s) {
    s$sums <- s$sums + outer(s$counts, by)
    s
  })
  m
}

# A chunk's rows in a level that singletons = "drop" emptied.
#' @export
z_dropped_rows.dornel_block_factors <- function(block, frame, layout) {
  if (is.null(layout$dropped)) return(NULL)
  dropped <- logical(nrow(frame))
  for (f in names(layout$dropped)) dropped <- dropped | as.integer(frame[[f]]) %in% layout$dropped[[f]]
  dropped
}

# The rows alone in a level of some factor, found from the statistics: such
# a level's sums are its row's values, and each pair table's one entry of
# that level gives the row's level of the other factor. Their shares of the
# moments, level sums and pair tables are taken out, round after round,
# until no level has one row; the levels left without rows are the
# layout's `dropped`.
#' @export
z_drop_singletons.dornel_block_factors <- function(block, stats) {
  factors <- block$factors
  sums <- stats$factor_sums
  pairs <- lapply(stats$pair_sums, function(table) {
    table <- pair_entries(table)
    c(list(factors = table$factors), keyed_sums(table$i, table$j, table$w))
  })
  rows_before <- lapply(sums, `[[`, "rows")
  removed <- list(n = 0, sums = numeric(ncol(stats$S)), C = 0 * stats$S, rows = 0, log_weights = 0)
  repeat {
    found <- lapply(seq_along(factors), function(a) {
      alone <- which(sums[[a]]$rows == 1)
      if (length(alone) == 0L) return(NULL)
      tuple <- matrix(NA_integer_, length(alone), length(factors))
      tuple[, a] <- alone
      for (table in pairs) {
        ends <- match(table$factors, factors)
        if (!a %in% ends) next
        this <- if (ends[1L] == a) table$i else table$j
        other <- if (ends[1L] == a) table$j else table$i
        at <- match(alone, this) # the level's one entry
        tuple[, setdiff(ends, a)] <- other[at]
      }
      list(tuple = tuple, weight = sums[[a]]$counts[alone], deviation = sums[[a]]$sums[alone, , drop = FALSE] / sums[[a]]$counts[alone])
    })
    found <- Filter(Negate(is.null), found)
    if (length(found) == 0L) break
    tuple <- do.call(rbind, lapply(found, `[[`, "tuple"))
    first <- !duplicated(tuple) # a row alone in two factors' levels
    tuple <- tuple[first, , drop = FALSE]
    w <- unlist(lapply(found, `[[`, "weight"))[first]
    deviation <- do.call(rbind, lapply(found, `[[`, "deviation"))[first, , drop = FALSE]
    removed$n <- removed$n + sum(w)
    removed$sums <- removed$sums + colSums(deviation * w)
    removed$C <- removed$C + crossprod(deviation * sqrt(w))
    removed$rows <- removed$rows + nrow(tuple)
    removed$log_weights <- removed$log_weights + sum(log(w))
    for (a in seq_along(factors)) {
      level <- tuple[, a]
      taken <- group_sums(deviation, level, w, length(sums[[a]]$counts))
      sums[[a]]$counts <- sums[[a]]$counts - taken$weights
      sums[[a]]$rows <- sums[[a]]$rows - tabulate(level, length(sums[[a]]$rows))
      sums[[a]]$sums <- sums[[a]]$sums - taken$sums
    }
    pairs <- lapply(pairs, function(table) {
      ends <- match(table$factors, factors)
      taken <- keyed_sums(tuple[, ends[1L]], tuple[, ends[2L]], w)
      at <- match(paste(taken$i, taken$j), paste(table$i, table$j))
      left <- table$w
      left[at] <- left[at] - taken$w
      keep <- left > 1e-9 * table$w
      list(factors = table$factors, i = table$i[keep], j = table$j[keep], w = left[keep])
    })
  }
  if (removed$rows == 0) return(stats)
  # The moments without the rows (sums about the old mean, which moves by
  # `moved`).
  n <- stats$n - removed$n
  moved <- -removed$sums / n
  stats$S <- stats$S - removed$C - n * tcrossprod(moved)
  stats$centre <- stats$centre + moved
  stats$n <- n
  stats$nobs <- stats$nobs - removed$rows
  if (!is.null(stats$layout$weights)) stats$sum_log_weights <- stats$sum_log_weights - removed$log_weights
  stats$factor_sums <- lapply(sums, function(s) {
    s$sums <- s$sums - outer(s$counts, moved)
    s
  })
  stats$pair_sums <- pairs
  emptied <- Map(function(before, s) which(before > 0 & s$rows == 0), rows_before, sums)
  for (f in factors) stats$level_counts[[f]][emptied[[f]]] <- 0
  stats$layout$dropped <- emptied
  stats$singletons <- removed$rows
  inform("singletons", sprintf("%s row%s alone in a level of a fixed-effect factor left out (singletons = \"drop\")",
                               format(removed$rows, big.mark = ","), if (removed$rows > 1) "s" else ""), rows = removed$rows)
  stats
}

# Only fits without a penalty (least squares, two-stage least squares):
# ridge and random effects take one factor.
#' @export
z_check_fit.dornel_block_factors <- function(block, layout, kind, contrasts) {
  if (!isTRUE(kind$lambda == 0)) {
    abort("not_supported", sprintf("fixed effects of several factors (y ~ x | %s) are fitted by least squares (lambda = 0), not by %s; for ridge or a variance component give one factor as the second block",
                                   paste(block$labels, collapse = " + "), fit_label(kind)))
  }
}

# Each factor's levels with rows, in lm()'s order; every level's name.
#' @export
z_coding.dornel_block_factors <- function(block, layout, used, contrasts) {
  groups <- lapply(block$factors, function(f) match(used[[f]], layout$factors[[f]]$levels))
  list(names = unlist(Map(function(f, label) paste0(label, used[[f]]), block$factors, block$labels), use.names = FALSE),
       groups = stats::setNames(groups, block$factors), sizes = factor_sizes(block, layout))
}

# Each factor's level sums of the model's dense columns and the response,
# and each pair's table, of the levels with rows (as positions among them).
#' @export
z_coded_stats.dornel_block_factors <- function(block, coded, stats, coding) {
  xy <- first_block_and_response(coding)
  coded$factor_sums <- stats::setNames(Map(function(s, groups) {
    list(counts = s$counts[groups], sums = coded_columns(s$sums[groups, , drop = FALSE], xy))
  }, stats$factor_sums, coding$z$groups), block$factors)
  coded$pair_sums <- lapply(stats$pair_sums, function(table) {
    table <- pair_entries(table)
    list(factors = table$factors, i = match(table$i, coding$z$groups[[table$factors[1L]]]),
         j = match(table$j, coding$z$groups[[table$factors[2L]]]), w = table$w)
  })
  coded
}

# Each factor's B = Z_f'X and Z_f'y in the system's basis (the intercept's
# column the levels' weights), as one factor's; the pair tables as sparse
# matrices.
#' @export
z_system.dornel_block_factors <- function(block, sys, coded, d, y, m) {
  sys$factor_parts <- lapply(coded$factor_sums, function(s) group_parts(s$sums, s$counts, sys, d, y, m))
  sizes <- level_sizes(sys$factor_parts)
  sys$pair_tables <- lapply(coded$pair_sums, function(table) {
    list(factors = table$factors, N = Matrix::sparseMatrix(i = table$i, j = table$j, x = table$w,
                                                           dims = unname(sizes[table$factors])))
  })
  sys
}

# The slopes with every factor partialled out, and each level's effect.
# The factor of most levels is eliminated first (its block is diagonal);
# the factor of most levels among the others is `sparse`, and the others,
# of few levels (`small`, at most max_small_levels in all), are unknowns of
# the dense equations: two factors' sparse equations L, a level per
# connected component of those two dropped, are positive definite, and the
# small factors' aliasing is found by the dense solve's pivoting. With
# small factors of more levels, all the others' equations are L, solved by
# solve_effects(), which finds further aliasing.
#' @export
z_henderson.dornel_block_factors <- function(block, sys, lambda, tol) {
  out <- z_partial_out(block, sys, tol)
  P <- out$P
  p <- nrow(sys$A)
  d <- seq_len(p)
  ch <- partialled_cholesky(sys, P, tol)
  b <- factor_solve(ch, P[d, p + 1L])
  b0 <- ifelse(is.na(b), 0, b)
  effects <- out$effects(b0)
  c(list(theta = c(b, effects$theta), chol = ch, factored_rhs = P[d, p + 1L], keep = c(ch$keep, effects$keep),
         absorbed = sys$intercept > 0L, rss = P[p + 1L, p + 1L] - sum(b0 * P[d, p + 1L]), lambda = 0, schur = TRUE, tol = tol),
    out$extra)
}

# The factors eliminated from [X, y] (`P`), as described above, with each
# level's slopes of the columns on the factors and every level's effect
# given the slopes.
#' @export
z_partial_out.dornel_block_factors <- function(block, sys, tol) {
  parts <- sys$factor_parts
  sizes <- level_sizes(parts)
  first <- names(parts)[which.max(sizes)]
  rest <- setdiff(names(parts), first)
  sparse <- rest[which.max(sizes[rest])]
  small <- setdiff(rest, sparse)
  if (sum(sizes[small]) > max_small_levels) {
    sparse <- rest
    small <- character()
  }
  pair <- function(a, b) pair_table(sys, a, b)
  stack <- function(factors, of) do.call(rbind, lapply(factors, of))
  # The small factors' levels with weight join the dense unknowns, ahead of
  # the model's columns: each factor's B gains their pair tables' columns.
  counts_small <- unlist(lapply(parts[small], `[[`, "counts"), use.names = FALSE)
  at_small <- c(0L, cumsum(sizes[small]))
  with_small <- counts_small > 0
  dense_of <- function(f) {
    own <- cbind(parts[[f]]$B, parts[[f]]$rz)
    if (length(small) == 0L) return(own)
    across <- do.call(cbind, lapply(small, function(g) as.matrix(pair(f, g))))
    cbind(across[, with_small, drop = FALSE], own)
  }
  q <- sum(with_small)
  p <- nrow(sys$A)
  Axy <- rbind(cbind(sys$A, sys$r), c(sys$r, sys$yy))
  if (q > 0L) {
    Css <- as.matrix(stacked_equations(sys, small))[with_small, with_small, drop = FALSE]
    Bs <- stack(small, function(g) cbind(parts[[g]]$B, parts[[g]]$rz))[with_small, , drop = FALSE]
    Axy <- rbind(cbind(Css, Bs), cbind(t(Bs), Axy))
  }
  e1 <- ifelse(parts[[first]]$counts > 0, 1 / parts[[first]]$counts, 0)
  R1 <- dense_of(first)
  P0 <- Axy - crossprod(R1, R1 * e1)
  N1 <- do.call(cbind, lapply(sparse, function(f) pair(first, f))) # first's levels x the sparse factors'
  counts_rest <- unlist(lapply(parts[sparse], `[[`, "counts"), use.names = FALSE)
  # L: the sparse factors' equations, C on the diagonal and the pair tables
  # off it, less what the first factor's elimination takes: N1' E1 N1.
  L <- factor_equations(stacked_equations(sys, sparse), N1, e1)
  at <- c(0L, cumsum(sizes[sparse]))
  by_factor <- function(v, factors = sparse, offsets = at) {
    stats::setNames(lapply(seq_along(factors), function(a) v[offsets[a] + seq_len(sizes[[factors[a]]])]), factors)
  }
  R_rest <- stack(sparse, dense_of) - as.matrix(Matrix::crossprod(N1, R1 * e1))
  components <- component_references(sys, sparse, sizes, c(first, sparse))
  reference <- components$references
  kept <- !seq_len(nrow(R_rest)) %in% reference & counts_rest > 0
  solved <- solve_effects(L, kept, R_rest[kept, , drop = FALSE], counts_rest[kept], tol, iterative = length(sparse) == 1L)
  keep_rest <- kept
  keep_rest[kept] <- solved$keep
  F <- matrix(0, nrow(R_rest), ncol(R_rest))
  F[keep_rest, ] <- solved$solution
  P <- P0 - crossprod(R_rest, F)
  s_at <- seq_len(q)
  d <- q + seq_len(p)
  y <- q + p + 1L
  # The small factors' levels eliminated, densely: G their coefficients on
  # the columns and the response; what remains is the slopes' system.
  G <- matrix(0, q, p + 1L)
  keep_small <- logical(q)
  if (q > 0L) {
    small_solved <- solve_effects(dense_equations(P[s_at, s_at, drop = FALSE]), rep(TRUE, q), P[s_at, c(d, y), drop = FALSE],
                                  counts_small[with_small], tol)
    keep_small <- small_solved$keep
    G[keep_small, ] <- small_solved$solution
    P <- P[c(d, y), c(d, y), drop = FALSE] - crossprod(P[s_at, c(d, y), drop = FALSE], G)
    F_small <- F[, s_at, drop = FALSE]
    F <- F[, c(d, y), drop = FALSE] - F_small %*% G
    R1_small <- R1[, s_at, drop = FALSE]
    R1 <- R1[, c(d, y), drop = FALSE] - R1_small %*% G
  }
  d <- seq_len(p)
  # Each level's slopes of the dense columns on the factors, for the rows'
  # partialled columns.
  slopes_rest <- F[, d, drop = FALSE]
  slopes_first <- e1 * (R1[, d, drop = FALSE] - as.matrix(N1 %*% slopes_rest))
  expand_small <- function(v) {
    full <- matrix(0, sum(sizes[small]), ncol(as.matrix(v)))
    full[with_small, ] <- v
    full
  }
  slopes_small <- expand_small(G[, d, drop = FALSE])
  by_rows <- function(M, factors, offsets) lapply(by_factor(seq_len(nrow(M)), factors, offsets), function(i) M[i, , drop = FALSE])
  level_slopes <- do.call(rbind, c(stats::setNames(list(slopes_first), first), by_rows(slopes_rest, sparse, at),
                                   if (length(small) > 0L) by_rows(slopes_small, small, at_small))[names(parts)])
  small_keep <- drop(expand_small(keep_small)) > 0
  keeps <- c(stats::setNames(list(parts[[first]]$counts > 0), first), by_factor(keep_rest),
             if (length(small) > 0L) by_factor(small_keep, small, at_small))[names(parts)]
  # Every level's effect given the slopes `b`, in the factors' order (a
  # level without weight, or a reference, 0 and not kept).
  effects <- function(b) {
    effects_small <- G[, p + 1L] - drop(G[, d, drop = FALSE] %*% b)
    effects_rest <- F[, p + 1L] - drop(F[, d, drop = FALSE] %*% b)
    effects_first <- e1 * (R1[, p + 1L] - drop(R1[, d, drop = FALSE] %*% b) - as.numeric(N1 %*% effects_rest))
    small_effects <- drop(expand_small(effects_small))
    effects <- c(stats::setNames(list(effects_first), first), by_factor(effects_rest),
                 if (length(small) > 0L) by_factor(small_effects, small, at_small))[names(parts)]
    list(theta = unlist(effects, use.names = FALSE), keep = unlist(keeps, use.names = FALSE))
  }
  all_components <- if (length(small) == 0L) components else component_references(sys, rest, sizes, names(parts))
  list(P = P, eliminated = TRUE, effects = effects,
       extra = list(components = length(unique(all_components$component)), level_slopes = level_slopes,
                    level_component = all_components$component, eliminated = first, effects_solve = solved$method))
}

# Each factor's number of levels, from its level sums.
level_sizes <- function(parts) vapply(parts, function(part) length(part$counts), 1L)

# The table of weight sums of factor a's levels (rows) by b's (columns).
pair_table <- function(sys, a, b) {
  for (table in sys$pair_tables) {
    if (identical(table$factors, c(a, b))) return(table$N)
    if (identical(table$factors, c(b, a))) return(Matrix::t(table$N))
  }
}

# The equations of the factors `rest` (each level's weight on the diagonal,
# the pair tables off it).
stacked_equations <- function(sys, rest) {
  rows <- lapply(rest, function(a) {
    do.call(cbind, lapply(rest, function(b) {
      if (identical(a, b)) Matrix::Diagonal(x = sys$factor_parts[[a]]$counts) else pair_table(sys, a, b)
    }))
  })
  do.call(rbind, rows)
}

# The small factors' levels, at most, that join the dense equations.
max_small_levels <- 500L

# The others' equations are solved by a sparse factor where it shows them
# well-conditioned, and otherwise, up to this many levels, by a dense one
# (LAPACK's Cholesky with pivoting, whose rank finds any further aliasing).
max_dense_effects <- 4000L

# Equations L = C - N1' E1 N1 (C sparse, E1 diagonal `e1`) as their
# product with a matrix (two sparse products: N1' E1 N1 itself can have
# far more entries than N1), their diagonal, and L itself, formed only
# where a factor of it is needed.
factor_equations <- function(C, N1, e1) {
  list(times = function(V) as.matrix(C %*% V) - as.matrix(Matrix::crossprod(N1, e1 * as.matrix(N1 %*% V))),
       diagonal = Matrix::diag(C) - Matrix::colSums(N1^2 * e1),
       explicit = function() C - Matrix::crossprod(N1, N1 * e1))
}

dense_equations <- function(M) list(times = function(V) M %*% V, diagonal = diag(M), explicit = function() M)

# The solution of L X = R over the `kept` columns of L that are not
# aliased, judged against `reference`, the columns' weights before the first
# factor was eliminated (three factors or more can alias beyond one level
# of each per component). Where `iterative` (two factors' equations, with a
# level per component dropped: positive definite) and large, conjugate
# gradients, which need no factor, whose fill can make it dense. Otherwise
# Matrix's sparse Cholesky (CHOLMOD, with a fill-reducing order), taken
# where every pivot is at least `aliased_pivot` of its column's reference:
# then L is positive definite and the solution exact. Otherwise the dense
# Cholesky of L scaled by `reference`, with pivoting, which stops at a
# pivot below `aliased_pivot`: the columns after it are aliased.
solve_effects <- function(equations, kept, R, reference, tol, iterative = FALSE) {
  n <- sum(kept)
  if (n == 0L) return(list(keep = logical(), solution = matrix(0, 0L, ncol(R)), method = list(method = "none")))
  threshold <- max(tol^2, aliased_pivot)
  if (iterative && n > min_iterative_levels) {
    times <- function(V) {
      full <- matrix(0, length(kept), ncol(V))
      full[kept, ] <- V
      equations$times(full)[kept, , drop = FALSE]
    }
    cg <- conjugate_gradients(times, equations$diagonal[kept], R)
    if (cg$converged) {
      return(list(keep = rep(TRUE, n), solution = cg$solution,
                  method = list(method = "conjugate gradients", iterations = cg$iterations, residual = cg$residual)))
    }
  }
  L <- equations$explicit()[kept, kept, drop = FALSE]
  sparse <- Matrix::forceSymmetric(methods::as(L, "CsparseMatrix"))
  factor <- tryCatch(suppressWarnings(Matrix::Cholesky(sparse, perm = TRUE, LDL = FALSE)), error = function(e) NULL)
  if (!is.null(factor)) {
    pivots <- Matrix::diag(methods::as(factor, "Matrix"))^2
    if (all(is.finite(pivots)) && all(pivots >= threshold * reference[factor@perm + 1L])) {
      return(list(keep = rep(TRUE, n), solution = as.matrix(Matrix::solve(factor, R)),
                  method = list(method = "sparse Cholesky")))
    }
  }
  if (n > max_dense_effects) {
    abort("not_supported", sprintf("the fixed effects' equations alias more levels than one of each factor per connected component (a firm whose workers never move, with a third factor of many levels, say), and have %s levels after the largest factor's, beyond the %s that the dense solve with rank detection takes; drop such levels or a factor",
                                   format(n, big.mark = ","), format(max_dense_effects, big.mark = ",")))
  }
  c(pivoted_solve(as.matrix(L), R, reference, threshold), list(method = list(method = "dense Cholesky with pivoting")))
}

# L X = R by the Cholesky of L scaled by `reference`, with pivoting, which
# stops at a pivot below `threshold`: the columns after it are aliased
# (`keep` FALSE), the solution over the others.
pivoted_solve <- function(L, R, reference, threshold) {
  n <- nrow(L)
  s <- 1 / sqrt(reference)
  dense <- suppressWarnings(chol(L * tcrossprod(s), pivot = TRUE, tol = threshold))
  rank <- attr(dense, "rank")
  # LAPACK keeps the first pivot whatever its size, if positive: a factor
  # nested in another, all of whose levels are aliased, leaves rounding
  # errors there.
  if (rank > 0L && dense[1L, 1L]^2 < threshold) rank <- 0L
  if (rank == 0L) return(list(keep = logical(n), solution = matrix(0, 0L, ncol(R))))
  kept <- attr(dense, "pivot")[seq_len(rank)]
  Rk <- dense[seq_len(rank), seq_len(rank), drop = FALSE]
  solution <- s[kept] * backsolve(Rk, backsolve(Rk, (R * s)[kept, , drop = FALSE], transpose = TRUE))
  list(keep = seq_len(n) %in% kept, solution = matrix(solution, rank)[order(kept), , drop = FALSE])
}

# Levels beyond which two factors' equations are first solved by conjugate
# gradients.
min_iterative_levels <- 200L

# L X = R by conjugate gradients with a Jacobi preconditioner (`diagonal`,
# L's), `times(V)` giving L V, every column at once, until each column's
# residual is within `tol` of its right-hand side's norm (checked on the
# residual itself, not its recurrence); `converged` FALSE after
# `max_iterations`.
conjugate_gradients <- function(times, diagonal, R, tol = 1e-13, max_iterations = 1000L) {
  inverse_diagonal <- 1 / diagonal
  norms <- sqrt(colSums(R^2))
  norms[norms == 0] <- 1
  X <- matrix(0, nrow(R), ncol(R))
  residual <- R
  Z <- residual * inverse_diagonal
  P <- Z
  rz <- colSums(residual * Z)
  for (iteration in seq_len(max_iterations)) {
    LP <- times(P)
    curvature <- colSums(P * LP)
    alpha <- ifelse(curvature > 0, rz / curvature, 0)
    X <- X + P * rep(alpha, each = nrow(P))
    residual <- residual - LP * rep(alpha, each = nrow(P))
    if (all(sqrt(colSums(residual^2)) <= tol * norms)) {
      relative <- sqrt(colSums((R - times(X))^2)) / norms
      if (all(relative <= 100 * tol)) {
        return(list(solution = X, iterations = iteration, residual = max(relative), converged = TRUE))
      }
    }
    Z <- residual * inverse_diagonal
    rz_next <- colSums(residual * Z)
    beta <- ifelse(rz > 0, rz_next / rz, 0)
    P <- Z + P * rep(beta, each = nrow(P))
    rz <- rz_next
  }
  list(converged = FALSE)
}

# The relative pivot below which a level is aliased.
aliased_pivot <- 1e-8

# A level of each factor after the first per connected component of the
# factors' graph (levels joined where rows share them), as the reference
# whose effect is 0 (`references`: positions among the stacked levels of
# `rest`), and each level's component (`component`, all factors' levels
# stacked in their order).
component_references <- function(sys, rest, sizes, among = names(sizes)) {
  offsets <- c(0L, cumsum(sizes))
  names(offsets) <- c(names(sizes), "")
  tables <- Filter(function(table) all(table$factors %in% among), sys$pair_tables)
  component <- one_component(tables, sizes, offsets)
  if (is.null(component)) {
    edges <- lapply(tables, function(table) {
      N <- methods::as(table$N, "TsparseMatrix")
      cbind(offsets[[table$factors[1L]]] + N@i + 1L, offsets[[table$factors[2L]]] + N@j + 1L)
    })
    component <- connected_components(sum(sizes), do.call(rbind, edges))
  }
  # Each factor after the first shifts by a constant against the first in
  # each component: its first level there is the reference.
  at <- 0L
  references <- integer()
  for (f in intersect(rest, among)) {
    in_component <- component[offsets[[f]] + seq_len(sizes[[f]])]
    references <- c(references, at + which(!duplicated(in_component)))
    at <- at + sizes[[f]]
  }
  list(references = references, component = component)
}

# Most designs are one connected component: the levels reached from one
# level, by products of the pair tables with the reached levels (a few
# sparse products), are then every level with rows, each labelled by the
# smallest node among them, as connected_components() labels them (levels
# without rows alone). NULL where some level with rows is not reached.
one_component <- function(tables, sizes, offsets) {
  if (length(tables) == 0L) return(NULL)
  factors <- unique(unlist(lapply(tables, `[[`, "factors")))
  degree <- stats::setNames(lapply(factors, function(f) numeric(sizes[[f]])), factors)
  for (table in tables) {
    degree[[table$factors[1L]]] <- degree[[table$factors[1L]]] + Matrix::rowSums(table$N != 0)
    degree[[table$factors[2L]]] <- degree[[table$factors[2L]]] + Matrix::colSums(table$N != 0)
  }
  reached <- lapply(degree, function(d) numeric(length(d)))
  start <- factors[1L]
  reached[[start]][which(degree[[start]] > 0)[1L]] <- 1
  repeat {
    before <- sum(vapply(reached, sum, 1))
    for (table in tables) {
      a <- table$factors[1L]
      b <- table$factors[2L]
      reached[[b]] <- as.numeric(reached[[b]] > 0 | as.numeric(Matrix::crossprod(table$N, reached[[a]])) > 0)
      reached[[a]] <- as.numeric(reached[[a]] > 0 | as.numeric(table$N %*% reached[[b]]) > 0)
    }
    if (sum(vapply(reached, sum, 1)) == before) break
  }
  if (!all(unlist(Map(function(r, d) r > 0 | d == 0, reached, degree)))) return(NULL)
  component <- seq_len(sum(sizes))
  nodes <- unlist(lapply(factors, function(f) offsets[[f]] + which(reached[[f]] > 0)), use.names = FALSE)
  component[nodes] <- min(nodes)
  component
}

# Connected components of a graph of `n` nodes and its edges (a two-column
# matrix): each node's smallest node label in its component, by label
# propagation with pointer jumping.
connected_components <- function(n, edges) {
  label <- seq_len(n)
  if (is.null(edges) || nrow(edges) == 0L) return(label)
  # Each edge both ways, sorted by node once, in runs of one node each. A
  # run's least label is a cumulative minimum at its end, once each run's
  # values are lowered below every earlier run's (by `lower`).
  node <- c(edges[, 1L], edges[, 2L])
  other <- c(edges[, 2L], edges[, 1L])
  o <- order(node, method = "radix")
  node <- node[o]
  other <- other[o]
  last <- c(which(node[-1L] != node[-length(node)]), length(node))
  nodes <- node[last]
  lower <- rep.int(as.numeric(seq_along(last)) * (n + 1), diff(c(0L, last)))
  repeat {
    least <- cummin(label[other] - lower)[last] + lower[last]
    next_label <- label
    next_label[nodes] <- pmin(label[nodes], least)
    next_label <- next_label[next_label]
    if (identical(next_label, label)) return(label)
    label <- next_label
  }
}

# The fitted values add each row's effect of every factor.
#' @export
z_design.dornel_block_factors <- function(block, blocks, coding, px) {
  list(D = NULL, width = 0L, groups = Map(match, blocks$codes, coding$z$groups), sizes = lengths(coding$z$groups))
}

#' @export
z_fitted.dornel_block_factors <- function(block, fitted, design, sys, theta) {
  at <- sys$p + c(0L, cumsum(design$sizes))
  for (f in seq_along(design$groups)) fitted <- fitted + theta[at[f] + design$groups[[f]]]
  fitted
}

# The fit reports the slopes, as fixest does: the intercept and each
# level's effect are absorbed (the intercept NA until the fit object is
# made, where it is left out: z_finish()), and only slopes are aliased.
#' @export
z_estimates.dornel_block_factors <- function(block, est, sys, h, kind) {
  first <- seq_len(sys$p)
  effects <- level_effects(sys, h)
  weighted <- unlist(lapply(sys$factor_parts, function(part) part$counts > 0), use.names = FALSE)
  effects <- fixef_normalised(effects$effect, effects$factor_of, h$level_component, names(sys$factor_parts)[1L], weighted)
  est$group_effects <- list(effect = effects, std.error = rep(NA_real_, length(effects)))
  est$coefficients <- est$coefficients[first]
  if (sys$intercept > 0L) est$coefficients[sys$intercept] <- NA_real_
  est$aliased <- intersect(est$aliased, names(est$coefficients))
  est$components <- h$components
  est$level_slopes <- h$level_slopes
  est$effects_solve <- h$effects_solve
  est
}

# Each level's effect as the data hold them (the levels with rows, stacked
# in the factors' order; `factor_of` names each one's factor): the factor
# eliminated first takes the intercept back (the means that the centred
# columns left out).
level_effects <- function(sys, h) {
  first <- seq_len(sys$p)
  b <- ifelse(h$keep[first], h$theta[first], 0)
  base <- if (sys$intercept > 0L) sys$mean_y - sum(sys$mean[sys$centred] * b[sys$centred]) else 0
  sizes <- level_sizes(sys$factor_parts)
  factor_of <- rep(names(sizes), sizes)
  effect <- h$theta[-first]
  effect[factor_of == h$eliminated] <- effect[factor_of == h$eliminated] + base
  list(effect = effect, factor_of = factor_of)
}

#' @export
z_finish.dornel_block_factors <- function(block, fit) {
  slopes <- names(fit$coefficients) != "(Intercept)"
  fit$coefficients <- fit$coefficients[slopes]
  fit$vcov <- fit$vcov[slopes, slopes, drop = FALSE]
  fit
}

# The effects moved to fixest::fixef()'s normalisation: in each component,
# the first level with weight (in the factor's order) of every factor but
# the formula's first has effect 0, the first factor's levels taking the
# difference (each row has one level of each in the same component: its
# fitted value is unchanged). Levels without weight have none (NA).
fixef_normalised <- function(effects, factor_of, component, absorbing, weighted) {
  for (f in setdiff(unique(factor_of), absorbing)) {
    at <- which(factor_of == f & weighted)
    first_in <- at[!duplicated(component[at])]
    shift <- stats::setNames(effects[first_in], component[first_in])
    moved <- factor_of == f & component %in% component[first_in]
    effects[moved] <- effects[moved] - shift[as.character(component[moved])]
    taking <- factor_of == absorbing & component %in% component[first_in]
    effects[taking] <- effects[taking] + shift[as.character(component[taking])]
  }
  effects[!weighted] <- NA_real_
  effects
}

#' @export
z_group_levels.dornel_block_factors <- function(block, layout, coding) {
  groups <- coding$z$groups
  data.frame(factor = rep(block$labels, lengths(groups)),
             group = unlist(Map(function(f, g) layout$factors[[f]]$levels[g], block$factors, groups), use.names = FALSE),
             stringsAsFactors = FALSE)
}

# What the rows' variances need: each level's slopes of the columns on the
# factors, for each row's columns with every factor partialled out (x less
# the sum over the factors of its levels' slopes, from the same solve), as
# the sandwich's scores need them; where `leverage`, what each row's share
# of the factors in its leverage needs (factor_leverage()).
#' @export
z_variance_parts.dornel_block_factors <- function(block, object, keep, leverage = TRUE) {
  list(level_slopes = object$level_slopes[, keep, drop = FALSE],
       leverage = if (leverage) factor_leverage(fit_system(object), block))
}

#' @export
z_row_terms.dornel_block_factors <- function(block, design, parts) {
  A <- partialled_rows(design$D[, parts$keep, drop = FALSE], design$groups, design$sizes, parts$level_slopes)
  list(A = A, base = if (is.null(parts$leverage)) 0 else level_leverage(parts$leverage, design$groups))
}

# Rows' columns X less the sum over the factors of their levels' slopes
# (`groups`: each factor's levels of the rows, as positions among its
# `sizes` levels; `level_slopes`: all factors' levels stacked).
partialled_rows <- function(X, groups, sizes, level_slopes) {
  at <- c(0L, cumsum(sizes))
  for (f in seq_along(groups)) X <- X - level_slopes[at[f] + groups[[f]], , drop = FALSE]
  X
}

# A row's share of the fixed effects in its leverage, d' M^- d (d its
# levels' indicators, M the factors' equations; every generalised inverse
# gives the same), by the elimination of the factor of most levels: for a
# row of its level g and of the levels e among the others',
#   1 / a_g + (u_g - e)' S^- (u_g - e),   u_g = N1[g, ] / a_g,
# where S = C - N1' E1 N1 are the others' equations once it is eliminated,
# inverted densely over the levels that are not aliased. Kept for the rows:
# u_g' S^- u_g of each level g (`own`), (S^- u_g)[e] at each pair of levels
# that rows hold (`cross`, found by their sorted `keys`), and S^-.
factor_leverage <- function(sys, block) {
  parts <- sys$factor_parts
  sizes <- level_sizes(parts)
  first <- names(parts)[which.max(sizes)]
  rest <- setdiff(names(parts), first)
  if (sum(sizes[rest]) > max_dense_effects) {
    abort("not_supported", sprintf("hat values, HC2, HC3 and standard errors of fitted values with fixed effects of several factors (y ~ x | %s) need the equations of every factor but the largest inverted, and those have %s levels, beyond the %s that are inverted densely; vcov() is, classical and HC0, HC1 or CL",
                                   paste(block$labels, collapse = " + "), format(sum(sizes[rest]), big.mark = ","),
                                   format(max_dense_effects, big.mark = ",")))
  }
  counts <- parts[[first]]$counts
  e1 <- ifelse(counts > 0, 1 / counts, 0)
  N1 <- do.call(cbind, lapply(rest, function(f) pair_table(sys, first, f)))
  S <- as.matrix(factor_equations(stacked_equations(sys, rest), N1, e1)$explicit())
  counts_rest <- unlist(lapply(parts[rest], `[[`, "counts"), use.names = FALSE)
  used <- counts_rest > 0
  S_inverse <- matrix(0, nrow(S), ncol(S))
  inverted <- pivoted_solve(S[used, used, drop = FALSE], diag(sum(used)), counts_rest[used], aliased_pivot)
  S_inverse[which(used)[inverted$keep], used] <- inverted$solution
  U <- methods::as(Matrix::Diagonal(x = e1) %*% N1, "CsparseMatrix")
  rows <- U@i + 1L
  column <- rep(seq_len(ncol(U)), diff(U@p))
  # (U S^-) at U's entries, a block of columns at a time.
  cross <- numeric(length(rows))
  width <- max(1L, floor(2e7 / max(1L, nrow(U))))
  for (start in seq(1L, ncol(U), by = width)) {
    end <- min(ncol(U), start + width - 1L)
    if (U@p[end + 1L] == U@p[start]) next
    at <- (U@p[start] + 1L):U@p[end + 1L]
    product <- as.matrix(U %*% S_inverse[, start:end, drop = FALSE])
    cross[at] <- product[cbind(rows[at], column[at] - start + 1L)]
  }
  weighted <- U
  weighted@x <- U@x * cross
  list(first = first, rest = rest, offsets = c(0L, cumsum(sizes[rest]))[seq_along(rest)], e1 = e1,
       own = Matrix::rowSums(weighted), U = U, cross = cross, keys = (column - 1) * nrow(U) + rows, S_inverse = S_inverse)
}

# Each row's d' M^- d (factor_leverage()), from its levels' positions.
level_leverage <- function(leverage, groups) {
  g <- groups[[leverage$first]]
  others <- Map(function(f, offset) offset + groups[[f]], leverage$rest, leverage$offsets)
  value <- leverage$e1[g] + leverage$own[g]
  for (e in others) {
    key <- (e - 1) * nrow(leverage$U) + g
    at <- findInterval(key, leverage$keys)
    found <- at > 0L & leverage$keys[pmax(at, 1L)] == key
    cross <- numeric(length(g))
    cross[found] <- leverage$cross[at[found]]
    # New data can pair levels that no fitted row does.
    for (rows in split(which(!found), ceiling(seq_len(sum(!found)) / 5000))) {
      cross[rows] <- Matrix::rowSums(leverage$U[g[rows], , drop = FALSE] * t(leverage$S_inverse[, e[rows], drop = FALSE]))
    }
    value <- value - 2 * cross
    for (e2 in others) value <- value + leverage$S_inverse[cbind(e, e2)]
  }
  value
}

# Refinement: each factor's level sums of the rows' weighted residuals, the
# equations' product with a vector, and their solve for another right-hand
# side (the same elimination, the same levels aliased).
#' @export
z_gradient.dornel_block_factors <- function(block, gradient, wr, design, sys) {
  c(gradient, unlist(Map(function(groups, size) tabulate_weights(groups, wr, size), design$groups, design$sizes), use.names = FALSE))
}

#' @export
z_gram_times.dornel_block_factors <- function(block, sys, v) {
  p <- sys$p
  parts <- sys$factor_parts
  sizes <- level_sizes(parts)
  at <- p + c(0L, cumsum(sizes))
  effects <- stats::setNames(lapply(seq_along(parts), function(f) v[at[f] + seq_len(sizes[f])]), names(parts))
  b <- v[seq_len(p)]
  top <- drop(sys$A %*% b)
  rest <- lapply(names(parts), function(f) {
    out <- drop(parts[[f]]$B %*% b) + parts[[f]]$counts * effects[[f]]
    for (other in setdiff(names(parts), f)) out <- out + as.numeric(pair_table(sys, f, other) %*% effects[[other]])
    out
  })
  for (f in names(parts)) top <- top + drop(crossprod(parts[[f]]$B, effects[[f]]))
  c(top, unlist(rest, use.names = FALSE))
}

#' @export
z_solve_again.dornel_block_factors <- function(block, sys, h, rhs) {
  p <- sys$p
  sizes <- level_sizes(sys$factor_parts)
  at <- p + c(0L, cumsum(sizes))
  for (f in seq_along(sizes)) sys$factor_parts[[f]]$rz <- rhs[at[f] + seq_len(sizes[f])]
  sys$r <- rhs[seq_len(p)]
  z_henderson(block, sys, 0, h$tol)$theta
}

# In a database: each factor a column (text, or factor() of a column); the
# moments' queries group by none of them, and each factor's level sums and
# each pair's table are queries of their own (z_sql_group_sums()).
#' @export
z_sql.dornel_block_factors <- function(block, layout, first, id, value, dialect) {
  factors <- lapply(block$factors, sql_factor, first = first)
  held <- !vapply(factors, is.null, NA)
  if (!all(held)) {
    return(list(reason = sprintf("the fixed-effect factor %s (a column, or factor() of one, is needed)",
                                 paste0("'", block$labels[!held], "'", collapse = ", "))))
  }
  for (k in seq_along(factors)) factors[[k]]$id <- id(factors[[k]]$column)
  list(factors = stats::setNames(factors, block$factors), used = vapply(factors, `[[`, "", "column"))
}

# Per factor, over the complete rows: its levels' weight sums, rows and
# shifted column sums (GROUP BY the factor); per pair of factors, the
# weight sums of the pairs of levels that rows of positive weight join
# (GROUP BY both). The levels are the database's, sorted as the data's
# would be (numbers as numbers), after any given in `levels`.
#' @export
z_sql_group_sums.dornel_block_factors <- function(block, pushed, plan, db, parallel) {
  layout <- pushed$layout
  moments <- pushed$moments
  dialect <- plan$dialect
  factors <- plan$second$factors
  shifted <- shifted_columns(plan, layout$shift)
  weight_sum <- if (is.null(plan$weights)) "COUNT(*)" else sprintf("SUM(%s)", plan$weights)
  w <- if (is.null(plan$weights)) "" else paste0(plan$weights, " * ")
  positive <- if (is.null(plan$weights)) "" else sprintf(" AND %s > 0", plan$weights)
  weighted_rows <- if (is.null(plan$weights)) "COUNT(*)" else sprintf("SUM(CASE WHEN %s > 0 THEN 1 ELSE 0 END)", plan$weights)
  select <- function(items) paste(sprintf("%s AS %s", items, dialect$alias(names(items))), collapse = ", ")
  pairs <- utils::combn(block$factors, 2L, simplify = FALSE)
  sql <- c(lapply(block$factors, function(f) {
    items <- c(grp = factors[[f]]$id, weight_sum = weight_sum, rows = "COUNT(*)", weighted_rows = weighted_rows,
               stats::setNames(sprintf("SUM(%s%s)", w, shifted$sql), paste0("s", shifted$varying)))
    function(query) sprintf("SELECT %s FROM %s WHERE %s GROUP BY %s", select(items), dialect$subquery(query), plan$complete, factors[[f]]$id)
  }), lapply(pairs, function(pair) {
    items <- c(ga = factors[[pair[1L]]]$id, gb = factors[[pair[2L]]]$id, w = weight_sum)
    function(query) {
      sprintf("SELECT %s FROM %s WHERE %s%s GROUP BY %s, %s", select(items), dialect$subquery(query), plan$complete, positive,
              factors[[pair[1L]]]$id, factors[[pair[2L]]]$id)
    }
  }))
  tables <- query_tables(db, length(sql), function(i, s) sql[[s]](db$query[[i]]), parallel, layout, "group sums")
  read <- function(table, name) chunk_frame(table[dialect$alias(name)], "the group sums")[[1L]]
  label <- function(table, name, f) {
    v <- read(table, name)
    if (factors[[f]]$numeric) as.character(as.numeric(v)) else as.character(v)
  }
  k <- length(plan$columns)
  constant <- setdiff(seq_len(k), shifted$varying)
  for (a in seq_along(block$factors)) {
    f <- block$factors[a]
    table <- tables[[a]]
    groups <- label(table, "grp", f)
    levels <- unique(c(as.character(plan$given_levels[[f]]), sorted_levels(groups, factors[[f]]$numeric),
                       layout$factors[[f]]$levels))
    sums <- vapply(c("weight_sum", "rows", "weighted_rows", paste0("s", shifted$varying)), function(name) as.numeric(read(table, name)),
                   numeric(nrow(table)))
    sums <- rowsum(matrix(sums, nrow(table)), match(groups, levels), reorder = FALSE)
    at <- as.integer(rownames(sums))
    counts <- numeric(length(levels))
    counts[at] <- sums[, 1L]
    level_sums <- matrix(0, length(levels), k)
    level_sums[at, shifted$varying] <- sums[, -(1:3), drop = FALSE]
    level_sums[, constant] <- outer(counts, 1 - layout$shift[constant])
    moments$factor_sums[[f]] <- list(counts = counts, sums = level_sums, rows = replace(numeric(length(levels)), at, sums[, 3L]))
    moments$level_counts[[f]] <- replace(numeric(length(levels)), at, sums[, 2L])
    layout$factors[[f]]$levels <- levels
  }
  moments$pair_sums <- Map(function(pair, table) {
    c(list(factors = pair), keyed_sums(match(label(table, "ga", pair[1L]), layout$factors[[pair[1L]]]$levels),
                                       match(label(table, "gb", pair[2L]), layout$factors[[pair[2L]]]$levels),
                                       as.numeric(read(table, "w"))))
  }, pairs, tables[-seq_along(block$factors)])
  layout$z_full <- z_columns(block, layout, NULL)$full
  list(moments = moments, layout = layout)
}

# GLMs: each IRLS pass sums the working weights and [X, z] by every
# factor's levels and pair of levels, and its equations are least squares'.
#' @export
z_glm_check.dornel_block_factors <- function(block, start) {
  if (!is.null(start)) abort("not_supported", sprintf("`start` is not supported with fixed effects (y ~ x | %s)", paste(block$labels, collapse = " + ")))
}

#' @export
z_glm_groups.dornel_block_factors <- function(block, layout) factor_sizes(block, layout)

# A pass's level sums about the means, and its pair tables, of the levels
# with rows.
#' @export
z_glm_coded.dornel_block_factors <- function(block, coded, moments, coding) {
  moved <- moments$centre - moments$origin
  coded$factor_sums <- Map(function(s, groups) {
    list(counts = s$counts[groups], sums = s$sums[groups, , drop = FALSE] - outer(s$counts[groups], moved))
  }, moments$factor_sums, coding$z$groups)
  coded$pair_sums <- lapply(moments$pair_sums, function(table) {
    table <- pair_entries(table)
    list(factors = table$factors, i = match(table$i, coding$z$groups[[table$factors[1L]]]),
         j = match(table$j, coding$z$groups[[table$factors[2L]]]), w = table$w)
  })
  coded$z_names <- coding$z$names
  coded$block <- block
  coded
}

# The slopes, then every level's effect on the linear predictor (the factor
# eliminated first taking the intercept), all factors' levels stacked.
#' @export
z_glm_solution.dornel_block_factors <- function(block, sys, h, layout, coding) {
  p <- sys$p
  slopes <- h$theta[seq_len(p)]
  effects <- level_effects(sys, h)
  at <- c(0L, cumsum(coding$z$sizes))
  full <- numeric(sum(coding$z$sizes))
  for (k in seq_along(coding$z$groups)) full[at[k] + coding$z$groups[[k]]] <- effects$effect[effects$factor_of == names(coding$z$sizes)[k]]
  out <- c(stats::setNames(slopes, coding$x$names), full)
  attr(out, "level_component") <- h$level_component
  out
}

#' @export
z_level_slopes.dornel_block_factors <- function(block, sys, h) h$level_slopes

#' @export
z_partialled.dornel_block_factors <- function(block, X, codes, coding, level_slopes) {
  partialled_rows(X, Map(match, codes, coding$z$groups), lengths(coding$z$groups), level_slopes)
}

#' @export
z_glm_fit.dornel_block_factors <- function(block, solved, coding, layout) {
  p <- length(coding$x$names)
  component <- attr(solved$coefficients, "level_component")
  at <- c(0L, cumsum(coding$z$sizes))
  used <- unlist(lapply(seq_along(coding$z$groups), function(k) at[k] + coding$z$groups[[k]]), use.names = FALSE)
  factor_of <- rep(names(coding$z$groups), lengths(coding$z$groups))
  effects <- fixef_normalised(unname(solved$coefficients[p + used]), factor_of, component, block$factors[1L],
                              rep(TRUE, length(used)))
  solved$group_effects <- list(effect = effects, std.error = rep(NA_real_, length(effects)))
  kept <- coding$x$names != "(Intercept)"
  solved$coefficients <- solved$coefficients[seq_len(p)][kept]
  solved$cov_unscaled <- solved$cov_unscaled[kept, kept, drop = FALSE]
  solved
}
