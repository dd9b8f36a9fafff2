# PostgreSQL (RPostgres): NaN is a value of a double column, where R's is
# missing, so a row holding one is left out and counted, as lm() leaves out
# the row it fetches. A subquery followed by OFFSET 0 is computed once, not
# written into every sum that uses its items (the IRLS passes' linear
# predictor). It has LN() and EXP().

#' @export
sql_dialect.PqConnection <- function(con) {
  double <- function(x) sprintf("CAST(%s AS DOUBLE PRECISION)", x)
  new_dialect("PostgreSQL", double = double, is_nan = function(x) sprintf("%s = %s", double(x), double("'NaN'")),
              fence = " OFFSET 0", has_log = function(con) TRUE, iterates = function(con) TRUE)
}
