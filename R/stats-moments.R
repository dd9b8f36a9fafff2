# Weighted moments of the dense columns D = [X, Z, y] of a model (the full
# coding of X and Z, y less any offset), kept about a shift c per column
# that lies near the data (the first chunk's means), so that large column
# means cost no digits:
#   n = sum(w), centre = mean - c, S = sum(w (d - mean)(d - mean)').
# `offcentre` is the largest distance of any chunk's mean from the shift,
# per column: the digits that the statistics can have lost grow with it.
# A factor second block is kept as group counts c and the group sums of the
# shifted dense columns, G[g, ] = sum over rows of g of w (d - c): they merge
# by addition, and "dornel_stats" objects hold them about the mean
# (groups_about_mean()). Its Z'Z is diag(c) and never formed.
# `level_counts` counts the rows of each factor level, so that levels
# without rows are dropped at fit time.

empty_moments <- function(layout, level_counts = lapply(layout$factors, function(info) numeric(length(info$levels)))) {
  list(n = 0, nobs = 0, na_dropped = 0, zero_weights = 0, sum_log_weights = 0,
       shift = layout$shift, centre = NULL, offcentre = NULL, S = NULL, counts = NULL, group_sums = NULL,
       factor_sums = NULL, pair_sums = NULL, level_counts = level_counts)
}

chunk_moments <- function(blocks, layout) {
  out <- empty_moments(layout, lapply(blocks$level_counts, as.numeric))
  out$found <- blocks$found
  out$na_dropped <- blocks$na_dropped
  out$zero_weights <- blocks$zero_weights
  if (length(blocks$w) == 0L) return(out)
  w <- blocks$w
  unweighted <- blocks$unit_weights || all(w == 1)
  n <- if (unweighted) as.numeric(length(w)) else sum(w)
  D <- blocks$D # already less the shift
  root_w <- if (unweighted) w else sqrt(w)
  if (!unweighted) D <- D * root_w
  m <- weighted_moments(root_w, D, n = n)
  check_finite(m$sums, m$C, blocks, layout)
  out$centre <- m$sums / n
  out$S <- m$S
  out$offcentre <- abs(out$centre)
  out$n <- n
  out$nobs <- length(w)
  out$sum_log_weights <- if (unweighted) 0 else sum(log(w))
  z_moments(layout$second, out, blocks, if (unweighted) 1 else w, layout)
}

# The moments of the columns [X, Z], each row scaled by its weight's root
# `root_w`, from one call of sufficient_stats(): the weight sum `n` (given,
# or sum(root_w^2)), the sums, the cross-products C and the centred ones
# S = C - sums sums' / n. Z (a column or a few) is passed on as the call's
# second block, so that [X, Z] is never bound into one matrix.
weighted_moments <- function(root_w, X, Z = matrix(0, nrow(X), 0L), n = NULL) {
  ss <- sufficient_stats(root_w, X, Z)
  sums <- c(drop(ss$b), ss$Zty)
  C <- if (ncol(Z) == 0L) ss$C else rbind(cbind(ss$C, ss$XtZ), cbind(t(ss$XtZ), ss$ZtZ))
  if (is.null(n)) n <- ss$a
  list(n = n, sums = sums, C = C, S = C - tcrossprod(sums) / n)
}

# Sums of the rows of `D` times their weights, and of the weights, by group,
# for all `levels` groups (0 where a group has no rows), as a matrix and a
# vector: collapse's grouped sums, given the codes as its grouping (no
# hashing, no sorting), a single pass in compiled code however many groups
# there are (0.15 ms for 10^4 rows of 10 columns into 10^3 groups, where
# rowsum() takes 2.2 times as long, bench/micro.R).
group_sums <- function(D, codes, weights, levels) {
  weighted <- !identical(weights, 1)
  list(sums = collapse::fsum(D, g = level_grouping(codes, levels), w = if (weighted) weights, na.rm = FALSE, use.g.names = FALSE),
       weights = if (weighted) tabulate_weights(codes, weights, levels) else as.numeric(tabulate(codes, levels)))
}

# Sums of `w` by level (positions among `size` levels).
tabulate_weights <- function(level, w, size) collapse::fsum(w, g = level_grouping(level, size), na.rm = FALSE, use.g.names = FALSE)

# Level codes as collapse's grouping of `levels` groups.
level_grouping <- function(codes, levels) structure(codes, N.groups = as.integer(levels), class = "qG")

# Infinite values are refused, as lm() refuses them, naming the column.
check_finite <- function(sums, crossproducts, blocks, layout) {
  if (all(is.finite(sums)) && all(is.finite(diag(crossproducts)))) return(invisible())
  names <- c(layout$dense, layout$response)
  bad <- colSums(!is.finite(blocks$D)) > 0
  if (!any(bad)) bad <- !is.finite(sums) | !is.finite(diag(crossproducts))
  abort("bad_data", sprintf("the data have infinite values (or sums that overflow) in: %s; lm() refuses them too",
                            paste(names[bad], collapse = ", ")), columns = names[bad])
}

# The exact pairwise update for moments kept about their means: merging is
# associative and commutative up to rounding. `b` is first moved onto `a`'s
# shift when the two differ (statistics built separately).
merge_moments <- function(a, b) {
  if (length(a$found) > 0L || length(b$found) > 0L) {
    aligned <- align_found_levels(a, b)
    a <- aligned$a
    b <- aligned$b
  }
  counts <- c("nobs", "na_dropped", "zero_weights", "sum_log_weights")
  out <- if (a$n == 0) b else a
  out[counts] <- Map(`+`, a[counts], b[counts])
  out$level_counts <- Map(`+`, a$level_counts, b$level_counts)
  if (b$n == 0 || a$n == 0) return(out)
  if (!identical(a$shift, b$shift)) b <- reshift(b, a$shift)
  out[c("n", "centre", "S")] <- pool_centred(a, b)
  out$offcentre <- pmax(a$offcentre, b$offcentre)
  if (!is.null(a$counts)) {
    out$group_sums <- a$group_sums + b$group_sums
    out$counts <- a$counts + b$counts
  }
  if (!is.null(a$factor_sums)) out[c("factor_sums", "pair_sums")] <- merge_factor_sums(a, b)[c("factor_sums", "pair_sums")]
  out
}

# The levels that chunks found beyond the layout's (`found`, per factor kept
# as groups alone, in the order seen) number each set of moments' per-level
# statistics in its own way: both are moved onto one numbering, the
# layout's levels, then a's found levels, then b's new ones.
# a's numbering is kept (its per-level statistics only grow, its pair
# tables are not touched: a merged table can hold as many entries as rows,
# and a is merged with every chunk), and b's found levels are matched once
# (by chmatch(), which needs no hash table of a's).
align_found_levels <- function(a, b) {
  for (f in union(names(a$found), names(b$found))) {
    known <- length(a$level_counts[[f]]) - length(a$found[[f]])
    at <- found_positions(b$found[[f]], a$found[[f]])
    found <- c(a$found[[f]], b$found[[f]][is.na(at)])
    at[is.na(at)] <- length(a$found[[f]]) + seq_len(sum(is.na(at)))
    size <- known + length(found)
    a <- renumber_levels(a, f, NULL, size)
    b <- renumber_levels(b, f, c(seq_len(known), known + at), size)
    a$found[[f]] <- b$found[[f]] <- found
  }
  list(a = a, b = b)
}

found_positions <- function(values, among) {
  if (is.character(values) && is.character(among)) data.table::chmatch(values, among) else match(values, among)
}

# The per-level statistics of factor `f` moved to positions `to` among
# `size` levels: its row counts, a one-factor block's group sums (of its
# one factor kept as groups), several factors' level sums and pair tables.
# `to` NULL: the levels stay where they are, and more follow.
renumber_levels <- function(m, f, to, size) {
  place <- function(v) {
    if (is.null(v)) return(v)
    at <- if (is.null(to)) seq_len(NROW(v)) else to
    if (is.matrix(v)) {
      out <- matrix(0, size, ncol(v), dimnames = list(NULL, colnames(v)))
      out[at, ] <- v
    } else {
      out <- numeric(size)
      out[at] <- v
    }
    out
  }
  m$level_counts[[f]] <- place(m$level_counts[[f]])
  m$counts <- place(m$counts)
  m$group_sums <- place(m$group_sums)
  if (!is.null(m$factor_sums[[f]])) m$factor_sums[[f]] <- lapply(m$factor_sums[[f]], place)
  renumber <- function(piece, end) {
    if (end == 1L) piece$i <- to[piece$i] else piece$j <- to[piece$j]
    piece
  }
  renumber_part <- function(part, end) {
    part <- renumber(part, end)
    part$pieces <- lapply(part$pieces, renumber, end = end)
    part
  }
  m$pair_sums <- lapply(m$pair_sums, function(table) {
    end <- match(f, table$factors)
    if (is.na(end) || is.null(to)) return(table)
    if (is.null(table$parts)) return(renumber_part(table, end))
    table$parts <- lapply(table$parts, renumber_part, end = end)
    table
  })
  m
}

# After the pass: the found levels join the layout's, in lm()'s order (a
# text column's sorted, and factor() of numbers' sorted as numbers, as
# factor() sorts them, unless `levels` gave some; otherwise after the known
# ones, as found), and the moments and the kept blocks are numbered by them.
settle_found_levels <- function(moments, layout, keep = NULL) {
  if (length(moments$found) == 0L) return(list(moments = moments, layout = layout))
  for (f in names(moments$found)) {
    info <- layout$factors[[f]]
    known <- length(info$levels)
    levels <- c(info$levels, moments$found[[f]])
    final <- ordered_levels(info, levels, known)
    to <- match(levels, final)
    moments <- renumber_levels(moments, f, to, length(final))
    if (!is.null(keep)) {
      keep$blocks <- lapply(keep$blocks, function(blocks) {
        local <- c(seq_len(known), known + match(blocks$found[[f]], moments$found[[f]]))
        blocks$codes <- z_recode(layout$second, blocks$codes, f, to[local])
        blocks$found <- NULL
        blocks
      })
    }
    layout$factors[[f]]$levels <- final
  }
  layout$z_full <- z_columns(layout$second, layout, NULL)$full
  moments$found <- NULL
  list(moments = moments, layout = layout)
}

# A group factor's levels, the first `known` of them the layout's, in
# lm()'s order: as given in `levels`, else a text column's sorted, factor()
# of numbers' as numbers (numeric_order()).
ordered_levels <- function(info, levels, known) {
  if (isTRUE(info$given)) levels else if (info$kind == "character") sort(levels) else numeric_order(levels, known)
}

# Statistics of one model built apart hold the groups their own data had:
# each is renumbered onto all of them, ordered as one pass would order them,
# before they merge.
align_group_levels <- function(objects) {
  layout <- objects[[1L]]$layout
  for (f in growing_factors(layout)) {
    own <- lapply(objects, function(s) s$layout$factors[[f]]$levels)
    if (any(vapply(own, is.null, NA)) || all(vapply(own, identical, NA, own[[1L]]))) next
    final <- ordered_levels(layout$factors[[f]], unique(unlist(own)), length(own[[1L]]))
    objects <- Map(function(s, levels) {
      m <- renumber_levels(unclass(s), f, match(levels, final), length(final))
      m$layout$factors[[f]]$levels <- final
      m$layout$z_full <- z_columns(m$layout$second, m$layout, NULL)$full
      structure(m, class = class(s))
    }, objects, own)
  }
  objects
}

# factor() of numbers sorts them as numbers: levels that all read as
# numbers, the first `known` of them in that order, are sorted so.
numeric_order <- function(levels, known) {
  numbers <- suppressWarnings(as.numeric(levels))
  if (anyNA(numbers) || is.unsorted(numbers[seq_len(known)])) return(levels)
  levels[order(numbers)]
}

# Two sets of weights `n`, means `centre` and centred cross-products `S`,
# pooled exactly (the pairwise update of Chan, Golub and LeVeque).
pool_centred <- function(a, b) {
  n <- a$n + b$n
  d <- b$centre - a$centre
  list(n = n, centre = a$centre + d * (b$n / n), S = a$S + b$S + tcrossprod(d) * (a$n * (b$n / n)))
}

reshift <- function(m, shift) {
  moved <- m$shift - shift
  m$centre <- m$centre + moved
  m$offcentre <- m$offcentre + abs(moved)
  if (!is.null(m$counts)) m$group_sums <- m$group_sums + outer(m$counts, moved)
  if (!is.null(m$factor_sums)) m <- move_factor_sums(m, moved)
  m$shift <- shift
  m
}

# Group sums about the shift, as passes merge them (a matrix, or its values
# alone), and about the mean, as the statistics hold them.
groups_about_mean <- function(m) {
  if (!is.null(m$counts)) m$group_sums <- m$group_sums - outer(m$counts, m$centre)
  if (!is.null(m$factor_sums)) m <- move_factor_sums(m, -m$centre)
  m
}

groups_about_shift <- function(m) {
  if (!is.null(m$counts)) m$group_sums <- m$group_sums + outer(m$counts, m$centre)
  if (!is.null(m$factor_sums)) m <- move_factor_sums(m, m$centre)
  m
}

moment_fields <- c("n", "nobs", "na_dropped", "zero_weights", "sum_log_weights", "shift", "centre",
                   "offcentre", "S", "counts", "group_sums", "factor_sums", "pair_sums", "level_counts")
