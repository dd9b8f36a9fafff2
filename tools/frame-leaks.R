# Failing calls whose condition meets an R error inside the call frame: at
# R's expression-depth limit, and with .Random.seed locked. Run under valgrind
# by tools/valgrind.sh, which fails on any block lost from dornel's code.
library(dornel)
down <- function(k) if (k == 0) invert_general(matrix(0)) else down(k - 1)
at_depth <- function(k) {
  old <- options(expressions = 100)
  on.exit(options(old))
  tryCatch(down(k), error = conditionMessage)
}
messages <- vapply(0:99, at_depth, "")
limit <- match(TRUE, grepl("nested too deeply", messages)) - 1
for (k in (limit - 4):(limit + 2)) for (i in 1:300) at_depth(k)
set.seed(1)
lockBinding(".Random.seed", globalenv())
for (i in 1:300) try(invert_general(matrix(0)), silent = TRUE)
unlockBinding(".Random.seed", globalenv())
stopifnot(identical(invert_general(matrix(2)), matrix(0.5)))
cat("frame leak check: done\n")
