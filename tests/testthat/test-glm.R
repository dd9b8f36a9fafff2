# Generalised linear models by IRLS over any source, against glm() on the
# same data.

expect_same_glm <- function(ours, theirs, label) {
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-8, label = label)
  expect_equal(sqrt(diag(vcov(ours))), sqrt(diag(vcov(theirs))), tolerance = 1e-6, label = label)
  expect_equal(c(deviance(ours), ours$null.deviance, AIC(ours)), c(deviance(theirs), theirs$null.deviance, AIC(theirs)),
               tolerance = 1e-8, label = label)
  expect_identical(c(ours$df.residual, ours$df.null, ours$iter), c(theirs$df.residual, theirs$df.null, theirs$iter),
                   label = label)
  expect_equal(summary(ours)$coefficients, summary(theirs)$coefficients, tolerance = 1e-6, label = label)
  expect_equal(logLik(ours), logLik(theirs), tolerance = 1e-8, label = label)
}

glm_cases <- function() {
  list(
    list(am ~ wt + hp, mtcars, binomial()),
    list(vs ~ mpg + factor(gear), mtcars, binomial("probit")),
    list(vs ~ mpg, mtcars, binomial("cloglog")),
    list(breaks ~ wool + tension, warpbreaks, poisson()),
    list(breaks ~ wool * tension + offset(log(rep(c(2, 3), 27))), warpbreaks, poisson()),
    list(mpg ~ wt + factor(cyl), mtcars, Gamma("log")),
    list(mpg ~ wt + hp, mtcars, inverse.gaussian()),
    list(breaks ~ wool + tension, warpbreaks, quasipoisson()),
    list(Fertility ~ Agriculture + Education - 1, swiss, gaussian("log"))
  )
}

test_that("dornel_glm() equals glm() for each family and link, with factors and offsets", {
  for (case in glm_cases()) {
    label <- paste(deparse1(case[[1]]), case[[3]]$family, case[[3]]$link)
    expect_same_glm(dornel_glm(case[[1]], case[[2]], case[[3]]), glm(case[[1]], case[[3]], case[[2]]), label)
  }
  # Weights: binomial proportions with trials, and Gaussian precision weights.
  d <- transform(mtcars, trials = carb + 1, share = am * 0.5 + vs * 0.25)
  expect_same_glm(suppressWarnings(dornel_glm(share ~ wt, d, binomial(), weights = trials)),
                  suppressWarnings(glm(share ~ wt, binomial(), d, weights = trials)), "proportions")
  expect_same_glm(dornel_glm(mpg ~ wt + hp, d, weights = qsec), glm(mpg ~ wt + hp, gaussian(), d, weights = qsec), "weights")
  # Rows with missing values are left out, as glm()'s na.omit.
  missing <- transform(mtcars, hp = replace(hp, c(3, 9), NA))
  expect_same_glm(dornel_glm(am ~ wt + hp, missing, binomial()), glm(am ~ wt + hp, binomial(), missing), "NA rows")
})

test_that("dornel_glm() reads CSV chunks and workers as it reads a data frame", {
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:3))
  d <- warpbreaks[sample(nrow(warpbreaks)), ]
  for (k in 1:3) write.csv(d[seq(k, nrow(d), by = 3), ], files[k], row.names = FALSE)
  reference <- glm(breaks ~ wool + tension, poisson(), d)
  levels <- list(wool = levels(d$wool), tension = levels(d$tension))
  # Text columns take their sorted levels, as glm() takes those of read.csv()'s columns.
  read <- do.call(rbind, lapply(files, read.csv))
  from_csv <- glm(breaks ~ wool + tension, poisson(), read)
  expect_same_glm(dornel_glm(breaks ~ wool + tension, files, poisson(), chunk_rows = 5, levels = levels), from_csv, "CSV")
  future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(future::sequential))
  expect_same_glm(dornel_glm(breaks ~ wool + tension, files, poisson(), chunk_rows = 5, levels = levels), from_csv, "workers")
  expect_equal(coef(dornel_glm(breaks ~ wool + tension, split(d, rep(1:3, 18)), poisson())), coef(reference), tolerance = 1e-8)
})

test_that("predictions, intervals and the methods answer as glm()'s", {
  ours <- dornel_glm(am ~ wt + hp, mtcars, binomial())
  theirs <- glm(am ~ wt + hp, binomial(), mtcars)
  newdata <- mtcars[c(1, 5, 20), ]
  for (type in c("link", "response")) {
    expect_equal(predict(ours, newdata, type = type), predict(theirs, newdata, type = type), tolerance = 1e-8)
    expect_equal(predict(ours, newdata, type = type, se.fit = TRUE), predict(theirs, newdata, type = type, se.fit = TRUE),
                 tolerance = 1e-6)
  }
  expect_equal(confint(ours), confint.default(theirs), tolerance = 1e-6)
  expect_identical(family(ours)$family, "binomial")
  expect_identical(nobs(ours), nobs(theirs))
  expect_output(print(ours), "Residual Deviance")
  expect_output(print(summary(ours)), "Number of Fisher Scoring iterations: 8")
})

test_that("glm()'s warnings and refusals: no convergence, fitted values on the edge, aliased columns", {
  expect_warning(dornel_glm(am ~ wt + hp, mtcars, binomial(), control = list(maxit = 2)), "did not converge",
                 class = "dornel_glm_not_converged")
  separated <- data.frame(y = c(0, 0, 0, 1, 1, 1), x = 1:6)
  expect_warning(suppressWarnings(dornel_glm(y ~ x, separated, binomial()), classes = "dornel_glm_not_converged"),
                 "fitted probabilities numerically 0 or 1 occurred", class = "dornel_glm_fitted_edge")
  d <- transform(mtcars, wt2 = 2 * wt)
  expect_message(fit <- dornel_glm(am ~ wt + wt2 + hp, d, binomial()), "aliased column", class = "dornel_aliased")
  expect_equal(coef(fit), coef(glm(am ~ wt + wt2 + hp, binomial(), d)), tolerance = 1e-8)
  chunks <- list(mtcars[1:16, ], mtcars[17:32, ])
  i <- 0
  expect_error(dornel_glm(am ~ wt, function() if (i < 2) chunks[[i <<- i + 1]], binomial()), "read again",
               class = "dornel_bad_argument")
  expect_error(dornel_glm(mpg ~ wt | cyl, mtcars), "one block", class = "dornel_not_supported")
  expect_error(dornel_glm(mpg ~ wt, mtcars, family = "nope"), "`family` must be", class = "dornel_bad_argument")
  expect_error(dornel_glm(am ~ wt, mtcars, binomial(), start = 1), "`start` must give 2 numbers", class = "dornel_bad_argument")
  expect_error(dornel_glm(am ~ wt, mtcars, family = lm), "`family` must be a family object", class = "dornel_bad_argument")
})
