# Installs what is missing and dornel itself, then fits models with dornel
# and compares them with lm(), with the statistics merged from chunks and,
# for instrumental variables, with AER's ivreg().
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

# Instrumental variables, fixest's formula: cigarette demand with the price
# instrumented by taxes (AER's CigarettesSW), against AER's ivreg() where
# AER is installed.
if (requireNamespace("AER", quietly = TRUE)) {
  data("CigarettesSW", package = "AER")
  cig <- transform(CigarettesSW, rprice = price / cpi, rincome = income / population / cpi, tdiff = (taxs - tax) / cpi)
  iv <- dornel_lm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff + I(tax / cpi), cig)
  print(summary(iv, diagnostics = TRUE))
  theirs <- AER::ivreg(log(packs) ~ log(rprice) + log(rincome) | log(rincome) + tdiff + I(tax / cpi), data = cig)
  cat("Coefficients, standard errors and diagnostics agree with AER's ivreg():",
      isTRUE(all.equal(coef(iv), coef(theirs)[names(coef(iv))], tolerance = 1e-10)) &&
        isTRUE(all.equal(vcov(iv), vcov(theirs)[names(coef(iv)), names(coef(iv))], tolerance = 1e-10)) &&
        isTRUE(all.equal(summary(iv, diagnostics = TRUE)$diagnostics, summary(theirs, diagnostics = TRUE)$diagnostics,
                         tolerance = 1e-9)), "\n")
}

# The core routines on their own: the normal equations of the same kind of
# model from sufficient_stats(), solved with invert_spd(), and a singular
# design solved with pinv().
cat("\nThe core routines:\n")
X <- cbind("(Intercept)" = 1, wt = mtcars$wt, hp = mtcars$hp, qsec = mtcars$qsec)
Z <- cbind(am = mtcars$am, gear = mtcars$gear)
s <- sufficient_stats(mtcars$mpg, X, Z)
normal_matrix <- rbind(cbind(s$C, s$XtZ), cbind(t(s$XtZ), s$ZtZ))
beta <- drop(invert_spd(normal_matrix) %*% rbind(s$b, s$Zty))
reference <- lm(mpg ~ wt + hp + qsec + am + gear, data = mtcars)
cat("  invert_spd() solves the normal equations as lm() does:",
    isTRUE(all.equal(unname(beta), unname(coef(reference)))), "\n")
cat(sprintf("  residual sum of squares from the statistics alone: %.4f (lm(): %.4f)\n",
            s$a - sum(beta * c(s$b, s$Zty)), sum(residuals(reference)^2)))
X_dup <- cbind(X, wt_lb = 1000 * mtcars$wt)
s <- sufficient_stats(mtcars$mpg, X_dup, Z)
normal_matrix <- rbind(cbind(s$C, s$XtZ), cbind(t(s$XtZ), s$ZtZ))
beta <- drop(pinv(normal_matrix) %*% rbind(s$b, s$Zty))
cat("  pinv() of a singular design gives lm()'s fitted values:",
    isTRUE(all.equal(drop(cbind(X_dup, Z) %*% beta), unname(fitted(reference)), tolerance = 1e-6)), "\n")
