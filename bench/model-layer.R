# The model layer on data in memory, side by side in one run: the statistics
# from a formula against sufficient_stats() on prebuilt matrices (the floor),
# and fits against lm(), lm.fit() on a prebuilt matrix and, for random
# intercepts, lme4::lmer(), and for absorbed groups fixest::feols(). Medians
# of five runs; ratios printed.
# Run from the package root: Rscript bench/model-layer.R [--quick]
#
# Every tool here copies its data at least once, and a copy's cost is mostly
# that of the fresh memory it is written to. The script prints that cost:
# where it is high (a virtual machine that hands memory back to its host),
# glibc's malloc returns freed memory to the system after each garbage
# collection and takes it back page by page. Run it a second time with
#   MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_MMAP_THRESHOLD_=4000000000
# to keep freed memory in the process, as a machine with cheap pages would.
suppressPackageStartupMessages(library(dornel))
quick <- "--quick" %in% commandArgs(TRUE)
n <- if (quick) 2e5 else 1e6
seconds <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(1:5, function(i) system.time(eval(expr, env))[["elapsed"]], 1))
}
cat(sprintf("%s; n = %s\n", R.version.string, format(n, big.mark = ",")))
malloc <- Sys.getenv(c("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_"))
cat(sprintf("malloc: %s\n", if (all(malloc == "")) "glibc's defaults" else paste(names(malloc), malloc, sep = "=", collapse = " ")))
page_cost <- seconds(for (i in 1:20) numeric(2^20)) / 20 / 8
cat(sprintf("fresh memory: %.2f ms per MB (numeric(2^20), medians)\n\n", 1000 * page_cost))

set.seed(1)
rows <- list()
for (width in c(10, 50)) {
  p <- if (width == 10) 4 else 9
  q <- width - p - 1
  d <- as.data.frame(matrix(rnorm(n * width), n))
  names(d) <- c(paste0("x", seq_len(p)), paste0("z", seq_len(q)), "y")
  formula <- as.formula(sprintf("y ~ %s | %s", paste(names(d)[seq_len(p)], collapse = " + "),
                                paste(names(d)[p + seq_len(q)], collapse = " + ")))
  X <- cbind(1, as.matrix(d[seq_len(p)]))
  Z <- as.matrix(d[p + seq_len(q)])
  XZ <- cbind(X, Z)
  floor <- seconds(sufficient_stats(d$y, X, Z))
  stats <- seconds(model_stats(formula, d))
  fit <- seconds(dornel_lm(formula, d))
  lm_time <- seconds(lm(y ~ ., d))
  lm_fit <- seconds(lm.fit(XZ, d$y))
  rows[[length(rows) + 1L]] <- data.frame(
    design = sprintf("p + q = %d", width), floor = floor, model_stats = stats, dornel_lm = fit, lm = lm_time,
    lm.fit = lm_fit, "stats/floor" = stats / floor, "dornel/lm" = fit / lm_time, "dornel/lm.fit" = fit / lm_fit,
    check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

for (groups in c(1e3, 1e5)) {
  cat(sprintf("\nRandom intercepts and fixed effects, y ~ x1 + x2 | g, %s groups\n", format(groups, big.mark = ",")))
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(groups, n, replace = TRUE)))
  d$y <- d$x1 - d$x2 + rnorm(groups)[d$g] + rnorm(n)
  reml <- seconds(dornel_lm(y ~ x1 + x2 | g, d, lambda = "reml"))
  within <- seconds(dornel_lm(y ~ x1 + x2 | g, d))
  out <- data.frame(fit = c("dornel_lm(lambda = \"reml\")", "dornel_lm() least squares (groups absorbed)"),
                    seconds = c(reml, within))
  if (groups == 1e3 && requireNamespace("lme4", quietly = TRUE)) {
    lmer <- seconds(lme4::lmer(y ~ x1 + x2 + (1 | g), d))
    out <- rbind(out, data.frame(fit = "lme4::lmer()", seconds = lmer))
    cat(sprintf("dornel REML / lmer: %.3f\n", reml / lmer))
  }
  if (requireNamespace("fixest", quietly = TRUE)) {
    feols <- seconds(fixest::feols(y ~ x1 + x2 | g, d, nthreads = 2, notes = FALSE))
    out <- rbind(out, data.frame(fit = "fixest::feols(), 2 threads", seconds = feols))
    cat(sprintf("dornel least squares / feols: %.3f\n", within / feols))
  }
  print(out, digits = 3, row.names = FALSE)
}

# Memory: the smallest cap on R's vector heap (R_MAX_VSIZE, in a fresh
# process) under which each fit of y ~ 4 columns | 5 columns runs, over
# what the data and a bare session already take. R's own peak ("max used")
# also counts garbage not yet collected; the cap counts only what must be
# alive at once.
cat("\nMemory, p + q = 10: the smallest R_MAX_VSIZE that each fit runs under, over the data and the session\n")
memory_script <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(dornel))",
  sprintf("n <- %d", as.integer(n)),
  "set.seed(1)",
  "d <- as.data.frame(setNames(lapply(1:10, function(i) rnorm(n)), c(paste0('x', 1:4), paste0('z', 1:5), 'y')))",
  "in_use <- gc()[2L, 2L] # vectors, in MB",
  "tool <- Sys.getenv('FIT_TOOL')",
  "if (tool == 'none') cat(in_use, '\\n') else {",
  "  ok <- tryCatch({ if (tool == 'dornel_lm') dornel_lm(y ~ x1 + x2 + x3 + x4 | z1 + z2 + z3 + z4 + z5, d) else lm(y ~ ., d); TRUE },",
  "                 error = function(e) FALSE)",
  "  cat(ok, '\\n')",
  "}"), memory_script)
run_capped <- function(tool, cap_mb) {
  env <- c(sprintf("FIT_TOOL=%s", tool), if (!is.na(cap_mb)) sprintf("R_MAX_VSIZE=%.0fM", cap_mb))
  # Under too small a cap the data themselves do not fit: R stops with an exit status.
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), memory_script, stdout = TRUE, stderr = FALSE,
                                  env = env))
  trimws(tail(out, 1))
}
session_mb <- as.numeric(run_capped("none", NA))
margins <- c(8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)
smallest <- vapply(c("dornel_lm", "lm"), function(tool) {
  fits <- margins[vapply(margins, function(m) identical(run_capped(tool, session_mb + m), "TRUE"), NA)]
  if (length(fits) == 0L) NA_real_ else min(fits)
}, 1)
print(data.frame(fit = names(smallest), data_and_session_mb = round(session_mb), runs_with_extra_mb = smallest,
                 row.names = NULL))
cat("  (the margins tried: ", paste(margins, collapse = ", "), " MB)\n", sep = "")
