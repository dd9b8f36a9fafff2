# What the packages that users already run on lm() and glm() fits give on
# dornel's fits: the same answers, on real data, or a classed refusal.

swiss_labor <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("SwissLabor", package = "AER", envir = env)
  env$SwissLabor
}

glm_cases <- function() {
  b <- MASS::birthwt
  b$race <- factor(b$race, labels = c("white", "black", "other"))
  list(
    logit = list(formula = low ~ age + race + smoke + lwt, family = binomial(), data = b, cluster = ~ ftv),
    interaction = list(formula = low ~ age * race + smoke, family = binomial(), data = b, cluster = ~ ftv),
    poisson = list(formula = Days ~ Sex + Age + Eth, family = poisson(), data = MASS::quine, cluster = ~ Lrn),
    gamma = list(formula = mpg ~ wt + hp, family = Gamma("log"), data = mtcars, cluster = ~ cyl),
    gaussian = list(formula = mpg ~ wt + factor(cyl), family = gaussian(), data = mtcars, cluster = ~ gear)
  )
}

fit_both <- function(case) {
  list(ours = suppressMessages(dornel_glm(case$formula, case$data, family = case$family)),
       theirs = glm(case$formula, case$family, case$data))
}

test_that("a GLM's model frame and matrix, influence measures and residuals are glm()'s", {
  for (name in names(glm_cases())) {
    fits <- fit_both(glm_cases()[[name]])
    ours <- fits$ours
    theirs <- fits$theirs
    expect_equal(model.frame(ours), model.frame(theirs), ignore_attr = TRUE, label = name)
    expect_equal(model.matrix(ours), model.matrix(theirs), label = name)
    expect_equal(hatvalues(ours), hatvalues(theirs), tolerance = 1e-7, label = name)
    expect_equal(cooks.distance(ours), cooks.distance(theirs), tolerance = 1e-6, label = name)
    expect_equal(rstandard(ours), rstandard(theirs), tolerance = 1e-6, label = name)
    expect_equal(rstandard(ours, type = "pearson"), rstandard(theirs, type = "pearson"), tolerance = 1e-6, label = name)
    expect_equal(rstudent(ours), rstudent(theirs), tolerance = 1e-6, label = name)
    expect_equal(influence(ours), influence(theirs)[names(influence(ours))], tolerance = 1e-6, label = name)
    expect_equal(predict(ours), predict(theirs), tolerance = 1e-7, label = name)
    expect_equal(predict(ours, type = "response"), predict(theirs, type = "response"), tolerance = 1e-7, label = name)
    expect_equal(predict(ours, type = "response", se.fit = TRUE)[c("fit", "se.fit")],
                 predict(theirs, type = "response", se.fit = TRUE)[c("fit", "se.fit")], tolerance = 1e-6, label = name)
    summaries <- list(ours = summary(ours), theirs = summary(theirs))
    for (field in c("deviance.resid", "cov.scaled", "cov.unscaled", "contrasts")) {
      expect_equal(summaries$ours[[field]], summaries$theirs[[field]], tolerance = 1e-6, label = paste(name, field))
    }
  }
  # Rows of zero prior weight are left out, as glm()'s QR leaves them.
  d <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8))
  ours <- dornel_glm(am ~ wt, d, family = binomial(), weights = w)
  theirs <- suppressWarnings(glm(am ~ wt, binomial(), d, weights = w))
  expect_length(hatvalues(ours), sum(d$w > 0))
  expect_equal(hatvalues(ours), hatvalues(theirs), tolerance = 1e-7)
  expect_equal(cooks.distance(ours), cooks.distance(theirs), tolerance = 1e-6)
  fe <- dornel_glm(am ~ wt | cyl, transform(mtcars, cyl = factor(cyl)), family = poisson())
  expect_error(hatvalues(fe), class = "dornel_not_supported")
  expect_error(hatvalues(dornel_glm(am ~ wt, list(mtcars[1:16, ], mtcars[17:32, ]), family = binomial())),
               class = "dornel_no_data")
})

test_that("broom's augment() of a GLM has the influence columns it gives for glm()", {
  skip_if_not_installed("broom")
  # (broom's own augment() of a glm() fit with zero weights fails: positive ones here.)
  d <- transform(MASS::birthwt, race = factor(race), w = rep(c(1, 2, 3), length.out = 189))
  d$lwt[5] <- NA
  cases <- list(list(low ~ age + lwt + race, binomial(), NULL), list(low ~ age + race, binomial(), quote(w)),
                list(ftv ~ age + race, poisson(), NULL))
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_glm(.(case[[1]]), d, family = case[[2]], weights = .(case[[3]]))))
    theirs <- suppressWarnings(eval(bquote(glm(.(case[[1]]), case[[2]], d, weights = .(case[[3]])))))
    for (type in c("deviance", "pearson")) {
      expect_equal(as.data.frame(augment(ours, type.residuals = type, se_fit = TRUE)),
                   as.data.frame(broom::augment(theirs, type.residuals = type, se_fit = TRUE)), tolerance = 1e-6,
                   ignore_attr = TRUE, label = paste(label, type))
    }
  }
  # Rows of zero weight: hat values, sigma and Cook's distances of 0, no standardised residual.
  zero <- transform(d, w = rep(c(1, 2, 0), length.out = 189))
  out <- augment(dornel_glm(low ~ age + race, zero, family = binomial(), weights = w))
  expect_true(all(out$.hat[out$`(weights)` == 0] == 0) && all(is.na(out$.std.resid[out$`(weights)` == 0])))
  expect_equal(out$.hat[out$`(weights)` > 0], unname(hatvalues(glm(low ~ age + race, binomial(), zero, weights = w))),
               tolerance = 1e-7)
})

test_that("a GLM's confidence intervals profile the likelihood, as glm()'s", {
  for (name in names(glm_cases())) {
    fits <- fit_both(glm_cases()[[name]])
    expect_equal(confint(fits$ours), suppressMessages(confint(fits$theirs)), tolerance = 1e-6, label = name)
    expect_equal(confint(fits$ours, "(Intercept)", level = 0.9), suppressMessages(confint(fits$theirs, "(Intercept)", level = 0.9)),
                 tolerance = 1e-6, label = name)
  }
  # An offset, weights and a two-column response.
  cases <- list(list(am ~ wt, binomial(), mtcars, quote(qsec / 10), NULL), list(am ~ wt, binomial(), mtcars, NULL, quote(carb)),
                list(cbind(ncases, ncontrols) ~ agegp + alcgp, binomial(), esoph, NULL, NULL))
  for (case in cases) {
    ours <- eval(bquote(dornel_glm(.(case[[1]]), case[[3]], family = case[[2]], offset = .(case[[4]]), weights = .(case[[5]]))))
    theirs <- eval(bquote(glm(.(case[[1]]), case[[2]], case[[3]], offset = .(case[[4]]), weights = .(case[[5]]))))
    expect_equal(confint(ours), suppressMessages(confint(theirs)), tolerance = 1e-6, label = deparse1(case[[1]]))
  }
  # Data read again for each refit: parts in memory, CSV files.
  b <- transform(glm_cases()$logit$data, race = as.character(race))
  theirs <- suppressMessages(confint(glm(low ~ age + race + smoke, binomial(), b)))
  path <- withr::local_tempfile(fileext = ".csv")
  write.csv(b, path, row.names = FALSE)
  levels <- list(race = sort(unique(b$race)))
  for (source in list(parts = list(b[1:90, ], b[91:189, ]), csv = csv_source(path, memory = 0))) {
    ours <- dornel_glm(low ~ age + race + smoke, source, binomial(), chunk_rows = 40, levels = levels)
    expect_equal(confint(ours), theirs, tolerance = 1e-6)
  }
  skip_if_not_installed("broom")
  fits <- fit_both(glm_cases()$poisson)
  expect_equal(tidy(fits$ours, conf.int = TRUE, conf.level = 0.9)[c("conf.low", "conf.high")],
               as.data.frame(suppressMessages(broom::tidy(fits$theirs, conf.int = TRUE, conf.level = 0.9)))[c("conf.low", "conf.high")],
               tolerance = 1e-6)
})

test_that("sandwich's covariances and lmtest's tests of a GLM are those of the glm() fit", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  for (name in names(glm_cases())) {
    case <- glm_cases()[[name]]
    fits <- fit_both(case)
    ours <- fits$ours
    theirs <- fits$theirs
    estimators <- list(sandwich = sandwich::sandwich, OPG = sandwich::vcovOPG, HC0 = sandwich::vcovHC,
                       HC3 = function(x) sandwich::vcovHC(x, type = "HC3"),
                       CL = function(x) sandwich::vcovCL(x, cluster = case$data[[all.vars(case$cluster)]]))
    for (estimator in names(estimators)) {
      expect_equal(estimators[[estimator]](ours), estimators[[estimator]](theirs), tolerance = 1e-6,
                   label = paste(name, estimator))
    }
    expect_equal(lmtest::coeftest(ours), lmtest::coeftest(theirs), tolerance = 1e-7, label = name)
    expect_equal(lmtest::coeftest(ours, vcov. = sandwich::vcovHC), lmtest::coeftest(theirs, vcov. = sandwich::vcovHC),
                 tolerance = 1e-6, label = name)
    expect_equal(lmtest::coefci(ours), lmtest::coefci(theirs), tolerance = 1e-7, label = name)
    # The sandwich from a pass over the data gives the same.
    expect_equal(vcov(ours, type = "HC0"), sandwich::vcovHC(theirs, type = "HC0"), tolerance = 1e-6, label = name)
  }
  # waldtest() refits through update(), in the formula's environment.
  b <- glm_cases()$logit$data
  fits <- list(ours = dornel_glm(low ~ age + race + smoke + lwt, b, family = binomial()),
               theirs = glm(low ~ age + race + smoke + lwt, binomial(), b))
  expect_equal(lmtest::waldtest(fits$ours, . ~ . - lwt), lmtest::waldtest(fits$theirs, . ~ . - lwt), tolerance = 1e-7)
  expect_equal(lmtest::waldtest(fits$ours, . ~ . - lwt, test = "Chisq"),
               lmtest::waldtest(fits$theirs, . ~ . - lwt, test = "Chisq"), tolerance = 1e-7)
  expect_equal(lmtest::waldtest(dornel_lm(bwt ~ age + smoke + lwt, b), . ~ . - lwt),
               lmtest::waldtest(lm(bwt ~ age + smoke + lwt, b), . ~ . - lwt), tolerance = 1e-7)
})

test_that("car's Anova() and vif() of a GLM are those of the glm() fit", {
  skip_if_not_installed("car")
  for (name in names(glm_cases())) {
    fits <- fit_both(glm_cases()[[name]])
    for (args in list(list(), list(type = 3), list(test.statistic = "Wald"), list(type = 3, test.statistic = "Wald"))) {
      label <- paste(name, deparse1(args))
      expect_equal(do.call(car::Anova, c(list(fits$ours), args)), do.call(car::Anova, c(list(fits$theirs), args)),
                   tolerance = 1e-6, label = label)
    }
    if (name != "interaction") expect_equal(car::vif(fits$ours), car::vif(fits$theirs), tolerance = 1e-7, label = name)
  }
  expect_error(car::Anova(fits$ours, test.statistic = "F"), "test.statistic = \"LR\"", class = "dornel_not_supported")
})

test_that("SwissLabor's participation logit gets glm()'s z tests through lmtest", {
  skip_if_not_installed("lmtest")
  swiss <- swiss_labor()
  formula <- participation ~ . + I(age^2)
  ours <- dornel_glm(formula, swiss, family = binomial("probit"))
  theirs <- glm(formula, binomial("probit"), swiss)
  expect_equal(lmtest::coeftest(ours), lmtest::coeftest(theirs), tolerance = 1e-6)
  expect_identical(colnames(lmtest::coeftest(ours))[4L], "Pr(>|z|)")
  # The formula's `.` expanded, as glm()'s formula() gives it.
  expect_equal(formula(ours), formula(theirs), ignore_attr = TRUE)
  expect_equal(model.frame(ours), model.frame(theirs), ignore_attr = TRUE)
  skip_if_not_installed("insight")
  expect_equal(insight::find_formula(ours), insight::find_formula(theirs), ignore_attr = TRUE)
})

test_that("a GLM shares the linear fits' methods where glm() answers alike, and refuses where it would not", {
  for (name in names(glm_cases())) {
    fits <- fit_both(glm_cases()[[name]])
    expect_s3_class(fits$ours, c("dornel_glm", "dornel_fit"), exact = TRUE)
    expect_equal(sigma(fits$ours), sigma(fits$theirs), tolerance = 1e-7, label = name)
    expect_equal(extractAIC(fits$ours), extractAIC(fits$theirs), tolerance = 1e-7, label = name)
    expect_equal(extractAIC(fits$ours, k = log(nobs(fits$ours))), extractAIC(fits$theirs, k = log(nobs(fits$theirs))),
                 tolerance = 1e-7, label = name)
    expect_equal(dfbetas(fits$ours), dfbetas(fits$theirs), tolerance = 1e-6, ignore_attr = TRUE, label = name)
  }
  # step() by AIC: drop1() at each step, as for the glm() fit.
  b <- MASS::birthwt
  ours <- suppressMessages(step(dornel_glm(low ~ age + lwt + smoke + ptl + ht + ui, b, family = binomial()), trace = 0))
  theirs <- step(glm(low ~ age + lwt + smoke + ptl + ht + ui, binomial(), b), trace = 0)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-7)
  skip_if_not_installed("car")
  fits <- fit_both(glm_cases()$poisson)
  expect_equal(car::outlierTest(fits$ours), car::outlierTest(fits$theirs), tolerance = 1e-6, ignore_attr = TRUE)
  quasi <- list(ours = dornel_glm(count ~ spray, InsectSprays, family = quasipoisson()),
                theirs = glm(count ~ spray, quasipoisson(), InsectSprays))
  for (test in c("Chisq", "F")) {
    expect_equal(car::linearHypothesis(quasi$ours, "sprayB = 0", test = test),
                 car::linearHypothesis(quasi$theirs, "sprayB = 0", test = test), tolerance = 1e-6, ignore_attr = TRUE, label = test)
  }
  lm_fit <- dornel_lm(low ~ age, b)
  refused <- list(quote(add1(fits$ours, ~ . + Lrn)), quote(plot(fits$ours)), quote(lm.influence(fits$ours)),
                  quote(influence.measures(fits$ours)), quote(dffits(fits$ours)), quote(covratio(fits$ours)))
  for (call in refused) expect_error(eval(call), "dornel_glm", class = "dornel_not_supported", label = deparse1(call))
  expect_error(car::ncvTest(fits$ours), "needs a least-squares fit, not a GLM \\(poisson family, log link\\)", class = "dornel_bad_argument")
  expect_error(anova(lm_fit, fits$ours), "linear fits .* with linear fits", class = "dornel_bad_argument")
})

test_that("influence.measures(), dffits(), covratio() and lm.influence() of least squares are lm()'s", {
  d <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8), cyl = factor(cyl))
  cases <- list(list(mpg ~ wt + hp, NULL), list(mpg ~ wt + cyl + poly(disp, 2), quote(w)),
                list(prestige ~ education + log(income) + type, NULL))
  for (case in cases) {
    data <- if (identical(case[[1]][[2]], quote(prestige))) {
      skip_if_not_installed("carData")
      carData::Prestige
    } else d
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_lm(.(case[[1]]), data, weights = .(case[[2]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), data, weights = .(case[[2]]))))
    expect_equal(influence.measures(ours)[c("infmat", "is.inf")], influence.measures(theirs)[c("infmat", "is.inf")],
                 tolerance = 1e-7, label = label)
    expect_equal(dffits(ours), dffits(theirs), tolerance = 1e-7, label = label)
    expect_equal(covratio(ours), covratio(theirs), tolerance = 1e-7, label = label)
    expect_equal(lm.influence(ours), lm.influence(theirs)[c("hat", "coefficients", "sigma", "wt.res")],
                 tolerance = 1e-7, label = label)
  }
  # Other models go to stats' own functions, unchanged.
  reference <- lm(mpg ~ wt, mtcars)
  expect_identical(dffits(reference), stats::dffits(reference))
  expect_identical(covratio(reference), stats::covratio(reference))
  expect_identical(influence.measures(reference)$infmat, stats::influence.measures(reference)$infmat)
  expect_identical(lm.influence(reference, do.coef = FALSE), stats::lm.influence(reference, do.coef = FALSE))
  expect_identical(lapply(list(reference), covratio), list(stats::covratio(reference)))
  fitted_times <- 0
  refit <- function() {
    fitted_times <<- fitted_times + 1
    reference
  }
  expect_identical(dffits(refit(), res = 1:32), stats::dffits(reference, res = 1:32))
  expect_identical(fitted_times, 1) # the model is evaluated once
  # No element of a fit answers to lm()'s `qr` by partial matching.
  expect_null(dornel_lm(mpg ~ wt, mtcars)$qr)
})

test_that("least-squares clients get what they get from lm(): summaries, hypotheses, intervals", {
  skip_if_not_installed("car")
  weighted <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8))
  ours <- dornel_lm(mpg ~ wt + hp, weighted, weights = w)
  theirs <- lm(mpg ~ wt + hp, weighted, weights = w)
  expect_equal(summary(ours)$residuals, summary(theirs)$residuals, tolerance = 1e-8)
  expect_output(print(summary(ours)), "Weighted Residuals:")
  expect_equal(car::linearHypothesis(ours, "wt = 0"), car::linearHypothesis(theirs, "wt = 0"), tolerance = 1e-8)
  expect_equal(car::linearHypothesis(ours, c("wt = 0", "hp = 0"), test = "Chisq"),
               car::linearHypothesis(theirs, c("wt = 0", "hp = 0"), test = "Chisq"), tolerance = 1e-8)
  # A prediction interval on the fitted rows scales by each row's weight.
  expect_warning(expect_warning(interval <- predict(ours, interval = "prediction"), class = "dornel_weighted_prediction"),
                 class = "dornel_current_data")
  expect_equal(interval, suppressWarnings(predict(theirs, interval = "prediction")), tolerance = 1e-8)
  expect_warning(predict(ours, weighted[1:3, ], interval = "prediction"), "constant prediction variance",
                 class = "dornel_weighted_prediction")
})

test_that("models lm() and glm() fit are fitted, not refused", {
  # A one-column matrix response, as scale() returns it.
  expect_equal(coef(dornel_lm(scale(mpg) ~ wt, mtcars)), coef(lm(scale(mpg) ~ wt, mtcars)))
  expect_equal(coef(dornel_glm(scale(mpg) ~ wt, mtcars)), coef(glm(scale(mpg) ~ wt, data = mtcars)))
  expect_error(dornel_lm(cbind(mpg, qsec) ~ wt, mtcars), "numeric vector", class = "dornel_bad_data")
  # A logit with an offset (the statistics hold the response less the offset).
  for (link in c("logit", "probit", "cloglog")) {
    expect_equal(coef(dornel_glm(am ~ wt, mtcars, family = binomial(link), offset = qsec / 10)),
                 coef(glm(am ~ wt, binomial(link), mtcars, offset = qsec / 10)), tolerance = 1e-7, label = link)
  }
  # subset as an index of rows, positive or negative.
  fit <- dornel_lm(mpg ~ wt + hp, mtcars)
  reference <- lm(mpg ~ wt + hp, mtcars)
  for (index in list(1:20, -(1:5), c(3, 3, 7:30))) {
    expect_equal(coef(update(fit, subset = index)), coef(update(reference, subset = index)), label = deparse1(index))
    expect_equal(residuals(update(fit, subset = index)), residuals(update(reference, subset = index)), label = deparse1(index))
  }
  expect_equal(coef(dornel_glm(am ~ wt, mtcars, binomial(), subset = 1:25)), coef(glm(am ~ wt, binomial(), mtcars, subset = 1:25)))
  expect_error(update(fit, subset = c(-1, 2)), "all positive or all negative", class = "dornel_bad_argument")
  expect_error(update(fit, subset = 40), "1 to 32", class = "dornel_bad_argument")
  # Two least-squares fits that are not nested get anova.lm()'s table, and are said to be so.
  expect_message(table <- anova(dornel_lm(mpg ~ wt, mtcars), dornel_lm(mpg ~ hp, mtcars)), class = "dornel_not_nested")
  expect_equal(table, anova(lm(mpg ~ wt, mtcars), lm(mpg ~ hp, mtcars)), ignore_attr = TRUE)
})

test_that("a numeric second block that looks like groups is said to be a regressor", {
  expect_message(dornel_lm(mpg ~ wt | cyl, mtcars), "factor(cyl)", fixed = TRUE, class = "dornel_numeric_second_block")
  quiet <- list(quote(dornel_lm(mpg ~ wt | am, mtcars)),          # 0/1: the same fit either way
                quote(dornel_lm(mpg ~ wt | qsec, mtcars)),        # not whole numbers
                quote(dornel_lm(mpg ~ wt | factor(cyl), mtcars)), # groups
                quote(dornel_lm(mpg ~ wt | am + gear, mtcars)))   # more than one column
  for (call in quiet) expect_no_message(eval(call), class = "dornel_numeric_second_block")
})

test_that("an unseen level's advice is R code, with backticks where the name needs them", {
  parts <- list(data.frame(y = 1:4, g = c(1, 1, 2, 2)), data.frame(y = 5:6, g = c(3, 3)))
  cnd <- caught(model_stats(y ~ factor(g), parts))
  expect_s3_class(cnd, "dornel_unseen_level")
  expect_match(conditionMessage(cnd), "levels = list(`factor(g)` = c(...))", fixed = TRUE)
})

client_pairs <- function() {
  b <- MASS::birthwt
  b$race <- factor(b$race, labels = c("white", "black", "other"))
  list(
    lm = list(ours = dornel_lm(bwt ~ age + race + smoke, b), theirs = lm(bwt ~ age + race + smoke, b)),
    log_response = list(ours = dornel_lm(log(mpg) ~ wt + hp, mtcars), theirs = lm(log(mpg) ~ wt + hp, mtcars)),
    logit = list(ours = dornel_glm(low ~ age + race + smoke, b, family = binomial()),
                 theirs = glm(low ~ age + race + smoke, binomial(), b)),
    poisson = list(ours = dornel_glm(Days ~ Sex + Age, MASS::quine, family = poisson()),
                   theirs = glm(Days ~ Sex + Age, poisson(), MASS::quine))
  )
}

test_that("parameters, performance and insight give what they give for lm() and glm() fits", {
  skip_if_not_installed("parameters", "0.20")
  skip_if_not_installed("performance", "0.10")
  skip_if_not_installed("insight", "0.19")
  for (name in names(client_pairs())) {
    fits <- client_pairs()[[name]]
    same <- function(f, ...) expect_equal(f(fits$ours, ...), f(fits$theirs, ...), tolerance = 1e-6, ignore_attr = TRUE,
                                          label = paste(name, deparse(substitute(f))))
    same(function(m) as.data.frame(parameters::model_parameters(m)))
    same(function(m) as.data.frame(suppressWarnings(performance::model_performance(m))))
    same(function(m) unclass(performance::r2(m)))
    same(function(m) as.data.frame(suppressWarnings(performance::check_collinearity(m))))
    same(insight::find_formula)
    same(function(m) insight::model_info(m)[c("is_linear", "is_binomial", "is_bernoulli", "is_count", "is_logit", "family")])
  }
})

test_that("marginaleffects' slopes, comparisons and predictions are those of the lm() and glm() fits", {
  skip_if_not_installed("marginaleffects", "0.20")
  columns <- c("term", "contrast", "estimate", "std.error", "conf.low", "conf.high")
  variables <- list(lm = c("age", "race"), logit = c("age", "race"), poisson = c("Sex", "Age"))
  for (name in names(variables)) {
    fits <- client_pairs()[[name]]
    v <- variables[[name]]
    same <- function(f, cols = columns) {
      expect_equal(as.data.frame(f(fits$ours))[intersect(cols, names(f(fits$theirs)))],
                   as.data.frame(f(fits$theirs))[intersect(cols, names(f(fits$theirs)))], tolerance = 1e-4,
                   label = paste(name, deparse(body(f))))
    }
    same(function(m) marginaleffects::avg_slopes(m))
    same(function(m) marginaleffects::avg_comparisons(m, variables = v[1L]))
    same(function(m) marginaleffects::avg_predictions(m, by = v[2L]))
  }
  # predictions() of a glm() fit builds its intervals on the link scale by
  # default (marginaleffects knows glm's class only): the same with type =.
  fits <- client_pairs()$logit
  local({
    rm(list = ls(dornel:::said), envir = dornel:::said) # said once a session
    expect_no_message(marginaleffects::predictions(fits$ours, type = "response"), class = "dornel_predictions_type")
    expect_message(marginaleffects::predictions(fits$ours), class = "dornel_predictions_type")
  })
  expect_equal(as.data.frame(marginaleffects::predictions(fits$ours, type = "invlink(link)"))[c("estimate", "conf.low", "conf.high")],
               as.data.frame(marginaleffects::predictions(fits$theirs))[c("estimate", "conf.low", "conf.high")], tolerance = 1e-6)
})

test_that("modelsummary and multcomp give what they give for lm() and glm() fits", {
  skip_if_not_installed("multcomp")
  w <- warpbreaks
  pairs <- list(lm = list(dornel_lm(breaks ~ wool + tension, w), lm(breaks ~ wool + tension, w)),
                poisson = list(dornel_glm(breaks ~ wool + tension, w, family = poisson()), glm(breaks ~ wool + tension, poisson(), w)))
  for (name in names(pairs)) {
    tests <- lapply(pairs[[name]], function(m) multcomp::glht(m, linfct = multcomp::mcp(tension = "Tukey")))
    expect_equal(tests[[1]]$df, tests[[2]]$df, label = name)
    expect_equal(summary(tests[[1]])$test[c("coefficients", "sigma", "tstat")], summary(tests[[2]])$test[c("coefficients", "sigma", "tstat")],
                 tolerance = 1e-7, label = name)
  }
  skip_if_not_installed("modelsummary", "2.0")
  for (name in names(pairs)) {
    tables <- lapply(pairs[[name]], function(m) {
      out <- modelsummary::modelsummary(m, output = "data.frame", statistic = c("std.error", "conf.int"), vcov = "HC1")
      out[out$term != "F", ] # the Wald F of the covariance given: for lm() and glm() fits only
    })
    expect_equal(tables[[1]], tables[[2]], ignore_attr = TRUE, label = name)
  }
})

test_that("plot() draws plot.lm()'s six panels, pixel for pixel", {
  skip_if_not(capabilities("png"), "no png() device")
  d <- transform(mtcars, w = rep(c(1, 2, 0, 3), 8))
  drawn <- function(fit, ...) {
    path <- withr::local_tempfile(fileext = ".png", .local_envir = parent.frame())
    grDevices::png(path, 900, 600)
    graphics::par(mfrow = c(2, 3))
    plot(fit, ...)
    grDevices::dev.off()
    readBin(path, "raw", file.size(path))
  }
  cases <- list(list(mpg ~ wt + hp + factor(cyl), quote(w), list(which = 1:6)),
                list(mpg ~ wt + hp, NULL, list(which = c(1, 5), id.n = 5, cook.levels = c(0.25, 0.5, 1))),
                list(log(mpg) ~ wt + qsec, NULL, list(which = 2:4, add.smooth = FALSE, labels.id = rownames(d))))
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- eval(bquote(dornel_lm(.(case[[1]]), d, weights = .(case[[2]]))))
    theirs <- eval(bquote(lm(.(case[[1]]), d, weights = .(case[[2]]))))
    expect_identical(do.call(drawn, c(list(ours), case[[3]])), do.call(drawn, c(list(theirs), case[[3]])), label = label)
  }
  # One plot a page: the caption below it is the fit's call.
  one <- function(fit, ...) {
    path <- withr::local_tempfile(fileext = ".png")
    grDevices::png(path, 500, 400)
    plot(fit, which = 1, ...)
    grDevices::dev.off()
    readBin(path, "raw", file.size(path))
  }
  expect_identical(one(dornel_lm(mpg ~ wt, d)), one(lm(mpg ~ wt, d), sub.caption = "dornel_lm(mpg ~ wt)"))
})
