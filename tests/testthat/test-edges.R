# Edges where a small fault would change an answer without a word: each
# against lm(), glm() or sandwich on the same rows.

test_that("a subset that leaves out rows with missing values drops them as lm()'s na.action does", {
  d <- transform(mtcars, hp = replace(hp, c(2, 9, 20), NA))
  for (action in c("na.omit", "na.exclude")) {
    ours <- dornel_lm(mpg ~ wt + hp, d, subset = cyl != 6, na.action = action)
    theirs <- lm(mpg ~ wt + hp, d, subset = cyl != 6, na.action = action)
    expect_equal(nobs(ours), nobs(theirs), label = action)
    expect_equal(coef(ours), coef(theirs), label = action)
    expect_equal(residuals(ours), residuals(theirs), label = action)
    expect_equal(ours$stats$na_dropped, sum(is.na(d$hp) & d$cyl != 6), label = action)
  }
})

test_that("clustered covariances are sandwich's where a cluster spans two chunks or files", {
  skip_if_not_installed("sandwich")
  d <- mtcars[order(mtcars$carb), ] # each carb value in consecutive rows, cut across chunks below
  reference <- lm(mpg ~ wt + hp, d)
  expected <- sandwich::vcovCL(reference, cluster = ~ carb, type = "HC1")
  dir <- withr::local_tempdir()
  paths <- file.path(dir, c("a.csv", "b.csv"))
  write.csv(d[1:13, ], paths[1], row.names = FALSE) # carb 2 runs from a.csv into b.csv
  write.csv(d[14:32, ], paths[2], row.names = FALSE)
  sources <- list(chunks = list(d[1:9, ], d[10:20, ], d[21:32, ]), files = paths)
  for (name in names(sources)) {
    fit <- dornel_lm(mpg ~ wt + hp, sources[[name]], chunk_rows = 5)
    expect_equal(vcov(fit, type = "CL", cluster = ~ carb), expected, tolerance = 1e-8, label = name)
  }
  glm_fit <- dornel_glm(am ~ wt, sources$chunks, family = binomial())
  expect_equal(vcov(glm_fit, type = "CL", cluster = ~ carb), sandwich::vcovCL(glm(am ~ wt, binomial(), d), cluster = ~ carb),
               tolerance = 1e-7)
})

test_that("GLMs whose iterations halve a step, and the families' edges, are glm()'s", {
  # A log-binomial model whose estimate lies on the boundary (a fitted
  # probability of 1): every step overshoots to probabilities above 1, and
  # glm() halves each until they are valid (24 iterations from this start).
  d <- data.frame(x = c(0.1, 0.3, 0.5, 0.7, 0.9, 0.2, 0.4, 0.6, 0.8, 0.95), y = c(0, 0, 1, 0, 1, 0, 0, 1, 1, 1))
  start <- c(-1.5, 1.2)
  theirs <- suppressWarnings(glm(y ~ x, binomial("log"), d, start = start))
  ours <- suppressWarnings(dornel_glm(y ~ x, d, family = binomial("log"), start = start))
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-5) # the deviance is flat along the boundary
  expect_equal(deviance(ours), deviance(theirs), tolerance = 1e-9)
  expect_identical(ours$iter, theirs$iter)
  # A weighted inverse Gaussian's AIC, from its totals.
  w <- rep(c(1, 2, 0.5, 3), 8)
  expect_equal(AIC(dornel_glm(mpg ~ wt + hp, mtcars, family = inverse.gaussian(), weights = w)),
               AIC(glm(mpg ~ wt + hp, inverse.gaussian(), mtcars, weights = w)), tolerance = 1e-9)
  # A factor response of three levels: the first a failure, the others successes.
  iris3 <- transform(iris, Species = factor(Species, c("versicolor", "setosa", "virginica")))
  ours <- dornel_glm(Species ~ Sepal.Length, iris3, family = binomial())
  theirs <- glm(Species ~ Sepal.Length, binomial(), iris3)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-8)
  expect_equal(fitted(ours), fitted(theirs), tolerance = 1e-8)
  # se.fit on the response scale of a non-canonical link.
  ours <- dornel_glm(mpg ~ wt, mtcars, family = Gamma("identity"))
  theirs <- glm(mpg ~ wt, Gamma("identity"), mtcars)
  expect_equal(predict(ours, mtcars[1:4, ], type = "response", se.fit = TRUE)[c("fit", "se.fit")],
               predict(theirs, mtcars[1:4, ], type = "response", se.fit = TRUE)[c("fit", "se.fit")], tolerance = 1e-7)
  ours <- dornel_glm(am ~ wt, mtcars, family = binomial("probit"))
  theirs <- glm(am ~ wt, binomial("probit"), mtcars)
  expect_equal(predict(ours, mtcars[1:4, ], type = "response", se.fit = TRUE)[c("fit", "se.fit")],
               predict(theirs, mtcars[1:4, ], type = "response", se.fit = TRUE)[c("fit", "se.fit")], tolerance = 1e-7)
  # drop1() of a weighted Gaussian GLM with zero weights counts its rows as
  # glm() does. (glm()'s AIC is Inf there: its Gaussian AIC takes the log of
  # every weight, zeros too; the fit's is that of the rows of positive weight.)
  zero <- rep(c(1, 2, 0, 3), 8)
  ours <- dornel_glm(mpg ~ wt + hp + qsec, mtcars, weights = zero)
  theirs <- glm(mpg ~ wt + hp + qsec, gaussian(), mtcars, weights = zero)
  columns <- c("Df", "Deviance", "F value", "Pr(>F)")
  expect_equal(drop1(ours, test = "F")[columns], drop1(theirs, test = "F")[columns], tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(AIC(theirs), Inf)
  expect_equal(AIC(ours), AIC(glm(mpg ~ wt + hp + qsec, gaussian(), mtcars, weights = zero, subset = zero > 0)), tolerance = 1e-9)
})

test_that("group effects of a factor with a level that has no rows are those of lm()", {
  d <- transform(mtcars, cyl = factor(cyl, levels = c("4", "5", "6", "8")))
  fit <- dornel_lm(mpg ~ wt | cyl, d)
  reference <- lm(mpg ~ wt + cyl, d) # lm() drops the unused level
  expect_equal(coef(fit), coef(reference), tolerance = 1e-10)
  effects <- group_effects(fit)
  expect_identical(effects$group, c("4", "6", "8"))
  expect_equal(effects$effect, unname(coef(reference)[1] + c(0, coef(reference)[c("cyl6", "cyl8")])), tolerance = 1e-10)
})

test_that("the QR pass aliases a near-collinear column by lm()'s rule, and takes chunks without usable rows", {
  set.seed(5)
  x <- seq(1, 3, length.out = 60)
  d <- data.frame(x = x, y = x + rnorm(60))
  d$near <- d$x + 1e-9 * rnorm(60) # within lm()'s tol of x
  d$x8 <- x^8
  formula <- y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6) + I(x^7) + x8 + near
  reference <- lm(formula, d)
  fit <- suppressMessages(dornel_lm(formula, d))
  expect_identical(names(which(is.na(coef(fit)))), names(which(is.na(coef(reference)))))
  expect_equal(coef(fit), coef(reference), tolerance = 1e-5)
  # A chunk whose rows all have missing values: the QR pass skips it.
  d$y[21:30] <- NA
  reference <- lm(formula, d)
  fit <- suppressMessages(dornel_lm(formula, list(d[1:20, ], d[21:30, ], d[31:60, ])))
  expect_equal(nobs(fit), nobs(reference))
  expect_equal(coef(fit), coef(reference), tolerance = 1e-5)
})

test_that("a CSV file without a final line end is read whole and in byte ranges", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "open.csv")
  text <- paste(c("y,x", sprintf("%.3f,%.3f", mtcars$mpg, mtcars$wt)), collapse = "\n") # no final "\n"
  writeBin(charToRaw(text), path)
  reference <- model_stats(y ~ x, data.frame(y = round(mtcars$mpg, 3), x = round(mtcars$wt, 3)))
  for (memory in list(NULL, 0)) {
    s <- model_stats(y ~ x, csv_source(path, memory = memory), chunk_rows = 4)
    expect_identical(s$nobs, 32, label = deparse1(memory))
    expect_lt(stats_difference(s, reference), 1e-12)
  }
})

test_that("tidy(conf.level = 0.9) and augment(se_fit = TRUE) of weighted fits are broom's", {
  skip_if_not_installed("broom")
  d <- transform(mtcars, w = rep(c(1, 2, 0.5, 3), 8))
  ours <- dornel_lm(mpg ~ wt + hp, d, weights = w)
  theirs <- lm(mpg ~ wt + hp, d, weights = w)
  expect_equal(tidy(ours, conf.int = TRUE, conf.level = 0.9), as.data.frame(broom::tidy(theirs, conf.int = TRUE, conf.level = 0.9)),
               tolerance = 1e-8)
  expect_equal(as.data.frame(augment(ours, se_fit = TRUE)), as.data.frame(broom::augment(theirs, se_fit = TRUE)),
               tolerance = 1e-8, ignore_attr = TRUE)
  ours <- dornel_glm(am ~ wt, d, family = binomial(), weights = w)
  theirs <- suppressWarnings(glm(am ~ wt, binomial(), d, weights = w))
  expect_equal(suppressWarnings(tidy(ours, conf.int = TRUE, conf.level = 0.9)),
               as.data.frame(suppressWarnings(suppressMessages(broom::tidy(theirs, conf.int = TRUE, conf.level = 0.9)))),
               tolerance = 1e-6)
  expect_equal(as.data.frame(augment(ours, se_fit = TRUE)), as.data.frame(suppressWarnings(broom::augment(theirs, se_fit = TRUE))),
               tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("conditions name the function the user called and carry their documented fields", {
  d <- data.frame(y = c(1, 3, 2, 5), x = c(1, 2, 4, 3), g = c("a", "b", "a", "b"))
  fit <- dornel_lm(y ~ x, d)
  cases <- list(
    list(quote(dornel_lm(y ~ x, d, lambda = -1)), "dornel_bad_argument", "dornel_lm", list(argument = "lambda")),
    list(quote(fit_stats(1)), "dornel_bad_argument", "fit_stats", list(argument = "stats")),
    list(quote(vcov(fit, type = "HC9")), "dornel_bad_argument", "vcov", list(argument = "type")),
    list(quote(model_stats(y ~ x + z, d)), "dornel_missing_column", "model_stats", list(columns = "z")),
    list(quote(dornel_lm(y ~ x, list(d, d[, c("y", "g")]))), "dornel_missing_column", "dornel_lm", list(columns = "x"))
  )
  for (case in cases) {
    cnd <- caught(eval(case[[1L]]))
    label <- deparse1(case[[1L]])
    expect_s3_class(cnd, c(case[[2L]], "dornel_error"))
    expect_identical(conditionCall(cnd), as.call(list(as.name(case[[3L]]))), label = label)
    for (field in names(case[[4L]])) expect_identical(cnd[[field]], case[[4L]][[field]], label = paste(label, field))
  }
  # stats' class-less warnings, classed here with the same words.
  expect_warning(anova(dornel_glm(am ~ wt, mtcars, family = binomial()), test = "F"), "inappropriate", class = "dornel_f_test_family")
})
