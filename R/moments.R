# Weighted moments of the dense columns D = [X, Z, y] of a model, kept about
# their mean so that large column means cost no digits:
#   n = sum(w), mean = sum(w * d) / n, S = sum(w (d - mean)(d - mean)').
# A factor second block is kept as group counts c and the group sums of the
# centred dense columns, G[g, ] = sum over rows of g of w (d - mean): its
# Z'Z is diag(c) and never formed.

empty_moments <- function() {
  list(n = 0, nobs = 0, na_dropped = 0, zero_weights = 0, sum_log_weights = 0,
       mean = NULL, S = NULL, counts = NULL, group_sums = NULL)
}

chunk_moments <- function(blocks, layout) {
  out <- empty_moments()
  out$na_dropped <- blocks$na_dropped
  out$zero_weights <- blocks$zero_weights
  if (length(blocks$y) == 0L) return(out)
  w <- blocks$w
  n <- sum(w)
  unweighted <- all(w == 1)
  X <- centred(blocks$X, w, n, unweighted)
  Z <- centred(if (is.null(blocks$Z)) matrix(0, length(w), 0L) else blocks$Z, w, n, unweighted)
  y <- centred(matrix(blocks$y), w, n, unweighted)
  # One call gives every block of the centred cross-product matrix.
  ss <- sufficient_stats(y, X, Z)
  out$S <- rbind(cbind(ss$C, ss$XtZ, ss$b), cbind(t(ss$XtZ), ss$ZtZ, ss$Zty),
                 cbind(t(ss$b), t(ss$Zty), ss$a))
  out$mean <- c(attr(X, "centre"), attr(Z, "centre"), attr(y, "centre"))
  out$n <- n
  out$nobs <- length(w)
  out$sum_log_weights <- sum(log(w))
  if (layout$z_kind == "factor") {
    levels <- length(layout$z_names)
    D <- cbind(X, y)
    if (!unweighted) D <- D * sqrt(w) # sqrt(w) twice: w (d - mean)
    sums <- rowsum(D, blocks$codes, reorder = FALSE)
    at <- as.integer(rownames(sums))
    out$group_sums <- matrix(0, levels, ncol(D))
    out$group_sums[at, ] <- sums
    out$counts <- numeric(levels)
    out$counts[at] <- rowsum(w, blocks$codes, reorder = FALSE)[, 1L]
  }
  out
}

# Columns about their weighted means, times sqrt(w); the means as "centre".
# Column by column, so that no matrix of means is ever formed.
centred <- function(M, w, n, unweighted) {
  centre <- if (unweighted) colMeans(M) else colSums(M * w) / n
  dimnames(M) <- NULL
  for (j in seq_len(ncol(M))) M[, j] <- M[, j] - centre[j]
  if (!unweighted) M <- M * sqrt(w)
  attributes(M) <- list(dim = dim(M), centre = unname(centre))
  M
}

# The exact pairwise update for moments kept about their means: merging is
# associative and commutative up to rounding.
merge_moments <- function(a, b) {
  counts <- c("nobs", "na_dropped", "zero_weights", "sum_log_weights")
  if (b$n == 0 || a$n == 0) {
    out <- if (a$n == 0) b else a
    out[counts] <- Map(`+`, a[counts], b[counts])
    return(out)
  }
  n <- a$n + b$n
  d <- b$mean - a$mean
  out <- a
  out[counts] <- Map(`+`, a[counts], b[counts])
  out$n <- n
  out$mean <- a$mean + d * (b$n / n)
  out$S <- a$S + b$S + tcrossprod(d) * (a$n * (b$n / n))
  if (!is.null(a$counts)) {
    # Each side's group sums, moved from its own mean to the merged one.
    out$group_sums <- a$group_sums - outer(a$counts, d * (b$n / n)) +
      b$group_sums + outer(b$counts, d * (a$n / n))
    out$counts <- a$counts + b$counts
  }
  out
}
