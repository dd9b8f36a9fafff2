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

chunk_moments <- function(blocks, spec) {
  out <- empty_moments()
  out$na_dropped <- blocks$na_dropped
  out$zero_weights <- blocks$zero_weights
  rows <- length(blocks$y)
  if (rows == 0L) return(out)
  w <- blocks$w
  D <- cbind(blocks$X, blocks$Z, blocks$y)
  p <- ncol(blocks$X)
  q <- if (is.null(blocks$Z)) 0L else ncol(blocks$Z)
  n <- sum(w)
  centre <- colSums(D * w) / n
  sqrt_w <- sqrt(w)
  D <- (D - rep(centre, each = rows)) * sqrt_w
  # One call gives every block of the centred cross-product matrix.
  ss <- sufficient_stats(D[, p + q + 1L], D[, seq_len(p), drop = FALSE],
                         D[, p + seq_len(q), drop = FALSE])
  out$S <- rbind(cbind(ss$C, ss$XtZ, ss$b), cbind(t(ss$XtZ), ss$ZtZ, ss$Zty),
                 cbind(t(ss$b), t(ss$Zty), ss$a))
  names(centre) <- NULL
  out$mean <- centre
  out$n <- n
  out$nobs <- rows
  out$sum_log_weights <- sum(log(w))
  if (spec$z_kind == "factor") {
    levels <- length(spec$z_names)
    sums <- rowsum(D * sqrt_w, blocks$codes, reorder = FALSE)
    at <- as.integer(rownames(sums))
    out$group_sums <- matrix(0, levels, ncol(D))
    out$group_sums[at, ] <- sums
    out$counts <- numeric(levels)
    out$counts[at] <- rowsum(w, blocks$codes, reorder = FALSE)[, 1L]
  }
  out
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
