# No second block (y ~ x): least squares on the first block alone.

#' @export
has_second_block.dornel_block_none <- function(block) FALSE

#' @export
z_columns.dornel_block_none <- function(block, layout, one_row) list(full = character(), dense = character())

#' @export
z_describe.dornel_block_none <- function(block, layout) "  second block (Z): none\n"

#' @export
z_coding.dornel_block_none <- function(block, layout, used, contrasts) list(names = character())

#' @export
z_system.dornel_block_none <- function(block, sys, coded, d, y, m) sys

#' @export
z_sql.dornel_block_none <- function(block, layout, first, id, value, dialect) list()
