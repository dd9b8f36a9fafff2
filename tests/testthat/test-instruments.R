# Two-stage least squares: ivreg's answers (AER's ivreg(), the factors as
# dummy columns where there are fixed effects) and fixest's, on AER's
# CigarettesSW and on Card's returns to schooling (three endogenous
# columns), from every source.

cigarettes <- function() {
  data("CigarettesSW", package = "AER", envir = environment())
  d <- CigarettesSW
  d$rprice <- d$price / d$cpi
  d$rincome <- d$income / d$population / d$cpi
  d$tdiff <- (d$taxs - d$tax) / d$cpi
  d$lpacks <- log(d$packs)
  d$lrprice <- log(d$rprice)
  d$lrincome <- log(d$rincome)
  d$taxcpi <- d$tax / d$cpi
  d
}

# Our fit against ivreg's: coefficients, classical and robust covariances,
# sigma, degrees of freedom, residuals and the summary's diagnostics.
expect_ivreg <- function(ours, theirs, label, clusters = list()) {
  names <- names(coef(ours))
  expect_equal(coef(ours), coef(theirs)[names], tolerance = 1e-10, label = label)
  expect_equal(vcov(ours), vcov(theirs)[names, names], tolerance = 1e-10, label = label)
  expect_equal(sigma(ours), theirs$sigma, tolerance = 1e-10, label = label)
  expect_equal(df.residual(ours), theirs$df.residual, label = label)
  expect_equal(unname(residuals(ours)), unname(residuals(theirs)), tolerance = 1e-8, label = label)
  expect_equal(unname(fitted(ours)), unname(fitted(theirs)), tolerance = 1e-10, label = label)
  expect_equal(summary(ours, diagnostics = TRUE)$diagnostics, summary(theirs, diagnostics = TRUE)$diagnostics,
               tolerance = 1e-9, label = label)
  for (type in c("HC0", "HC1", "HC2", "HC3")) {
    expect_equal(vcov(ours, type = type), sandwich::vcovHC(theirs, type = type)[names, names], tolerance = 1e-9,
                 label = paste(label, type))
  }
  expect_equal(unname(hatvalues(ours)), unname(hatvalues(theirs)), tolerance = 1e-9, label = label)
  for (cluster in clusters) {
    expect_equal(vcov(ours, type = "CL", cluster = cluster), sandwich::vcovCL(theirs, cluster = cluster, type = "HC1")[names, names],
                 tolerance = 1e-9, label = paste(label, deparse1(cluster)))
  }
}

test_that("two-stage least squares equals ivreg on CigarettesSW, without fixed effects and with state and state + year", {
  skip_if_not_installed("AER")
  d <- cigarettes()
  cases <- list(
    list(ours = log(packs) ~ log(rincome) | log(rprice) ~ tdiff + I(tax / cpi),
         theirs = log(packs) ~ log(rprice) + log(rincome) | log(rincome) + tdiff + I(tax / cpi)),
    list(ours = log(packs) ~ log(rincome) | state | log(rprice) ~ tdiff + I(tax / cpi),
         theirs = log(packs) ~ log(rprice) + log(rincome) + state | log(rincome) + tdiff + I(tax / cpi) + state),
    list(ours = log(packs) ~ log(rincome) | state + year | log(rprice) ~ tdiff + I(tax / cpi),
         theirs = log(packs) ~ log(rprice) + log(rincome) + state + year | log(rincome) + tdiff + I(tax / cpi) + state + year)
  )
  for (case in cases) {
    label <- deparse1(case$ours)
    ours <- dornel_lm(case$ours, d)
    expect_s3_class(ours, "dornel_iv")
    expect_ivreg(ours, AER::ivreg(case$theirs, data = d), label, clusters = list(~ state, ~ state + year))
  }
  # Exactly identified: Sargan has no statistic.
  exact <- dornel_lm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff, d)
  expect_ivreg(exact, AER::ivreg(log(packs) ~ log(rprice) + log(rincome) | log(rincome) + tdiff, data = d), "exactly identified")
  expect_true(is.na(summary(exact, diagnostics = TRUE)$diagnostics["Sargan", "statistic"]))
  # Weights, and no exogenous regressors but the intercept.
  weighted <- dornel_lm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff + I(tax / cpi), d, weights = population)
  theirs <- AER::ivreg(log(packs) ~ log(rprice) + log(rincome) | log(rincome) + tdiff + I(tax / cpi), data = d, weights = population)
  expect_equal(coef(weighted), coef(theirs)[names(coef(weighted))], tolerance = 1e-10)
  expect_equal(vcov(weighted), vcov(theirs)[names(coef(weighted)), names(coef(weighted))], tolerance = 1e-10)
  expect_equal(vcov(weighted, type = "HC1"), sandwich::vcovHC(theirs, type = "HC1")[names(coef(weighted)), names(coef(weighted))],
               tolerance = 1e-9)
  expect_equal(summary(weighted, diagnostics = TRUE)$diagnostics, summary(theirs, diagnostics = TRUE)$diagnostics, tolerance = 1e-9)
  expect_error(vcov(weighted, type = "HC3"), "HC0", class = "dornel_not_supported")
  expect_error(hatvalues(weighted), "weighted", class = "dornel_not_supported")
  only <- dornel_lm(log(packs) ~ 1 | log(rprice) ~ tdiff + I(tax / cpi), d)
  expect_ivreg(only, AER::ivreg(log(packs) ~ log(rprice) | tdiff + I(tax / cpi), data = d), "intercept only")
})

test_that("two endogenous columns: Mroz's working women (PSID1976) equal ivreg, and fixest with and without fixed effects", {
  skip_if_not_installed("AER")
  data("PSID1976", package = "AER", envir = environment())
  m <- PSID1976[PSID1976$participation == "yes", ]
  ours <- dornel_lm(log(wage) ~ experience + I(experience^2) | education + hours ~ meducation + feducation + heducation + youngkids, m)
  theirs <- AER::ivreg(log(wage) ~ education + hours + experience + I(experience^2) |
                         meducation + feducation + heducation + youngkids + experience + I(experience^2), data = m)
  expect_ivreg(ours, theirs, "PSID1976", clusters = list(~ city, ~ city + oldkids))
  expect_identical(rownames(summary(ours, diagnostics = TRUE)$diagnostics),
                   c("Weak instruments (education)", "Weak instruments (hours)", "Wu-Hausman", "Sargan"))
  skip_if_not_installed("fixest")
  for (formula in list(log(wage) ~ experience + I(experience^2) | education + hours ~ meducation + feducation + heducation + youngkids,
                       log(wage) ~ experience | city | education + hours ~ meducation + feducation + heducation + youngkids,
                       log(wage) ~ experience | city + oldkids | education + hours ~ meducation + feducation + heducation)) {
    label <- deparse1(formula)
    ours <- dornel_lm(formula, transform(m, oldkids = factor(oldkids)))
    theirs <- fixest::feols(formula, m, vcov = "iid", fixef.rm = "none")
    # fixest puts the endogenous columns first, ours last.
    endogenous <- grep("^fit_", names(coef(theirs)))
    order <- c(seq_along(coef(theirs))[-endogenous], endogenous)
    fixest_matrix <- function(V) unname(V[order, order])
    expect_equal(unname(coef(ours)), unname(coef(theirs)[order]), tolerance = 1e-10, label = label)
    expect_equal(unname(vcov(ours)), fixest_matrix(vcov(theirs)), tolerance = 1e-10, label = label)
    expect_equal(unname(vcov(ours, type = "HC1")), fixest_matrix(vcov(theirs, vcov = "hetero")), tolerance = 1e-9, label = label)
    # fixest's first-stage F, Wu-Hausman and Sargan.
    stats <- fixest::fitstat(theirs, ~ ivf + wh + sargan)
    diagnostics <- summary(ours, diagnostics = TRUE)$diagnostics
    expect_equal(unname(diagnostics[1:2, "statistic"]), unname(vapply(stats[grep("^ivf", names(stats))], `[[`, 1, "stat")),
                 tolerance = 1e-9, label = label)
    expect_equal(diagnostics["Wu-Hausman", "statistic"], stats$wh$stat, tolerance = 1e-9, label = label)
    expect_equal(diagnostics["Sargan", "statistic"], stats$sargan$stat, tolerance = 1e-9, label = label)
    # The Wald test of the slopes (the fixed effects not among them).
    expect_equal(summary(ours)$waldtest[[1L]], fixest::fitstat(theirs, ~ wald)$wald$stat, tolerance = 1e-9, label = label)
  }
})

test_that("from CSV chunks, statistics added up, SQLite and PostgreSQL (pushed down) the fit is the data frame's", {
  skip_if_not_installed("AER")
  d <- cigarettes()
  d$year <- as.character(d$year)
  d$state <- as.character(d$state)
  formula <- lpacks ~ lrincome | state + factor(year) | lrprice ~ tdiff + taxcpi
  whole <- dornel_lm(formula, d)
  check <- function(ours, label) {
    expect_equal(coef(ours), coef(whole), tolerance = 1e-10, label = label)
    expect_equal(vcov(ours), vcov(whole), tolerance = 1e-10, label = label)
    expect_equal(summary(ours, diagnostics = TRUE)$diagnostics, summary(whole, diagnostics = TRUE)$diagnostics,
                 tolerance = 1e-9, label = label)
    expect_equal(vcov(ours, type = "CL", cluster = ~ state), vcov(whole, type = "CL", cluster = ~ state), tolerance = 1e-9,
                 label = label)
  }
  columns <- c("lpacks", "lrincome", "lrprice", "tdiff", "taxcpi", "state", "year")
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d[columns], path, row.names = FALSE)
  check(dornel_lm(formula, path, chunk_rows = 17), "CSV in chunks of 17 rows")
  halves <- in_parts(d[columns], 2)
  check(fit_stats(model_stats(formula, halves[[1]]) + model_stats(formula, halves[[2]]), data = halves), "statistics added up")
  old_plan <- future::plan(future::multisession, workers = 2)
  check(dornel_lm(formula, halves), "two workers")
  future::plan(old_plan)
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    folder <- withr::local_tempdir()
    for (i in 1:2) nanoparquet::write_parquet(halves[[i]], file.path(folder, sprintf("part-%d.parquet", i)))
    check(dornel_lm(formula, parquet_source(folder), chunk_rows = 20), "Parquet parts")
  }
  lite <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(lite))
  DBI::dbWriteTable(lite, "cigarettes", d[columns])
  check(dornel_lm(formula, lite, query = "SELECT * FROM cigarettes", pushdown = TRUE), "SQLite")
  pg <- postgres_connection()
  DBI::dbWriteTable(pg, "dornel_cigarettes_iv", d[columns], overwrite = TRUE)
  on.exit(DBI::dbRemoveTable(pg, "dornel_cigarettes_iv"), add = TRUE, after = FALSE)
  check(dornel_lm(formula, pg, query = "SELECT * FROM dornel_cigarettes_iv", pushdown = TRUE), "PostgreSQL")
  plain <- lpacks ~ lrincome | lrprice ~ tdiff + taxcpi
  expect_equal(coef(dornel_lm(plain, pg, query = "SELECT * FROM dornel_cigarettes_iv", pushdown = TRUE)), coef(dornel_lm(plain, d)),
               tolerance = 1e-10)
})

test_that("predictions, anova() of nested fits, confint(), tidy(), glance() and car's tests are ivreg's", {
  skip_if_not_installed("AER")
  d <- cigarettes()
  ours <- dornel_lm(log(packs) ~ log(rincome) + year | log(rprice) ~ tdiff + I(tax / cpi), d)
  theirs <- AER::ivreg(log(packs) ~ log(rprice) + log(rincome) + year | log(rincome) + year + tdiff + I(tax / cpi), data = d)
  new <- d[c(3, 50, 90), ]
  expect_equal(unname(predict(ours, new)), unname(predict(theirs, new)), tolerance = 1e-10)
  # Standard errors of the fitted values, x' V x with ivreg's covariance,
  # the fixed effects' part included (ivreg with the factors as dummies).
  regressors <- model.matrix(theirs, component = "regressors")
  expect_equal(unname(predict(ours, new, se.fit = TRUE)$se.fit),
               unname(sqrt(rowSums((regressors[c(3, 50, 90), ] %*% vcov(theirs)) * regressors[c(3, 50, 90), ]))), tolerance = 1e-9)
  absorbed <- dornel_lm(log(packs) ~ log(rincome) | state + year | log(rprice) ~ tdiff + I(tax / cpi), d)
  dummies <- AER::ivreg(log(packs) ~ log(rprice) + log(rincome) + state + year | log(rincome) + tdiff + I(tax / cpi) + state + year,
                        data = d)
  X <- model.matrix(dummies, component = "regressors")
  expect_equal(unname(predict(absorbed, d, se.fit = TRUE)$se.fit), unname(sqrt(rowSums((X %*% vcov(dummies)) * X))), tolerance = 1e-8)
  # Columns only the instruments use may be left out.
  expect_equal(predict(ours, new[c("rincome", "rprice", "year")]), predict(ours, new), tolerance = 1e-12)
  for (component in c("projected", "regressors", "instruments")) {
    matrix <- model.matrix(ours, component = component)
    expect_equal(matrix, model.matrix(theirs, component = component)[, colnames(matrix)], tolerance = 1e-10, ignore_attr = TRUE,
                 label = component)
  }
  small <- dornel_lm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff + I(tax / cpi), d)
  small_theirs <- AER::ivreg(log(packs) ~ log(rprice) + log(rincome) | log(rincome) + tdiff + I(tax / cpi), data = d)
  expect_equal(as.data.frame(anova(small, ours)), as.data.frame(anova(small_theirs, theirs)), tolerance = 1e-10,
               ignore_attr = TRUE)
  names <- names(coef(ours))
  # t intervals, as the summary's tests (AER's confint() of an ivreg fit is normal).
  expect_equal(confint(ours), lmtest::coefci(theirs, df = theirs$df.residual)[names, ], tolerance = 1e-10)
  tidied <- tidy(ours, conf.int = TRUE)
  expect_equal(tidied$std.error, unname(sqrt(diag(vcov(theirs)))[match(names, names(coef(theirs)))]), tolerance = 1e-10)
  expect_equal(tidied$p.value, unname(summary(theirs)$coefficients[names, 4L]), tolerance = 1e-8)
  expect_equal(unlist(glance(ours)[c("r.squared", "adj.r.squared", "sigma", "statistic", "p.value", "df.residual")]),
               unlist(broom::glance(theirs)[c("r.squared", "adj.r.squared", "sigma", "statistic", "p.value", "df.residual")]),
               tolerance = 1e-9)
  expect_equal(summary(ours)$waldtest[1:2], summary(theirs)$waldtest[1:2], tolerance = 1e-9)
  skip_if_not_installed("car")
  expect_equal(car::linearHypothesis(ours, "log(rincome) = 0")$F, car::linearHypothesis(theirs, "log(rincome) = 0")$F,
               tolerance = 1e-9)
  expect_equal(car::Anova(ours)[names(coef(ours))[-1L], ], car::Anova(theirs)[names(coef(ours))[-1L], ], tolerance = 1e-9)
  expect_equal(unclass(lmtest::coeftest(ours)), unclass(lmtest::coeftest(theirs))[names, ], tolerance = 1e-9, ignore_attr = TRUE)
  # lmtest's waldtest() drops an exogenous regressor by update().
  expect_equal(as.data.frame(lmtest::waldtest(ours, . ~ . - year)), as.data.frame(lmtest::waldtest(theirs, small_theirs)),
               tolerance = 1e-9, ignore_attr = TRUE)
  expect_equal(lmtest::waldtest(ours, small, test = "F")$F, lmtest::waldtest(theirs, small_theirs, test = "F")$F, tolerance = 1e-9)
  expect_output(print(summary(ours, diagnostics = TRUE)), "Weak instruments")
  expect_output(print(ours), "log(rincome) + year | log(rprice) ~ tdiff + I(tax/cpi)", fixed = TRUE)
})

test_that("modelsummary tabulates an instrumental-variables fit", {
  skip_if_not_installed("AER")
  skip_if_not_installed("modelsummary")
  d <- cigarettes()
  ours <- dornel_lm(log(packs) ~ log(rincome) | state | log(rprice) ~ tdiff + I(tax / cpi), d)
  table <- modelsummary::modelsummary(list(IV = ours), output = "data.frame", gof_map = c("nobs", "r.squared"))
  expect_true("log(rprice)" %in% table$term)
  expect_true(any(grepl(format(round(coef(ours)[["log(rprice)"]], 3), nsmall = 3), table$IV, fixed = TRUE)))
})

test_that("instruments that cannot identify the model, and what two-stage least squares does not have, are classed errors", {
  skip_if_not_installed("AER")
  d <- cigarettes()
  d$tdiff2 <- 2 * d$tdiff - d$lrincome
  d$state_code <- as.integer(d$state)
  errors <- list(
    list(call = quote(dornel_lm(lpacks ~ lrincome | lrprice + lrincome ~ tdiff, d)), class = "dornel_bad_formula",
         message = "both endogenous and exogenous"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | lrprice + taxcpi ~ tdiff, d)), class = "dornel_not_identifiable",
         message = "under-identified: 2 endogenous columns (lrprice, taxcpi) and 1 excluded instrument (tdiff)"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | lrprice ~ tdiff + tdiff2, d)), class = "dornel_not_identifiable",
         message = "'tdiff2' (an instrument) is a linear combination"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | state | lrprice ~ tdiff + state_code, d)), class = "dornel_not_identifiable",
         message = "or of the fixed effects"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | lrprice ~ tdiff, d, lambda = 1)), class = "dornel_bad_argument",
         message = "`lambda` must be 0"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | taxcpi | lrprice ~ tdiff, d)), class = "dornel_not_supported",
         message = "not with a second block of numeric columns"),
    list(call = quote(dornel_lm(lpacks ~ lrincome | a | b | lrprice ~ tdiff, d)), class = "dornel_bad_formula",
         message = "y ~ exog | fe | endog ~ inst"),
    list(call = quote(dornel_glm(packs ~ lrincome | lrprice ~ tdiff, d, family = poisson())), class = "dornel_not_supported",
         message = "dornel_glm() has no instruments")
  )
  for (case in errors) {
    error <- caught(eval(case$call))
    expect_true(inherits(error, case$class), label = deparse1(case$call))
    expect_true(grepl(case$message, conditionMessage(error), fixed = TRUE), label = paste(deparse1(case$call), conditionMessage(error)))
  }
  fit <- dornel_lm(lpacks ~ lrincome | lrprice ~ tdiff + taxcpi, d)
  for (call in list(quote(logLik(fit)), quote(AIC(fit)), quote(rstandard(fit)), quote(cooks.distance(fit)))) {
    expect_error(eval(call), class = "dornel_error", label = deparse1(call))
  }
  expect_error(summary(fit, vcov = "HC1", diagnostics = TRUE), "classical", class = "dornel_not_supported")
  expect_error(update(fit, . ~ . + lrincome), "changes no exogenous regressor", class = "dornel_not_supported")
  expect_error(update(fit, . ~ . + lrprice), "both endogenous and exogenous", class = "dornel_bad_formula")
  expect_error(update(fit, lpacks ~ . | lrprice ~ tdiff), "whole new formula", class = "dornel_not_supported")
  expect_equal(coef(update(fit, lpacks ~ lrincome | lrprice ~ tdiff)), coef(dornel_lm(lpacks ~ lrincome | lrprice ~ tdiff, d)))
  # ivreg's own formula is a two-block model here.
  expect_s3_class(dornel_lm(lpacks ~ lrprice + lrincome | tdiff + taxcpi, d), "dornel_ls")
})

test_that("where the statistics would keep too few digits, the first stage comes from a QR pass over the data, as accurate as ivreg's", {
  skip_if_not_installed("AER")
  set.seed(1)
  n <- 2000
  d <- data.frame(z = runif(n, 10, 11), w = runif(n, 10, 11), e = rnorm(n))
  d$x <- d$z + d$w + d$e + rnorm(n)
  d$y <- 1 + d$x + d$z^2 + d$z^3 / 10 + d$e + rnorm(n)
  formula <- y ~ z + I(z^2) + I(z^3) | x ~ w + I(w^2)
  theirs <- AER::ivreg(y ~ z + I(z^2) + I(z^3) + x | z + I(z^2) + I(z^3) + w + I(w^2), data = d)
  expect_error(fit_stats(model_stats(formula, d)), "no correct digits", class = "dornel_too_few_digits")
  expect_warning(expect_message(ours <- dornel_lm(formula, d), "QR pass", class = "dornel_qr_pass"), class = "dornel_few_digits")
  expect_true(ours$from_qr_pass)
  # The claimed digits are a bound: the fit keeps more.
  expect_equal(coef(ours), coef(theirs)[names(coef(ours))], tolerance = 10^-ours$digits)
  expect_equal(coef(ours), coef(theirs)[names(coef(ours))], tolerance = 1e-7)
  expect_equal(vcov(ours), vcov(theirs)[names(coef(ours)), names(coef(ours))], tolerance = 1e-6)
})

test_that("an endogenous interaction with an exogenous column is endogenous, however the formula orders its variables", {
  skip_if_not_installed("AER")
  d <- cigarettes()
  ours <- dornel_lm(lpacks ~ lrincome | lrprice + lrprice:lrincome ~ tdiff + taxcpi + tdiff:lrincome, d)
  theirs <- AER::ivreg(lpacks ~ lrincome + lrprice + lrincome:lrprice | lrincome + tdiff + taxcpi + tdiff:lrincome, data = d)
  expect_equal(unname(coef(ours)), unname(coef(theirs)), tolerance = 1e-10)
  expect_equal(unname(vcov(ours)), unname(vcov(theirs)), tolerance = 1e-10)
})
