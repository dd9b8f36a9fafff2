# NIST's StRD linear-regression sets (inst/extdata/nist): the digits that
# dornel_lm() reaches against the certified values, on the hardest sets.

nist <- function(set) {
  folder <- system.file("extdata", "nist", package = "dornel")
  values <- utils::read.csv(file.path(folder, "certified.csv"))
  values <- values[values$dataset == set, ]
  list(data = utils::read.csv(file.path(folder, paste0(set, ".csv"))), b = values$estimate[grepl("^B", values$parameter)],
       sigma = values$estimate[values$parameter == "resid_sd"])
}

# The least log relative error over the coefficients (an aliased one 0).
least_digits <- function(estimate, exact) {
  error <- ifelse(exact == 0, abs(estimate - exact), abs(estimate - exact) / abs(exact))
  error[is.na(error)] <- 1
  min(15, -log10(max(error, 1e-15)))
}

polynomial <- function(degree) stats::as.formula(paste("y ~", paste(c("x", sprintf("I(x^%d)", 2:degree)), collapse = " + ")))

test_that("Filip's degree-10 polynomial: x^10 aliased at lm()'s default tol, as by lm(), and 7 digits or more at tol = 1e-10", {
  filip <- nist("Filip")
  expect_message(fit <- dornel_lm(polynomial(10), filip$data), "I(x^10)", fixed = TRUE, class = "dornel_aliased")
  expect_identical(names(coef(fit))[is.na(coef(fit))], names(coef(lm(polynomial(10), filip$data)))[is.na(coef(lm(polynomial(10), filip$data)))])
  fit <- suppressMessages(dornel_lm(polynomial(10), filip$data, tol = 1e-10))
  expect_gte(least_digits(coef(fit), filip$b), 7)
  expect_gte(least_digits(sigma(fit), filip$sigma), 7)
  # It claims no more than it has.
  expect_lte(fit$digits, least_digits(coef(fit), filip$b))
})

test_that("Wampler's five degree-5 polynomials keep at least lm()'s digits", {
  # Measured on R 4.2 with reference BLAS (bench/accuracy.R), less half a digit.
  least <- c(Wampler1 = 9.9, Wampler2 = 14.3, Wampler3 = 9.7, Wampler4 = 8.3, Wampler5 = 6)
  for (set in names(least)) {
    case <- nist(set)
    fit <- suppressMessages(dornel_lm(polynomial(5), case$data))
    expect_gte(least_digits(coef(fit), case$b), least[[set]], label = set)
    expect_gte(least_digits(coef(fit), case$b), least_digits(coef(lm(polynomial(5), case$data)), case$b), label = set)
    expect_gte(least_digits(sigma(fit), case$sigma), 9, label = set)
  }
})
