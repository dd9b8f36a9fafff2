formula <- y ~ x1 + x2 + f | g

test_that("the blocks and the centred statistics match the design built by hand", {
  d <- model_data()
  s <- model_stats(formula, d, weights = w)
  expect_s3_class(s, "dornel_stats")
  X <- full_coding(~ x1 + x2 + f, d)
  Z <- model.matrix(~ g - 1, d)
  expect_identical(s$layout$x_full, colnames(X))
  expect_identical(s$layout$z_full, colnames(Z))
  D <- cbind(X, d$y)
  expect_equal(raw_crossprod(s), unname(crossprod(D * sqrt(d$w))), tolerance = 1e-12)
  expect_equal(s$counts, unname(colSums(Z * d$w)))
  expect_equal(s$group_sums, unname(crossprod(Z * d$w, D - rep(stats_mean(s), each = nrow(d)))), tolerance = 1e-10)
  expect_identical(c(s$nobs, s$na_dropped), c(700, 0))
  expect_equal(s$n, sum(d$w))
})

test_that("every source, in one chunk or many, gives the statistics of the whole data", {
  d <- model_data()
  whole <- model_stats(formula, d, weights = w)
  parts <- in_parts(d, 7)
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("part%d.csv", 1:7))
  for (k in 1:7) write.csv(parts[[k]], files[k], row.names = FALSE)
  one_file <- file.path(dir, "all.csv")
  write.csv(d, one_file, row.names = FALSE)
  next_part <- function() {
    k <- 0
    function() {
      k <<- k + 1
      if (k <= 7) parts[[k]]
    }
  }
  sources <- list(
    "data frame, 7 chunks" = model_stats(formula, d, weights = w, chunk_rows = 100),
    "list of 7" = model_stats(formula, parts, weights = w),
    "list, chunked further" = model_stats(formula, parts, weights = w, chunk_rows = 33),
    "function" = model_stats(formula, next_part(), weights = w),
    "frame_source(), a data frame" = model_stats(formula, frame_source(d), weights = w, chunk_rows = 100),
    "frame_source(), a list" = model_stats(formula, frame_source(parts), weights = w),
    "function_source()" = model_stats(formula, function_source(next_part()), weights = w),
    "one CSV file, 7 chunks" = model_stats(formula, one_file, weights = w, chunk_rows = 100),
    "7 CSV files" = model_stats(formula, files, weights = w)
  )
  for (name in names(sources)) {
    s <- sources[[name]]
    # CSV keeps 15 significant digits of the data.
    expect_lt(stats_difference(s, whole), if (grepl("CSV", name)) 1e-10 else 1e-13)
    expect_equal(stats_mean(s), stats_mean(whole), tolerance = 1e-12, label = name)
    expect_equal(s$group_sums, whole$group_sums, tolerance = 1e-9, label = name)
    expect_identical(s$nobs, whole$nobs, label = name)
  }
})

test_that("SQLite through DBI gives the statistics of the whole data", {
  skip_if_not_installed("RSQLite")
  d <- model_data()
  whole <- model_stats(formula, d, weights = w)
  path <- file.path(withr::local_tempdir(), "d.sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", cbind(d, part = rep(1:7, length.out = nrow(d))))
  fetched <- model_stats(formula, con, weights = w, query = "SELECT * FROM d", chunk_rows = 100)
  queries <- sprintf("SELECT * FROM d WHERE part = %d", 1:7)
  several <- model_stats(formula, con, weights = w, query = queries)
  own <- model_stats(formula, db_source(function() DBI::dbConnect(RSQLite::SQLite(), path), queries),
                     weights = w)
  for (s in list(fetched, several, own)) {
    expect_lt(stats_difference(s, whole), 1e-13)
    expect_identical(s$nobs, 700)
  }
  expect_error(model_stats(formula, con), "`query` must give the SQL")
})

test_that("merging is exact, associative and commutative up to rounding", {
  d <- model_data()
  whole <- model_stats(formula, d, weights = w)
  parts <- lapply(in_parts(d, 5), function(p) model_stats(formula, p, weights = w))
  orders <- list(1:5, 5:1, c(3, 1, 5, 2, 4))
  for (o in orders) {
    merged <- combine_stats(parts[o])
    expect_lt(stats_difference(merged, whole), 1e-13)
    expect_equal(merged$group_sums, whole$group_sums, tolerance = 1e-10)
  }
  nested <- (parts[[1]] + parts[[2]]) + (parts[[3]] + (parts[[4]] + parts[[5]]))
  expect_lt(stats_difference(nested, whole), 1e-13)
  expect_identical(nested$nobs, 700)
})

test_that("merging refuses statistics of different models, naming what differs", {
  d <- model_data()
  a <- model_stats(formula, d)
  cases <- list(
    list(model_stats(y ~ x1 + f | g, d), "first-block columns"),
    list(model_stats(y ~ x1 + x2 + f | x1, d), "second-block columns"),
    list(model_stats(formula, d, weights = w), "weighting"),
    list(model_stats(formula, d, levels = list(f = "zz")), "factor levels"),
    list(model_stats(y ~ x2 + x1 + f | g, d), "first-block columns"),
    list(model_stats(y ~ poly(x2, 2) | g, d[1:300, ]) , "first-block columns")
  )
  for (case in cases) expect_error(a + case[[1]], case[[2]], fixed = TRUE)
  # The second block's groups are numbered onto one order, not refused.
  reordered <- model_stats(formula, d, levels = list(g = "g00"))
  expect_equal(coef(fit_stats(a + reordered)), coef(fit_stats(a + a)), tolerance = 1e-10)
  p1 <- model_stats(y ~ poly(x2, 2) | g, d[1:300, ])
  p2 <- model_stats(y ~ poly(x2, 2) | g, d[301:700, ])
  expect_error(p1 + p2, "whose terms differ")
  expect_error(combine_stats(a, list(1)), "must be \"dornel_stats\" objects")
})

test_that("factor levels come from the first chunk and `levels`, and unseen levels are refused", {
  d <- model_data()
  whole <- model_stats(formula, d)
  first_lacks <- d[order(d$f == "hi", d$g == "g15"), ] # the first chunk has neither "hi" nor "g15"
  expect_error(model_stats(formula, first_lacks, chunk_rows = 100),
               "rows [0-9]+ to [0-9]+: variable 'f' has level 'hi', not in the first chunk or in `levels`")
  s <- model_stats(formula, first_lacks, chunk_rows = 100,
                   levels = list(f = sort(unique(d$f)), g = sort(unique(d$g))))
  expect_identical(s$layout$x_full, whole$layout$x_full)
  expect_lt(stats_difference(s, whole), 1e-12)
  # A factor column keeps all its levels even where a chunk lacks some.
  d$f <- factor(d$f)
  expect_identical(model_stats(formula, d[d$f != "hi", ])$layout$x_full, whole$layout$x_full)
  expect_error(model_stats(formula, d, levels = list(nope = "a")), "not in the model: nope")
  expect_error(model_stats(formula, d, levels = c(f = "a")), "named list")
})

test_that("weights give the normal equations of lm(weights = )", {
  d <- model_data()
  s <- model_stats(y ~ x1 + x2 + f | g, d, weights = w, chunk_rows = 90)
  X <- full_coding(~ x1 + x2 + f, d)
  p <- ncol(s$S) - 1
  expect_equal(raw_crossprod(s)[seq_len(p), seq_len(p)],
               unname(crossprod(X * sqrt(d$w))), tolerance = 1e-12)
  expect_equal(raw_crossprod(s)[seq_len(p), p + 1], unname(drop(crossprod(X, d$w * d$y))),
               tolerance = 1e-12)
  # Weights by name, formula or string are the same; zero weights do not count.
  d$w[1:10] <- 0
  forms <- list(model_stats(formula, d, weights = w), model_stats(formula, d, weights = ~w),
                model_stats(formula, d, weights = "w"))
  for (s in forms) expect_identical(c(s$nobs, s$zero_weights), c(690, 10))
  expect_identical(forms[[1]]$S, forms[[2]]$S)
})

test_that("a single-factor second block equals its dense indicator columns", {
  d <- model_data(200)
  Z <- model.matrix(~ g - 1, d)
  dense <- model_stats(as.formula(paste("y ~ x1 + x2 |", paste(colnames(Z), collapse = " + "))),
                       cbind(d, Z), weights = w)
  grouped <- model_stats(y ~ x1 + x2 | g, d, weights = w)
  p <- 3
  z <- p + seq_len(ncol(Z))
  raw <- raw_crossprod(dense)
  expect_equal(grouped$counts, diag(raw[z, z]), tolerance = 1e-12)
  expect_equal(raw[z, c(seq_len(p), ncol(raw))],
               grouped$group_sums + outer(grouped$counts, stats_mean(grouped)), tolerance = 1e-12)
})

test_that("rows with missing values are dropped and counted, as lm() does", {
  d <- model_data()
  d$x2[c(3, 50)] <- NA
  d$g[7] <- NA
  d$y[9] <- NA
  s <- model_stats(formula, d, chunk_rows = 100)
  expect_identical(c(s$nobs, s$na_dropped), c(696, 4))
  expect_lt(stats_difference(s, model_stats(formula, na.omit(d))), 1e-13)
  expect_output(print(s), "rows:       696 \\(4 dropped for missing values\\)")
})

test_that("bad input gets a clear error", {
  d <- model_data(50)
  chunks <- function(second) {
    k <- 0
    function() {
      k <<- k + 1
      if (k == 1) d else if (k == 2) second
    }
  }
  other <- d
  other$f[1] <- "new"
  lacks_x1 <- d[, names(d) != "x1"]
  negative <- d
  negative$w[2] <- -1
  cases <- list(
    list(quote(model_stats(y ~ x1 + nope | g, d)), "variables not found in `data`: nope"),
    list(quote(model_stats(f ~ x1, d)), "the response 'f' must be a numeric vector, not character"),
    list(quote(model_stats(y ~ x1 + f, chunks(other))), "chunk 2: variable 'f' has level 'new'"),
    list(quote(model_stats(y ~ x1 + f, chunks(lacks_x1))), "chunk 2: columns missing: x1"),
    list(quote(model_stats(formula, negative, weights = w)), "chunk 1: `weights` has negative values"),
    list(quote(model_stats(formula, d, weights = 1:3)), "`weights` must give one number per row (50)"),
    list(quote(model_stats(formula, function() NULL)), "`data` has no rows"),
    list(quote(model_stats(formula, d[0, ])), "`data` has no rows"),
    list(quote(model_stats(formula, transform(d, y = NA_real_))), "no rows with complete values"),
    list(quote(model_stats(formula, 42)), "`data` must be a data frame"),
    list(quote(model_stats(formula, 42)), "or a parquet_source() of Parquet files"),
    list(quote(frame_source(list(d, 1))), "`frames` must be a data frame or a non-empty list of data frames"),
    list(quote(function_source(d)), "`next_chunk` must be a function"),
    list(quote(model_stats(~ x1, d)), "two-sided formula"),
    list(quote(model_stats(formula, d, chunk_rows = 0)), "`chunk_rows` must be a positive"),
    list(quote(model_stats(formula, "no-such-file.csv")), "files not found: no-such-file.csv")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the data are left unchanged and print() shows the blocks", {
  d <- model_data(60)
  before <- serialize(d, NULL)
  s <- model_stats(y ~ x1 + f | g, d, weights = w)
  expect_identical(serialize(d, NULL), before)
  out <- capture.output(print(s))
  expect_match(out, "first block \\(X, 5 columns before contrasts\\): \\(Intercept\\), x1, fhi, flo, fmid", all = FALSE)
  expect_match(out, "second block \\(Z\\): factor g, 15 levels", all = FALSE)
  expect_match(out, "weights:   w; sum", all = FALSE)
  expect_output(print(model_stats(y ~ x1 | x2, d)), "second block \\(Z, 1 columns before contrasts\\): x2")
  expect_identical(nobs(s), 60)
})

test_that("terms with data-dependent bases keep the first chunk's basis", {
  d <- model_data()
  s <- model_stats(y ~ poly(x2, 3) + log(x1), d, chunk_rows = 100)
  basis <- poly(d$x2[1:100], 3)
  X <- cbind(1, predict(basis, d$x2), log(d$x1))
  expect_equal(raw_crossprod(s)[1:5, 1:5], unname(crossprod(X)), tolerance = 1e-12)
})

test_that("a factor block of thousands of groups, some without rows, gives the group sums and the within slopes", {
  set.seed(7)
  n <- 12000
  for (groups in c(300, 6000)) {
    g <- factor(sample(groups, n, replace = TRUE), levels = seq_len(groups + 5))
    d <- data.frame(x = rnorm(n, 50), y = rnorm(n), w = rexp(n), g = g)
    for (weighted in c(FALSE, TRUE)) {
      w <- if (weighted) d$w else rep(1, n)
      s <- if (weighted) model_stats(y ~ x | g, d, weights = w, chunk_rows = 2500) else model_stats(y ~ x | g, d, chunk_rows = 2500)
      label <- sprintf("%d groups, weighted: %s", groups, weighted)
      # By group, as base R sums them; groups without rows get 0.
      by_group <- function(v) {
        out <- matrix(0, nlevels(d$g), NCOL(v))
        sums <- rowsum(v, as.integer(d$g))
        out[as.integer(rownames(sums)), ] <- sums
        out
      }
      D <- cbind(1, d$x, d$y)
      expect_equal(s$counts, drop(by_group(w)), tolerance = 1e-12, label = label)
      expect_equal(s$group_sums, by_group(w * (D - rep(stats_mean(s), each = n))), tolerance = 1e-10, label = label)
      # Least squares with the groups absorbed: the within estimator.
      within <- function(v) v - (rowsum(w * v, d$g, reorder = TRUE) / rowsum(w, d$g, reorder = TRUE))[as.character(d$g), 1]
      slope <- unname(coef(lm(within(d$y) ~ within(d$x) - 1, weights = w)))
      expect_equal(unname(coef(fit_stats(s))["x"]), slope, tolerance = 1e-10, label = label)
    }
  }
})
