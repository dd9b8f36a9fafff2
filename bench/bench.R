# Times dornel's routines against what an R user would write with base R, in
# one process, alternating the two sides round by round. Prints medians, the
# ratio dornel / base (below 1: dornel is faster) and the R memory each side
# allocates.
#
# Run from the package root: Rscript bench/bench.R [--quick]
# It installs what is missing (bench, and dornel from this checkout).
source(file.path("tools", "install.R"))
if (!requireNamespace("bench", quietly = TRUE)) {
  utils::install.packages("bench", quiet = TRUE)
}
library(dornel)
options(width = 120)

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
rounds <- if (quick) 2 else 5

# Times the two expressions in alternating order, `rounds` times; returns a
# row with the median time of each over all rounds, their ratio and memory.
compare <- function(label, dornel_expr, base_expr, env, min_time = 0.3) {
  times <- list(dornel = numeric(), base = numeric())
  memory <- c(dornel = NA_real_, base = NA_real_)
  exprs <- list(dornel = dornel_expr, base = base_expr)
  for (round in seq_len(rounds)) {
    order <- if (round %% 2 == 1) c("dornel", "base") else c("base", "dornel")
    for (side in order) {
      # filter_gc drops iterations that ran R's GC; it warns when all did.
      m <- suppressWarnings(bench::mark(eval(exprs[[side]], env), min_time = min_time / rounds,
                                        min_iterations = 2, check = FALSE, filter_gc = TRUE))
      times[[side]] <- c(times[[side]], as.numeric(m$time[[1]]))
      memory[[side]] <- as.numeric(m$mem_alloc)
    }
  }
  medians <- vapply(times, stats::median, numeric(1))
  data.frame(case = label, dornel = format_time(medians[["dornel"]]),
             base = format_time(medians[["base"]]),
             ratio = round(medians[["dornel"]] / medians[["base"]], 3),
             dornel_mem = format(bench::as_bench_bytes(memory[["dornel"]])),
             base_mem = format(bench::as_bench_bytes(memory[["base"]])))
}

format_time <- function(seconds) format(bench::as_bench_time(seconds))

print_table <- function(title, rows) {
  cat("\n##", title, "\n\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

cat(R.version.string, "\nBLAS: ", extSoftVersion()[["BLAS"]], "\nLAPACK: ", La_library(), "\n",
    sep = "")
cat(dornel_check(), "\n")

# Sufficient statistics ---------------------------------------------------
stat_shapes <- list(c(2e6, 3, 5), c(5e5, 10, 20), c(1e5, 30, 60), c(2e4, 50, 400))
if (quick) stat_shapes <- list(c(2e5, 3, 5), c(2e4, 50, 100))
six_calls <- quote(list(sum(y * y), crossprod(X, y), crossprod(X), crossprod(Z),
                        crossprod(Z, y), crossprod(X, Z)))
stat_rows <- list()
for (shape in stat_shapes) {
  set.seed(1)
  env <- new.env()
  env$y <- rnorm(shape[1])
  env$X <- matrix(rnorm(shape[1] * shape[2]), shape[1])
  env$Z <- matrix(rnorm(shape[1] * shape[3]), shape[1])
  label <- sprintf("n=%g p=%d q=%d", shape[1], shape[2], shape[3])
  stat_rows[[length(stat_rows) + 1]] <-
    compare(paste(label, "vs six calls"), quote(sufficient_stats(y, X, Z)), six_calls, env)
  stat_rows[[length(stat_rows) + 1]] <-
    compare(paste(label, "vs crossprod(cbind())"), quote(sufficient_stats(y, X, Z)),
            quote(crossprod(cbind(X, Z, y))), env)
}
print_table("sufficient_stats(y, X, Z)", stat_rows)

# Inverses ----------------------------------------------------------------
orders <- if (quick) c(3, 100, 600) else c(3, 100, 600, 1500)
inverse_rows <- list()
for (n in orders) {
  set.seed(2)
  env <- new.env()
  M <- matrix(rnorm(n * n), n)
  env$S <- crossprod(M) + diag(n)
  env$A <- M + diag(n) * sqrt(n)
  env$R <- if (n == 1500) matrix(rnorm(1500 * 600), 1500) else env$A
  inverse_rows[[length(inverse_rows) + 1]] <-
    compare(sprintf("invert_spd, order %d", n), quote(invert_spd(S)), quote(chol2inv(chol(S))), env)
  inverse_rows[[length(inverse_rows) + 1]] <-
    compare(sprintf("invert_general, order %d", n), quote(invert_general(A)), quote(solve(A)), env)
  inverse_rows[[length(inverse_rows) + 1]] <-
    compare(sprintf("pinv, %d x %d", nrow(env$R), ncol(env$R)), quote(pinv(R)),
            quote(MASS::ginv(R)), env)
}
print_table("Inverses (base: chol2inv(chol()), solve(), MASS::ginv())", inverse_rows)

# Scaling of the statistics -----------------------------------------------
time_stats <- function(n, p, q) {
  set.seed(3)
  y <- rnorm(n)
  X <- matrix(rnorm(n * p), n)
  Z <- matrix(rnorm(n * q), n)
  stats::median(as.numeric(bench::mark(sufficient_stats(y, X, Z), min_time = 0.3,
                                       min_iterations = 3)$time[[1]]))
}
base_n <- if (quick) 2.5e4 else 1e5
scaling <- rbind(data.frame(vary = "n", n = base_n * 2^(0:3), p = 20),
                 data.frame(vary = "p = q", n = 2e4, p = 25 * 2^(0:3)))
seconds <- mapply(time_stats, scaling$n, scaling$p, scaling$p)
scaling$q <- scaling$p
scaling$time <- format_time(seconds)
scaling$growth <- round(ave(seconds, scaling$vary, FUN = function(t) t / c(NA, head(t, -1))), 2)
cat("\n## Scaling of sufficient_stats (growth: time over the previous row; n doubling",
    "should give about 2, p = q doubling about 4)\n\n")
print(scaling, row.names = FALSE)
