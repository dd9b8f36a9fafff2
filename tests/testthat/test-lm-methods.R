# A dornel fit used as an lm() fit: each case is fitted both ways on the
# same data, and what R users call on lm() fits must agree.

methods_data <- function() {
  set.seed(7)
  d <- data.frame(g = factor(rep(sprintf("g%02d", 1:12), each = 8)), x = rnorm(96), x2 = rnorm(96),
                  w = runif(96, 0.5, 2))
  d$y <- 1 + d$x + 0.5 * d$x2 + rnorm(12)[d$g] + rnorm(96) * (1 + abs(d$x))
  d$x2[5] <- NA
  d
}

methods_cases <- function() {
  d <- methods_data()
  list(
    dense = list(fit = dornel_lm(mpg ~ wt + hp + factor(cyl) | am + gear, mtcars),
                 ref = lm(mpg ~ wt + hp + factor(cyl) + am + gear, mtcars), data = mtcars, cluster = ~ carb,
                 common = c("(Intercept)", "wt", "hp", "factor(cyl)6", "factor(cyl)8", "am", "gear")),
    no_intercept = list(fit = dornel_lm(mpg ~ wt + hp - 1 | qsec, mtcars, subset = cyl > 4),
                        ref = lm(mpg ~ wt + hp - 1 + qsec, mtcars, subset = cyl > 4), data = mtcars,
                        cluster = ~ gear, common = c("wt", "hp", "qsec")),
    weighted_groups = list(fit = dornel_lm(y ~ x + x2 | g, d, weights = w, na.action = na.exclude),
                           ref = lm(y ~ x + x2 + g, d, weights = w, na.action = na.exclude), data = d,
                           cluster = ~ g, common = c("x", "x2"))
  )
}

test_that("fits answer as lm() fits do: summary, anova, deviance, AIC, predictions, hat values", {
  for (name in names(cases <- methods_cases())) {
    case <- cases[[name]]
    fit <- case$fit
    ref <- case$ref
    common <- case$common
    label <- function(what) paste(name, what)
    ours <- summary(fit)$coefficients
    expect_equal(ours[common, ], summary(ref)$coefficients[common, ], tolerance = 1e-8, label = label("summary"))
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = label("deviance"))
    expect_equal(extractAIC(fit), extractAIC(ref), tolerance = 1e-10, label = label("extractAIC"))
    expect_equal(anova(fit), anova(ref), tolerance = 1e-8, ignore_attr = "heading", label = label("anova"))
    expect_equal(hatvalues(fit), hatvalues(ref), tolerance = 1e-8, label = label("hatvalues"))
    expect_equal(rstandard(fit), rstandard(ref), tolerance = 1e-8, label = label("rstandard"))
    # lm() names an excluded row NA here; the values are what matter.
    expect_equal(unname(cooks.distance(fit)), unname(cooks.distance(ref)), tolerance = 1e-8, label = label("cooks.distance"))
    newdata <- case$data[c(2, 9, 20), ]
    for (interval in c("none", "confidence", "prediction")) {
      expect_equal(suppressWarnings(predict(fit, newdata, interval = interval, level = 0.9)),
                   suppressWarnings(predict(ref, newdata, interval = interval, level = 0.9)),
                   tolerance = 1e-8, label = label(interval))
    }
    expect_equal(predict(fit, newdata, se.fit = TRUE), predict(ref, newdata, se.fit = TRUE)[1:4],
                 tolerance = 1e-8, label = label("se.fit"))
    expect_equal(predict(fit, interval = "confidence"), predict(ref, interval = "confidence"), tolerance = 1e-8,
                 label = label("fitted intervals"))
  }
})

test_that("robust and clustered covariances equal sandwich's on the lm() fit", {
  skip_if_not_installed("sandwich")
  for (name in names(cases <- methods_cases())) {
    case <- cases[[name]]
    common <- case$common
    for (type in c("HC0", "HC1", "HC2", "HC3")) {
      expect_equal(vcov(case$fit, type = type)[common, common], sandwich::vcovHC(case$ref, type = type)[common, common],
                   tolerance = 1e-8, label = paste(name, type))
    }
    expect_equal(vcov(case$fit, type = "CL", cluster = case$cluster)[common, common],
                 sandwich::vcovCL(case$ref, cluster = case$cluster)[common, common], tolerance = 1e-8,
                 label = paste(name, "CL"))
  }
  dense <- methods_cases()$dense
  # sandwich's own functions, through estfun() and bread().
  expect_equal(sandwich::vcovHC(dense$fit, type = "HC3"), sandwich::vcovHC(dense$ref, type = "HC3"), tolerance = 1e-8)
  expect_equal(sandwich::sandwich(dense$fit), sandwich::sandwich(dense$ref), tolerance = 1e-8)
  # A fit from statistics with its data at hand reads them for the meat.
  from_stats <- fit_stats(model_stats(mpg ~ wt + hp + factor(cyl) | am + gear, mtcars), data = split(mtcars, mtcars$gear))
  expect_equal(vcov(from_stats, type = "HC1"), vcov(dense$fit, type = "HC1"), tolerance = 1e-10)
  robust <- vcov(dense$fit, type = "HC1")
  expect_equal(summary(dense$fit, vcov = "HC1")$coefficients[, 2], sqrt(diag(robust)), tolerance = 1e-12)
  expect_output(print(summary(dense$fit, vcov = "HC1")), "Coefficients (standard errors from the covariance given):", fixed = TRUE)
  expect_equal(confint(dense$fit, vcov = sandwich::vcovHC)[, 1],
               coef(dense$ref) - qt(0.975, 25) * sqrt(diag(sandwich::vcovHC(dense$ref))), tolerance = 1e-8)
  expect_equal(generics::tidy(dense$fit, vcov = robust)$std.error, unname(sqrt(diag(robust))), tolerance = 1e-12)
})

test_that("model frame and matrix, terms, update() and step() work as on lm()", {
  dense <- methods_cases()$dense
  fit <- dense$fit
  expect_equal(model.matrix(fit), model.matrix(dense$ref), tolerance = 1e-12)
  expect_equal(nrow(model.frame(fit)), 32L)
  expect_identical(labels(terms(fit)), labels(terms(dense$ref)))
  expect_identical(deparse1(formula(fit)), "mpg ~ wt + hp + factor(cyl) | am + gear")
  # `. - hp` leaves its block; `. - gear` the second block; the rest stays.
  smaller <- update(fit, . ~ . - hp)
  expect_identical(deparse1(formula(smaller)), "mpg ~ wt + factor(cyl) | am + gear")
  expect_equal(coef(smaller), coef(update(dense$ref, . ~ . - hp)), tolerance = 1e-10)
  expect_identical(deparse1(formula(update(fit, . ~ . - gear))), "mpg ~ wt + hp + factor(cyl) | am")
  expect_identical(deparse1(formula(update(fit, log(.) ~ . + qsec))), "log(mpg) ~ wt + hp + factor(cyl) + qsec | am + gear")
  expect_identical(deparse1(formula(update(fit, . ~ . | . + carb))), "mpg ~ wt + hp + factor(cyl) | am + gear + carb")
  expect_identical(update(fit, lambda = 2)$method, "ridge")
  # step() through update(), drop1() and extractAIC().
  ours <- step(dornel_lm(mpg ~ wt + hp + qsec + drat + gear, mtcars), trace = 0)
  theirs <- step(lm(mpg ~ wt + hp + qsec + drat + gear, mtcars), trace = 0)
  expect_identical(labels(terms(ours)), labels(terms(theirs)))
  expect_equal(extractAIC(ours), extractAIC(theirs), tolerance = 1e-10)
  expect_equal(drop1(fit)[c("Df", "AIC")], drop1(dense$ref)[c("Df", "AIC")], tolerance = 1e-8, ignore_attr = "heading")
})

test_that("plot() draws plot.lm()'s diagnostics", {
  fit <- methods_cases()$weighted_groups$fit
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = 5), fit)
  expect_identical(plot(fit, which = 4:6), fit)
  expect_error(plot(fit, which = 7), "`which` must be among 1 to 6", class = "dornel_bad_argument")
  expect_error(plot(dornel_lm(mpg ~ wt | cyl, mtcars, lambda = "reml")), "need a least-squares fit",
               class = "dornel_bad_argument")
})

test_that("two least-squares fits compare by anova.lm()'s F test", {
  d <- methods_data()
  small <- dornel_lm(y ~ x | g, d, weights = w, subset = !is.na(x2))
  big <- dornel_lm(y ~ x + x2 | g, d, weights = w)
  expected <- anova(lm(y ~ x + g, d, weights = w, subset = !is.na(x2)), lm(y ~ x + x2 + g, d, weights = w))
  expect_equal(anova(small, big), expected, tolerance = 1e-8, ignore_attr = "heading")
})

test_that("REML fits compare by lme4's likelihood-ratio test, refitted by ML", {
  d <- methods_data()[-5, ]
  m0 <- dornel_lm(y ~ x | g, d, lambda = "reml")
  m1 <- dornel_lm(y ~ x + x2 | g, d, lambda = "reml")
  expect_message(table <- anova(m0, m1), class = "dornel_refit_ml")
  expect_identical(rownames(table), c("m0", "m1"))
  loglik <- function(fit) as.numeric(logLik(fit_stats(fit$stats, lambda = "ml")))
  expect_equal(table$logLik, c(loglik(m0), loglik(m1)), tolerance = 1e-10)
  expect_equal(table$Chisq[2], 2 * (loglik(m1) - loglik(m0)), tolerance = 1e-10)
  expect_equal(extractAIC(m1), c(5, -2 * loglik(m1) + 10), tolerance = 1e-10)
  expect_identical(deparse1(formula(update(m1, . ~ . - x2))), "y ~ x | g")
  expect_identical(update(m1, . ~ . - x2)$method, "reml")
  skip_if_not_installed("lme4")
  l0 <- lme4::lmer(y ~ x + (1 | g), d)
  l1 <- lme4::lmer(y ~ x + x2 + (1 | g), d)
  theirs <- suppressMessages(anova(l0, l1))
  for (column in c("npar", "AIC", "BIC", "logLik", "Chisq", "Df", "Pr(>Chisq)")) {
    expect_equal(table[[column]], theirs[[column]], tolerance = 1e-5, label = column)
  }
})

test_that("REML predictions carry the prediction error of Henderson's equations", {
  d <- methods_data()[-5, ]
  fit <- dornel_lm(y ~ x + x2 | g, d, lambda = "reml")
  X <- model.matrix(~ x + x2, d)
  Z <- model.matrix(~ g - 1, d)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(fit$lambda, 12)))
  rows <- cbind(X, Z)[c(3, 40), ]
  expected <- fit$sigma * sqrt(rowSums((rows %*% solve(C)) * rows))
  out <- predict(fit, d[c(3, 40), ], se.fit = TRUE)
  expect_equal(unname(out$se.fit), unname(expected), tolerance = 1e-8)
  expect_identical(out$df, Inf)
  interval <- predict(fit, d[c(3, 40), ], interval = "confidence")
  expect_equal(unname(interval[, "upr"] - interval[, "fit"]), unname(qnorm(0.975) * expected), tolerance = 1e-8)
  expect_output(print(fit), "x2")
})

test_that("glance() and augment() give broom's columns for lm", {
  skip_if_not_installed("broom")
  dense <- methods_cases()$dense
  ours <- generics::glance(dense$fit)
  theirs <- as.data.frame(broom::glance(dense$ref))
  expect_identical(names(ours), names(theirs))
  expect_equal(unlist(ours), unlist(theirs), tolerance = 1e-8)
  augmented <- generics::augment(dense$fit)
  expected <- as.data.frame(broom::augment(dense$ref))
  for (column in c(".fitted", ".resid", ".hat", ".sigma", ".cooksd", ".std.resid")) {
    expect_equal(augmented[[column]], expected[[column]], tolerance = 1e-8, label = column)
  }
  # As broom: row names in a column `.rownames`, a tibble.
  expect_identical(augmented$.rownames, rownames(mtcars))
  predicted <- generics::augment(dense$fit, newdata = mtcars[1:3, ], se_fit = TRUE)
  expect_equal(predicted$.se.fit, unname(predict(dense$ref, mtcars[1:3, ], se.fit = TRUE)$se.fit), tolerance = 1e-8)
})

test_that("car's Anova() gives lm()'s type II table", {
  skip_if_not_installed("car")
  dense <- methods_cases()$dense
  expect_equal(car::Anova(dense$fit), car::Anova(dense$ref), tolerance = 1e-8, ignore_attr = "heading")
})

test_that("what a fit cannot do is a clear error", {
  dense <- methods_cases()$dense
  fit <- dense$fit
  from_stats <- fit_stats(model_stats(mpg ~ wt + hp, mtcars))
  mixed <- dornel_lm(mpg ~ wt | cyl, mtcars, lambda = "reml")
  other_data <- dornel_lm(mpg ~ wt, mtcars[-1, ])
  cases <- list(
    list(quote(predict(fit, mtcars, foo = 1)), "bad_argument", "predict() does not take `foo`"),
    list(quote(predict(fit, mtcars, type = "link")), "bad_argument", "`type` must be \"response\" or \"terms\""),
    list(quote(predict(dornel_lm(mpg ~ wt | hp, mtcars), type = "terms")), "not_supported", "one block"),
    list(quote(predict(fit, mtcars, level = 2)), "bad_argument", "`level` must be a number between 0 and 1"),
    list(quote(vcov(mixed, type = "HC1")), "bad_argument", "robust covariances need a least-squares fit"),
    list(quote(vcov(fit, type = "CL")), "bad_argument", "`type = \"CL\"` needs `cluster`"),
    list(quote(vcov(fit, type = "HC5")), "bad_argument", "`type` must be NULL or one of"),
    list(quote(vcov(from_stats, type = "HC1")), "no_data", "robust covariances read the data again"),
    list(quote(model.matrix(from_stats)), "no_data", "model.frame() needs the data in memory"),
    list(quote(update(from_stats, . ~ . - hp)), "bad_argument", "update() of the formula needs a fit by dornel_lm()"),
    list(quote(anova(fit, other_data)), "incompatible_fits", "not of the same data"),
    list(quote(anova(dornel_lm(mpg ~ wt | factor(cyl), mtcars, lambda = "ml"), dornel_lm(mpg ~ hp | factor(cyl), mtcars, lambda = "ml"))),
         "incompatible_fits", "not nested"),
    list(quote(anova(dornel_lm(mpg ~ wt | hp, mtcars, lambda = 1))), "bad_argument", "anova() of one fit needs least squares"),
    list(quote(summary(fit, vcov = diag(2))), "bad_argument", "`vcov` must be")
  )
  for (case in cases) {
    cnd <- caught(eval(case[[1]]))
    expect_s3_class(cnd, paste0("dornel_", case[[2]]))
    expect_match(conditionMessage(cnd), case[[3]], fixed = TRUE)
  }
})

test_that("third-party tools get lm()'s answer from a least-squares fit", {
  skip_if_not_installed("lmtest")
  skip_if_not_installed("car")
  weighted <- transform(mtcars, w = rep(c(1, 2, 0.5, 3), 8))
  models <- list(
    mtcars = list(data = mtcars, full = mpg ~ wt + hp + factor(cyl), small = mpg ~ wt, weights = NULL),
    weighted = list(data = weighted, full = mpg ~ wt + hp + factor(cyl), small = mpg ~ wt, weights = "w"),
    savings = list(data = LifeCycleSavings, full = sr ~ pop15 + pop75 + poly(dpi, 2) + ddpi, small = sr ~ pop15,
                   weights = NULL)
  )
  calls <- list(
    weights = function(fit, small) stats::weights(fit),
    pearson = function(fit, small) residuals(fit, type = "pearson"),
    deviance = function(fit, small) residuals(fit, type = "deviance"),
    predictive = function(fit, small) rstandard(fit, type = "predictive"),
    rstudent = function(fit, small) rstudent(fit),
    waldtest = function(fit, small) lmtest::waldtest(small, fit)[2, "Pr(>F)"],
    linearHypothesis = function(fit, small) car::linearHypothesis(fit, "pop15 = 0")[2, "Pr(>F)"],
    hc3_anova = function(fit, small) car::Anova(fit, white.adjust = "hc3")[, "Pr(>F)"],
    bptest = function(fit, small) lmtest::bptest(fit)$p.value,
    drop1_F = function(fit, small) as.matrix(drop1(fit, test = "F")),
    drop1_Chisq = function(fit, small) as.matrix(drop1(fit, test = "Chisq")),
    drop1_Cp = function(fit, small) as.matrix(drop1(fit, scale = 2))
  )
  for (name in names(models)) {
    model <- models[[name]]
    w <- if (!is.null(model$weights)) model$data[[model$weights]]
    ours <- list(fit = dornel_lm(model$full, model$data, weights = w), small = dornel_lm(model$small, model$data, weights = w))
    theirs <- list(fit = lm(model$full, model$data, weights = w), small = lm(model$small, model$data, weights = w))
    for (call in names(calls)) {
      if (call == "linearHypothesis" && name != "savings") next
      label <- paste(name, call)
      expect_equal(calls[[call]](ours$fit, ours$small), calls[[call]](theirs$fit, theirs$small),
                   tolerance = 1e-7, ignore_attr = TRUE, label = label)
    }
  }
  # sandwich::vcovCL() adjusts lm() fits by HC1 and others by HC0: refused
  # without `type`, lm()'s answer with it.
  skip_if_not_installed("sandwich")
  fit <- dornel_lm(mpg ~ wt + hp, mtcars)
  expect_error(sandwich::vcovCL(fit, cluster = ~ carb), "type = \"HC1\"", class = "dornel_not_supported")
  expect_equal(sandwich::vcovCL(fit, cluster = ~ carb, type = "HC1"), sandwich::vcovCL(lm(mpg ~ wt + hp, mtcars), cluster = ~ carb),
               tolerance = 1e-8)
  # lm()'s refusals are kept: Durbin-Watson of a weighted fit.
  expect_error(lmtest::dwtest(dornel_lm(mpg ~ wt, weighted, weights = w)), "weighted regressions are not supported")
  expect_error(residuals(dornel_lm(mpg ~ wt, mtcars), type = "partial"), class = "dornel_not_supported")
})

test_that("a data frame given through frame_source() is kept by the fit as a data frame is", {
  fit <- dornel_lm(mpg ~ wt + hp, frame_source(mtcars))
  expect_identical(fit$data, mtcars)
  expect_equal(residuals(fit), residuals(lm(mpg ~ wt + hp, mtcars)), tolerance = 1e-10)
  once <- function_source(local({ k <- 0; function() if ((k <<- k + 1) == 1) mtcars }))
  expect_error(dornel_glm(am ~ wt, once, family = binomial()), "read again, not a function", class = "dornel_bad_argument")
})

test_that("emmeans gives the marginal means and contrasts of the lm() and glm() fits", {
  skip_if_not_installed("emmeans")
  d <- transform(mtcars, cyl = factor(cyl), am = factor(am))
  same <- function(ours, theirs, label) {
    expect_equal(as.data.frame(summary(ours)), as.data.frame(summary(theirs)), tolerance = 1e-7, label = label)
  }
  cases <- list(
    list(dornel_lm(mpg ~ wt + cyl + am, d), lm(mpg ~ wt + cyl + am, d), ~ cyl),
    list(dornel_lm(mpg ~ wt + cyl * am, d, weights = qsec), lm(mpg ~ wt + cyl * am, d, weights = qsec), ~ cyl | am),
    list(dornel_lm(log(mpg) ~ poly(hp, 2) + cyl, d), lm(log(mpg) ~ poly(hp, 2) + cyl, d), ~ cyl)
  )
  for (case in cases) {
    label <- deparse1(formula(case[[2]]))
    same(emmeans::emmeans(case[[1]], case[[3]]), emmeans::emmeans(case[[2]], case[[3]]), label)
    same(pairs(emmeans::emmeans(case[[1]], case[[3]])), pairs(emmeans::emmeans(case[[2]], case[[3]])), label)
  }
  b <- transform(MASS::birthwt, race = factor(race))
  ours <- dornel_glm(low ~ age + race + smoke, b, family = binomial())
  theirs <- glm(low ~ age + race + smoke, binomial(), b)
  same(emmeans::emmeans(ours, ~ race, type = "response"), emmeans::emmeans(theirs, ~ race, type = "response"), "glm")
  from_stats <- fit_stats(model_stats(mpg ~ wt + cyl, d))
  # emmeans prints the package's error ("give them as `data =`") and raises its own.
  expect_error(utils::capture.output(emmeans::emmeans(from_stats, ~ cyl), type = "message"), "'data'")
  same(emmeans::emmeans(from_stats, ~ cyl, data = d), emmeans::emmeans(lm(mpg ~ wt + cyl, d), ~ cyl), "data =")
  expect_error(emmeans::emmeans(dornel_lm(mpg ~ wt | cyl, d, lambda = "reml"), ~ wt), class = "dornel_not_supported")
})

test_that("influence(), dfbeta() and dfbetas() equal lm.influence()'s, rows of zero weight left out", {
  d <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8), cyl = factor(cyl))
  cases <- list(list(mpg ~ wt + hp, NULL), list(mpg ~ wt + cyl + poly(disp, 2), quote(w)))
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_lm(.(case[[1]]), d, weights = .(case[[2]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), d, weights = .(case[[2]]))))
    expect_equal(influence(ours), lm.influence(theirs)[c("hat", "coefficients", "sigma", "wt.res")], tolerance = 1e-8,
                 label = label)
    expect_equal(dfbeta(ours), dfbeta(theirs), tolerance = 1e-8, label = label)
    expect_equal(dfbetas(ours), dfbetas(theirs), tolerance = 1e-8, label = label)
  }
  expect_error(dfbeta(dornel_lm(mpg ~ wt | cyl, d)), "dense second block", class = "dornel_not_supported")
  expect_error(dfbeta(fit_stats(model_stats(mpg ~ wt, d))), class = "dornel_no_data")
})

test_that("car's ncvTest() and outlierTest() give their answers for the lm() fit", {
  skip_if_not_installed("car")
  d <- transform(mtcars, w = rep(c(1, 2, 0.5, 3), 8), cyl = factor(cyl))
  d$hp[3] <- NA
  cases <- list(list(mpg ~ wt + hp, NULL), list(mpg ~ wt + cyl + poly(disp, 2), quote(w)))
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_lm(.(case[[1]]), d, weights = .(case[[2]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), d, weights = .(case[[2]]))))
    expect_equal(unclass(car::ncvTest(ours))[-1], unclass(car::ncvTest(theirs))[-1], tolerance = 1e-8, label = label)
    expect_equal(unclass(car::ncvTest(ours, ~ wt + qsec))[-1], unclass(car::ncvTest(theirs, ~ wt + qsec))[-1],
                 tolerance = 1e-8, label = label)
    expect_equal(car::outlierTest(ours, cutoff = Inf), car::outlierTest(theirs, cutoff = Inf), tolerance = 1e-8,
                 label = label)
  }
  expect_error(car::ncvTest(fit_stats(model_stats(mpg ~ wt, d)), ~ qsec), class = "dornel_no_data")
})

test_that("predict(type = \"terms\") equals predict.lm()'s, and termplot() draws it", {
  d <- transform(mtcars, w = rep(c(1, 2, 0.5, 3), 8), cyl = factor(cyl))
  cases <- list(list(mpg ~ wt + hp, NULL), list(mpg ~ wt + cyl + poly(disp, 2), quote(w)), list(mpg ~ wt * cyl - 1, NULL))
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_lm(.(case[[1]]), d, weights = .(case[[2]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), d, weights = .(case[[2]]))))
    expect_equal(predict(ours, type = "terms"), predict(theirs, type = "terms"), tolerance = 1e-8, label = label)
    expect_equal(predict(ours, d[c(3, 9, 20), ], type = "terms", se.fit = TRUE),
                 predict(theirs, d[c(3, 9, 20), ], type = "terms", se.fit = TRUE), tolerance = 1e-8, label = label)
  }
  expect_equal(predict(ours, type = "terms", terms = "wt"), predict(theirs, type = "terms", terms = "wt"), tolerance = 1e-8)
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  expect_silent(termplot(dornel_lm(mpg ~ wt + hp, d), se = TRUE))
})

test_that("add1() and step() with a scope equal lm()'s, on the rows of the combined fit", {
  skip_if_not_installed("carData")
  prestige <- carData::Prestige # `type` has missing values
  ours <- dornel_lm(prestige ~ education + log(income) + women, prestige)
  theirs <- lm(prestige ~ education + log(income) + women, prestige)
  scope <- ~ . + type + census + education:women
  for (test in c("none", "F", "Chisq")) {
    expect_warning(table <- add1(ours, scope, test = test), "using the 98/102 rows from a combined fit")
    expect_equal(as.data.frame(table), as.data.frame(suppressWarnings(add1(theirs, scope, test = test))),
                 tolerance = 1e-8, label = test)
  }
  expect_identical(formula(step(ours, scope = ~ . + census + I(education^2), trace = 0)),
                   formula(step(theirs, scope = ~ . + census + I(education^2), trace = 0)))
  d <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8))
  expect_equal(as.data.frame(add1(dornel_lm(mpg ~ wt, d, weights = w), ~ . + hp + factor(cyl), test = "F")),
               as.data.frame(add1(lm(mpg ~ wt, d, weights = w), ~ . + hp + factor(cyl), test = "F")), tolerance = 1e-8)
})

test_that("augment() gives broom's tibble for lm(): the model frame's columns, or those of data and newdata", {
  skip_if_not_installed("broom")
  d <- transform(mtcars, w = rep(c(1, 2, 1, 3), 8))
  prestige <- carData::Prestige
  prestige$income[4] <- NA
  cases <- list(list(log(mpg) ~ poly(hp, 2) + factor(cyl), d, quote(w)),
                list(prestige ~ education + log(income) + women, prestige, NULL))
  same <- function(ours, theirs, label) {
    expect_s3_class(ours, "tbl_df")
    expect_identical(names(ours), names(theirs), label = label)
    expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-8, ignore_attr = TRUE, label = label)
  }
  for (case in cases) {
    label <- deparse1(case[[1]])
    data <- case[[2]]
    ours <- eval(bquote(dornel_lm(.(case[[1]]), data, weights = .(case[[3]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), data, weights = .(case[[3]]))))
    same(generics::augment(ours), broom::augment(theirs), label)
    same(generics::augment(ours, newdata = data[1:3, ]), broom::augment(theirs, newdata = data[1:3, ]), label)
  }
  same(generics::augment(ours, data = prestige[-4, ]), broom::augment(theirs, data = prestige[-4, ]), "data =")
})
