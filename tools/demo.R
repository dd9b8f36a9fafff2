# Installs what is missing and dornel itself, then fits a linear model with
# two regressor blocks through dornel and compares it with lm().
# Run from the package root: Rscript tools/demo.R
source(file.path("tools", "install.R"))
library(dornel)

cat(dornel_check(), "\n\n")

# mtcars: fuel economy on a block of car characteristics (X, with the
# intercept) and a block of transmission variables (Z).
X <- cbind("(Intercept)" = 1, wt = mtcars$wt, hp = mtcars$hp, qsec = mtcars$qsec)
Z <- cbind(am = mtcars$am, gear = mtcars$gear)
y <- mtcars$mpg

s <- sufficient_stats(y, X, Z)
normal_matrix <- rbind(cbind(s$C, s$XtZ), cbind(t(s$XtZ), s$ZtZ))
coefficients <- drop(invert_spd(normal_matrix) %*% rbind(s$b, s$Zty))
names(coefficients) <- c(colnames(X), colnames(Z))

fit <- lm(mpg ~ wt + hp + qsec + am + gear, data = mtcars)
comparison <- cbind(dornel = coefficients, lm = coef(fit))
print(signif(comparison, 8))
rss <- s$a - sum(coefficients * c(s$b, s$Zty))
cat(sprintf("\nResidual sum of squares: dornel %.10g, lm %.10g\n", rss, sum(residuals(fit)^2)))
cat("Coefficients agree with lm():",
    isTRUE(all.equal(coefficients, coef(fit), tolerance = 1e-10)), "\n")

# A rank-deficient design: 'wt_lb' repeats 'wt' in pounds. The normal matrix
# is singular; its pseudo-inverse gives the minimum-norm least-squares fit.
X_dup <- cbind(X, wt_lb = 1000 * mtcars$wt)
s_dup <- sufficient_stats(y, X_dup, Z)
normal_dup <- rbind(cbind(s_dup$C, s_dup$XtZ), cbind(t(s_dup$XtZ), s_dup$ZtZ))
beta_dup <- drop(pinv(normal_dup) %*% rbind(s_dup$b, s_dup$Zty))
fitted_dup <- cbind(X_dup, Z) %*% beta_dup
cat("\nRank-deficient design solved with pinv(): fitted values agree with lm():",
    isTRUE(all.equal(drop(fitted_dup), unname(fitted(fit)), tolerance = 1e-6)), "\n")
