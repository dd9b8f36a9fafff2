test_that("least squares equals lm(): coefficients, errors, sigma, R^2, likelihood", {
  d <- model_data(300)
  d$G <- model.matrix(~ g - 1, d) # a factor second block has a column for every level
  cases <- list(
    list(y ~ x1 + x2 + f | g, y ~ x1 + x2 + f + g, NULL),
    list(y ~ x1 + f | x2 + I(x2^2), y ~ x1 + f + x2 + I(x2^2), NULL),
    list(mpg ~ wt + hp + factor(cyl) | qsec + am, mpg ~ wt + hp + factor(cyl) + qsec + am, NULL),
    list(mpg ~ wt + hp, mpg ~ wt + hp, "carb"),
    list(mpg ~ wt + hp - 1 | qsec, mpg ~ wt + hp + qsec - 1, "carb"),
    list(y ~ x1 + f | g, y ~ x1 + f + g, "w"),
    list(mpg ~ wt - 1 | factor(cyl), mpg ~ wt + factor(cyl) - 1, "carb")
  )
  for (case in cases) {
    data <- if ("mpg" %in% all.vars(case[[1]])) mtcars else d
    ours <- suppressMessages(dornel_lm(case[[1]], data, weights = case[[3]], chunk_rows = 70))
    theirs <- if (is.null(case[[3]])) lm(case[[2]], data) else lm(case[[2]], data, weights = data[[case[[3]]]])
    label <- deparse(case[[1]])
    # Groups as fixed effects read as lm()'s factor: the intercept is the
    # first group's, the others by treatment contrasts, with their covariance.
    expect_equal(unname(coef(ours)), unname(coef(theirs)), tolerance = 1e-10, label = label)
    expect_equal(unname(vcov(ours)), unname(vcov(theirs)), tolerance = 1e-8, label = label)
    expect_equal(summary(ours)$fstatistic, summary(theirs)$fstatistic, tolerance = 1e-10, label = label)
    first <- seq_len(nrow(vcov(ours)))
    expect_equal(sigma(ours), sigma(theirs), tolerance = 1e-10, label = label)
    expect_equal(df.residual(ours), df.residual(theirs), label = label)
    expect_equal(nobs(ours), nobs(theirs), label = label)
    expect_equal(summary(ours)$r.squared, summary(theirs)$r.squared, tolerance = 1e-10, label = label)
    expect_equal(summary(ours)$adj.r.squared, summary(theirs)$adj.r.squared, tolerance = 1e-10, label = label)
    expect_equal(logLik(ours), logLik(theirs), tolerance = 1e-10, label = label)
    expect_equal(c(AIC(ours), BIC(ours)), c(AIC(theirs), BIC(theirs)), tolerance = 1e-10, label = label)
    expect_equal(unname(residuals(ours)), unname(residuals(theirs)), tolerance = 1e-8, label = label)
    expect_equal(unname(confint(ours)[first, ]), unname(confint(theirs)[first, ]), tolerance = 1e-8, label = label)
  }
})

test_that("the same fit comes from the statistics alone, without refinement", {
  d <- model_data(300)
  s <- model_stats(y ~ x1 + f | x2, d, chunk_rows = 45)
  ours <- fit_stats(s)
  expect_false(ours$refined)
  expect_equal(unname(coef(ours)), unname(coef(lm(y ~ x1 + f + x2, d))), tolerance = 1e-9)
})

test_that("an aliased column gets NA and a message, the column lm() drops", {
  d <- mtcars
  d$wt_lb <- 1000 * d$wt
  d$both <- d$wt + d$hp
  expect_message(fit <- dornel_lm(mpg ~ wt + wt_lb + hp | both + qsec, d),
                 "aliased columns, coefficient set to NA: wt_lb, both")
  reference <- lm(mpg ~ wt + wt_lb + hp + both + qsec, d)
  expect_identical(is.na(unname(coef(fit))), is.na(unname(coef(reference))))
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-9)
  expect_equal(sigma(fit), sigma(reference), tolerance = 1e-10)
  expect_identical(rownames(vcov(fit)), c("(Intercept)", "wt", "wt_lb", "hp", "both", "qsec"))
  expect_true(all(is.na(vcov(fit)["wt_lb", ])))
  expect_output(print(summary(fit)), "2 not defined because of singularities: wt_lb, both")
  expect_warning(p <- predict(fit, d[1:3, ]), "rank-deficient")
  expect_equal(unname(p), unname(suppressWarnings(predict(reference, d[1:3, ]))), tolerance = 1e-9)
})

test_that("ridge equals the direct solve of the penalised equations", {
  d <- model_data(250)
  d$x1 <- d$x1 - 1e4 # so that the direct solve itself keeps its digits
  Zg <- model.matrix(~ g - 1, d)
  X <- model.matrix(~ x1 + x2, d)
  for (lambda in c(0.5, 40)) {
    for (weighted in c(FALSE, TRUE)) {
      w <- if (weighted) d$w else rep(1, nrow(d))
      A <- cbind(X, Zg)
      M <- crossprod(A * sqrt(w))
      diag(M)[-(1:3)] <- diag(M)[-(1:3)] + lambda
      expected <- drop(solve(M, crossprod(A, w * d$y)))
      factor_fit <- dornel_lm(y ~ x1 + x2 | g, d, lambda = lambda, weights = if (weighted) w)
      dense_fit <- dornel_lm(as.formula(paste("y ~ x1 + x2 |", paste(colnames(Zg), collapse = "+"))),
                             cbind(d, Zg), lambda = lambda, weights = if (weighted) w)
      expect_equal(unname(coef(factor_fit)), unname(expected), tolerance = 1e-9)
      expect_equal(unname(coef(dense_fit)), unname(expected), tolerance = 1e-9)
      expect_equal(sigma(factor_fit), sigma(dense_fit), tolerance = 1e-9)
      expect_equal(vcov(factor_fit), vcov(dense_fit)[1:3, 1:3], tolerance = 1e-9)
    }
  }
})

# The likelihood of y = X b + Z u + e written directly with the n x n
# covariance, maximised over (sigma^2, sigma_u^2).
dense_likelihood_optimum <- function(y, X, Z, method) {
  n <- length(y)
  p <- ncol(X)
  loglik <- function(log_variances) {
    V <- exp(log_variances[1]) * diag(n) + exp(log_variances[2]) * tcrossprod(Z)
    R <- chol(V)
    Vinv <- chol2inv(R)
    XtVX <- crossprod(X, Vinv %*% X)
    b <- solve(XtVX, crossprod(X, Vinv %*% y))
    r <- y - X %*% b
    value <- -0.5 * (2 * sum(log(diag(R))) + sum(r * (Vinv %*% r)) + n * log(2 * pi))
    if (method == "reml") value <- value - 0.5 * (determinant(XtVX)$modulus[1] - p * log(2 * pi))
    value
  }
  best <- optim(c(0, 0), function(v) -loglik(v), method = "BFGS", control = list(reltol = 1e-14))
  list(sigma = sqrt(exp(best$par[1])), sigma_u = sqrt(exp(best$par[2])), loglik = -best$value)
}

test_that("REML and ML reach the optimum of the likelihood written with the dense covariance", {
  set.seed(7)
  d <- data.frame(g = sprintf("g%02d", sample(12, 150, replace = TRUE)), x = rnorm(150))
  d$y <- 1 + 0.5 * d$x + rnorm(12, sd = 0.9)[as.integer(factor(d$g))] + rnorm(150)
  X <- model.matrix(~ x, d)
  Z <- model.matrix(~ g - 1, d)
  for (method in c("reml", "ml")) {
    fit <- dornel_lm(y ~ x | g, d, lambda = method)
    oracle <- dense_likelihood_optimum(d$y, X, Z, method)
    expect_equal(as.numeric(logLik(fit)), oracle$loglik, tolerance = 1e-8, label = method)
    expect_equal(c(sigma(fit), fit$sigma_u), c(oracle$sigma, oracle$sigma_u), tolerance = 1e-4, label = method)
    expect_equal(attr(logLik(fit), "df"), 4)
  }
})

test_that("REML and ML agree with lme4::lmer(y ~ x + (1 | g))", {
  skip_if_not_installed("lme4")
  set.seed(11)
  d <- data.frame(g = factor(sample(40, 400, replace = TRUE)), x = rnorm(400), w = runif(400, 0.5, 2))
  d$y <- 2 - d$x + rnorm(40, sd = 0.7)[d$g] + rnorm(400)
  for (reml in c(TRUE, FALSE)) {
    for (weighted in c(FALSE, TRUE)) {
      ours <- dornel_lm(y ~ x | g, d, lambda = if (reml) "reml" else "ml", weights = if (weighted) w)
      theirs <- if (weighted) lme4::lmer(y ~ x + (1 | g), d, REML = reml, weights = w) else
        lme4::lmer(y ~ x + (1 | g), d, REML = reml)
      label <- sprintf("REML = %s, weighted = %s", reml, weighted)
      expect_equal(unname(coef(ours)[1:2]), unname(lme4::fixef(theirs)), tolerance = 1e-5, label = label)
      expect_equal(unname(coef(ours)[-(1:2)]), lme4::ranef(theirs)$g[[1]], tolerance = 1e-4, label = label)
      expect_equal(sigma(ours), sigma(theirs), tolerance = 1e-5, label = label)
      expect_equal(as.numeric(logLik(ours)), as.numeric(logLik(theirs)), tolerance = 1e-7, label = label)
      criterion <- if (reml) lme4::REMLcrit(theirs) else deviance(theirs)
      expect_equal(deviance(ours), criterion, tolerance = 1e-7, label = label)
      expect_equal(summary(ours)$variance_components$Variance,
                   as.data.frame(lme4::VarCorr(theirs))$vcov, tolerance = 1e-4, label = label)
      expect_equal(unname(vcov(ours)), unname(as.matrix(vcov(theirs))), tolerance = 1e-4, label = label)
    }
  }
})

test_that("a factor second block gives the fit of its dense columns", {
  d <- model_data(200)
  Z <- model.matrix(~ g - 1, d)
  dense_formula <- as.formula(paste("y ~ x1 + x2 |", paste(colnames(Z), collapse = " + ")))
  for (method in c("reml", "ml")) {
    grouped <- dornel_lm(y ~ x1 + x2 | g, d, lambda = method, weights = w)
    dense <- dornel_lm(dense_formula, cbind(d, Z), lambda = method, weights = w)
    expect_equal(grouped$lambda, dense$lambda, tolerance = 1e-6)
    expect_equal(unname(coef(grouped)), unname(coef(dense)), tolerance = 1e-6)
    expect_equal(logLik(grouped), logLik(dense), tolerance = 1e-10)
  }
})

test_that("a second-block variance of zero is reported on the bound", {
  set.seed(3)
  d <- data.frame(g = rep(letters[1:10], 20), x = rnorm(200))
  noise <- rnorm(200)
  d$y <- d$x + noise - ave(noise, d$g) # every group's mean noise is zero
  expect_message(fit <- dornel_lm(y ~ x | g, d, lambda = "reml"), "on the upper bound")
  expect_identical(fit$search$on_bound, "upper")
  expect_lt(fit$sigma_u, 1e-4)
  expect_output(print(summary(fit)), "on the upper bound of the search")
})

test_that("predict() on new data equals lm()'s, with the statistics' levels and contrasts", {
  d <- model_data(300)
  fit <- dornel_lm(y ~ poly(x2, 2) + f | x1, d[d$f != "mid" | d$x2 > 0.5, ])
  reference <- lm(y ~ poly(x2, 2) + f + x1, d[d$f != "mid" | d$x2 > 0.5, ])
  new <- data.frame(x1 = c(1e4, 1e4 + 1, NA), x2 = c(0.1, 0.9, 0.5), f = c("mid", "lo", "hi"))
  expect_equal(unname(predict(fit, new)), unname(predict(reference, new)), tolerance = 1e-9)
  expect_true(is.na(predict(fit, new)[3]))
  expect_equal(predict(fit), fitted(fit))
  expect_error(predict(fit, transform(new, f = "other")), "variable 'f' has level 'other'")
  expect_error(fitted(fit_stats(model_stats(y ~ x1, d))), "keeps no data")
})

test_that("near-collinear designs: a warning with the condition number, refinement, a clear error", {
  set.seed(5)
  x <- rnorm(100)
  d <- data.frame(x = x, x_near = x + 1e-4 * rnorm(100), x_nearer = x + 1e-6 * rnorm(100),
                  y = x + rnorm(100))
  expect_warning(fit <- fit_stats(model_stats(y ~ x + x_near, d)),
                 "condition number [0-9.]+e\\+0[0-9]: the coefficients may have only about [0-9] correct")
  expect_lt(fit$digits, 6)
  expect_error(fit_stats(model_stats(y ~ x + x_nearer, d)),
               "condition number [0-9.]+e\\+1[0-9]: the coefficients from the statistics alone would have no correct digits")
  for (near in c("x_near", "x_nearer")) {
    formula <- reformulate(c("x", near), "y")
    # The normal equations keep too few digits: a QR pass over the data.
    expect_message(expect_no_warning(refined <- dornel_lm(formula, d)), class = "dornel_qr_pass")
    expect_true(refined$from_qr_pass)
    expect_equal(unname(coef(refined)), unname(coef(lm(formula, d))), tolerance = 1e-6)
  }
  d$x_same <- x + 1e-12 * rnorm(100)
  expect_message(dornel_lm(y ~ x + x_same, d), "aliased column, coefficient set to NA: x_same")
  expect_error(fit_stats(model_stats(y ~ x + x_same, d), tol = 0),
               "condition number [0-9.e+]+: the coefficients from the statistics alone would have no correct digits|the equations are singular")
  d$x[1] <- Inf
  expect_error(dornel_lm(y ~ x, d), "the data have infinite values (or sums that overflow) in: x", fixed = TRUE,
               class = "dornel_bad_data")
})

test_that("summary, print and tidy() report the fit", {
  fit <- dornel_lm(mpg ~ wt + hp | qsec, mtcars)
  reference <- summary(lm(mpg ~ wt + hp + qsec, mtcars))
  ours <- summary(fit)
  expect_equal(ours$coefficients, coef(reference), tolerance = 1e-9)
  for (field in c("sigma", "df", "r.squared", "adj.r.squared", "fstatistic", "cov.unscaled", "aliased")) {
    expect_equal(ours[[field]], reference[[field]], tolerance = 1e-9, label = field)
  }
  expect_equal(deviance(fit), deviance(lm(mpg ~ wt + hp + qsec, mtcars)), tolerance = 1e-10)
  expect_equal(unname(summary(fit)$fstatistic), unname(reference$fstatistic), tolerance = 1e-9)
  expect_output(print(summary(fit)), "Residual standard error: 2.5[0-9]* on 28 degrees of freedom")
  expect_output(print(fit), "Two-block linear model \\(least squares\\)")
  tidied <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(tidied), c("term", "estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high"))
  expect_equal(tidied$conf.low, unname(confint(lm(mpg ~ wt + hp + qsec, mtcars))[, 1]), tolerance = 1e-9)
  d <- data.frame(g = rep(letters[1:6], 8), x = rep(1:8, 6))
  d$y <- d$x + rep(c(-1, 0, 1, 2, -2, 0), 8) + sin(1:48)
  mixed <- dornel_lm(y ~ x | g, d, lambda = "reml")
  expect_output(print(summary(mixed)), "Variance components")
  expect_identical(names(generics::tidy(mixed)), c("term", "estimate", "std.error", "statistic"))
  expect_identical(names(coef(mixed)), c("(Intercept)", "x", paste0("g", letters[1:6])))
})

test_that("bad fitting arguments get a clear error", {
  s <- model_stats(mpg ~ wt, mtcars)
  expect_error(fit_stats(s, lambda = "reml"), "needs a second block")
  expect_error(fit_stats(s, lambda = 2), "needs a second block")
  expect_error(fit_stats(s, lambda = -1), "`lambda` must be 0, a positive number")
  expect_error(fit_stats(s, tol = NA), "`tol` must be a single non-negative number")
  expect_error(fit_stats(list()), "must be a \"dornel_stats\" object")
  expect_error(dornel_lm(mpg ~ wt, function() NULL, refine = TRUE), "no rows|read twice")
})

test_that("least squares with a factor second block reads as lm() with the factor", {
  set.seed(3)
  d <- data.frame(x1 = rnorm(80), x2 = rnorm(80), g = sample(c("b", "a", "c", "d", "e"), 80, replace = TRUE),
                  w = runif(80))
  d$y <- d$x1 + rnorm(5)[factor(d$g)] + rnorm(80)
  d$o <- factor(d$g, ordered = TRUE)
  zero_first <- replace(d$w, d$g == "a", 0) # lm() then aliases the last group instead
  cases <- list(
    list(dornel_lm(y ~ x1 + x2 | g, d), lm(y ~ x1 + x2 + g, d)),
    list(dornel_lm(y ~ x1 + x2 | g, d, weights = w), lm(y ~ x1 + x2 + g, d, weights = w)),
    list(dornel_lm(y ~ x1 + x2 - 1 | g, d), lm(y ~ x1 + x2 + g - 1, d)),
    list(suppressMessages(dornel_lm(y ~ x1 | g, d, weights = zero_first)), lm(y ~ x1 + g, d, weights = zero_first))
  )
  for (case in cases) {
    label <- deparse1(case[[2]]$call)
    expect_equal(coef(case[[1]]), coef(case[[2]]), tolerance = 1e-10, label = label)
    expect_equal(vcov(case[[1]]), vcov(case[[2]]), tolerance = 1e-9, label = label)
    expect_equal(summary(case[[1]])$coefficients, summary(case[[2]])$coefficients, tolerance = 1e-9, label = label)
    expect_equal(summary(case[[1]])$fstatistic, summary(case[[2]])$fstatistic, tolerance = 1e-10, label = label)
    expect_equal(anova(case[[1]]), anova(case[[2]]), tolerance = 1e-9, ignore_attr = "heading", label = label)
  }
  # No coefficient is called singular that is not.
  expect_output(print(summary(cases[[1]][[1]])), "Coefficients:\n *Estimate")
  expect_error(dornel_lm(y ~ x1 | g, d, contrasts = list(g = "contr.sum")), "treatment contrasts",
               class = "dornel_not_supported")
  expect_error(dornel_lm(y ~ x1 | o, d), "put 'o' in the first block", class = "dornel_not_supported")
  expect_error(dornel_lm(y ~ x1 + factor(x2 > 0) - 1 | g, d), "first block", class = "dornel_not_supported")
  # Mixed and ridge fits keep their coding: the contrasts are not theirs.
  expect_s3_class(dornel_lm(y ~ x1 | o, d, lambda = "reml"), "dornel_fit")
})

test_that("many groups as fixed effects: the first block's covariance, every group's effect and error", {
  set.seed(17)
  n <- 9000
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(3000, n, replace = TRUE)), w = runif(n))
  d$between <- rnorm(3000)[d$g] # constant within groups: explained by them
  d$y <- d$x1 - 0.5 * d$x2 + rnorm(3000)[d$g] + rnorm(n)
  d$w[d$g == levels(d$g)[5]] <- 0 # a group with no weight has no effect
  expect_message(fit <- dornel_lm(y ~ x1 + x2 + between | g, d, weights = w),
                 "aliased columns, coefficient set to NA: between, g5", class = "dornel_aliased")
  # The reference by hand: the within estimator on the rows of positive weight.
  kept <- d[d$w > 0, ]
  group_mean <- function(v) ave(v * kept$w, kept$g, FUN = sum) / ave(kept$w, kept$g, FUN = sum)
  X <- cbind(x1 = kept$x1 - group_mean(kept$x1), x2 = kept$x2 - group_mean(kept$x2))
  within <- lm.wfit(X, kept$y - group_mean(kept$y), kept$w)
  slopes <- coef(within)
  df <- nrow(kept) - 2 - nlevels(droplevels(kept$g))
  sigma <- sqrt(sum(kept$w * residuals(within)^2) / df)
  V <- sigma^2 * solve(crossprod(X * sqrt(kept$w)))
  weight <- tapply(kept$w, kept$g, sum)
  means <- sapply(c("x1", "x2", "y"), function(v) tapply(kept$w * kept[[v]], kept$g, sum) / weight)
  effects <- means[, "y"] - drop(means[, 1:2] %*% slopes)
  errors <- sqrt(sigma^2 / weight + rowSums((means[, 1:2] %*% V) * means[, 1:2]))
  expect_equal(coef(fit)[c("x1", "x2")], slopes, tolerance = 1e-9)
  expect_equal(vcov(fit)[c("x1", "x2"), c("x1", "x2")], V, tolerance = 1e-8)
  expect_equal(c(sigma(fit), df.residual(fit)), c(sigma, df), tolerance = 1e-9)
  expect_equal(coef(fit)[["(Intercept)"]], effects[[1]], tolerance = 1e-9)
  expect_equal(unname(coef(fit)[paste0("g", levels(d$g)[-1])]), unname(effects[-1] - effects[1]), tolerance = 1e-8)
  # Beyond 2000 groups vcov() covers the first block; every group's error is at hand.
  expect_identical(rownames(vcov(fit)), c("(Intercept)", "x1", "x2", "between"))
  expect_equal(vcov(fit)[["(Intercept)", "(Intercept)"]], errors[[1]]^2, tolerance = 1e-8)
  by_group <- group_effects(fit)
  expect_identical(by_group$group, levels(d$g))
  expect_equal(by_group$effect[-5], as.vector(effects[-5]), tolerance = 1e-8)
  expect_equal(by_group$std.error[-5], as.vector(errors[-5]), tolerance = 1e-8)
  expect_true(is.na(by_group$effect[5]) && is.na(by_group$std.error[5]))
  weighted <- d$w > 0
  expect_equal(unname(fitted(fit)[weighted]), unname(kept$y - residuals(within)), tolerance = 1e-9)
  expect_error(group_effects(dornel_lm(y ~ x1, d)), "factor", class = "dornel_bad_argument")
})

test_that("a factor block of 10^5 levels fits without a dense matrix of its levels", {
  set.seed(18)
  n <- 2e5
  groups <- 1e5
  d <- data.frame(x = rnorm(n), g = sample(groups, n, replace = TRUE))
  d$g <- factor(d$g, levels = seq_len(groups))
  d$y <- 2 * d$x + rnorm(groups)[d$g] + rnorm(n)
  fit <- dornel_lm(y ~ x | g, d, chunk_rows = 50000)
  # The within estimator: x and y less their group means.
  within <- function(v) v - ave(v, d$g)
  expect_equal(coef(fit)[["x"]], sum(within(d$x) * within(d$y)) / sum(within(d$x)^2), tolerance = 1e-10)
  expect_equal(length(coef(fit)), length(unique(d$g)) + 1L) # levels without rows dropped, as lm() does
  reml <- dornel_lm(y ~ x | g, d, lambda = "reml")
  expect_true(reml$lambda > 0)
})
