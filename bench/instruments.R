# Two-stage least squares side by side with fixest's feols() IV, on 2
# threads, in one process, the tools taking turns (medians of three):
#   y ~ x1 + x2 + x3 | x4 + x5 ~ z1 + z2 + z3            (no fixed effects)
#   y ~ x1 + x2 + x3 | g + h | x4 + x5 ~ z1 + z2 + z3    (G = 1e5, H = 1e3 levels)
# with the largest difference of the coefficients. Run from the package
# root on two cores:
#   taskset -c 0,1 Rscript bench/instruments.R [--quick]
# (--quick: 1e6 rows; otherwise 1e7.)
quick <- "--quick" %in% commandArgs(TRUE)
if (!requireNamespace("fixest", quietly = TRUE)) install.packages("fixest")
suppressPackageStartupMessages(library(dornel))
source(file.path("bench", "race.R"))
data.table::setDTthreads(2)
fixest::setFixest_nthreads(2)
out <- file.path("inst", "bench-results", "instruments.txt")
n <- if (quick) 1e6 else 1e7
G <- 1e5
H <- 1e3
lines <- sprintf("%s; fixest %s; data.table threads 2, fixest threads 2; n = %s, G = %s, H = %s", R.version.string,
                 packageVersion("fixest"), format(n, big.mark = ","), format(G, big.mark = ","), format(H, big.mark = ","))
say <- function(...) {
  text <- paste0(...)
  cat(text, "\n")
  lines <<- c(lines, text)
}

set.seed(1)
d <- data.frame(g = sample.int(G, n, TRUE), h = sample.int(H, n, TRUE))
codes <- d
d$g <- factor(d$g)
d$h <- factor(d$h)
for (j in 1:3) d[[paste0("x", j)]] <- rnorm(n)
for (j in 1:3) d[[paste0("z", j)]] <- rnorm(n)
confounder <- rnorm(n)
d$x4 <- d$z1 + 0.5 * d$z2 + confounder + rnorm(n)
d$x5 <- d$z2 - d$z3 + confounder + rnorm(n)
d$y <- d$x1 - d$x2 + d$x4 + 0.5 * d$x5 + rnorm(G)[codes$g] + rnorm(H)[codes$h] + confounder + rnorm(n)
rm(confounder, codes)

report <- function(label, raced) {
  s <- raced$seconds
  ours <- coef(raced$fits[[1]])
  theirs <- coef(raced$fits[[2]])
  names(theirs) <- sub("^fit_", "", names(theirs))
  say(sprintf("%s: dornel %.2f s (%.2f-%.2f), fixest %.2f s (%.2f-%.2f); dornel / fixest %.2f; coefficients differ by at most %.1e",
              label, s[[1]], raced$range[1, 1], raced$range[2, 1], s[[2]], raced$range[1, 2], raced$range[2, 2], s[[1]] / s[[2]],
              max(abs(ours - theirs[names(ours)]))))
}

plain <- y ~ x1 + x2 + x3 | x4 + x5 ~ z1 + z2 + z3
report("no fixed effects", race(list(dornel = function() dornel_lm(plain, d),
                                     fixest = function() fixest::feols(plain, d, vcov = "iid"))))
absorbed <- y ~ x1 + x2 + x3 | g + h | x4 + x5 ~ z1 + z2 + z3
report("fixed effects g + h", race(list(dornel = function() dornel_lm(absorbed, d),
                                        fixest = function() fixest::feols(absorbed, d, vcov = "iid"))))
# The robust covariance, one more pass for dornel.
fit <- dornel_lm(absorbed, d)
seconds <- system.time(V <- vcov(fit, type = "HC1"))[["elapsed"]]
say(sprintf("HC1 covariance of the fit with fixed effects: %.2f s (one pass over the data)", seconds))
writeLines(lines, out)
