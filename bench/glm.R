# dornel_glm() against glm() in one process, alternating, medians of three:
# logistic and Poisson regression on 10^6 rows and 10 regressors, in
# memory. Run from the package root: Rscript bench/glm.R
suppressPackageStartupMessages(library(dornel))
set.seed(1)
n <- 1e6
X <- matrix(rnorm(n * 10), n, 10, dimnames = list(NULL, paste0("x", 1:10)))
eta <- drop(X %*% seq(-0.5, 0.5, length.out = 10)) * 0.5
d <- data.frame(X, yb = rbinom(n, 1, plogis(eta)), yp = rpois(n, exp(eta)))
formulas <- list(binomial = yb ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10,
                 poisson = yp ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10)
time_of <- function(expr) system.time(expr)[["elapsed"]]
rows <- list()
for (family in names(formulas)) {
  f <- formulas[[family]]
  fam <- get(family)()
  times <- list(glm = numeric(), dornel_glm = numeric())
  for (rep in 1:3) {
    times$glm <- c(times$glm, time_of(g <- glm(f, fam, d)))
    times$dornel_glm <- c(times$dornel_glm, time_of(o <- dornel_glm(f, d, fam)))
  }
  stopifnot(isTRUE(all.equal(coef(o), coef(g), tolerance = 1e-8)))
  rows[[family]] <- data.frame(family = family, glm_s = median(times$glm), dornel_glm_s = median(times$dornel_glm),
                               ratio = median(times$dornel_glm) / median(times$glm),
                               ratio_range = paste(format(range(times$dornel_glm) / rev(range(times$glm)), digits = 2), collapse = "-"),
                               iterations = o$iter)
}
cat(sprintf("R %s; n = %g, 10 regressors, in memory; medians of 3, alternating\n\n", getRversion(), n))
print(do.call(rbind, rows), row.names = FALSE)
