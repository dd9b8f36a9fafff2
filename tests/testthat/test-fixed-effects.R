# Fixed effects of several factors (y ~ x | g + h + ...): lm()'s slopes with
# the factors as dummies, and fixest's, from statistics on any source.

guns <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Guns", package = "AER", envir = env)
  env$Guns
}

# Workers, firms and years at random (levels without rows dropped): with
# few rows a worker, singletons, and a year's level that they alias.
worker_firm_year <- function(n, workers, firms, years) {
  set.seed(6)
  d <- data.frame(worker = factor(sample(seq_len(workers), n, TRUE)), firm = factor(sample(seq_len(firms), n, TRUE)),
                  year = factor(sample(seq_len(years), n, TRUE)), x = rnorm(n), z = rnorm(n))
  d$y <- d$x - d$z + rnorm(workers)[d$worker] + rnorm(firms)[d$firm] + rnorm(n)
  droplevels(d)
}

# Our fit against lm() with the factors as dummies: slopes, their standard
# errors, sigma, the residual degrees of freedom, fitted values and residuals.
expect_lm_fixed_effects <- function(ours, theirs, label, values = TRUE) {
  slopes <- names(coef(ours))
  expect_equal(coef(ours), coef(theirs)[slopes], tolerance = 1e-9, label = label)
  expect_equal(sqrt(diag(vcov(ours))), sqrt(diag(vcov(theirs)))[slopes], tolerance = 1e-8, label = label)
  expect_equal(sigma(ours), sigma(theirs), tolerance = 1e-10, label = label)
  expect_identical(df.residual(ours), as.numeric(df.residual(theirs)), label = label)
  expect_equal(nobs(ours), nobs(theirs), label = label)
  if (values) {
    expect_equal(unname(fitted(ours)), unname(fitted(theirs)), tolerance = 1e-10, label = label)
    expect_equal(unname(residuals(ours)), unname(residuals(theirs)), tolerance = 1e-8, label = label)
  }
}

test_that("two, three and four factors give lm()'s slopes with the factors as dummies, on real data", {
  g <- guns()
  g$region <- factor(substr(as.character(g$state), 1, 1)) # nested in state: counted once
  g$w <- g$population
  cases <- list(
    list(quote(log(violent) ~ law + prisoners + density + income | state + year), NULL),
    list(quote(log(violent) ~ law + prisoners + density | state + year), quote(w)),
    list(quote(log(murder) ~ law + afam + cauc | state + year + region), NULL),
    # Weighted, the nested factor's levels are aliased up to rounding.
    list(quote(log(murder) ~ law + afam | state + year + region), quote(w))
  )
  for (case in cases) {
    formula <- case[[1L]]
    label <- paste(deparse1(formula), deparse1(case[[2L]]))
    dummies <- formula
    dummies[[3L]] <- call("+", formula[[3L]][[2L]], formula[[3L]][[3L]])
    ours <- eval(bquote(dornel_lm(.(formula), g, weights = .(case[[2L]]))))
    theirs <- eval(bquote(lm(.(dummies), g, weights = .(case[[2L]]))))
    expect_lm_fixed_effects(ours, theirs, label)
    expect_equal(summary(ours)$r.squared, summary(theirs)$r.squared, tolerance = 1e-10, label = label)
  }
  # A subset, an offset and na.exclude, as lm() takes them.
  g$violent[c(5, 80)] <- NA
  ours <- dornel_lm(log(violent) ~ law + prisoners | state + year, g, subset = year != "1990", offset = income / 1e4,
                    na.action = na.exclude)
  theirs <- lm(log(violent) ~ law + prisoners + state + year, g, subset = year != "1990", offset = income / 1e4,
               na.action = na.exclude)
  expect_lm_fixed_effects(ours, theirs, "subset, offset, na.exclude", values = FALSE)
  expect_equal(residuals(ours), residuals(theirs), tolerance = 1e-8)
  new <- g[g$year != "1990", ][1:20, ]
  expect_equal(predict(ours, new), predict(theirs, new), tolerance = 1e-10)
  # Grunfeld's investment panel, firm + year.
  env <- new.env()
  utils::data("Grunfeld", package = "AER", envir = env)
  expect_lm_fixed_effects(dornel_lm(invest ~ value + capital | firm + factor(year), env$Grunfeld),
                          lm(invest ~ value + capital + firm + factor(year), env$Grunfeld), "Grunfeld")
})

test_that("a slope that the factors explain is aliased, and components are counted as lm() counts them", {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("PSID7682", package = "AER", envir = env)
  psid <- env$PSID7682
  # Experience rises by one a year for everyone: id + year explain it.
  expect_message(ours <- dornel_lm(log(wage) ~ experience + I(experience^2) + weeks + occupation | id + year, psid),
                 "aliased column, coefficient set to NA: experience", class = "dornel_aliased")
  theirs <- lm(log(wage) ~ I(experience^2) + weeks + occupation + id + year, psid)
  expect_true(is.na(coef(ours)[["experience"]]))
  expect_equal(coef(ours)[-1L], coef(theirs)[names(coef(ours))[-1L]], tolerance = 1e-9)
  expect_identical(df.residual(ours), as.numeric(df.residual(theirs)))
  # Two groups of levels that no row joins: one reference level each.
  set.seed(1)
  n <- 400
  d <- data.frame(g = factor(c(sample(1:10, n / 2, TRUE), sample(11:20, n / 2, TRUE))),
                  h = factor(c(sample(1:5, n / 2, TRUE), sample(6:9, n / 2, TRUE))), x = rnorm(n))
  d$y <- d$x + as.integer(d$g) / 10 + rnorm(n)
  expect_lm_fixed_effects(dornel_lm(y ~ x | g + h, d), lm(y ~ x + g + h, d), "two components")
})

test_that("several factors' statistics from chunks, CSV files, two workers and their merge are the data frame's, levels found as the chunks come", {
  g <- guns()
  g <- g[order(g$state, decreasing = TRUE), ] # each chunk brings states that earlier ones lack
  formula <- log(violent) ~ law + prisoners + density | state + year
  whole <- dornel_lm(formula, g)
  files <- vapply(1:2, function(i) tempfile(fileext = ".csv"), "")
  halves <- split(g, rep(1:2, c(600, nrow(g) - 600)))
  for (i in 1:2) utils::write.csv(halves[[i]], files[i], row.names = FALSE)
  levels <- list(state = levels(g$state), year = levels(g$year))
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  text <- function(frame) transform(frame, state = as.character(state), year = as.character(year))
  cases <- list(chunks = dornel_lm(formula, g, chunk_rows = 100),
                text_chunks = dornel_lm(formula, text(g), chunk_rows = 100),
                csv = dornel_lm(formula, csv_source(files, colClasses = c(year = "character"), memory = 0), chunk_rows = 200),
                csv_levels = dornel_lm(formula, csv_source(files, colClasses = c(year = "character")), levels = levels, chunk_rows = 200),
                workers = dornel_lm(formula, lapply(unname(halves), text)),
                workers_levels = dornel_lm(formula, unname(halves), levels = levels))
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    folder <- tempfile()
    dir.create(folder)
    for (i in 1:2) nanoparquet::write_parquet(text(halves[[i]]), file.path(folder, sprintf("part-%d.parquet", i)))
    cases$parquet <- dornel_lm(formula, parquet_source(folder), chunk_rows = 100)
  }
  future::plan(future::sequential)
  for (name in names(cases)) {
    expect_equal(coef(cases[[name]]), coef(whole), tolerance = 1e-10, label = name)
    expect_equal(vcov(cases[[name]]), vcov(whole), tolerance = 1e-9, label = name)
    expect_identical(df.residual(cases[[name]]), df.residual(whole), label = name)
    # Text levels sorted as factor() sorts them, whatever order the chunks
    # brought them in: the effects are the data frame's.
    expect_equal(group_effects(cases[[name]]), group_effects(whole), tolerance = 1e-8, label = name)
  }
  merged <- fit_stats(model_stats(formula, halves[[1L]], levels = levels) + model_stats(formula, halves[[2L]], levels = levels))
  expect_equal(coef(merged), coef(whole), tolerance = 1e-10)
  # Statistics built apart, each knowing only its own groups, merge too.
  apart <- fit_stats(model_stats(formula, text(halves[[1L]])) + model_stats(formula, text(halves[[2L]])))
  expect_equal(coef(apart), coef(whole), tolerance = 1e-10)
  expect_equal(group_effects(apart), group_effects(whole), tolerance = 1e-8)
  one <- log(violent) ~ law + prisoners | state
  expect_equal(coef(fit_stats(model_stats(one, text(halves[[1L]])) + model_stats(one, text(halves[[2L]])), lambda = "reml")),
               coef(dornel_lm(one, g, lambda = "reml")), tolerance = 1e-6)
  # factor() of numeric identifiers: levels found as the chunks come are
  # sorted as numbers, as factor() sorts the whole column's.
  numbers <- transform(g, id = as.integer(state) * 10L, period = as.integer(as.character(year)))
  by_numbers <- log(violent) ~ law + prisoners + density | factor(id) + factor(period)
  whole <- dornel_lm(by_numbers, numbers)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(numbers, path, row.names = FALSE)
  for (chunked in list(dornel_lm(by_numbers, numbers, chunk_rows = 100), dornel_lm(by_numbers, csv_source(path, memory = 0), chunk_rows = 100))) {
    expect_equal(coef(chunked), coef(whole), tolerance = 1e-10)
    expect_equal(group_effects(chunked), group_effects(whole), tolerance = 1e-8)
  }
})

test_that("one factor's groups are found as the chunks come too, for least squares, random intercepts and GLMs", {
  g <- guns()
  g <- g[order(g$state, decreasing = TRUE), ]
  g$state <- as.character(g$state)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(g, path, row.names = FALSE)
  fits <- list(
    lm = function(data, ...) dornel_lm(log(violent) ~ law + prisoners | state, data, ...),
    reml = function(data, ...) dornel_lm(log(violent) ~ law + prisoners | state, data, lambda = "reml", ...),
    poisson = function(data, ...) dornel_glm(round(murder) ~ law + log(population) | state, data, family = poisson(), ...)
  )
  for (name in names(fits)) {
    whole <- fits[[name]](g)
    for (chunked in list(fits[[name]](g, chunk_rows = 150), fits[[name]](csv_source(path, memory = 0), chunk_rows = 150))) {
      expect_equal(coef(chunked), coef(whole), tolerance = 1e-8, label = name)
      # (REML's variance ratio is found to about 7 digits.)
      expect_equal(vcov(chunked), vcov(whole), tolerance = 1e-6, label = name)
    }
  }
  # A level that a later chunk brings to a factor of the first block is
  # still refused: its columns are fixed by then.
  expect_error(dornel_lm(log(violent) ~ law + state, g, chunk_rows = 150), class = "dornel_unseen_level")
})

test_that("fixest's feols() gives the same slopes and classical errors, four factors included", {
  skip_if_not_installed("fixest")
  g <- guns()
  ours <- dornel_lm(log(violent) ~ law + prisoners + density + income | state + year, g)
  theirs <- fixest::feols(log(violent) ~ law + prisoners + density + income | state + year, g, vcov = "iid")
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-9)
  expect_equal(sqrt(diag(vcov(ours))), fixest::se(theirs), tolerance = 1e-8, ignore_attr = TRUE)
  env <- new.env()
  utils::data("trade", package = "fixest", envir = env)
  ours <- dornel_lm(log(Euros) ~ log(dist_km) | Origin + Destination + factor(Product) + factor(Year), env$trade)
  theirs <- fixest::feols(log(Euros) ~ log(dist_km) | Origin + Destination + Product + Year, env$trade, vcov = "iid")
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-10)
  expect_equal(sqrt(diag(vcov(ours))), fixest::se(theirs), tolerance = 1e-9, ignore_attr = TRUE)
  # fixest's g^h: one factor of the pairs of levels that occur, named as written.
  trade <- transform(env$trade, Year = factor(Year), Product = factor(Product))
  trade$Origin[c(2, 40)] <- NA
  formula <- log(Euros) ~ log(dist_km) | Origin^Year + Destination^Year + Product
  ours <- dornel_lm(formula, trade, chunk_rows = 5000)
  theirs <- fixest::feols(formula, trade, vcov = "iid", fixef.tol = 1e-10)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-10)
  expect_equal(nobs(ours), nobs(theirs))
  expect_identical(unique(group_effects(ours)$factor), c("Origin^Year", "Destination^Year", "Product"))
  expect_output(print(ours), "Origin^Year + Destination^Year + Product", fixed = TRUE)
  ppml <- dornel_glm(Euros ~ log(dist_km) | Origin^Year + Destination^Year, trade, family = poisson())
  expect_equal(coef(ppml), coef(fixest::fepois(Euros ~ log(dist_km) | Origin^Year + Destination^Year, trade, glm.tol = 1e-12)),
               tolerance = 1e-8)
})

test_that("every factor's effects are fixest's fixef(), up to its choice of reference levels, and give the fitted values", {
  g <- guns()
  ours <- dornel_lm(log(violent) ~ law + prisoners + density + income | state + year, g)
  effects <- group_effects(ours)
  expect_named(effects, c("factor", "group", "effect", "std.error"))
  expect_identical(effects$factor, rep(c("state", "year"), c(nlevels(g$state), nlevels(g$year))))
  expect_identical(effects$effect[effects$factor == "year"][1L], 0)
  # Each row's fitted value is its slopes' part plus its levels' effects.
  of <- function(f, levels) effects$effect[effects$factor == f][match(as.character(levels), effects$group[effects$factor == f])]
  X <- as.matrix(g[, c("prisoners", "density", "income")])
  by_parts <- drop(cbind(g$law == "yes", X) %*% coef(ours)) + of("state", g$state) + of("year", g$year)
  expect_equal(unname(fitted(ours)), unname(by_parts), tolerance = 1e-10)
  skip_if_not_installed("fixest")
  env <- new.env()
  utils::data("trade", package = "fixest", envir = env)
  trade <- env$trade
  ours <- group_effects(dornel_lm(log(Euros) ~ log(dist_km) | Origin + Destination + Product + Year,
                                  transform(trade, Product = factor(Product), Year = factor(Year))))
  theirs <- fixest::fixef(fixest::feols(log(Euros) ~ log(dist_km) | Origin + Destination + Product + Year, trade))
  # fixef() takes as reference the level of the data's first row: moved to
  # ours (each factor's first level), the first factor taking the shifts.
  shifts <- vapply(names(theirs)[-1L], function(f) theirs[[f]][[ours$group[ours$factor == f][1L]]], 1)
  for (f in names(theirs)) {
    moved <- if (f == "Origin") theirs[[f]] + sum(shifts) else theirs[[f]] - shifts[[f]]
    at <- ours$factor == f
    expect_equal(stats::setNames(ours$effect[at], ours$group[at])[names(moved)], moved, tolerance = 1e-8, label = f)
  }
})

test_that("robust and one-, two- and three-way clustered covariances are sandwich's for the fit with dummies, and fixest's", {
  skip_if_not_installed("sandwich")
  g <- guns()
  g$region <- substr(as.character(g$state), 1, 1)
  ours <- dornel_lm(log(violent) ~ law + prisoners + density + income | state + year, g, chunk_rows = 300)
  theirs <- lm(log(violent) ~ law + prisoners + density + income + state + year, g)
  slopes <- names(coef(ours))
  for (type in c("HC0", "HC1")) {
    expect_equal(vcov(ours, type = type), sandwich::vcovHC(theirs, type = type)[slopes, slopes], tolerance = 1e-8, label = type)
  }
  for (cluster in list(~ state, ~ state + year, ~ region + year + law)) {
    expect_equal(vcov(ours, type = "CL", cluster = cluster), sandwich::vcovCL(theirs, cluster = cluster)[slopes, slopes],
                 tolerance = 1e-8, label = deparse1(cluster))
  }
  weighted <- dornel_lm(log(violent) ~ law + prisoners | state + year, g, weights = population)
  expect_equal(vcov(weighted, type = "CL", cluster = ~ state + year),
               sandwich::vcovCL(lm(log(violent) ~ law + prisoners + state + year, g, weights = population),
                                cluster = ~ state + year)[c("lawyes", "prisoners"), c("lawyes", "prisoners")], tolerance = 1e-8)
  # Multi-way clusters for fits without fixed effects, and GLMs, too.
  expect_equal(vcov(dornel_lm(mpg ~ wt + hp, mtcars), type = "CL", cluster = ~ cyl + gear),
               sandwich::vcovCL(lm(mpg ~ wt + hp, mtcars), cluster = ~ cyl + gear), tolerance = 1e-8)
  expect_equal(vcov(dornel_glm(am ~ wt, mtcars, family = binomial()), type = "CL", cluster = ~ cyl + gear),
               sandwich::vcovCL(glm(am ~ wt, binomial(), mtcars), cluster = ~ cyl + gear), tolerance = 1e-8)
  # fixest's, with its small-sample factor set to sandwich's (every level
  # counted, each term's own number of clusters); its demeaning stops at
  # about 8 digits.
  skip_if_not_installed("fixest")
  fe <- fixest::feols(log(violent) ~ law + prisoners + density + income | state + year, g)
  same <- fixest::ssc(adj = TRUE, fixef.K = "full", cluster.adj = TRUE, cluster.df = "conventional")
  bare <- function(v) matrix(unclass(v), nrow(v))
  expect_equal(bare(vcov(ours, type = "CL", cluster = ~ state + year)), bare(vcov(fe, vcov = ~ state + year, ssc = same)),
               tolerance = 1e-6)
  expect_equal(bare(vcov(ours, type = "HC1")), bare(vcov(fe, vcov = "hetero", ssc = same)), tolerance = 1e-6)
})

test_that("Poisson and logistic GLMs with several factors are glm()'s with the factors as dummies, from any source, and fixest's", {
  g <- guns()
  g$deaths <- round(g$murder * g$population)
  g$high <- as.integer(g$violent > stats::median(g$violent))
  g$region <- factor(substr(as.character(g$state), 1, 1))
  cases <- list(
    list(deaths ~ law + log(income) + density | state + year, poisson(), NULL),
    list(deaths ~ law + density + offset(log(population)) | state + year, poisson(), NULL),
    list(high ~ law + log(income) + density | region + year, binomial(), quote(1 + (law == "yes")))
  )
  files <- vapply(1:2, function(i) tempfile(fileext = ".csv"), "")
  halves <- split(g[order(g$state), ], rep(1:2, c(600, nrow(g) - 600)))
  for (i in 1:2) utils::write.csv(halves[[i]], files[i], row.names = FALSE)
  for (case in cases) {
    formula <- case[[1L]]
    label <- deparse1(formula)
    dummies <- formula
    dummies[[3L]] <- call("+", formula[[3L]][[2L]], formula[[3L]][[3L]])
    theirs <- eval(bquote(glm(.(dummies), case[[2L]], g, weights = .(case[[3L]]))))
    fit <- function(data, ...) eval(bquote(dornel_glm(.(formula), data, family = case[[2L]], weights = .(case[[3L]]), ...)))
    ours <- fit(g)
    slopes <- names(coef(ours))
    expect_equal(coef(ours), coef(theirs)[slopes], tolerance = 1e-9, label = label)
    expect_equal(sqrt(diag(vcov(ours))), sqrt(diag(vcov(theirs)))[slopes], tolerance = 1e-8, label = label)
    expect_equal(c(deviance(ours), AIC(ours), df.residual(ours), nobs(ours)),
                 c(deviance(theirs), AIC(theirs), df.residual(theirs), nobs(theirs)), tolerance = 1e-10, label = label)
    expect_equal(unname(fitted(ours)), unname(fitted(theirs)), tolerance = 1e-8, label = label)
    expect_equal(unname(predict(ours, g[1:20, ])), unname(predict(theirs, g[1:20, ])), tolerance = 1e-8, label = label)
    # Robust and one- and two-way clustered covariances: sandwich's with the dummies.
    expect_equal(vcov(ours, type = "HC1"), sandwich::vcovHC(theirs, type = "HC1")[slopes, slopes], tolerance = 1e-8, label = label)
    for (cluster in list(~ state, ~ state + year)) {
      expect_equal(vcov(ours, type = "CL", cluster = cluster), sandwich::vcovCL(theirs, cluster = cluster)[slopes, slopes],
                   tolerance = 1e-8, label = paste(label, deparse1(cluster)))
    }
    old_plan <- future::plan(future::multisession, workers = 2)
    sources <- list(chunks = fit(g, chunk_rows = 200),
                    csv = fit(csv_source(files, colClasses = c(year = "character"), memory = 0), chunk_rows = 200),
                    workers = fit(unname(halves)))
    future::plan(old_plan)
    for (name in names(sources)) {
      expect_equal(coef(sources[[name]]), coef(ours), tolerance = 1e-9, label = paste(label, name))
      expect_equal(deviance(sources[[name]]), deviance(ours), tolerance = 1e-10, label = paste(label, name))
    }
  }
  skip_if_not_installed("fixest")
  expect_equal(coef(dornel_glm(deaths ~ law + log(income) + density | state + year, g, family = poisson())),
               coef(fixest::fepois(deaths ~ law + log(income) + density | state + year, g, glm.tol = 1e-12)), tolerance = 1e-9)
  expect_equal(coef(dornel_glm(high ~ law + log(income) + density | region + year, g, family = binomial())),
               coef(fixest::feglm(high ~ law + log(income) + density | region + year, g, family = binomial(), glm.tol = 1e-12)),
               tolerance = 1e-8)
})

test_that("PPML gravity with four factors on fixest's trade is glm()'s and fepois()'s", {
  skip_if_not_installed("fixest")
  env <- new.env()
  utils::data("trade", package = "fixest", envir = env)
  trade <- transform(env$trade, Product = factor(Product), Year = factor(Year))
  ours <- dornel_glm(Euros ~ log(dist_km) | Origin + Destination + Product + Year, trade, family = poisson())
  theirs <- glm(Euros ~ log(dist_km) + Origin + Destination + Product + Year, poisson(), trade)
  expect_equal(coef(ours), coef(theirs)["log(dist_km)"], tolerance = 1e-10)
  expect_equal(sqrt(diag(vcov(ours))), sqrt(diag(vcov(theirs)))["log(dist_km)"], tolerance = 1e-9)
  expect_equal(c(deviance(ours), df.residual(ours)), c(deviance(theirs), df.residual(theirs)), tolerance = 1e-10)
  fe <- fixest::fepois(Euros ~ log(dist_km) | Origin + Destination + Product + Year, env$trade, glm.tol = 1e-12)
  expect_equal(coef(ours), coef(fe), tolerance = 1e-9)
  expect_equal(deviance(ours), fe$deviance, tolerance = 1e-10)
})

test_that("what several factors do not take yet is refused by class", {
  set.seed(2)
  d <- data.frame(g = factor(sample(1:8, 200, TRUE)), h = factor(sample(1:4, 200, TRUE)), x = rnorm(200))
  d$y <- d$x + rnorm(200)
  fit <- dornel_lm(y ~ x | g + h, d)
  refused <- list(quote(dornel_lm(y ~ x | g + h, d, lambda = 1)), quote(dornel_lm(y ~ x | g + h, d, lambda = "reml")),
                  quote(dornel_glm(y > 0 ~ x | g + h, d, family = binomial(), start = c(0, 0))))
  for (call in refused) expect_error(eval(call), class = "dornel_not_supported", label = deparse1(call))
  # Leverages invert the equations of the factors but the largest densely.
  n <- 12000
  many <- data.frame(g = factor(sample(6000, n, TRUE)), h = factor(sample(4500, n, TRUE)), x = rnorm(n))
  many$y <- many$x + rnorm(n)
  wide <- dornel_lm(y ~ x | g + h, many)
  for (call in list(quote(hatvalues(wide)), quote(vcov(wide, type = "HC2")), quote(predict(wide, many[1:3, ], se.fit = TRUE)))) {
    expect_error(eval(call), "beyond the 4,000 that are inverted densely", class = "dornel_not_supported", label = deparse1(call))
  }
  expect_identical(dim(vcov(wide, type = "HC1")), c(1L, 1L))
})

test_that("hat values, HC2, HC3, influence measures and standard errors of predictions are lm()'s with the dummies", {
  skip_if_not_installed("sandwich")
  g <- guns()
  g$region <- factor(substr(as.character(g$state), 1, 1))
  panel <- worker_firm_year(900, 300, 200, 6) # singletons: leverage 1
  cases <- list(
    list(ours = quote(dornel_lm(log(violent) ~ law + prisoners + density | state + year, g, chunk_rows = 300)),
         theirs = quote(lm(log(violent) ~ law + prisoners + density + state + year, g)), data = g, moved = "year"),
    list(ours = quote(dornel_lm(log(violent) ~ law + prisoners | state + year + region, g, weights = population)),
         theirs = quote(lm(log(violent) ~ law + prisoners + state + year + region, g, weights = population)), data = g,
         moved = "year"),
    list(ours = quote(dornel_lm(y ~ x + z | worker + firm + year, panel)),
         theirs = quote(lm(y ~ x + z + worker + firm + year, panel)), data = panel, moved = "firm"))
  for (case in cases) {
    label <- deparse1(case$ours)
    ours <- eval(case$ours)
    theirs <- eval(case$theirs)
    slopes <- names(coef(ours))
    expect_equal(unname(hatvalues(ours)), unname(hatvalues(theirs)), tolerance = 1e-10, label = label)
    expect_identical(which(hatvalues(ours) == 1), which(hatvalues(theirs) == 1), label = label)
    measures <- list(rstandard = rstandard, rstudent = rstudent, cooks.distance = cooks.distance,
                     sigma = function(fit) influence(fit, do.coef = FALSE)$sigma)
    for (measure in names(measures)) {
      expect_equal(unname(measures[[measure]](ours)), unname(measures[[measure]](theirs)), tolerance = 1e-7,
                   label = paste(measure, label))
    }
    if (all(hatvalues(theirs) < 1)) {
      for (type in c("HC2", "HC3")) {
        expect_equal(vcov(ours, type = type), sandwich::vcovHC(theirs, type = type)[slopes, slopes], tolerance = 1e-8,
                     label = paste(type, label))
      }
    }
    # New data: the fitted rows, and rows whose pairs of levels no fitted
    # row holds.
    new <- case$data[c(1, 30, 100, 200), ]
    new[[case$moved]] <- case$data[[case$moved]][c(50, 200, 3, 7)]
    expected <- suppressWarnings(predict(theirs, new, se.fit = TRUE)$se.fit) # "rank-deficient fit"
    expect_equal(unname(predict(ours, new, se.fit = TRUE)$se.fit), unname(expected), tolerance = 1e-8, label = label)
  }
})

test_that("in SQLite and PostgreSQL the factors' level sums and pair tables are computed by the database, equal to the data frame's fit", {
  skip_if_not_installed("RSQLite")
  g <- guns()
  g <- transform(g, state = as.character(state), year = as.integer(as.character(year)), law = as.character(law),
                 lv = log(violent), deaths = round(murder * population))
  g$lv[c(3, 50)] <- NA # left out and counted, as lm() leaves them out
  g$density[7] <- NA
  formula <- lv ~ law + prisoners + density | state + factor(year)
  theirs <- lm(lv ~ law + prisoners + density + state + factor(year), g, weights = population)
  whole <- dornel_lm(formula, g, weights = population)
  check <- function(ours, label) {
    expect_lm_fixed_effects(ours, theirs, label, values = FALSE)
    expect_equal(group_effects(ours), group_effects(whole), tolerance = 1e-8, label = label)
    expect_equal(vcov(ours, type = "CL", cluster = ~ state + year), vcov(whole, type = "CL", cluster = ~ state + year),
                 tolerance = 1e-8, label = label)
  }
  lite <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(lite))
  DBI::dbWriteTable(lite, "guns", g)
  check(dornel_lm(formula, lite, query = "SELECT * FROM guns", pushdown = TRUE, weights = population), "SQLite")
  # Two queries are one data set.
  halves <- c("SELECT * FROM guns WHERE year < 1988", "SELECT * FROM guns WHERE year >= 1988")
  check(dornel_lm(formula, lite, query = halves, pushdown = TRUE, weights = population), "SQLite, two queries")
  pg <- postgres_connection()
  DBI::dbWriteTable(pg, "dornel_guns_fe", g, overwrite = TRUE)
  on.exit(DBI::dbRemoveTable(pg, "dornel_guns_fe"), add = TRUE, after = FALSE)
  check(dornel_lm(formula, pg, query = "SELECT * FROM dornel_guns_fe", pushdown = TRUE, weights = population), "PostgreSQL")
  # A GLM's statistics are computed there, its iterations fetch the rows, which is said.
  expect_message(poisson_fit <- dornel_glm(deaths ~ law + density | state + factor(year), pg, query = "SELECT * FROM dornel_guns_fe",
                                           family = poisson()), "iterations with groups as fixed effects", class = "dornel_no_pushdown")
  expect_equal(coef(poisson_fit), coef(dornel_glm(deaths ~ law + density | state + factor(year), g, family = poisson())),
               tolerance = 1e-10)
})

test_that("many levels: a sparse Cholesky where it is well conditioned, else a pivoted dense one, with lm()'s rank where singletons alias a third factor's levels", {
  skip_if_not_installed("fixest")
  n <- 5000
  d <- worker_firm_year(n, 2600, 2300, 8)
  for (formula in list(y ~ x + z | worker + firm + year, y ~ x + z | worker + firm)) {
    label <- deparse1(formula)
    ours <- dornel_lm(formula, d)
    theirs <- fixest::feols(formula, d, vcov = "iid", fixef.rm = "none", fixef.tol = 1e-10)
    expect_equal(coef(ours), coef(theirs), tolerance = 1e-10, label = label)
    expect_equal(unname(residuals(ours)), unname(residuals(theirs)), tolerance = 1e-7, label = label)
    # lm()'s rank with the factors as dummies, from a sparse QR of them.
    dummies <- stats::as.formula(sprintf("~ x + z + %s", deparse1(formula[[3L]][[3L]])))
    rank <- as.numeric(Matrix::rankMatrix(Matrix::sparse.model.matrix(dummies, d), method = "qr.R"))
    expect_identical(df.residual(ours), n - rank, label = label)
    # The two large factors' equations by conjugate gradients, year's densely.
    expect_identical(ours$effects_solve$method, "conjugate gradients", label = label)
    expect_lt(ours$effects_solve$residual, 1e-11)
  }
})

test_that("singletons = \"drop\" leaves out the rows alone in a level, repeatedly, as fixest does: its nobs, df, errors and residuals", {
  skip_if_not_installed("fixest")
  set.seed(6)
  n <- 5000
  d <- data.frame(worker = factor(sample(1:2600, n, TRUE)), firm = factor(sample(1:2300, n, TRUE)),
                  year = factor(sample(1:8, n, TRUE)), x = rnorm(n), z = rnorm(n), w = runif(n))
  d$y <- d$x - d$z + rnorm(2600)[d$worker] + rnorm(2300)[d$firm] + rnorm(n)
  d$count <- rpois(n, exp(2 + 0.3 * d$x))
  d <- droplevels(d)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  same <- fixest::ssc(adj = TRUE, fixef.K = "full", cluster.adj = TRUE, cluster.df = "conventional")
  for (formula in list(y ~ x + z | worker + firm, y ~ x + z | worker + firm + year)) {
    label <- deparse1(formula)
    expect_message(ours <- dornel_lm(formula, d, singletons = "drop"), "1,733 rows alone", class = "dornel_singletons")
    theirs <- fixest::feols(formula, d, vcov = "iid", fixef.tol = 1e-10, notes = FALSE)
    expect_equal(c(nobs(ours), df.residual(ours)), c(nobs(theirs), fixest::degrees_freedom(theirs, "resid")), label = label)
    expect_equal(coef(ours), coef(theirs), tolerance = 1e-10, label = label)
    expect_equal(sqrt(diag(vcov(ours))), fixest::se(theirs), tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_equal(unname(residuals(ours)), unname(residuals(theirs)), tolerance = 1e-8, label = label)
    expect_equal(unclass(vcov(ours, type = "CL", cluster = ~ firm)), unclass(vcov(theirs, vcov = ~ firm, ssc = same)),
                 tolerance = 1e-8, ignore_attr = TRUE, label = label)
    # From CSV chunks, and from the statistics.
    csv <- suppressMessages(dornel_lm(formula, csv_source(path, colClasses = c(worker = "character", firm = "character", year = "character")),
                                      chunk_rows = 1000, singletons = "drop"))
    expect_equal(coef(csv), coef(ours), tolerance = 1e-10, label = label)
    expect_equal(nobs(csv), nobs(ours), label = label)
    expect_equal(coef(suppressMessages(fit_stats(model_stats(formula, d), singletons = "drop"))), coef(ours), tolerance = 1e-10)
  }
  weighted <- suppressMessages(dornel_lm(y ~ x + z | worker + firm, d, weights = w, singletons = "drop"))
  theirs <- fixest::feols(y ~ x + z | worker + firm, d, weights = ~ w, vcov = "iid", fixef.tol = 1e-10, notes = FALSE)
  expect_equal(sqrt(diag(vcov(weighted))), fixest::se(theirs), tolerance = 1e-10, ignore_attr = TRUE)
  poisson_fit <- suppressMessages(dornel_glm(count ~ x | worker + firm, d, family = poisson(), singletons = "drop"))
  theirs <- fixest::fepois(count ~ x | worker + firm, d, glm.tol = 1e-12, notes = FALSE)
  expect_equal(c(nobs(poisson_fit), deviance(poisson_fit)), c(nobs(theirs), deviance(theirs)), tolerance = 1e-10)
  expect_equal(coef(poisson_fit), coef(theirs), tolerance = 1e-9)
  # A database's statistics too; one factor, and a bad value, are refused.
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", transform(d, worker = as.character(worker), firm = as.character(firm)))
  pushed <- suppressMessages(dornel_lm(y ~ x + z | worker + firm, con, query = "SELECT * FROM d", pushdown = TRUE, weights = w,
                                       singletons = "drop"))
  expect_equal(coef(pushed), coef(weighted), tolerance = 1e-10)
  expect_equal(nobs(pushed), nobs(weighted))
  expect_error(dornel_lm(y ~ x | worker, d, singletons = "drop"), class = "dornel_not_supported")
  expect_error(dornel_lm(y ~ x | worker + firm, d, singletons = TRUE), "`singletons` must be", class = "dornel_bad_argument")
})

test_that("a column that varies little within the levels: the digits the statistics keep are stated, and refinement on the data recovers the rest", {
  # Exactly representable data whose column x is mostly its levels' own
  # (in the span of the factors' dummies): the slope is that of its small
  # within-level part, which lm() fits on that part alone to full precision.
  set.seed(3)
  n <- 4000
  d <- data.frame(g = factor(sample(200, n, TRUE)), h = factor(sample(30, n, TRUE)))
  within <- round(rnorm(n) * 1024) / 2^20
  noise <- round(rnorm(n) * 1024) / 1024
  between <- 10 * sample(-100:100, 200, TRUE)[d$g] + sample(-100:100, 30, TRUE)[d$h]
  d$x <- between + within
  d$y <- 2 * d$x + sample(-100:100, 200, TRUE)[d$g] + noise
  exact <- lm(I(2 * within + noise) ~ within + g + h, d)
  slope <- coef(exact)[["within"]]
  scale <- max(abs(slope), sqrt(vcov(exact)["within", "within"]))
  correct_digits <- function(fit) -log10(abs(coef(fit)[["x"]] - slope) / scale)
  formula <- y ~ x | g + h
  from_statistics <- NULL
  expect_warning(from_statistics <- fit_stats(model_stats(formula, d)), class = "dornel_few_digits")
  refined <- dornel_lm(formula, d)
  expect_true(refined$refined)
  # The bound takes the statistics' entries off by a few units in their
  # last place; their sums' rounding over 4000 rows costs about a digit more
  # here. Before, the fit claimed 15 digits, with 3 right.
  expect_lte(from_statistics$digits, correct_digits(from_statistics) + 1.5)
  expect_lt(from_statistics$digits, 6)
  expect_lte(refined$digits, correct_digits(refined) + 0.5)
  expect_gte(correct_digits(refined), 9)
  # One factor, the same.
  d$x <- 10 * sample(-100:100, 200, TRUE)[d$g] + within
  d$y <- 2 * d$x + noise
  exact <- lm(I(2 * within + noise) ~ within + g, d)
  slope <- coef(exact)[["within"]]
  scale <- max(abs(slope), sqrt(vcov(exact)["within", "within"]))
  from_statistics <- suppressWarnings(fit_stats(model_stats(y ~ x | g, d)))
  refined <- dornel_lm(y ~ x | g, d)
  expect_true(refined$refined)
  expect_lte(from_statistics$digits, correct_digits(from_statistics) + 1.5)
  expect_lte(refined$digits, correct_digits(refined) + 0.5)
  expect_gte(correct_digits(refined), 9)
})

test_that("pair tables of many chunks, summed part by part as the chunks come, give fixest's fit", {
  skip_if_not_installed("fixest")
  set.seed(8)
  n <- 1.5e6
  d <- data.frame(g = sample(2000, n, TRUE), h = sample(50, n, TRUE), x = rnorm(n))
  d$y <- d$x + rnorm(2000)[d$g] + rnorm(50)[d$h] + rnorm(n)
  ours <- dornel_lm(y ~ x | factor(g) + factor(h), split(d, rep(1:15, each = 1e5)))
  theirs <- fixest::feols(y ~ x | g + h, d, fixef.tol = 1e-10)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-10)
  expect_equal(sigma(ours), sigma(theirs), tolerance = 1e-10)
  expect_identical(df.residual(ours), n - 1 - 2000 - 49)
})
