# dornel_glm() against glm() and the peers that fit generalised linear
# models (speedglm, biglm's bigglm(), fixest's feglm()/fepois()), in one
# process, alternating, medians of three: logistic and Poisson regression
# on 10^6 rows and 10 regressors in memory, and Poisson with a factor of
# 10^4 groups as fixed effects. Run from the package root:
#   Rscript bench/glm-peers.R
# Peers that are not installed are left out, and said so.
suppressPackageStartupMessages(library(dornel))
set.seed(1)
n <- 1e6
X <- matrix(rnorm(n * 10), n, 10, dimnames = list(NULL, paste0("x", 1:10)))
eta <- drop(X %*% seq(-0.5, 0.5, length.out = 10)) * 0.5
d <- data.frame(X, g = factor(sample(1e4, n, replace = TRUE)))
d$yb <- rbinom(n, 1, plogis(eta))
d$yp <- rpois(n, exp(eta))
d$yg <- rpois(n, exp(eta + rnorm(1e4, sd = 0.3)[d$g]))
rhs <- paste(colnames(X), collapse = " + ")
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
missing <- Filter(Negate(has), c("speedglm", "biglm", "fixest"))
if (length(missing) > 0L) cat("Not installed, left out:", paste(missing, collapse = ", "), "\n")

fits <- list(
  logistic = list(
    dornel_glm = function() dornel_glm(as.formula(paste("yb ~", rhs)), d, binomial()),
    glm = function() glm(as.formula(paste("yb ~", rhs)), binomial(), d),
    speedglm = if (has("speedglm")) function() speedglm::speedglm(as.formula(paste("yb ~", rhs)), d, binomial()),
    bigglm = if (has("biglm")) function() biglm::bigglm(as.formula(paste("yb ~", rhs)), d, binomial(), chunksize = 1e5, maxit = 25),
    feglm = if (has("fixest")) function() fixest::feglm(as.formula(paste("yb ~", rhs)), d, family = "logit")
  ),
  poisson = list(
    dornel_glm = function() dornel_glm(as.formula(paste("yp ~", rhs)), d, poisson()),
    glm = function() glm(as.formula(paste("yp ~", rhs)), poisson(), d),
    speedglm = if (has("speedglm")) function() speedglm::speedglm(as.formula(paste("yp ~", rhs)), d, poisson()),
    bigglm = if (has("biglm")) function() biglm::bigglm(as.formula(paste("yp ~", rhs)), d, poisson(), chunksize = 1e5, maxit = 25),
    fepois = if (has("fixest")) function() fixest::fepois(as.formula(paste("yp ~", rhs)), d)
  ),
  "poisson, 10^4 groups" = list(
    dornel_glm = function() dornel_glm(as.formula(paste("yg ~", rhs, "| g")), d, poisson()),
    fepois = if (has("fixest")) function() fixest::fepois(as.formula(paste("yg ~", rhs, "| g")), d)
  )
)

time_of <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
rows <- list()
for (model in names(fits)) {
  runs <- Filter(Negate(is.null), fits[[model]])
  times <- lapply(runs, function(f) numeric())
  for (rep in 1:3) for (name in names(runs)) times[[name]] <- c(times[[name]], time_of(runs[[name]]))
  ours <- times$dornel_glm
  for (name in names(runs)) {
    rows[[length(rows) + 1L]] <- data.frame(
      model = model, fit = name, median_s = median(times[[name]]),
      dornel_ratio = median(ours) / median(times[[name]]),
      ratio_range = paste(format(range(ours) / rev(range(times[[name]])), digits = 2), collapse = "-"))
  }
}
cat(sprintf("R %s; n = %g, 10 regressors, in memory; fixest on %d threads; medians of 3, alternating\n\n",
            getRversion(), n, if (has("fixest")) fixest::getFixest_nthreads() else 0L))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
