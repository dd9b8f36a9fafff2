# Installs what is missing and dornel itself, then fits models with dornel
# and compares them with lm() and with the statistics merged from chunks.
# Run from the package root: Rscript tools/demo.R
source(file.path("tools", "install.R"))
library(dornel)

cat(dornel_check(), "\n\n")

# Least squares: fuel economy on car characteristics (first block, with the
# intercept) and transmission variables (second block).
fit <- dornel_lm(mpg ~ wt + hp + factor(cyl) | am + gear, mtcars)
reference <- lm(mpg ~ wt + hp + factor(cyl) + am + gear, mtcars)
print(summary(fit))
cat("\nCoefficients, standard errors and sigma agree with lm():",
    isTRUE(all.equal(coef(fit), coef(reference), tolerance = 1e-10)) &&
      isTRUE(all.equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(reference))), tolerance = 1e-10)) &&
      isTRUE(all.equal(sigma(fit), sigma(reference), tolerance = 1e-10)), "\n")

# The same statistics from four chunks, merged in any order.
parts <- split(mtcars, rep(1:4, 8))
pieces <- lapply(parts, function(part) model_stats(mpg ~ wt + hp + factor(cyl) | am + gear, part,
                                                   levels = list(`factor(cyl)` = c("4", "6", "8"))))
merged <- Reduce(`+`, rev(pieces))
cat("Fit from four merged chunks agrees:",
    isTRUE(all.equal(coef(fit_stats(merged)), coef(reference), tolerance = 1e-10)), "\n\n")

# Random intercepts by group, estimated by REML, from group sums and counts.
set.seed(1)
d <- data.frame(g = factor(sample(30, 600, replace = TRUE)), x = rnorm(600))
d$y <- 1 + 0.5 * d$x + rnorm(30, sd = 0.8)[d$g] + rnorm(600)
print(summary(dornel_lm(y ~ x | g, d, lambda = "reml")))
