# dornel side by side with the packages R users would pick instead, on the
# same data, in one process, the tools taking turns. Reports median seconds,
# the ratio to dornel (above 1: the peer is slower) and the peak R memory of
# each call (gc()'s "max used"; native allocations of compiled code are not
# in it). Chunked fits run in fresh processes and report peak resident memory.
#   Rscript bench/peers.R            full grid (about 25 minutes)
#   Rscript bench/peers.R --quick    small grid (about 2 minutes)
# It installs the peers it misses from CRAN: speedglm, biglm, RcppEigen, lme4,
# fixest.
quick <- "--quick" %in% commandArgs(TRUE)
peers <- c("speedglm", "biglm", "RcppEigen", "RcppArmadillo", "lme4", "future", "fixest")
missing <- peers[!vapply(peers, requireNamespace, NA, quietly = TRUE)]
if (length(missing) > 0L) install.packages(missing, quiet = TRUE)
suppressPackageStartupMessages(library(dornel))
out_dir <- file.path("inst", "bench-results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

peak_r_mb <- function() sum(gc()[, 6L])

# Median time and peak R memory of each tool, the tools taking turns.
race <- function(tools, reps) {
  times <- matrix(NA_real_, reps, length(tools), dimnames = list(NULL, names(tools)))
  peaks <- times
  for (r in seq_len(reps)) {
    for (name in names(tools)[if (r %% 2 == 0) rev(seq_along(tools)) else seq_along(tools)]) {
      invisible(gc(reset = TRUE))
      base <- peak_r_mb()
      times[r, name] <- system.time(result <- tools[[name]]())[["elapsed"]]
      peaks[r, name] <- peak_r_mb() - base
      rm(result)
    }
  }
  data.frame(tool = names(tools), seconds = apply(times, 2, stats::median),
             peak_r_mb = round(apply(peaks, 2, max)), row.names = NULL)
}

make_data <- function(n, k) {
  set.seed(1)
  d <- as.data.frame(matrix(rnorm(n * k), n, k, dimnames = list(NULL, sprintf("v%03d", seq_len(k)))))
  d$y <- drop(as.matrix(d) %*% rep(0.1, k)) + rnorm(n)
  d
}

# ---- Least squares in memory -------------------------------------------
grid <- if (quick) expand.grid(n = c(1e5, 1e6), k = c(10, 50)) else
  expand.grid(n = c(1e5, 1e6, 1e7), k = c(10, 50, 200))
all_tools <- c("dornel_lm", "lm", "lm.fit", "speedlm", "biglm", "fastLm (Armadillo)", "fastLm (Eigen)")
# Cells a tool cannot take on this machine (24 GB, and the time budget).
skipped <- function(n, k) {
  cells <- n * k
  if (cells >= 2e9) return(setNames(rep("data alone take 16 GB", length(all_tools)), all_tools))
  why <- setNames(rep("", length(all_tools)), all_tools)
  if (cells >= 5e8) why[setdiff(all_tools, "dornel_lm")] <- "needs several copies of a 4 GB matrix"
  if (n * k^2 >= 4e10 && why[["lm"]] == "") {
    why[c("lm", "lm.fit", "fastLm (Armadillo)", "fastLm (Eigen)")] <- "QR over the time budget"
  }
  why
}
least_squares <- list()
for (i in seq_len(nrow(grid))) {
  n <- grid$n[i]
  k <- grid$k[i]
  why <- skipped(n, k)
  if (all(why != "")) {
    least_squares[[i]] <- data.frame(n = n, k = k, tool = all_tools, seconds = NA, peak_r_mb = NA, note = why)
    next
  }
  d <- make_data(n, k)
  columns <- grep("^v", names(d), value = TRUE)
  half <- k / 2
  dornel_formula <- as.formula(sprintf("y ~ %s | %s", paste(columns[seq_len(half)], collapse = " + "),
                                       paste(columns[-seq_len(half)], collapse = " + ")))
  peer_formula <- reformulate(columns, "y")
  X <- cbind(1, as.matrix(d[columns]))
  y <- d$y
  tools <- list(
    dornel_lm = function() dornel_lm(dornel_formula, d),
    lm = function() lm(peer_formula, d),
    lm.fit = function() lm.fit(X, y),
    speedlm = function() speedglm::speedlm(peer_formula, d),
    biglm = function() biglm::biglm(peer_formula, d),
    `fastLm (Armadillo)` = function() RcppArmadillo::fastLm(X, y),
    `fastLm (Eigen)` = function() RcppEigen::fastLm(X, y)
  )
  tools <- tools[why[names(tools)] == ""]
  cat(sprintf("least squares: n = %g, p + q = %d ...\n", n, k))
  result <- race(tools, reps = if (n * k <= 1e7) 3 else 1)
  result <- merge(data.frame(tool = all_tools, note = why), result, all.x = TRUE, sort = FALSE)
  least_squares[[i]] <- cbind(n = n, k = k, result[match(all_tools, result$tool), ])
  rm(d, X, y)
  invisible(gc())
}
least_squares <- do.call(rbind, least_squares)
dornel_time <- with(least_squares[least_squares$tool == "dornel_lm", ], setNames(seconds, paste(n, k)))
least_squares$ratio_to_dornel <- round(least_squares$seconds / dornel_time[paste(least_squares$n, least_squares$k)], 2)
least_squares$seconds <- signif(least_squares$seconds, 3)

# ---- Chunked least squares, data larger than memory ---------------------
chunk_rows <- 1e5
chunk_files <- if (quick) 4 else 20
dir <- file.path(tempdir(), "dornel-bench-peers")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part%02d.csv", seq_len(chunk_files)))
set.seed(2)
for (f in files) {
  part <- make_data(2.5e5, 10)
  utils::write.csv(part, f, row.names = FALSE)
}
chunk_formula <- "y ~ v001 + v002 + v003 + v004 + v005 | v006 + v007 + v008 + v009 + v010"
peer_formula_text <- "y ~ v001 + v002 + v003 + v004 + v005 + v006 + v007 + v008 + v009 + v010"
# The peers read the files with their best reader, data.table::fread(), 10^5
# lines at a time (dornel's byte ranges are parsed by fread() too).
reader <- sprintf('
  chunks <- function(files, visit) for (f in files) {
    names <- names(data.table::fread(f, nrows = 0))
    skip <- 1
    repeat {
      chunk <- data.table::fread(f, skip = skip, nrows = %d, header = FALSE, col.names = names, data.table = FALSE)
      if (nrow(chunk) == 0) break
      visit(chunk)
      skip <- skip + nrow(chunk)
      if (nrow(chunk) < %d) break
    }
  }', as.integer(chunk_rows), as.integer(chunk_rows))
chunked_cases <- list(
  `dornel_lm, one worker` = c("future::plan(future::sequential)",
    sprintf("run <- function() dornel_lm(%s, files, chunk_rows = %d)", chunk_formula, as.integer(chunk_rows))),
  `dornel_lm, two workers` = c("future::plan(future::multisession, workers = 2)",
    sprintf("run <- function() dornel_lm(%s, files, chunk_rows = %d)", chunk_formula, as.integer(chunk_rows))),
  `biglm update()` = c(reader, sprintf("run <- function() { fit <- NULL; chunks(files, function(ch) fit <<- if (is.null(fit)) biglm::biglm(%s, ch) else update(fit, ch)); fit }", peer_formula_text)),
  `speedglm updateWithMoreData()` = c(reader, sprintf("run <- function() { fit <- NULL; chunks(files, function(ch) fit <<- if (is.null(fit)) speedglm::speedlm(%s, ch) else speedglm::updateWithMoreData(fit, ch)); fit }", peer_formula_text))
)
source(file.path("bench", "fresh-process.R"))
chunked_run <- function(code) {
  m <- in_fresh_process(code, files)
  data.frame(seconds = m$seconds, peak_growth_mb = round(m$peak_after_mb - m$peak_before_mb),
             peak_rss_mb = round(m$peak_after_mb))
}
cat("chunked least squares ...\n")
chunked <- do.call(rbind, lapply(names(chunked_cases), function(name) cbind(tool = name, chunked_run(chunked_cases[[name]]))))
chunked$ratio_to_dornel <- round(chunked$seconds / chunked$seconds[1], 2)

# ---- Random intercepts ---------------------------------------------------
mixed_grid <- if (quick) expand.grid(n = 1e5, groups = c(1e2, 1e4)) else expand.grid(n = c(1e5, 1e6), groups = c(1e2, 1e3, 1e4))
mixed <- list()
for (i in seq_len(nrow(mixed_grid))) {
  n <- mixed_grid$n[i]
  groups <- mixed_grid$groups[i]
  set.seed(3)
  d <- data.frame(x = rnorm(n), g = factor(sample(groups, n, replace = TRUE)))
  d$y <- 1 + 0.5 * d$x + rnorm(groups, sd = 0.7)[d$g] + rnorm(n)
  cat(sprintf("random intercepts: n = %g, %g groups ...\n", n, groups))
  tools <- list(dornel_lm = function() dornel_lm(y ~ x | g, d, lambda = "reml"),
                lmer = function() lme4::lmer(y ~ x + (1 | g), d, REML = TRUE))
  result <- race(tools, reps = if (n <= 1e5) 3 else 1)
  ours <- dornel_lm(y ~ x | g, d, lambda = "reml")
  theirs <- lme4::lmer(y ~ x + (1 | g), d, REML = TRUE)
  agreement <- max(abs(coef(ours)[1:2] - lme4::fixef(theirs)) / sqrt(diag(vcov(ours))))
  mixed[[i]] <- cbind(n = n, groups = groups, result,
                      fixef_diff_in_se = c(signif(agreement, 2), NA),
                      sigma_ratio = c(signif(sigma(ours) / sigma(theirs), 8), NA),
                      sigma_u_ratio = c(signif(ours$sigma_u / sqrt(unlist(lme4::VarCorr(theirs))), 6), NA))
}
mixed <- do.call(rbind, mixed)
mixed$ratio_to_dornel <- round(mixed$seconds / rep(mixed$seconds[mixed$tool == "dornel_lm"], each = 2), 2)
mixed$seconds <- signif(mixed$seconds, 3)

# ---- Fixed effects: least squares with a factor of many groups ----------
fixed_grid <- if (quick) expand.grid(n = 1e5, groups = c(1e3, 1e4)) else expand.grid(n = 1e6, groups = c(1e3, 1e5))
fixed <- list()
for (i in seq_len(nrow(fixed_grid))) {
  n <- fixed_grid$n[i]
  groups <- fixed_grid$groups[i]
  set.seed(4)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(groups, n, replace = TRUE)))
  d$y <- d$x1 - d$x2 + rnorm(groups)[d$g] + rnorm(n)
  cat(sprintf("fixed effects: n = %g, %g groups ...\n", n, groups))
  tools <- list(dornel_lm = function() dornel_lm(y ~ x1 + x2 | g, d),
                `feols, 2 threads` = function() fixest::feols(y ~ x1 + x2 | g, d, nthreads = 2, notes = FALSE))
  result <- race(tools, reps = 3)
  slopes <- coef(dornel_lm(y ~ x1 + x2 | g, d))[c("x1", "x2")]
  theirs <- coef(fixest::feols(y ~ x1 + x2 | g, d, nthreads = 2, notes = FALSE))[c("x1", "x2")]
  fixed[[i]] <- cbind(n = n, groups = groups, result,
                      slopes_rel_diff = c(signif(max(abs(slopes - theirs) / abs(theirs)), 2), NA))
}
fixed <- do.call(rbind, fixed)
fixed$ratio_to_dornel <- round(fixed$seconds / rep(fixed$seconds[fixed$tool == "dornel_lm"], each = 2), 2)
fixed$seconds <- signif(fixed$seconds, 3)

# ---- Report --------------------------------------------------------------
options(width = 160)
cat(sprintf("\nR %s; BLAS %s; LAPACK %s; %d cores\n", getRversion(), extSoftVersion()[["BLAS"]],
            La_library(), parallel::detectCores()))
cat("\nLeast squares in memory (p + q = k columns; dornel: k/2 in each block):\n")
print(least_squares[, c("n", "k", "tool", "seconds", "ratio_to_dornel", "peak_r_mb", "note")], row.names = FALSE)
cat("\nThe same, median seconds at a glance (-: skipped, see the notes above):\n")
cells <- unique(least_squares[c("n", "k")])
at_a_glance <- data.frame(n = format(cells$n, big.mark = ",", scientific = FALSE, trim = TRUE), `p+q` = cells$k,
                          check.names = FALSE)
for (tool in all_tools) {
  at_a_glance[[tool]] <- vapply(seq_len(nrow(cells)), function(i) {
    s <- least_squares$seconds[least_squares$tool == tool & least_squares$n == cells$n[i] & least_squares$k == cells$k[i]]
    if (is.na(s)) "-" else sprintf("%.3g", s)
  }, "")
}
print(at_a_glance, row.names = FALSE)
cat(sprintf("\nLeast squares from %d CSV files of 250,000 rows, read %g rows at a time (fresh process each):\n",
            chunk_files, chunk_rows))
print(chunked, row.names = FALSE)
cat("\nRandom intercepts, REML (agreement: fixed effects' difference in standard errors, sigma ratios):\n")
print(mixed, row.names = FALSE)

cat("\nFixed effects, y ~ x1 + x2 | g (dornel least squares; slopes' largest relative difference):\n")
print(fixed, row.names = FALSE)

png(file.path("man", "figures", "peers.png"), width = 900, height = 520, res = 110)
plotted <- least_squares[least_squares$k == 10 & !is.na(least_squares$seconds), ]
tools_shown <- unique(plotted$tool)
colours <- setNames(c("black", grDevices::hcl.colors(length(tools_shown) - 1, "Dark 3")), tools_shown)
plot(plotted$n, plotted$seconds, log = "xy", type = "n", xlab = "rows (n), p + q = 10",
     ylab = "seconds (median)", main = "Least squares in memory")
for (tool in tools_shown) {
  rows <- plotted[plotted$tool == tool, ]
  lines(rows$n, rows$seconds, type = "b", pch = 19, lwd = if (tool == "dornel_lm") 3 else 1.5, col = colours[[tool]])
}
legend("topleft", legend = tools_shown, col = colours, lwd = 2, pch = 19, bty = "n", cex = 0.85)
invisible(dev.off())
cat(sprintf("\nplot: %s\n", file.path("man", "figures", "peers.png")))
