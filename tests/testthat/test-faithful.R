# Wherever dornel accepts what lm() accepts, the answer is lm()'s; where it
# does not, a classed error says what to do.

faithful_data <- function(n = 120, seed = 16) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), x2 = runif(n), o = runif(n), w = rexp(n),
                  f = sample(c("lo", "mid", "hi"), n, replace = TRUE),
                  g = sample(sprintf("g%d", 1:6), n, replace = TRUE), stringsAsFactors = FALSE)
  d$h <- factor(sample(c("b", "c"), n, replace = TRUE), levels = c("a", "b", "c")) # "a" unused
  d$of <- factor(sample(c("low", "med", "high"), n, replace = TRUE), levels = c("low", "med", "high"), ordered = TRUE)
  d$y <- 1 + d$x - 2 * d$x2 + d$o + (d$f == "hi") + (d$h == "c") + as.integer(d$of) + rnorm(n)
  d
}

expect_same_fit <- function(ours, theirs, label, newdata = NULL) {
  expect_identical(names(coef(ours)), names(coef(theirs)), label = label)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-9, label = label)
  expect_equal(unname(vcov(ours)), unname(vcov(theirs)), tolerance = 1e-8, label = label)
  expect_equal(sigma(ours), sigma(theirs), tolerance = 1e-9, label = label)
  expect_equal(nobs(ours), nobs(theirs), label = label)
  if (is.null(theirs$offset)) {
    expect_equal(summary(ours)$r.squared, summary(theirs)$r.squared, tolerance = 1e-9, label = label)
  } else {
    # R^2 of the response less the offset.
    explained <- theirs$model[[1]] - theirs$offset
    expect_equal(summary(ours)$r.squared, 1 - sum(residuals(theirs)^2) / sum((explained - mean(explained))^2),
                 tolerance = 1e-9, label = label)
  }
  expect_equal(fitted(ours), fitted(theirs), tolerance = 1e-9, label = label)
  expect_equal(residuals(ours), residuals(theirs), tolerance = 1e-8, label = label)
  if (!is.null(newdata)) {
    expect_equal(suppressWarnings(predict(ours, newdata)), suppressWarnings(predict(theirs, newdata)),
                 tolerance = 1e-9, label = label)
  }
}

test_that("lm()'s arguments and factor codings give lm()'s fit", {
  d <- faithful_data()
  d$`the x` <- d$x
  d$`the f` <- d$f
  d$common <- ifelse(d$x2 < 0.8, "most", "few") # an indicator mostly 1
  d$flag <- d$x > 0
  d_na <- d
  d_na$x[c(4, 40)] <- NA
  d_na$w[7] <- NA
  d_own <- d
  d_own$fo <- factor(d$f)
  contrasts(d_own$fo) <- contr.helmert(3)
  new <- d[c(3, 9, 27), ]
  cases <- list(
    "offset() term" = list(y ~ x + f + offset(o), y ~ x + f + offset(o), list()),
    "offset argument" = list(y ~ x + f, y ~ x + f, list(offset = quote(o))),
    "both offsets" = list(y ~ x + offset(2 * o), y ~ x + offset(2 * o), list(offset = quote(o))),
    "subset" = list(y ~ x + f, y ~ x + f, list(subset = quote(x2 > 0.3 & f != "mid"))),
    "contrasts argument" = list(y ~ x + f, y ~ x + f, list(contrasts = list(f = "contr.sum"))),
    "contrasts as a matrix" = list(y ~ x + f, y ~ x + f, list(contrasts = list(f = contr.helmert(3)))),
    "ordered factor" = list(y ~ x + of, y ~ x + of, list()),
    "unused first level" = list(y ~ x + h, y ~ x + h, list()),
    "a level in most rows, and a logical" = list(y ~ common + x + flag + f, y ~ common + x + flag + f, list()),
    "interactions" = list(y ~ x * f + h:of, y ~ x * f + h:of, list()),
    "no intercept" = list(y ~ x:f + h - 1, y ~ x:f + h - 1, list()),
    "weights with NA" = list(y ~ x + f, y ~ x + f, list(weights = quote(w))),
    "functions of columns" = list(log(o) ~ exp(x) + sqrt(x2), log(o) ~ exp(x) + sqrt(x2), list()),
    "non-syntactic names" = list(y ~ `the x` * `the f`, y ~ `the x` * `the f`, list())
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    data <- if (name == "weights with NA") d_na else d
    ours <- do.call(dornel_lm, c(list(case[[1]], data, chunk_rows = 25), case[[3]]))
    theirs <- do.call(lm, c(list(case[[2]], data), case[[3]]))
    expect_same_fit(ours, theirs, name, if (!name %in% c("subset", "weights with NA")) new)
  }
  ours <- dornel_lm(y ~ x + fo, d_own, chunk_rows = 25)
  expect_same_fit(ours, lm(y ~ x + fo, d_own), "a factor's own contrasts", d_own[1:3, ])
  withr::with_options(list(contrasts = c("contr.sum", "contr.poly")), {
    expect_same_fit(dornel_lm(y ~ x + f, d), lm(y ~ x + f, d), "options(contrasts = )", new)
  })
  # The same contrasts at fit time, from the statistics alone.
  s <- model_stats(y ~ x + f, d)
  expect_equal(coef(fit_stats(s, contrasts = list(f = "contr.sum"))),
               coef(lm(y ~ x + f, d, contrasts = list(f = "contr.sum"))), tolerance = 1e-9)
})

test_that("na.exclude pads residuals and fitted values, na.fail refuses", {
  d <- faithful_data()
  d$x[c(2, 30)] <- NA
  ours <- dornel_lm(y ~ x + f, d, na.action = na.exclude, chunk_rows = 40)
  theirs <- lm(y ~ x + f, d, na.action = na.exclude)
  expect_equal(residuals(ours), residuals(theirs), tolerance = 1e-9)
  expect_equal(fitted(ours), fitted(theirs), tolerance = 1e-9)
  expect_equal(length(residuals(dornel_lm(y ~ x + f, d, na.action = "na.omit"))), 118L)
  expect_error(dornel_lm(y ~ x + f, d, na.action = na.fail), "2 rows with missing values", class = "dornel_missing_values")
  expect_error(dornel_lm(y ~ x, d, na.action = na.pass), "must be na.omit, na.exclude or na.fail",
               class = "dornel_bad_argument")
})

test_that("the formula's `.` and blocks are lm()'s", {
  d <- faithful_data()[c("y", "x", "x2", "o", "g")]
  second_dot <- dornel_lm(y ~ x | ., d[c("y", "x", "x2", "o")])
  expect_same_fit(second_dot, lm(y ~ x + x2 + o, d), "second block's `.`")
  d$o <- NULL
  first_dot <- dornel_lm(y ~ . | g, d, lambda = 2)
  expect_identical(names(coef(first_dot)), c("(Intercept)", "x", "x2", paste0("g", "g", 1:6)))
  # A second block that is a factor made in the formula.
  expect_equal(unname(coef(dornel_lm(y ~ x | factor(g), d, lambda = "reml"))),
               unname(coef(dornel_lm(y ~ x | g, d, lambda = "reml"))), tolerance = 1e-10)
  # A factor second block without an intercept: its groups take the place of one.
  d$x3 <- rnorm(nrow(d))
  G <- suppressMessages(dornel_lm(y ~ x + x3 - 1 | g, d))
  expect_equal(unname(coef(G)), unname(coef(lm(y ~ x + x3 + g - 1, d))), tolerance = 1e-9)
  expect_equal(sigma(G), sigma(lm(y ~ x + x3 + g - 1, d)), tolerance = 1e-9)
})

test_that("REML with a dense second block gives the intercept's covariance of the GLS solve", {
  set.seed(5)
  d <- data.frame(x = rnorm(60), z = runif(60) + 3)
  d$y <- 1 + d$x + 0.7 * d$z + rnorm(60)
  fit <- dornel_lm(y ~ x | z, d, lambda = "reml")
  X <- cbind(1, d$x)
  V <- diag(60) + tcrossprod(d$z) / fit$lambda
  expected <- sigma(fit)^2 * solve(crossprod(X, solve(V, X)))
  expect_equal(unname(vcov(fit)), expected, tolerance = 1e-8)
})

test_that("large means cost no digits, merged chunk by chunk, in fitted values too", {
  set.seed(51)
  d <- data.frame(x = 1e12 + runif(200, -1, 1))
  d$y <- (d$x - 1e12) * 1.08 + rnorm(200, sd = 0.5)
  reference <- lm(y ~ I(x - 1e12), d)
  fit <- fit_stats(model_stats(y ~ x, d, chunk_rows = 1))
  expect_equal(unname(coef(fit)[2]), unname(coef(reference)[2]), tolerance = 1e-8)
  whole <- dornel_lm(y ~ x, d, chunk_rows = 1)
  expect_equal(fitted(whole), fitted(reference), tolerance = 1e-9)
  expect_equal(unname(predict(whole, d[1:5, ])), unname(fitted(reference)[1:5]), tolerance = 1e-9)
  # Parts laid out apart, far from each other's shift, still merge to the whole.
  parts <- lapply(in_parts(d[order(d$x), ], 4), function(p) model_stats(y ~ x, p))
  merged <- fit_stats(combine_stats(parts))
  expect_equal(unname(coef(merged)[2]), unname(coef(reference)[2]), tolerance = 1e-8)
})

test_that("a column nearly but not quite explained by others keeps its coefficient, as in lm()", {
  set.seed(1)
  x <- rnorm(100)
  d <- data.frame(x = x, x_close = x + 3e-7 * rnorm(100), x_closer = x + 3e-8 * rnorm(100), y = x + rnorm(100))
  expect_message(close <- dornel_lm(y ~ x + x_close, d), class = "dornel_qr_pass")
  expect_false(anyNA(coef(close)))
  expect_equal(coef(close), coef(lm(y ~ x + x_close, d)), tolerance = 1e-4)
  expect_message(closer <- dornel_lm(y ~ x + x_closer, d), class = "dornel_aliased")
  expect_identical(is.na(coef(closer)), is.na(coef(lm(y ~ x + x_closer, d))))
})

test_that("CSV files are read by their own headers, by name", {
  d <- faithful_data()
  whole <- model_stats(y ~ x + f | x2, d, weights = w)
  dir <- withr::local_tempdir()
  parts <- in_parts(d, 3)
  files <- file.path(dir, sprintf("p%d.csv", 1:3))
  write.csv(parts[[1]], files[1], row.names = FALSE)
  write.csv(parts[[2]][rev(names(d))], files[2], row.names = FALSE)       # columns reversed
  write.csv(cbind(extra = 1, parts[[3]]), files[3], row.names = FALSE)   # an extra column first
  s <- model_stats(y ~ x + f | x2, files, weights = w)
  expect_lt(stats_difference(s, whole), 1e-10)
  expect_identical(s$nobs, whole$nobs)
  write.csv(parts[[2]][names(d) != "x2"], files[2], row.names = FALSE)
  expect_error(model_stats(y ~ x + f | x2, files), "file 'p2.csv' has no column 'x2'", class = "dornel_missing_column")
  # A header-only first file: the model is laid out from the next.
  empty <- file.path(dir, "empty.csv")
  write.csv(d[0, ], empty, row.names = FALSE)
  expect_lt(stats_difference(model_stats(y ~ x + f | x2, c(empty, files[c(1, 3)]), weights = w),
                             model_stats(y ~ x + f | x2, d[-(41:80), ], weights = w)), 1e-10)
  # A column empty in the first chunk: its type is unknown until given.
  d$x[1:30] <- NA
  write.csv(d, files[1], row.names = FALSE)
  expect_error(model_stats(y ~ x, files[1], chunk_rows = 20), "give the column's type", class = "dornel_unknown_type")
  typed <- model_stats(y ~ x, files[1], chunk_rows = 20, colClasses = c(x = "numeric"))
  expect_lt(stats_difference(typed, model_stats(y ~ x, d)), 1e-10)
  by_position <- model_stats(y ~ x, files[1], chunk_rows = 20,
                             colClasses = ifelse(names(d) %in% c("f", "g", "h", "of"), "character", "numeric"))
  expect_lt(stats_difference(by_position, model_stats(y ~ x, d)), 1e-10)
})

test_that("the statistics stay small whatever environment they were built in", {
  d <- faithful_data()
  per_part <- function(part) {
    large <- rnorm(1e6)
    scale <- 2
    model_stats(y ~ I(scale * x) + f | g, part)
  }
  s <- per_part(d)
  expect_lt(length(serialize(s, NULL)), 20000)
  expect_equal(unname(coef(fit_stats(s, lambda = 1))), unname(coef(dornel_lm(y ~ I(2 * x) + f | g, d, lambda = 1))),
               tolerance = 1e-10)
})

test_that("the first chunk with rows lays the model out; chunk_rows may be huge", {
  d <- faithful_data()
  whole <- model_stats(y ~ x + f, d)
  expect_lt(stats_difference(model_stats(y ~ x + f, list(d[0, ], d)), whole), 1e-13)
  empty_first <- local({
    k <- 0
    function() {
      k <<- k + 1
      if (k == 1) d[0, ] else if (k == 2) d
    }
  })
  expect_lt(stats_difference(model_stats(y ~ x + f, empty_first), whole), 1e-13)
  expect_lt(stats_difference(model_stats(y ~ x + f, d, chunk_rows = 1e20), whole), 1e-13)
})

test_that("what lm() does not fit, or dornel cannot, is a classed error naming the fix", {
  d <- faithful_data(40)
  never_read <- function() stop("the data were read")
  infinite <- transform(d, y = ifelse(seq_along(y) == 3, Inf, y))
  tiny <- transform(d, x = x * 1e-160)
  one_level <- transform(d, f = "lo")
  other_levels <- model_stats(y ~ x + f, transform(d, f = ifelse(f == "hi", "top", f)))
  infinite_weight <- transform(d, w = ifelse(seq_along(w) == 5, Inf, w))
  many_levels <- data.frame(y = rnorm(2e4), x = rnorm(2e4), id = sprintf("id%05d", 1:2e4))
  cases <- list(
    list(quote(dornel_lm(y ~ x | x2 | g, d)), "bad_formula", "more than one `|`"),
    list(quote(dornel_lm(y ~ x + (1 | g), d)), "bad_formula", "write y ~ x | g, and lambda = \"reml\""),
    list(quote(dornel_lm(y ~ . | ., d)), "bad_formula", "`.` in both blocks"),
    list(quote(dornel_lm(y ~ x, d, method = "qr")), "bad_argument", "not used with this `data` (they are for CSV files): method"),
    list(quote(model_stats(y ~ x, d, colClasses = "numeric")), "bad_argument", "not used with this `data`"),
    list(quote(model_stats(y ~ x, d, query = "SELECT 1")), "bad_argument", "`query` is for a DBI connection"),
    list(quote(fit_stats(model_stats(y ~ x, d), method = "qr")), "bad_argument", "which is not given"),
    list(quote(dornel_lm(y ~ x | g, never_read, lambda = "REML")), "bad_argument", "`lambda` must be 0"),
    list(quote(dornel_lm(y ~ x, never_read, tol = -1)), "bad_argument", "`tol` must be"),
    list(quote(dornel_lm(y ~ x, never_read, refine = TRUE)), "bad_argument", "read twice"),
    list(quote(dornel_lm(y ~ x, never_read, subset = 1:3)), "error", "the data were read"),
    list(quote(dornel_lm(y ~ x, in_parts(d, 2), subset = 1:3)), "bad_argument", "an index of rows needs a data frame"),
    list(quote(dornel_lm(y ~ x, infinite)), "bad_data", "infinite values (or sums that overflow) in: y"),
    list(quote(dornel_lm(y ~ x, tiny)), "bad_data", "the values of x are of order"),
    list(quote(dornel_lm(y ~ x + f, one_level)), "bad_data", "factor 'f' has one level with rows ('lo')"),
    list(quote(dornel_lm(y ~ poly(x, 3), d, chunk_rows = 3)), "bad_data", "from the first chunk (3 rows) failed"),
    list(quote(model_stats(y ~ x + f, d) + other_levels), "incompatible_stats", "factor levels differ"),
    list(quote(dornel_lm(y ~ x + f, d, contrasts = list(nope = "contr.sum"))), "bad_argument", "not factors of the model: nope"),
    list(quote(dornel_lm(y ~ x, infinite_weight, weights = w)), "bad_data", "`weights` has infinite values"),
    list(quote(dornel_lm(y ~ x + id, many_levels)), "too_large", "factor 'id' has 20,000 levels"),
    list(quote(dornel_lm(y ~ x | g, d[!duplicated(d$g), ], lambda = "reml")), "not_identifiable", "6 groups with rows for 6 rows")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE,
                 class = if (case[[2]] == "error") "error" else paste0("dornel_", case[[2]]),
                 label = deparse1(case[[1]]))
  }
  chunks <- list(d[1:20, ], transform(d[21:40, ], f = "new"))
  cnd <- caught(model_stats(y ~ x + f, chunks))
  expect_s3_class(cnd, c("dornel_unseen_level", "dornel_error"))
  expect_identical(cnd$levels, "new")
  expect_match(conditionMessage(cnd), "give all its levels with `levels = list(f = c(...))`", fixed = TRUE)
  fit <- dornel_lm(y ~ x + h, d)
  expect_error(predict(fit, transform(d[1:2, ], h = factor("a", levels = c("a", "b", "c")))),
               "which the fitted data do not have", class = "dornel_unseen_level")
})

test_that("the data and the caller's arguments are left unchanged", {
  d <- faithful_data()
  before <- serialize(d, NULL)
  fit <- dornel_lm(y ~ x + f + offset(o) | g, d, lambda = 1, subset = x > -1, weights = w, na.action = na.exclude,
                   contrasts = list(f = "contr.sum"), chunk_rows = 30)
  invisible(list(fitted(fit), residuals(fit), suppressWarnings(predict(fit, d[1:4, ]))))
  expect_identical(serialize(d, NULL), before)
})

test_that("a CSV line with too few or too many fields is an error naming the file and line", {
  dir <- withr::local_tempdir()
  lines <- c("y,x,f", "1,2,a", "2,3,b", "3,5,a", "4,4,b", "5,7,a", "6,6,b", "7,9,a")
  write_lines <- function(name, text, eol = "\n", final = TRUE) {
    path <- file.path(dir, name)
    writeBin(charToRaw(paste0(paste(text, collapse = eol), if (final) eol)), path)
    path
  }
  whole <- model_stats(y ~ x + f, read.csv(write_lines("good.csv", lines)))
  variants <- list(list(eol = "\r\n", final = TRUE), list(eol = "\n", final = FALSE))
  for (case in variants) {
    path <- write_lines("variant.csv", lines, case$eol, case$final)
    expect_lt(stats_difference(model_stats(y ~ x + f, path, chunk_rows = 3), whole), 1e-12)
  }
  cases <- list(
    list(replace(lines, 2, "1,2,a,9"), "file 'bad.csv', line 2: 4 fields, where the header has 3", "bad_data"),
    list(replace(lines, 7, "6,6"), "file 'bad.csv', line 7: 2 fields, where the header has 3", "bad_data"),
    list(c(lines, "8,1"), "file 'bad.csv', line 9: 2 fields, where the header has 3", "bad_data"),
    list(replace(lines, 6, "5,7,a,1"), "file 'bad.csv', line 6: 4 fields, where the header has 3", "bad_data"),
    list(replace(lines, 5, "4,4,\"b"), "file 'bad.csv', line 5: a quoted field runs across lines", "quoted_line_break"),
    list(replace(lines, 8, "7,x,a"), "file 'bad.csv', line 8: column 'x' is numeric in the first chunk, but has the value 'x'", "bad_data")
  )
  # Read whole (within the memory budget) and in byte ranges (none).
  for (case in cases) for (memory in list(NULL, 0)) {
    path <- write_lines("bad.csv", case[[1]], final = !identical(case[[1]][length(case[[1]])], "8,1"))
    expect_error(model_stats(y ~ x + f, path, chunk_rows = 3, memory = memory), case[[2]], class = paste0("dornel_", case[[3]]))
  }
  # A file read whole has its line ends counted by `wc -l`, or by R where
  # that is not found: the same rows, the same errors.
  withr::local_envvar(PATH = "")
  for (case in variants) {
    path <- write_lines("variant.csv", lines, case$eol, case$final)
    expect_lt(stats_difference(model_stats(y ~ x + f, path, chunk_rows = 3), whole), 1e-12)
  }
  for (case in cases) {
    path <- write_lines("bad.csv", case[[1]], final = !identical(case[[1]][length(case[[1]])], "8,1"))
    expect_error(model_stats(y ~ x + f, path, chunk_rows = 3), case[[2]], class = paste0("dornel_", case[[3]]))
  }
})

test_that("CSV files cut into byte ranges give the statistics of the same data in memory", {
  dir <- withr::local_tempdir()
  set.seed(31)
  d <- data.frame(id = 1:300, x = round(rnorm(300), 3), f = sample(c("a, b", "c"), 300, replace = TRUE),
                  note = "free text", y = round(rnorm(300), 3))
  whole <- model_stats(y ~ x + f, d)
  path <- function(name) file.path(dir, name)
  write.csv(d, path("quoted.csv"), row.names = FALSE) # quoted fields with commas in them
  write.csv(d[c("y", "f", "note", "x")], path("reordered.csv"), row.names = FALSE)
  gz <- gzfile(path("packed.csv.gz"), "w")
  write.csv(d, gz, row.names = FALSE)
  close(gz)
  write.csv(d[0, ], path("header-only.csv"), row.names = FALSE)
  write.csv(d[1, ], path("one-row.csv"), row.names = FALSE)
  writeLines(character(), path("empty.csv"))
  lines <- readLines(path("quoted.csv"))
  writeLines(c(lines[1:50], "", lines[51:200], "", "", lines[-(1:200)]), path("blank-lines.csv"))
  cases <- list(
    "quoted fields, read whole" = model_stats(y ~ x + f, path("quoted.csv"), chunk_rows = 30),
    "quoted fields, 10 ranges" = model_stats(y ~ x + f, path("quoted.csv"), chunk_rows = 30, memory = 0),
    "reordered columns" = model_stats(y ~ x + f, path("reordered.csv"), chunk_rows = 70),
    "gzip, read from the top" = model_stats(y ~ x + f, path("packed.csv.gz"), chunk_rows = 70),
    "blank lines, skipped as read.csv() does" = model_stats(y ~ x + f, path("blank-lines.csv"), chunk_rows = 30),
    "blank lines, in ranges" = model_stats(y ~ x + f, path("blank-lines.csv"), chunk_rows = 30, memory = 0),
    "byte_ranges = FALSE" = model_stats(y ~ x + f, path("quoted.csv"), chunk_rows = 70, byte_ranges = FALSE),
    "header-only and one-row files" = model_stats(y ~ x + f, path(c("header-only.csv", "one-row.csv", "quoted.csv")),
                                                  levels = list(f = c("a, b", "c")))
  )
  for (name in names(cases)) {
    s <- cases[[name]]
    expected <- if (grepl("one-row", name)) model_stats(y ~ x + f, rbind(d[1, ], d)) else whole
    expect_lt(stats_difference(s, expected), 1e-12)
  }
  expect_error(model_stats(y ~ x + f, path("empty.csv")), "file 'empty.csv' is empty", class = "dornel_bad_data")
  # A line break inside quotes: byte ranges cannot cut such a file; read from the top, it is read whole.
  lines <- readLines(path("quoted.csv"))
  lines[100] <- sub("free text", "free\ntext", lines[100])
  writeLines(lines, path("broken.csv"))
  for (memory in list(NULL, 0)) {
    expect_error(model_stats(y ~ x + f, path("broken.csv"), chunk_rows = 30, memory = memory),
                 "file 'broken.csv', line 100: a quoted field runs across lines", class = "dornel_quoted_line_break")
  }
  expect_lt(stats_difference(model_stats(y ~ x + f, path("broken.csv"), chunk_rows = 30, byte_ranges = FALSE), whole), 1e-12)
  expect_error(model_stats(y ~ x + f, path("quoted.csv"), header = TRUE), "arguments set by dornel", class = "dornel_bad_argument")
  expect_error(model_stats(y ~ x + f, path("quoted.csv"), comment.char = "#"), "arguments not known for CSV files: comment.char",
               class = "dornel_bad_argument")
})

test_that("levels given out of order, subsets with missing values and ridge read as their references", {
  d <- faithful_data(150)
  d$x[c(4, 30, 31)] <- NA
  # A character column's levels are its sorted values in lm(), whatever order `levels` gives.
  given <- dornel_lm(y ~ x + f, d, levels = list(f = c("mid", "lo", "hi")), chunk_rows = 40)
  expect_same_fit(given, lm(y ~ x + f, d), "levels out of order")
  # Rows dropped for missing values are counted among those in the subset, as lm()'s na.action.
  subset_fit <- dornel_lm(y ~ x + f, d, subset = x2 > 0.3, chunk_rows = 40)
  reference <- lm(y ~ x + f, d, subset = x2 > 0.3)
  expect_equal(subset_fit$stats$na_dropped, length(reference$na.action))
  expect_same_fit(subset_fit, reference, "subset with missing values")
  # Ridge on the second block is least squares on the data with sqrt(lambda)
  # rows appended for the second block's columns.
  lambda <- 7
  X <- cbind(1, d$x2, d$o)
  Z <- cbind(d$w, d$x2^2)
  augmented <- rbind(cbind(X, Z), cbind(matrix(0, 2, 3), sqrt(lambda) * diag(2)))
  solution <- qr.solve(augmented, c(d$y, 0, 0))
  fitted_values <- cbind(X, Z) %*% solution
  hat_trace <- sum(diag(cbind(X, Z) %*% solve(crossprod(augmented), t(cbind(X, Z)))))
  ridge <- dornel_lm(y ~ x2 + o | w + I(x2^2), d, lambda = lambda)
  expect_equal(unname(coef(ridge)), solution, tolerance = 1e-9)
  expect_equal(sigma(ridge), sqrt(sum((d$y - fitted_values)^2) / (nrow(d) - hat_trace)), tolerance = 1e-9)
})

test_that("the digits a fit reports are no more than it has, on the certified Longley data", {
  # NIST's data and certified coefficients, in its own units.
  d <- data.frame(y = round(longley$Employed * 1000), x1 = round(longley$GNP.deflator * 10),
                  x2 = round(longley$GNP * 1000), x3 = round(longley$Unemployed * 10),
                  x4 = round(longley$Armed.Forces * 10), x5 = round(longley$Population * 1000), x6 = longley$Year)
  certified <- c(-3482258.63459582, 15.0618722713733 / 10, -0.358191792925910e-01, -2.02022980381683,
                 -1.03322686717359, -0.511041056535807e-01, 1829.15146461355)
  correct_digits <- function(fit) -log10(max(abs(coef(fit) - certified) / abs(certified)))
  formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6
  unrefined <- suppressWarnings(fit_stats(model_stats(formula, d)))
  refined <- dornel_lm(formula, d, refine = TRUE)
  for (fit in list(unrefined, refined)) {
    expect_lte(fit$digits, correct_digits(fit) + 0.5)
  }
  expect_true(refined$refined)
  expect_gte(refined$digits, 9)
  expect_lt(unrefined$digits, refined$digits)
})
