# Checks of the arguments users give, each raising "dornel_bad_argument"
# with the argument's name and what it must be, before any data are read.

# A positive whole number (any size: larger than an integer is fine).
check_whole <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 || x != round(x)) {
    abort("bad_argument", sprintf("`%s` must be a positive whole number", name), argument = name)
  }
  invisible(x)
}

# TRUE or FALSE (or NA where `na` is allowed).
check_flag <- function(x, name, na = FALSE) {
  if (!is.logical(x) || length(x) != 1L || (!na && is.na(x))) {
    abort("bad_argument", sprintf("`%s` must be %s", name, if (na) "NA, TRUE or FALSE" else "TRUE or FALSE"), argument = name)
  }
  invisible(x)
}

# A single number, not missing, at least `least`.
check_number <- function(x, name, least = -Inf, what = "a single number") {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < least) abort("bad_argument", sprintf("`%s` must be %s", name, what), argument = name)
  invisible(x)
}

# A message given once a session, for what is kept for now but has moved.
said <- new.env(parent = emptyenv())

say_once <- function(key, kind, message) {
  if (isTRUE(said[[key]])) return(invisible())
  said[[key]] <- TRUE
  inform(kind, message)
}

# A variable's name as R code writes it: in backticks where it is not
# syntactic, so that advice such as `levels = list(...)` can be pasted.
r_name <- function(name) if (identical(make.names(name), name)) name else paste0("`", name, "`")
