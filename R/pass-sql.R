# IRLS passes computed in the database. A pass is one aggregate query (a few
# for many columns) over levels of subqueries that each compute a term once
# per row: the model's columns, the linear predictor at the current
# coefficients, the mean and its derivative, the working weight w, response
# z and the deviance, and last the columns [D, z] less their shift times
# sqrt(w). The cross-products of [sqrt(w), those columns] hold the weighted
# sums and moments, as sufficient_stats() gives them in memory. Only the
# sums travel.

# The families whose iterations SQL computes.
sql_families <- c("binomial logit", "poisson log")

sql_family_supported <- function(family) paste(family$family, family$link) %in% sql_families

# The family's terms in the dialect's SQL, each a function of SQL
# expressions: the binomial family with the logit link and the Poisson
# family with the log link, as glm()'s own code computes them (its bounds
# included). `exp` is the one exponential a row needs, from which `mu` and
# `mu_eta` follow; NULL where it would overflow.
sql_family <- function(family, dialect) {
  eps <- dialect$number(.Machine$double.eps)
  ln <- function(x) dialect$call("ln", x)
  at_least_eps <- function(eta, e) sprintf("CASE WHEN %1$s < %2$s THEN %2$s ELSE %1$s END", e, eps)
  switch(paste(family$family, family$link),
    "binomial logit" = list(
      start = function(y, pw) {
        mustart <- sprintf("((%s * %s + 0.5) / (%s + 1))", pw, y, pw)
        ln(sprintf("%1$s / (1 - %1$s)", mustart))
      },
      exp = function(eta) dialect$call("exp", sprintf("-%s", dialect$call("abs", eta))), # never overflows
      mu = function(eta, e) {
        sprintf("CASE WHEN %1$s < -30 THEN %2$s WHEN %1$s > 30 THEN 1 - %2$s WHEN %1$s >= 0 THEN 1 / (1 + %3$s) ELSE %3$s / (1 + %3$s) END",
                eta, eps, e)
      },
      mu_eta = function(eta, e) sprintf("CASE WHEN %1$s < -30 OR %1$s > 30 THEN %2$s ELSE %3$s / ((1 + %3$s) * (1 + %3$s)) END", eta, eps, e),
      variance = function(mu) sprintf("(%1$s * (1 - %1$s))", mu),
      deviance = function(y, mu, pw) {
        sprintf("2 * %2$s * (CASE WHEN %1$s > 0 THEN %1$s * %3$s ELSE 0 END + CASE WHEN %1$s < 1 THEN (1 - %1$s) * %4$s ELSE 0 END)",
                y, pw, ln(sprintf("%s / %s", y, mu)), ln(sprintf("(1 - %s) / (1 - %s)", y, mu)))
      }),
    "poisson log" = list(
      start = function(y, pw) ln(sprintf("%s + 0.1", y)),
      exp = function(eta) sprintf("CASE WHEN %s > 709 THEN NULL ELSE %s END", eta, dialect$call("exp", eta)),
      mu = at_least_eps,
      mu_eta = at_least_eps, # exp(eta), as the mean
      variance = function(mu) mu,
      deviance = function(y, mu, pw) {
        sprintf("2 * %3$s * (CASE WHEN %1$s > 0 THEN %1$s * %4$s ELSE 0 END - (%1$s - %2$s))", y, mu, pw, ln(sprintf("%s / %s", y, mu)))
      }))
}

family_in_words <- function(family) sprintf("the iterations of the %s family with the %s link", family$family, family$link)

# With `pushdown = TRUE`, a family the database cannot iterate is an error
# before any data are read.
check_sql_family <- function(family) {
  if (!sql_family_supported(family)) no_pushdown(TRUE, family_in_words(family))
}

# The iterations in the database, where the statistics were computed there
# (`plan`, the model in SQL) and the family, the model and the database
# allow it; NULL otherwise (the rows are fetched, and that is said).
sql_irls_source <- function(source, stats, family, plan, pushdown) {
  db <- source$database
  with_connection(db, function(con) {
    reason <- if (!sql_family_supported(family)) family_in_words(family) else
      if (eliminates_groups(stats$layout$second)) "the iterations with groups as fixed effects (y ~ x | g)" else
        if (!plan$dialect$iterates(con)) "the iterations (the database has no EXP() or LN())"
    if (!is.null(reason)) return(no_pushdown(pushdown, reason, plan$dialect))
    check_sql_response(con, db$query, plan, family)
    columns <- sql_coded_columns(plan)
    coded <- vapply(db$query, function(query) {
      sql_coded_table(con, sprintf("SELECT %s FROM %s WHERE %s", paste(sprintf("%s AS %s", columns, names(columns)), collapse = ", "),
                                   plan$dialect$subquery(query), plan$complete),
                      query, plan$dialect)
    }, "", USE.NAMES = FALSE)
    structure(list(database = db, parallel = source$parallel, plan = plan, coded_tables = coded), class = "dornel_sql_irls")
  })
}

# The select list of a pass's first level: the model's columns as
# dornel_d<j>, the response and the prior weight.
sql_coded_columns <- function(plan) {
  k <- length(plan$columns)
  stats::setNames(c(plan$columns, sql_prior_weight(plan)), c(sprintf("dornel_d%d", seq_len(k - 1L)), "dornel_y", "dornel_pw"))
}

# The coded columns of a query's complete rows stored in a table that every
# iteration reads, where the dialect keeps them (a query more costly than
# reading one table, and a user who may create one); NA where each
# iteration computes them from the query again, which is said where a table
# could not be created.
sql_coded_table <- function(con, coded, query, dialect) {
  if (!dialect$worth_storing(con, query)) return(NA_character_)
  name <- sprintf("dornel_coded_%d_%s", Sys.getpid(), gsub("[^0-9]", "", format(as.numeric(Sys.time()) * 1e6, scientific = FALSE)))
  made <- tryCatch(DBI::dbExecute(con, dialect$create_table(name, coded)), error = identity)
  if (!inherits(made, "error")) return(name)
  inform("no_stored_columns", sprintf("the model's columns could not be stored in a table for the iterations (%s): each iteration computes them from the query",
                                      conditionMessage(made)))
  NA_character_
}

# Drops the tables of sql_coded_table(), once the fit is made.
drop_coded_tables <- function(coded) {
  tables <- coded$coded_tables[!is.na(coded$coded_tables)]
  if (length(tables) == 0L) return(invisible())
  with_connection(coded$database, function(con) for (table in tables) DBI::dbExecute(con, sprintf("DROP TABLE IF EXISTS %s", table)))
}

sql_prior_weight <- function(plan) if (is.null(plan$weights)) plan$dialect$number(1) else plan$weights

# The response's range, judged by the family's `initialize` as glm() judges
# it (its own error), before any logarithm of it is taken in the database.
check_sql_response <- function(con, query, plan, family) {
  y <- plan$columns[length(plan$columns)]
  alias <- plan$dialect$alias
  range <- unlist(lapply(query, function(q) {
    unlist(sql_query(con, sprintf("SELECT MIN(%1$s) AS %5$s, MAX(%1$s) AS %6$s FROM %2$s WHERE %3$s AND %4$s > 0",
                                  y, plan$dialect$subquery(q), plan$complete, sql_prior_weight(plan),
                                  alias("low"), alias("high"))))
  }))
  range <- as.numeric(range[!is.na(range)])
  if (length(range) > 0L) glm_initialize(family, range(range), c(1, 1))
}

# The linear predictor at `beta` in SQL, of the full columns `columns`: the
# model's columns are a linear map of them (X = D T), so X beta = D (T beta).
sql_eta <- function(columns, coding, beta, dialect) {
  gamma <- drop(coding$x$T %*% ifelse(is.na(beta), 0, beta))
  terms <- ifelse(columns == "1", dialect$number(gamma), sprintf("%s * %s", dialect$number(gamma), columns))[gamma != 0]
  if (length(terms) == 0L) dialect$number(0) else sprintf("(%s)", paste(terms, collapse = " + "))
}

# A query's complete rows with the pass's terms, each level one step: the
# columns (dornel_d<j>, the response, the prior weight), the linear predictor
# (at `beta`, or the family's start where `beta` is NULL), the exponential,
# the mean and its derivative, the working weight's root, response and
# deviance, then the scaled columns dornel_r<j>; an item named as it is
# passes a column on. The dialect writes the levels (its `levels()`). Read
# from the table of the model's columns where one was made: it holds the
# first level's columns.
sql_irls_rows <- function(query, coded_table, terms, plan, coding, beta, shift) {
  dialect <- plan$dialect
  k <- length(plan$columns)
  d <- sprintf("dornel_d%d", seq_len(k - 1L))
  pass_on <- stats::setNames(c(d, "dornel_y", "dornel_pw"), c(d, "dornel_y", "dornel_pw"))
  stored <- !is.na(coded_table)
  from <- if (stored) coded_table else sprintf("%s WHERE %s", dialect$subquery(query), plan$complete)
  eta <- if (is.null(beta)) terms$start("dornel_y", "dornel_pw") else sql_eta(ifelse(plan$columns[-k] == "1", "1", d), coding, beta, dialect)
  levels <- c(if (!stored) list(sql_coded_columns(plan)), list(c(pass_on, dornel_eta = eta)))
  pass_on <- c(pass_on, dornel_eta = "dornel_eta")
  scaled <- c(d, "dornel_z")
  scaled <- ifelse(shift == 0, sprintf("dornel_root_w * %s", scaled), sprintf("dornel_root_w * (%s - %s)", scaled, dialect$number(shift)))
  levels <- c(levels, list(
    c(pass_on, dornel_e = terms$exp("dornel_eta")),
    c(pass_on, dornel_mu = terms$mu("dornel_eta", "dornel_e"), dornel_mu_eta = terms$mu_eta("dornel_eta", "dornel_e")),
    c(pass_on[c(d, "dornel_y", "dornel_pw")], dornel_mu = "dornel_mu",
      dornel_root_w = dialect$call("sqrt", sprintf("dornel_pw * dornel_mu_eta * dornel_mu_eta / %s", terms$variance("dornel_mu"))),
      dornel_z = "dornel_eta + (dornel_y - dornel_mu) / dornel_mu_eta",
      dornel_dev = sprintf("CASE WHEN dornel_pw > 0 THEN %s ELSE 0 END", terms$deviance("dornel_y", "dornel_mu", "dornel_pw"))),
    c(dornel_y = "dornel_y", dornel_pw = "dornel_pw", dornel_mu = "dornel_mu", dornel_root_w = "dornel_root_w",
      dornel_dev = "dornel_dev", stats::setNames(scaled, sprintf("dornel_r%d", seq_len(k))))))
  dialect$levels(levels, from)
}

# The levels of sql_irls_rows() as subqueries, each over the one before and
# the first over `from`: what an aggregate reads (`from`, with no `with`
# before it and nothing `after`).
nested_levels <- function(levels, from, select_once) {
  for (items in levels) {
    from <- sprintf("(%s) AS dornel_level", select_once(paste(sprintf("%s AS %s", items, names(items)), collapse = ", "), from))
  }
  list(with = "", from = from, after = "")
}

# The aggregate queries of a pass over `rows` (sql_irls_rows()): the `sums`
# (named SQL aggregates) and the cross-products p<i>_<j> of [sqrt(w), the
# scaled columns], split where there are more than max_select_items.
sql_irls_aggregates <- function(rows, k, sums, dialect) {
  columns <- c("dornel_root_w", sprintf("dornel_r%d", seq_len(k)))
  sql_cross_products(columns, seq_along(columns), NULL, sums, character(), rows$from, dialect, rows$with, rows$after)
}

# One IRLS pass in the database: what glm_visit() returns for a chunk, for
# the whole data. The first pass also sums what does not depend on the
# coefficients (glm_data_sums()).
sql_irls_pass <- function(source, stats, coding, family, beta, first) {
  dialect <- source$plan$dialect
  terms <- sql_family(family, dialect)
  layout <- stats$layout
  k <- length(source$plan$columns)
  null_mu <- glm_null_mu(stats, layout)
  null_mu <- if (is.null(null_mu)) family$linkinv(0) else null_mu
  sums <- c(positive = "SUM(CASE WHEN dornel_pw > 0 THEN 1 ELSE 0 END)", not_valid = "SUM(CASE WHEN dornel_mu IS NULL THEN 1 ELSE 0 END)",
            deviance = "SUM(dornel_dev)", mu_min = "MIN(CASE WHEN dornel_pw > 0 THEN dornel_mu END)",
            mu_max = "MAX(CASE WHEN dornel_pw > 0 THEN dornel_mu END)")
  if (first) {
    sums <- c(sums, null_deviance = sprintf("SUM(%s)", terms$deviance("dornel_y", dialect$number(null_mu), "dornel_pw")),
              prior_weight_sum = "SUM(dornel_pw)",
              not_binary = sprintf("SUM(CASE WHEN (dornel_y = 0 OR dornel_y = 1) AND dornel_pw = %s THEN 0 ELSE 1 END)",
                                   dialect$call("floor", "dornel_pw")))
  }
  # The working response as the last column, about an origin near its mean.
  shift <- c(layout$shift[-k], glm_z_reference(stats, family))
  by_query <- lapply(seq_along(source$database$query), function(i) {
    rows <- sql_irls_rows(source$database$query[[i]], source$coded_tables[[i]], terms, source$plan, coding, beta, shift)
    sql_irls_aggregates(rows, k, sums, dialect)
  })
  tables <- aggregate_tables(source$database, by_query, source$parallel, layout)
  value <- function(name, reduce = sum) reduce(sql_value(tables, by_query[[1L]], name, dialect), na.rm = TRUE)
  rows <- value("positive")
  check_same_rows(rows, stats$nobs, "an IRLS pass in the database")
  P <- cross_product_matrix(tables, by_query[[1L]], k + 1L, dialect)
  coded <- coded_stats(c(scaled_moments(P, shift), list(nobs = rows, sum_log_weights = 0, layout = layout)), coding)
  mu_range <- c(value("mu_min", min), value("mu_max", max))
  rows <- if (rows <= .Machine$integer.max) as.integer(rows) else rows # as a count of fetched rows
  out <- list(moments = list(n = coded$n, centre = coded$shift + coded$centre, S = coded$S), deviance = value("deviance"),
              pearson = 0, valid = value("not_valid") == 0 && all(is.finite(mu_range)), mu_range = mu_range, rows = rows)
  if (!first) return(out)
  c(out, list(null_deviance = value("null_deviance"),
              saturated_aic = sql_saturated_aic(source, family, value("not_binary")),
              sum_log_weights = 0, weight_sum = value("prior_weight_sum"), sum_log_y_weights = 0))
}

# The weighted moments of the columns from the cross-products P of
# [sqrt(w), sqrt(w) (d - shift)]: its first row holds the weight sum and
# the weighted sums.
scaled_moments <- function(P, shift) {
  if (!all(is.finite(P))) abort("bad_data", "an IRLS pass in the database gave sums that are not finite")
  n <- P[1L, 1L]
  sums <- P[1L, -1L]
  list(n = n, shift = shift, centre = sums / n, offcentre = abs(sums / n), S = P[-1L, -1L] - tcrossprod(sums) / n)
}

# The AIC at mu = y (see saturated_aic()): 0 for binary responses with
# whole weights; for the Poisson family, from the prior weights' sum for
# each distinct response (counts take few values), where they are whole
# numbers; NA otherwise (the AIC is then summed over fetched rows).
sql_saturated_aic <- function(source, family, not_binary) {
  if (family$family == "binomial") return(if (not_binary == 0) 0 else NA_real_)
  db <- source$database
  plan <- source$plan
  y <- plan$columns[length(plan$columns)]
  pw <- sql_prior_weight(plan)
  alias <- plan$dialect$alias
  counts <- with_connection(db, function(con) do.call(rbind, lapply(db$query, function(q) {
    sql_query(con, sprintf("SELECT %1$s AS %5$s, SUM(%2$s) AS %6$s FROM %3$s WHERE %4$s AND %2$s > 0 GROUP BY %1$s",
                           y, pw, plan$dialect$subquery(q), plan$complete, alias("y"), alias("w")))
  })))
  y <- as.numeric(counts[[alias("y")]])
  w <- as.numeric(counts[[alias("w")]])
  if (length(y) == 0L || any(y != round(y))) return(NA_real_)
  family$aic(y, rep(1, length(y)), y, w, 0)
}
