# Accuracy of the least-squares fit on ill-conditioned designs: correct
# significant digits of the coefficients (the smallest over the
# coefficients) against the exact answer where it is known by construction,
# and the digits that agree with lm(), for
#   lm()                      QR of the data
#   normal equations          solve(crossprod(X), crossprod(X, y)) on raw data
#   fit_stats(model_stats())  the statistics alone, no second pass
#   dornel_lm()               the statistics plus one refinement pass
# and the digits that dornel itself estimates, with what it said (a warning
# below six estimated digits, a refusal where the statistics alone keep none).
# Run from the package root: Rscript bench/accuracy.R
suppressPackageStartupMessages(library(dornel))

digits <- function(estimate, exact) {
  error <- max(abs(estimate - exact) / pmax(abs(exact), .Machine$double.xmin))
  if (!is.finite(error)) return(0)
  min(16, max(0, -log10(max(error, .Machine$double.eps / 2))))
}

# NIST's certified values for the Longley data (raw units, integer data).
longley_case <- function() {
  d <- data.frame(
    y = round(longley$Employed * 1000), x1 = round(longley$GNP.deflator * 10),
    x2 = round(longley$GNP * 1000), x3 = round(longley$Unemployed * 10),
    x4 = round(longley$Armed.Forces * 10), x5 = round(longley$Population * 1000), x6 = longley$Year)
  # NIST gives the deflator as 83.0 etc.: its coefficient is for x1 / 10.
  exact <- c(-3482258.63459582, 15.0618722713733 / 10, -0.358191792925910e-01, -2.02022980381683,
             -1.03322686717359, -0.511041056535807e-01, 1829.15146461355)
  list(name = "Longley (NIST certified)", formula = y ~ x1 + x2 + x3 + x4 + x5 + x6, data = d, exact = exact)
}

# Raw powers of x, integer data and coefficients: y = X beta exactly.
polynomial_case <- function(degree, x) {
  d <- data.frame(x = x)
  beta <- rep(1, degree + 1)
  X <- outer(x, 0:degree, `^`)
  d$y <- drop(X %*% beta)
  stopifnot(max(abs(d$y)) < 2^53)
  rhs <- paste(c("x", sprintf("I(x^%d)", seq_len(degree)[-1])), collapse = " + ")
  list(name = sprintf("raw polynomial, degree %d, x = %d..%d", degree, min(x), max(x)),
       formula = as.formula(paste("y ~", rhs)), data = d, exact = beta)
}

# A raw polynomial of degree 8 on [1, 3], 82 rows (NIST's Filip is one of
# degree 10 on [-9, -3]): the normal equations' condition number is about
# 1e15. No exact answer: digits against lm() only.
filip_like_case <- function() {
  x <- seq(1, 3, length.out = 82)
  set.seed(3)
  d <- data.frame(x = x, y = drop(outer(x, 0:8, `^`) %*% rep(1, 9)) + rnorm(82, sd = 1e-3))
  rhs <- paste(c("x", sprintf("I(x^%d)", 2:8)), collapse = " + ")
  list(name = "raw polynomial, degree 8, x in [1, 3] (Filip-like)", formula = as.formula(paste("y ~", rhs)),
       data = d, exact = NULL)
}

# Columns with means of 1e8 and small spread; y exact in integers.
large_mean_case <- function(n = 1000) {
  set.seed(1)
  d <- data.frame(x1 = 1e8 + sample(n), x2 = 1e8 + sample(n) %% 17)
  d$y <- 5 + 2 * d$x1 - 3 * d$x2
  list(name = "two columns with means of 1e8", formula = y ~ x1 + x2, data = d, exact = c(5, 2, -3))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A fit, and what it said: "refused" (an error), "warned" or nothing.
outcome <- function(expr) {
  says <- ""
  fit <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    says <<- "warned"
    invokeRestart("muffleWarning")
  }), error = function(e) NULL)
  if (is.null(fit)) says <- "refused"
  list(fit = fit, says = says)
}

cases <- list(longley_case(), polynomial_case(5, 0:20), polynomial_case(7, 1:30), filip_like_case(), large_mean_case())
rows <- lapply(cases, function(case) {
  reference <- lm(case$formula, case$data)
  X <- model.matrix(reference)
  y <- case$data$y
  normal <- tryCatch(drop(solve(crossprod(X), crossprod(X, y))), error = function(e) rep(NA, ncol(X)))
  stats <- model_stats(case$formula, case$data)
  from_stats <- outcome(fit_stats(stats))
  refined <- outcome(dornel_lm(case$formula, case$data))
  estimates <- list(`lm()` = coef(reference), `normal equations` = normal,
                    `fit_stats()` = coef(from_stats$fit), `dornel_lm()` = coef(refined$fit))
  exact_digits <- vapply(estimates, function(e) if (is.null(e) || is.null(case$exact)) NA else digits(e, case$exact), 0)
  lm_digits <- vapply(estimates, function(e) if (is.null(e)) NA else digits(e, coef(reference)), 0)
  data.frame(design = case$name, method = names(estimates),
             exact_digits = exact_digits, digits_vs_lm = lm_digits,
             estimated = c(NA, NA, from_stats$fit$digits %||% NA, refined$fit$digits %||% NA),
             dornel_says = c("", "", from_stats$says, refined$says),
             qr_pass = c(NA, NA, FALSE, isTRUE(refined$fit$qr_pass)), row.names = NULL)
})
table <- do.call(rbind, rows)
table$exact_digits <- round(table$exact_digits, 1)
table$digits_vs_lm <- round(table$digits_vs_lm, 1)
table$estimated <- round(table$estimated, 1)
cat(sprintf("R %s, %s\n\n", getRversion(), La_library()))
print(table, row.names = FALSE)

# NIST's eleven linear-regression data sets (inst/extdata/nist), against
# their certified values: the log relative error, -log10(|est - cert| /
# |cert|) (or -log10(|est - cert|) where cert is 0), capped at 15, the
# least over each set's coefficients (an aliased one counts 0), for lm()
# and dornel, at lm()'s default tol = 1e-7 and at tol = 1e-10; and dornel's
# residual standard deviation and R squared, and the digits it claims.
nist_folder <- file.path("inst", "extdata", "nist")
certified <- utils::read.csv(file.path(nist_folder, "certified.csv"))
nist_formula <- function(set) {
  powers <- function(degree) paste(c("x", sprintf("I(x^%d)", seq_len(degree)[-1])), collapse = " + ")
  rhs <- switch(set, Norris = "x", Pontius = powers(2), NoInt1 = , NoInt2 = "0 + x", Filip = powers(10),
                Longley = paste0("x", 1:6, collapse = " + "), powers(5))
  stats::as.formula(paste("y ~", rhs))
}
lre <- function(estimate, exact) {
  error <- ifelse(exact == 0, abs(estimate - exact), abs(estimate - exact) / abs(exact))
  error[is.na(error)] <- 1
  min(15, -log10(max(error, 1e-15)))
}
nist_sets <- c("Norris", "Pontius", "NoInt1", "NoInt2", "Filip", "Longley", paste0("Wampler", 1:5))
nist_rows <- lapply(nist_sets, function(set) {
  d <- utils::read.csv(file.path(nist_folder, paste0(set, ".csv")))
  values <- certified[certified$dataset == set, ]
  b <- values$estimate[grepl("^B", values$parameter)]
  formula <- nist_formula(set)
  row <- list(set = set)
  for (tol in c(1e-7, 1e-10)) {
    suffix <- if (tol == 1e-7) "" else "_1e-10"
    theirs <- stats::lm(formula, d, tol = tol)
    ours <- outcome(suppressMessages(dornel_lm(formula, d, tol = tol)))
    from_stats <- outcome(suppressMessages(fit_stats(model_stats(formula, d), tol = tol)))
    row[[paste0("lm", suffix)]] <- lre(coef(theirs), b)
    row[[paste0("stats", suffix)]] <- if (is.null(from_stats$fit)) NA else lre(coef(from_stats$fit), b)
    row[[paste0("dornel", suffix)]] <- if (is.null(ours$fit)) NA else lre(coef(ours$fit), b)
    if (tol == 1e-10 && !is.null(ours$fit)) {
      row$sigma <- lre(sigma(ours$fit), values$estimate[values$parameter == "resid_sd"])
      row$r_squared <- lre(ours$fit$r.squared, values$estimate[values$parameter == "r_squared"])
      row$claimed <- ours$fit$digits
      row$qr_pass <- isTRUE(ours$fit$from_qr_pass)
    }
  }
  as.data.frame(row, check.names = FALSE)
})
nist <- do.call(rbind, nist_rows)
numeric <- vapply(nist, is.numeric, NA)
nist[numeric] <- lapply(nist[numeric], round, 1)
cat("\nNIST StRD linear regression: least log relative error of the coefficients (15 = all digits), at tol = 1e-7 and 1e-10;\n",
    "\"stats\" is fit_stats(model_stats()) (the statistics alone), \"dornel\" dornel_lm(); sigma, r_squared, claimed and qr_pass are dornel_lm()'s at tol = 1e-10\n\n",
    sep = "")
print(nist, row.names = FALSE)
