# A dense second block (y ~ x | z1 + z2): its columns come from
# model.matrix() of its terms, as the first block's do, and sit among the
# statistics' dense columns after them. Ridge penalises them; least squares
# fits them as the first block's.

#' @export
z_columns.dornel_block_dense <- function(block, layout, one_row) {
  names <- colnames(stats::model.matrix(layout$terms_z, one_row))
  list(full = names, dense = names)
}

#' @export
z_width.dornel_block_dense <- function(block, layout) coded_width(layout$terms_z, layout)

#' @export
z_terms.dornel_block_dense <- function(block, layout) term_table(layout$terms_z, layout)

#' @export
z_term_labels.dornel_block_dense <- function(block, layout) attr(layout$terms_z, "term.labels")

#' @export
z_describe.dornel_block_dense <- function(block, layout) {
  sprintf("  second block (Z, %d columns before contrasts): %s\n", length(layout$z_full), column_list(layout$z_full))
}

#' @export
z_chunk_columns.dornel_block_dense <- function(block, frame, layout, where) {
  Z <- stats::model.matrix(layout$terms_z, frame)
  check_columns(colnames(Z), layout$z_full, "second", where)
  Z
}

#' @export
z_coding.dornel_block_dense <- function(block, layout, used, contrasts) {
  block_coding(layout$terms_z, layout, used, contrasts, layout$z_full)
}

#' @export
z_dense_coding.dornel_block_dense <- function(block, coding) list(coding$z)

# The raw Z'Z, for the ML criterion's determinant.
#' @export
z_system.dornel_block_dense <- function(block, sys, coded, d, y, m) {
  z <- sys$p + seq_len(sys$q)
  sys$ZtZ <- coded$S[z, z, drop = FALSE] + coded$n * tcrossprod(m[z])
  sys
}

#' @export
z_design.dornel_block_dense <- function(block, blocks, coding, px) {
  width <- nrow(coding$z$T)
  list(D = coded_columns(blocks$D[, px + seq_len(width), drop = FALSE], coding$z), width = width, groups = NULL)
}

#' @export
z_sql.dornel_block_dense <- function(block, layout, first, id, value, dialect) {
  list(columns = sql_block_columns(layout$terms_z, layout, first, id, value, dialect))
}

#' @export
z_glm_check.dornel_block_dense <- function(block, start) {
  abort("not_supported", "dornel_glm() takes a second block only as groups with fixed effects, of one factor or several: y ~ x | g or y ~ x | g + h (a numeric column as a group needs factor())")
}
