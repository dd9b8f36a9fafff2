# Analysis of deviance for "dornel_glm" fits, as anova.glm() and drop1.glm()
# make it: each sub-model refitted by IRLS on some of the model's columns,
# from the family's starting values, over the fit's data.

# The dispersion that tests scale by, and its degrees of freedom (Inf
# where the family fixes it).
glm_test_scale <- function(object) {
  estimated <- glm_estimated_dispersion(object)
  list(dispersion = object$dispersion, df = if (estimated) object$df.residual else Inf)
}

check_glm_test <- function(test, object, scale) {
  if (!identical(test, "F") || is.finite(scale$df)) return(invisible())
  family <- object$family$family
  warn("f_test_family", if (family %in% c("binomial", "poisson")) sprintf("using F test with a '%s' family is inappropriate", family)
       else "using F test with a fixed dispersion is inappropriate")
}

#' Analysis of deviance of generalised linear models
#'
#' As [stats::anova.glm()]: for one fit, the sequential table, each term
#' added in turn (every sub-model refitted by IRLS, reading the data once per
#' iteration); for several fits of the same data, the table of their
#' deviances. `test` is `"Chisq"` (or `"LRT"`), `"F"` or `"Cp"`, as
#' [stats::stat.anova()] takes it; by default none, as R 4.2's `anova.glm()`.
#'
#' @param object A `"dornel_glm"`.
#' @param ... Further `"dornel_glm"` fits to compare.
#' @param test `NULL`, `"Chisq"`, `"LRT"`, `"F"` or `"Cp"`.
#' @return A data frame of class `"anova"`.
#' @export
#' @examples
#' fit <- dornel_glm(am ~ wt + hp, mtcars, family = binomial())
#' anova(fit, test = "Chisq")
anova.dornel_glm <- function(object, ..., test = NULL) {
  fits <- list(...)
  if (length(fits) > 0L) return(glm_anova_list(c(list(object), fits), test))
  check_no_fixed_effects(object, "anova() of one fit")
  layout <- object$layout
  labels <- attr(layout$terms_x, "term.labels")
  assign <- object$coding$x$assign
  source <- pass_source(object, "anova()")
  inner <- lapply(seq_len(max(length(labels) - 1L, 0L)), function(j) glm_subfit(object, assign <= j, source))
  n_ok <- object$nobs
  resdf <- c(object$df.null, n_ok - vapply(inner, `[[`, 1, "rank"), object$df.residual)
  resdev <- c(object$null.deviance, vapply(inner, `[[`, 1, "deviance"), object$deviance)
  table <- data.frame(c(NA, -diff(resdf)), c(NA, pmax(0, -diff(resdev))), resdf, resdev)
  if (length(labels) == 0L) table <- table[1L, , drop = FALSE]
  dimnames(table) <- list(c("NULL", labels), c("Df", "Deviance", "Resid. Df", "Resid. Dev"))
  title <- paste0("Analysis of Deviance Table", "\n\nModel: ", object$family$family, ", link: ", object$family$link,
                  "\n\nResponse: ", deparse1(object$formula[[2L]]), "\n\nTerms added sequentially (first to last)\n\n")
  glm_anova_table(table, title, test, object, n_ok)
}

glm_anova_table <- function(table, heading, test, object, n) {
  if (!is.null(test)) {
    scale <- glm_test_scale(object)
    check_glm_test(test, object, scale)
    table <- stats::stat.anova(table = table, test = test, scale = scale$dispersion, df.scale = scale$df, n = n)
  }
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

# Fits of the same data, in the order given; tests scale by the fit with
# the fewest residual degrees of freedom.
glm_anova_list <- function(fits, test) {
  if (!all(vapply(fits, inherits, NA, "dornel_glm"))) abort("bad_argument", "anova() compares \"dornel_glm\" fits only", argument = "...")
  responses <- vapply(fits, function(fit) deparse1(fit$formula[[2L]]), "")
  nobs <- vapply(fits, `[[`, 1, "nobs")
  if (any(responses != responses[1L]) || any(nobs != nobs[1L])) {
    abort("incompatible_fits", "anova() compares fits of the same response on the same rows")
  }
  resdf <- vapply(fits, `[[`, 1, "df.residual")
  resdev <- vapply(fits, `[[`, 1, "deviance")
  table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
  dimnames(table) <- list(seq_along(fits), c("Resid. Df", "Resid. Dev", "Df", "Deviance"))
  formulas <- vapply(fits, function(fit) deparse1(fit$formula), "")
  heading <- c("Analysis of Deviance Table\n", paste0("Model ", format(seq_along(fits)), ": ", formulas, collapse = "\n"))
  glm_anova_table(table, heading, test, fits[[order(resdf)[1L]]], nobs[1L])
}

#' @export
drop1.dornel_glm <- function(object, scope, scale = 0, test = c("none", "LRT", "Chisq", "F"), k = 2, ...) {
  test <- match.arg(test)
  if (test == "Chisq") test <- "LRT"
  check_no_fixed_effects(object, "drop1()")
  terms_x <- object$layout$terms_x
  labels <- attr(terms_x, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(terms_x)
  } else {
    if (!is.character(scope)) scope <- attr(stats::terms(stats::update.formula(stats::formula(object), scope)), "term.labels")
    if (!all(scope %in% labels)) abort("bad_argument", "`scope` is not a subset of the model's terms", argument = "scope")
  }
  assign <- object$coding$x$assign
  source <- pass_source(object, "drop1()")
  dropped <- lapply(scope, function(term) glm_subfit(object, assign != match(term, labels), source))
  n <- object$nobs + object$stats$zero_weights # as drop1.glm() counts the rows of the model matrix
  dfs <- c(object$rank, vapply(dropped, `[[`, 1, "rank"))
  dev <- c(object$deviance, vapply(dropped, `[[`, 1, "deviance"))
  dispersion <- if (scale == 0) object$dispersion else scale
  loglik <- if (object$family$family == "gaussian") {
    if (scale > 0) dev / scale - n else n * log(dev / n)
  } else dev / dispersion
  aic <- loglik + k * dfs
  dfs <- dfs[1L] - dfs
  dfs[1L] <- NA
  aic <- aic + (object$aic + (k - 2) * object$rank - aic[1L])
  table <- data.frame(Df = dfs, Deviance = dev, AIC = aic, row.names = c("<none>", scope), check.names = FALSE)
  if (all(is.na(aic))) table <- table[, -3L]
  if (test == "LRT") {
    lrt <- pmax(0, loglik - loglik[1L])
    lrt[1L] <- NA
    table[, if (dispersion == 1) "LRT" else "scaled dev."] <- lrt
    table[, "Pr(>Chi)"] <- stats::pchisq(lrt, ifelse(dfs > 0, dfs, NA), lower.tail = FALSE)
  } else if (test == "F") {
    if (object$family$family %in% c("binomial", "poisson")) {
      warn("f_test_family", sprintf("F test assumes 'quasi%s' family", object$family$family))
    }
    rdf <- object$df.residual
    f <- (pmax(0, dev - dev[1L]) / dfs) / (dev[1L] / rdf)
    f[!is.na(dfs) & dfs < 1e-4] <- NA
    table[, "F value"] <- f
    table[, "Pr(>F)"] <- stats::pf(f, ifelse(dfs > 0, dfs, NA), rdf, lower.tail = FALSE)
  }
  structure(table, heading = c("Single term deletions", "\nModel:", deparse(stats::formula(object)),
                               if (scale > 0) paste("\nscale: ", format(scale), "\n")),
            class = c("anova", "data.frame"))
}

# The formula as given, its `.` expanded as the model read it (glm()'s
# formula() expands it too).
#' @export
formula.dornel_glm <- function(x, ...) {
  f <- x$formula
  f[[3L]] <- x$layout$formula[[3L]]
  f
}

#' @export
terms.dornel_glm <- function(x, ...) {
  f <- stats::formula(x)
  stats::terms(one_block_formula(f, environment(f)))
}

# car's Anova() of a glm() fit tests each term by likelihood ratio by
# default: type II against the model without it and the terms that contain
# it, type III without its columns alone, each refitted by IRLS over the
# data. Wald tests and a given `vcov.` are car's own.

#' @exportS3Method car::Anova
Anova.dornel_glm <- function(mod, type = c("II", "III", 2, 3), test.statistic = c("LR", "Wald", "F"), ...) {
  type <- as.character(type)
  type <- match.arg(type)
  test.statistic <- match.arg(test.statistic)
  if (test.statistic == "F") {
    abort("not_supported", "car::Anova(test.statistic = \"F\") of a glm() fit tests deviances, which this method does not: use test.statistic = \"LR\" or \"Wald\", or drop1(fit, test = \"F\")")
  }
  if (test.statistic != "LR" || length(list(...)) > 0L) {
    return(NextMethod(type = type, test.statistic = "Chisq"))
  }
  second <- type %in% c("II", "2")
  check_no_fixed_effects(mod, "car::Anova() by likelihood ratios")
  terms_x <- mod$layout$terms_x
  labels <- attr(terms_x, "term.labels")
  factors <- attr(terms_x, "factors")
  assign <- mod$coding$x$assign
  source <- pass_source(mod, "car::Anova()")
  # The terms that contain a term: those whose variables include all of its.
  containing <- function(j) which(vapply(seq_along(labels), function(k) {
    k != j && all(factors[factors[, j] > 0, k] > 0)
  }, NA))
  dispersion <- mod$dispersion
  rows <- lapply(seq_along(labels), function(j) {
    rels <- if (second) containing(j) else integer()
    without <- glm_subfit(mod, !assign %in% c(j, rels), source)
    with <- if (length(rels) == 0L) list(deviance = mod$deviance, rank = mod$rank) else glm_subfit(mod, !assign %in% rels, source)
    df <- with$rank - without$rank
    lr <- if (df == 0) NA_real_ else (without$deviance - with$deviance) / dispersion
    c(lr, df, stats::pchisq(lr, df, lower.tail = FALSE))
  })
  table <- as.data.frame(do.call(rbind, rows))
  dimnames(table) <- list(labels, c("LR Chisq", "Df", "Pr(>Chisq)"))
  structure(table, heading = c(sprintf("Analysis of Deviance Table (Type %s tests)\n", if (second) "II" else "III"),
                               paste("Response:", deparse1(mod$formula[[2L]]))),
            class = c("anova", "data.frame"))
}

# lmtest's Wald tests of a glm() fit are F tests by default, as of an lm().

#' @exportS3Method lmtest::waldtest
waldtest.dornel_glm <- function(object, ..., test = c("F", "Chisq")) lmtest::waldtest.default(object, ..., test = match.arg(test))

# add1() of a glm() fit refits each larger model by IRLS and adds their
# deviances to stats' table, which its default method leaves out: refused
# rather than a table that differs from glm()'s.
#' @export
add1.dornel_glm <- function(object, scope, ...) {
  abort("not_supported", "add1() of a dornel_glm() fit is not supported: fit the larger model and use drop1() or anova()")
}
