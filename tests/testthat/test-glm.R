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
  # Binomial responses as a factor and as cbind(successes, failures), with ordered factors' polynomial contrasts.
  expect_same_glm(dornel_glm(type ~ npreg + glu + bmi + ped, MASS::Pima.tr, binomial()),
                  glm(type ~ npreg + glu + bmi + ped, binomial(), MASS::Pima.tr), "factor response")
  expect_same_glm(dornel_glm(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, esoph, binomial()),
                  glm(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, binomial(), esoph), "cbind response")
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
  expect_equal(suppressWarnings(confint(ours)), suppressWarnings(suppressMessages(confint(theirs))), tolerance = 1e-6)
  # Groups as fixed effects: Wald intervals, and a message says so.
  d <- transform(mtcars, cyl = factor(cyl))
  grouped <- dornel_glm(mpg ~ wt | cyl, d, Gamma("log"))
  expect_message(wald <- confint(grouped), class = "dornel_wald_intervals")
  expect_equal(wald, confint.default(glm(mpg ~ wt + cyl, Gamma("log"), d))["wt", , drop = FALSE], tolerance = 1e-6)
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
  expect_error(dornel_glm(mpg ~ wt | cyl, mtcars), "one factor", class = "dornel_not_supported")
  expect_error(dornel_glm(mpg ~ wt, mtcars, family = "nope"), "`family` must be", class = "dornel_bad_argument")
  expect_error(dornel_glm(am ~ wt, mtcars, binomial(), start = 1), "`start` must give 2 numbers", class = "dornel_bad_argument")
  expect_error(dornel_glm(am ~ wt, mtcars, family = lm), "`family` must be a family object", class = "dornel_bad_argument")
})

test_that("residuals, fitted values, weights, anova(), drop1() and update() answer as glm()'s", {
  d <- transform(MASS::birthwt, race = factor(race), w = rep(c(1, 2, 0, 1), length.out = 189))
  d$lwt[c(4, 30)] <- NA
  cases <- list(
    list(low ~ age + lwt + race + smoke, binomial(), NULL),
    list(low ~ age * smoke + race, binomial("probit"), NULL),
    list(ptl ~ age + race + smoke, poisson(), quote(w)),
    list(bwt ~ age + lwt + race, Gamma("log"), quote(w)),
    list(bwt ~ age + lwt + race, gaussian(), NULL)
  )
  same_table <- function(ours, theirs, label) {
    expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-6, label = label)
  }
  for (case in cases) {
    label <- paste(deparse1(case[[1]]), case[[2]]$family)
    ours <- eval(bquote(dornel_glm(.(case[[1]]), d, family = .(case[[2]]), weights = .(case[[3]]), na.action = na.exclude)))
    theirs <- eval(bquote(glm(.(case[[1]]), .(case[[2]]), d, weights = .(case[[3]]), na.action = na.exclude)))
    for (type in c("deviance", "pearson", "working", "response")) {
      expect_equal(residuals(ours, type), residuals(theirs, type), tolerance = 1e-7, label = paste(label, type))
    }
    expect_equal(fitted(ours), fitted(theirs), tolerance = 1e-8, label = label)
    expect_equal(weights(ours, "working"), weights(theirs, "working"), tolerance = 1e-7, label = label)
    expect_equal(weights(ours), weights(theirs), label = label)
    for (test in list(NULL, "Chisq", "F")) {
      same_table(suppressWarnings(anova(ours, test = test)), suppressWarnings(anova(theirs, test = test)), label)
      drop_test <- if (is.null(test)) "none" else test
      same_table(suppressWarnings(drop1(ours, test = drop_test)), suppressWarnings(drop1(theirs, test = drop_test)), label)
    }
    smaller <- update(ours, . ~ . - age)
    expect_identical(formula(smaller), formula(update(theirs, . ~ . - age)))
    same_table(anova(smaller, ours, test = "Chisq"),
               suppressWarnings(anova(update(theirs, . ~ . - age), theirs, test = "Chisq")), label) # glm() notes zero weights
  }
  expect_warning(anova(dornel_glm(low ~ age, d, family = binomial()), test = "F"), "inappropriate")
  expect_error(anova(dornel_glm(low ~ age, d, family = binomial()), dornel_glm(smoke ~ age, d, family = binomial())),
               class = "dornel_incompatible_fits")
})

test_that("values of the rows come from any source that can be read again, in their order", {
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:2))
  d <- transform(MASS::birthwt, race = factor(race))
  write.csv(d[1:90, ], files[1], row.names = FALSE)
  write.csv(d[91:189, ], files[2], row.names = FALSE)
  theirs <- glm(low ~ age + lwt + race, binomial(), d)
  ours <- dornel_glm(low ~ age + lwt + race, csv_source(files, colClasses = c(race = "character")), binomial(), chunk_rows = 25)
  expect_equal(residuals(ours, "pearson"), unname(residuals(theirs, "pearson")), tolerance = 1e-7)
  expect_equal(fitted(ours), unname(fitted(theirs)), tolerance = 1e-8)
  same <- function(a, b) expect_equal(as.data.frame(a), as.data.frame(b), tolerance = 1e-6)
  same(anova(ours, test = "Chisq"), anova(theirs, test = "Chisq"))
  same(drop1(ours, test = "Chisq"), drop1(theirs, test = "Chisq"))
  skip_if_not_installed("sandwich")
  expect_equal(unname(vcov(ours, type = "HC1")), unname(sandwich::vcovHC(theirs, type = "HC1")), tolerance = 1e-8)
})

test_that("robust and clustered covariances equal sandwich's on the glm() fit", {
  skip_if_not_installed("sandwich")
  d <- transform(MASS::birthwt, race = factor(race), w = rep(c(1, 2, 3, 1), length.out = 189))
  cases <- list(
    list(low ~ age + lwt + race + smoke, binomial()),
    list(ptl ~ age + race + smoke, poisson()),
    list(bwt ~ age + lwt + race, Gamma("log"))
  )
  for (case in cases) {
    label <- paste(deparse1(case[[1]]), case[[2]]$family)
    ours <- dornel_glm(case[[1]], d, family = case[[2]], weights = w)
    theirs <- glm(case[[1]], case[[2]], d, weights = w)
    for (type in c("HC0", "HC1", "HC2", "HC3")) {
      expect_equal(vcov(ours, type = type), sandwich::vcovHC(theirs, type = type), tolerance = 1e-8, label = paste(label, type))
    }
    expect_equal(vcov(ours, type = "CL", cluster = ~ ftv), sandwich::vcovCL(theirs, cluster = ~ ftv), tolerance = 1e-8,
                 label = paste(label, "CL"))
  }
  expect_error(vcov(dornel_glm(low ~ age, d, family = binomial()), type = "HC9"), "`type` must be", class = "dornel_bad_argument")
})

test_that("broom's tidy(), glance() and augment() give broom's columns for glm", {
  skip_if_not_installed("broom")
  d <- transform(MASS::birthwt, race = factor(race))
  d$lwt[5] <- NA
  ours <- dornel_glm(low ~ age + lwt + race, d, family = binomial())
  theirs <- glm(low ~ age + lwt + race, binomial(), d)
  expect_equal(tidy(ours), as.data.frame(broom::tidy(theirs)), tolerance = 1e-6)
  expect_equal(glance(ours), as.data.frame(broom::glance(theirs)), tolerance = 1e-8)
  for (type in c("link", "response")) {
    columns <- c(names(d), ".fitted", ".resid")
    expect_equal(augment(ours, data = d, type.predict = type)[columns],
                 as.data.frame(broom::augment(theirs, data = d[!is.na(d$lwt), ], type.predict = type))[columns],
                 tolerance = 1e-7, ignore_attr = TRUE)
  }
  expect_equal(augment(ours, newdata = d[1:3, ], type.predict = "response")$.fitted,
               unname(predict(theirs, d[1:3, ], type = "response")), tolerance = 1e-8)
})

test_that("groups as fixed effects (y ~ x | g) give glm()'s slopes with the factor, and its deviance, AIC and fitted values", {
  d <- transform(MASS::birthwt, race = factor(race))
  cases <- list(
    list(low ~ age + lwt + smoke | race, low ~ age + lwt + smoke + race, binomial(), d),
    list(breaks ~ wool | tension, breaks ~ wool + tension, poisson(), warpbreaks),
    list(mpg ~ wt + hp | factor(cyl), mpg ~ wt + hp + factor(cyl), Gamma("log"), mtcars)
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    ours <- dornel_glm(case[[1]], case[[4]], family = case[[3]])
    theirs <- glm(case[[2]], case[[3]], case[[4]])
    slopes <- names(coef(ours))
    expect_equal(coef(ours), coef(theirs)[slopes], tolerance = 1e-8, label = label)
    expect_equal(vcov(ours), vcov(theirs)[slopes, slopes, drop = FALSE], tolerance = 1e-6, label = label)
    expect_equal(c(deviance(ours), ours$null.deviance, AIC(ours)), c(deviance(theirs), theirs$null.deviance, AIC(theirs)),
                 tolerance = 1e-8, label = label)
    expect_identical(c(ours$df.residual, ours$iter), c(theirs$df.residual, theirs$iter), label = label)
    expect_equal(fitted(ours), fitted(theirs), tolerance = 1e-8, label = label)
    expect_equal(residuals(ours, "pearson"), residuals(theirs, "pearson"), tolerance = 1e-7, label = label)
    expect_equal(predict(ours, case[[4]][1:5, ]), predict(theirs, case[[4]][1:5, ]), tolerance = 1e-8, label = label)
    # Robust covariances: sandwich's with the factor's dummies.
    for (type in c("HC0", "HC1")) {
      expect_equal(vcov(ours, type = type), sandwich::vcovHC(theirs, type = type)[slopes, slopes, drop = FALSE],
                   tolerance = 1e-7, label = paste(label, type))
    }
  }
  ours <- dornel_glm(breaks ~ wool | tension, warpbreaks, family = poisson(), chunk_rows = 20)
  expect_equal(vcov(ours, type = "CL", cluster = ~ tension),
               sandwich::vcovCL(glm(breaks ~ wool + tension, poisson(), warpbreaks), cluster = ~ tension)["woolB", "woolB", drop = FALSE],
               tolerance = 1e-8)
  # Each group's effect is its intercept: glm()'s intercept plus the group's coefficient.
  ours <- dornel_glm(low ~ age + lwt + smoke | race, d, family = binomial())
  theirs <- coef(glm(low ~ age + lwt + smoke + race, binomial(), d))
  expect_equal(group_effects(ours)$effect, unname(theirs["(Intercept)"] + c(0, theirs[c("race2", "race3")])), tolerance = 1e-8)
  refused <- list(quote(anova(ours)), quote(drop1(ours)), quote(vcov(ours, type = "HC3")),
                  quote(predict(ours, d, se.fit = TRUE)),
                  quote(dornel_glm(low ~ age | race, d, family = binomial(), start = 0)))
  for (call in refused) expect_error(eval(call), "fixed effects", class = "dornel_not_supported")
  expect_error(dornel_glm(low ~ age | lwt, d, family = binomial()), "one factor", class = "dornel_not_supported")
})

test_that("fixed-effects logistic and Poisson fits equal fixest's over many groups, from chunks", {
  set.seed(7)
  n <- 6000
  d <- data.frame(g = sample(sprintf("g%03d", 1:300), n, replace = TRUE), x1 = rnorm(n), x2 = runif(n))
  effect <- rnorm(300, sd = 0.5)[as.integer(factor(d$g))]
  d$yb <- rbinom(n, 1, plogis(0.3 * d$x1 - 0.5 * d$x2 + effect))
  d$yp <- rpois(n, exp(0.2 * d$x1 + 0.4 * d$x2 + effect))
  for (family in list(binomial(), poisson())) {
    y <- if (family$family == "binomial") "yb" else "yp"
    ours <- dornel_glm(as.formula(paste(y, "~ x1 + x2 | g")), split(d, rep(1:4, length.out = n)), family = family)
    theirs <- glm(as.formula(paste(y, "~ x1 + x2 + g")), family, d)
    expect_equal(coef(ours), coef(theirs)[c("x1", "x2")], tolerance = 1e-8, label = family$family)
    expect_equal(deviance(ours), deviance(theirs), tolerance = 1e-9, label = family$family)
    skip_if_not_installed("fixest")
    fe <- if (family$family == "binomial") fixest::feglm(as.formula(paste(y, "~ x1 + x2 | g")), d, family = "logit") else
      fixest::fepois(as.formula(paste(y, "~ x1 + x2 | g")), d)
    expect_equal(coef(ours), coef(fe), tolerance = 1e-6, label = family$family)
    # glm()'s standard errors: fixest's without its small-sample factor sqrt((n - 1) / (n - K)).
    no_adjustment <- if ("K.adj" %in% names(formals(fixest::ssc))) fixest::ssc(K.adj = FALSE) else fixest::ssc(adj = FALSE)
    expect_equal(sqrt(diag(vcov(ours))), sqrt(diag(vcov(fe, vcov = "iid", ssc = no_adjustment))), tolerance = 1e-5,
                 label = family$family)
  }
})

test_that("dornel_glm() reads SQLite and PostgreSQL tables, fetched chunk by chunk, as glm() fits the data", {
  skip_if_not_installed("RSQLite")
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race])
  theirs <- glm(low ~ age + lwt + race + smoke, binomial(), d)
  sqlite <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  withr::defer(DBI::dbDisconnect(sqlite))
  for (con in list(sqlite, tryCatch(postgres_connection(), condition = function(e) NULL))) {
    if (is.null(con)) next
    label <- class(con)[1L]
    DBI::dbWriteTable(con, "birthwt", d, overwrite = TRUE, temporary = !inherits(con, "SQLiteConnection"))
    ours <- dornel_glm(low ~ age + lwt + race + smoke, con, binomial(), query = "SELECT * FROM birthwt", chunk_rows = 50,
                       pushdown = FALSE)
    expect_same_glm(ours, theirs, label)
    expect_equal(residuals(ours, "deviance"), unname(residuals(theirs, "deviance")), tolerance = 1e-7, label = label)
  }
})

test_that("in PostgreSQL the logistic and Poisson iterations are aggregate queries, equal to glm() and to the fetched rows", {
  con <- postgres_connection()
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race], w = 1 + ptl, fraction = lwt / 100)
  DBI::dbWriteTable(con, "birthwt", d, overwrite = TRUE, temporary = TRUE)
  query <- "SELECT * FROM birthwt"
  cases <- list(
    list(low ~ age + lwt + race + smoke, binomial(), NULL),
    list(low ~ age * smoke + race, binomial(), quote(w)),
    list(ftv ~ age + lwt + race, poisson(), NULL),
    list(ftv ~ age + smoke - 1, poisson(), quote(w))
  )
  for (case in cases) {
    label <- paste(deparse1(case[[1]]), case[[2]]$family, deparse1(case[[3]]))
    theirs <- eval(bquote(glm(.(case[[1]]), .(case[[2]]), d, weights = .(case[[3]]))))
    pushed <- eval(bquote(dornel_glm(.(case[[1]]), con, .(case[[2]]), query = query, pushdown = TRUE, weights = .(case[[3]]))))
    expect_same_glm(pushed, theirs, label)
    fetched <- eval(bquote(dornel_glm(.(case[[1]]), con, .(case[[2]]), query = query, pushdown = FALSE, weights = .(case[[3]]))))
    expect_equal(coef(pushed), coef(fetched), tolerance = 1e-10, label = label)
  }
  # Two queries, one table: as the rows together.
  halves <- c("SELECT * FROM birthwt WHERE age < 23", "SELECT * FROM birthwt WHERE age >= 23")
  expect_same_glm(dornel_glm(ftv ~ age + race, con, poisson(), query = halves, pushdown = TRUE),
                  glm(ftv ~ age + race, poisson(), d), "two queries")
  # Binomial counts that are not whole: the AIC from the fetched rows, as glm()'s.
  expect_same_glm(suppressWarnings(dornel_glm(low ~ age, con, binomial(), query = query, pushdown = TRUE, weights = fraction)),
                  suppressWarnings(glm(low ~ age, binomial(), d, weights = fraction)), "fractional weights")
  # What the database cannot iterate: said and fetched, or refused before any data are read.
  expect_message(probit <- dornel_glm(low ~ age, con, binomial("probit"), query = query),
                 "the iterations of the binomial family with the probit link cannot be computed in the database",
                 class = "dornel_no_pushdown")
  expect_equal(coef(probit), coef(glm(low ~ age, binomial("probit"), d)), tolerance = 1e-8)
  expect_error(dornel_glm(low ~ age, con, binomial("probit"), query = "SELECT * FROM no_such_table", pushdown = TRUE),
               "`pushdown = TRUE`, but the iterations of the binomial family", class = "dornel_no_pushdown")
  expect_error(dornel_glm(low ~ age | race, con, binomial(), query = query, pushdown = TRUE),
               "groups as fixed effects", class = "dornel_no_pushdown")
  # glm()'s own error for a response out of the family's range, before a logarithm is taken.
  expect_error(dornel_glm(ftv ~ age, con, binomial(), query = query, pushdown = TRUE), "y values must be 0 <= y <= 1")
})

test_that("in PostgreSQL the iterations give glm()'s fit when the server splits them among parallel workers", {
  con <- postgres_connection()
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race])
  # A temporary table is never scanned in parallel; these settings make any other table's scan parallel.
  table <- "dornel_parallel_birthwt"
  DBI::dbWriteTable(con, table, d, overwrite = TRUE)
  withr::defer(DBI::dbRemoveTable(con, table))
  for (setting in c("parallel_setup_cost = 0", "parallel_tuple_cost = 0", "min_parallel_table_scan_size = 0",
                    "max_parallel_workers_per_gather = 2")) {
    DBI::dbExecute(con, paste("SET", setting))
  }
  query <- sprintf("SELECT * FROM %s", table)
  plan <- DBI::dbGetQuery(con, sprintf("EXPLAIN SELECT SUM(age), MIN(lwt) FROM (%s) AS q", query))[[1]]
  expect_true(any(grepl("Parallel", plan)))
  for (case in list(list(low ~ age + lwt + race + smoke, binomial()), list(ftv ~ age + race, poisson()))) {
    expect_same_glm(dornel_glm(case[[1]], con, case[[2]], query = query, pushdown = TRUE), glm(case[[1]], case[[2]], d),
                    paste(deparse1(case[[1]]), case[[2]]$family))
  }
})

test_that("in PostgreSQL the iterations over a join read its columns from a table made once, dropped after, or compute them where none can be made", {
  con <- postgres_connection()
  d <- transform(MASS::birthwt, race = c("white", "black", "other")[race])
  DBI::dbWriteTable(con, "birthwt", d[setdiff(names(d), "lwt")], overwrite = TRUE, temporary = TRUE)
  DBI::dbWriteTable(con, "mothers", data.frame(id = seq_len(nrow(d)), lwt = d$lwt), overwrite = TRUE, temporary = TRUE)
  query <- "SELECT b.*, m.lwt FROM (SELECT *, ROW_NUMBER() OVER () AS id FROM birthwt) AS b JOIN mothers AS m ON b.id = m.id"
  stored <- function() DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM pg_tables WHERE tablename LIKE 'dornel_coded_%'")$n
  before <- stored()
  theirs <- glm(low ~ age + lwt + race + smoke, binomial(), d)
  expect_silent(ours <- dornel_glm(low ~ age + lwt + race + smoke, con, binomial(), query = query, pushdown = TRUE))
  expect_same_glm(ours, theirs, "a join")
  expect_equal(stored(), before)
  # A read-only session: said, and the same fit from the query.
  DBI::dbExecute(con, "SET default_transaction_read_only = on")
  withr::defer(DBI::dbExecute(con, "SET default_transaction_read_only = off"))
  expect_message(read_only <- dornel_glm(low ~ age + lwt + race + smoke, con, binomial(), query = query, pushdown = TRUE),
                 "could not be stored in a table for the iterations .*read-only.*each iteration computes them from the query",
                 class = "dornel_no_stored_columns")
  expect_same_glm(read_only, theirs, "read-only")
})
