# Statistics computed inside the database: every dense column of the model
# written as an SQL expression, and the shifted sums n = sum(w),
# s = sum(w (d - c)), P = sum(w (d - c)(d - c)') aggregated where the data
# are, grouped by the factor block and by whether a row is complete. Only
# the sums travel. Generated SQL uses SUM, COUNT, MIN, CASE WHEN, GROUP BY
# and arithmetic; identifiers and values are quoted by the connection.

# At most this many select items per query: the cross-products are split
# over several queries where the model has more columns.
max_select_items <- 1000L

# The model in SQL, or the reason it cannot be written there (`reason`):
# for each dense column its expression, the factor block's column, the
# weights, the columns whose NULL makes a row incomplete, and one
# indicator per level of each first-block factor, for the level counts.
sql_plan <- function(layout, first, con) {
  fail <- function(reason) list(reason = reason)
  if (!is.null(layout$subset)) return(fail("`subset`"))
  if (!is.null(layout$offset) || !is.null(attr(layout$terms_all, "offset"))) return(fail("an offset"))
  if (!is.null(layout$weights) && !is_column(layout$weights[[2L]], first, numeric = TRUE)) {
    return(fail(sprintf("the weights '%s'", deparse1(layout$weights[[2L]]))))
  }
  if (!is_column(str2lang(layout$response), first, numeric = TRUE)) return(fail(sprintf("the response '%s'", layout$response)))
  id <- function(name) as.character(DBI::dbQuoteIdentifier(con, name))
  value <- function(v) as.character(DBI::dbQuoteString(con, v))
  blocks <- list(sql_block_columns(layout$terms_x, layout, first, id, value))
  if (layout$z_kind == "dense") blocks[[2L]] <- sql_block_columns(layout$terms_z, layout, first, id, value)
  for (block in blocks) if (!is.null(block$reason)) return(fail(block$reason))
  names <- unlist(lapply(blocks, `[[`, "names"))
  if (!identical(names, c(layout$x_full, if (layout$z_kind == "dense") layout$z_full))) {
    return(fail("the model's columns"))
  }
  if (layout$z_kind == "factor" && !is_column(as.name(layout$z_factor), first, numeric = FALSE)) {
    return(fail(sprintf("the second block '%s'", layout$z_factor)))
  }
  used <- unique(c(layout$response, unlist(lapply(blocks, `[[`, "columns")), layout$z_factor,
                   if (!is.null(layout$weights)) deparse1(layout$weights[[2L]])))
  x_factors <- setdiff(names(layout$factors), layout$z_factor)
  list(columns = c(unlist(lapply(blocks, `[[`, "sql")), sprintf("CAST(%s AS DOUBLE PRECISION)", id(layout$response))),
       group = if (layout$z_kind == "factor") id(layout$z_factor),
       weights = if (!is.null(layout$weights)) sprintf("CAST(%s AS DOUBLE PRECISION)", id(deparse1(layout$weights[[2L]]))),
       incomplete = sprintf("CASE WHEN %s THEN 1 ELSE 0 END", paste(sprintf("%s IS NULL", id(used)), collapse = " OR ")),
       levels = unlist(lapply(x_factors, function(name) {
         sprintf("SUM(CASE WHEN %s = %s THEN 1 ELSE 0 END)", id(name), value(layout$factors[[name]]$levels))
       })))
}

# A variable that is a column of the data, numeric or (for factors) text.
is_column <- function(expr, first, numeric) {
  if (!is.name(expr)) return(FALSE)
  v <- first[[as.character(expr)]]
  if (is.null(v) || !is.null(dim(v))) return(FALSE)
  if (numeric) is.numeric(v) else is.character(v) || is.factor(v)
}

# A block's columns in SQL, in model.matrix()'s order with every level of
# every factor (the statistics' coding): for each term, the product of its
# numeric columns, inside CASE WHEN for its factors' levels.
sql_block_columns <- function(terms, layout, first, id, value) {
  codes <- attr(terms, "factors")
  labels <- attr(terms, "term.labels")
  out <- list(names = if (attr(terms, "intercept") == 1L) "(Intercept)", sql = if (attr(terms, "intercept") == 1L) "1.0",
              columns = character())
  for (j in seq_along(labels)) {
    names_j <- ""
    products <- ""
    conditions <- ""
    for (v in rownames(codes)[codes[, j] > 0L]) {
      expr <- str2lang(v)
      factor <- layout$factors[[frame_name(v)]]
      if (!is.null(factor) && factor$kind != "logical" && is_column(expr, first, numeric = FALSE)) {
        levels <- factor$levels
        new_names <- paste0(v, levels)
        new_products <- rep("", length(levels))
        new_conditions <- sprintf("%s = %s", id(frame_name(v)), value(levels))
      } else if (is.null(factor) && is_column(expr, first, numeric = TRUE)) {
        new_names <- v
        new_products <- sprintf("CAST(%s AS DOUBLE PRECISION)", id(frame_name(v)))
        new_conditions <- ""
      } else {
        return(list(reason = sprintf("the term '%s'", labels[j])))
      }
      out$columns <- c(out$columns, frame_name(v))
      # The term's first variable varies fastest, as in model.matrix().
      join <- function(a, b, sep) as.vector(outer(a, b, function(x, y) ifelse(x == "", y, ifelse(y == "", x, paste(x, y, sep = sep)))))
      names_j <- as.vector(outer(names_j, new_names, function(x, y) ifelse(x == "", y, paste(x, y, sep = ":"))))
      products <- join(products, new_products, " * ")
      conditions <- join(conditions, new_conditions, " AND ")
    }
    sql <- ifelse(products == "", "1.0", products)
    sql <- ifelse(conditions == "", sql, sprintf("CASE WHEN %s THEN %s ELSE 0.0 END", conditions, sql))
    out$names <- c(out$names, names_j)
    out$sql <- c(out$sql, sql)
  }
  out
}

# The aggregate queries: each has the counts and sums, and a share of the
# cross-products (pairs of columns), grouped by completeness and the
# factor block. `query`: the data, a subquery.
sql_aggregates <- function(plan, shift, query, has_log) {
  k <- length(plan$columns)
  d <- sprintf("(%s - %s)", plan$columns, format_number(shift))
  w <- if (is.null(plan$weights)) "" else paste0(plan$weights, " * ")
  base <- c(sprintf("SUM(%s)", if (is.null(plan$weights)) "1.0" else plan$weights),
            if (is.null(plan$weights)) "COUNT(*)" else sprintf("SUM(CASE WHEN %s > 0 THEN 1 ELSE 0 END)", plan$weights),
            if (is.null(plan$weights)) "0.0" else sprintf("MIN(%s)", plan$weights),
            if (is.null(plan$weights) || !has_log) "0.0" else sprintf("SUM(CASE WHEN %s > 0 THEN LN(%s) ELSE 0.0 END)", plan$weights, plan$weights),
            "COUNT(*)", sprintf("SUM(%s%s)", w, d), plan$levels)
  pairs <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  per_query <- max(1L, max_select_items - length(base) - 2L)
  splits <- split(seq_len(nrow(pairs)), ceiling(seq_len(nrow(pairs)) / per_query))
  keys <- c(plan$incomplete, plan$group)
  lapply(splits, function(at) {
    products <- sprintf("SUM(%s%s * %s)", w, d[pairs[at, 1L]], d[pairs[at, 2L]])
    items <- c(keys, base, products)
    sql <- sprintf("SELECT %s FROM (%s) AS dornel_data GROUP BY %s",
                   paste(sprintf("%s AS v%d", items, seq_along(items)), collapse = ", "),
                   query_body(query), paste(keys, collapse = ", "))
    list(sql = sql, pairs = pairs[at, , drop = FALSE], base = length(base), keys = length(keys))
  })
}

format_number <- function(x) sprintf("%.17g", x)

query_body <- function(query) sub("[;[:space:]]+$", "", query)

# The moments of the model computed in the database, with the layout they
# follow (factor levels from the whole data), or NULL where the model cannot
# be computed there and `pushdown` is NA (the rows are then fetched).
pushed_moments <- function(formula, source, args, layout, pushdown) {
  db <- source$database
  con <- if (is.null(db[["con"]])) db$connect() else db[["con"]]
  if (is.null(db[["con"]])) on.exit(DBI::dbDisconnect(con))
  plan <- sql_plan(layout, source$first, con)
  if (!is.null(plan$reason)) {
    if (isTRUE(pushdown)) {
      abort("no_pushdown", sprintf("`pushdown = TRUE`, but %s cannot be computed in the database; use `pushdown = NA` to fetch the rows instead",
                                   plan$reason))
    }
    inform("no_pushdown", sprintf("%s cannot be computed in the database: fetching the rows instead", plan$reason))
    return(NULL)
  }
  x_factors <- setdiff(names(layout$factors), layout$z_factor)
  if (length(x_factors) > 0L) {
    # Every level of the first block's factors, from the whole data.
    args$levels <- all_levels(args$levels, database_levels(con, db$query, x_factors))
    layout <- model_layout(formula, source$first, args)
    plan <- sql_plan(layout, source$first, con)
  }
  has_log <- is.null(plan$weights) || has_sql_log(con)
  by_query <- lapply(db$query, function(q) sql_aggregates(plan, layout$shift, q, has_log))
  aggregates <- by_query[[1L]]
  tasks <- unlist(lapply(seq_along(db$query), function(i) {
    lapply(seq_along(aggregates), function(s) {
      aggregate_task(db$connect, db[["con"]], by_query[[i]][[s]]$sql, s, sprintf("%saggregate %d", query_label(db$query, i), s))
    })
  }), recursive = FALSE)
  results <- run_source(list(tasks = tasks, parallel = source$parallel), layout, function(chunk, where, layout, extra) list(chunk),
                        c, list())
  tables <- lapply(seq_along(aggregates), function(s) {
    do.call(rbind, lapply(Filter(function(r) r$split == s, results), `[[`, "table"))
  })
  if (layout$z_kind == "factor") {
    found <- unique(as.character(tables[[1L]][[2L]][tables[[1L]][[1L]] == 0]))
    new <- setdiff(found, layout$factors[[layout$z_factor]]$levels)
    if (length(new) > 0L) {
      args$levels <- all_levels(args$levels, stats::setNames(list(sort(found)), layout$z_factor))
      layout <- model_layout(formula, source$first, args)
    }
  }
  moments <- aggregate_moments(tables, aggregates, layout, plan)
  if (!has_log) moments$sum_log_weights <- fetched_log_weights(con, db$query, plan)
  list(moments = moments, layout = layout)
}

all_levels <- function(given, found) {
  for (name in names(found)) given[[name]] <- unique(c(as.character(given[[name]]), found[[name]]))
  given
}

# Made at the top level, so that a worker receives only what the task needs.
aggregate_task <- function(connect, con, sql, split, label) {
  force(connect)
  force(con)
  force(sql)
  force(split)
  force(label)
  function(visit, columns = NULL) {
    if (is.null(con)) {
      con <- connect()
      on.exit(DBI::dbDisconnect(con))
    }
    visit(list(split = split, table = DBI::dbGetQuery(con, sql)), label)
  }
}

# The distinct values of each factor, sorted, over every query.
database_levels <- function(con, query, names) {
  out <- lapply(names, function(name) {
    id <- as.character(DBI::dbQuoteIdentifier(con, name))
    values <- unlist(lapply(query, function(q) {
      DBI::dbGetQuery(con, sprintf("SELECT DISTINCT %s FROM (%s) AS dornel_data WHERE %s IS NOT NULL", id, query_body(q), id))[[1L]]
    }))
    sort(unique(as.character(values)))
  })
  stats::setNames(out, names)
}

has_sql_log <- function(con) {
  !inherits(tryCatch(DBI::dbGetQuery(con, "SELECT LN(2.0) AS v"), error = identity), "error")
}

# Where the database has no LN(), the weights' log-sum (for the likelihood)
# from the weights alone, fetched in chunks.
fetched_log_weights <- function(con, query, plan) {
  total <- 0
  for (q in query) {
    sql <- sprintf("SELECT %s AS w FROM (%s) AS dornel_data WHERE %s = 0 AND %s > 0", plan$weights, query_body(q),
                   plan$incomplete, plan$weights)
    result <- DBI::dbSendQuery(con, sql)
    repeat {
      w <- DBI::dbFetch(result, n = 1e6)$w
      total <- total + sum(log(w))
      if (DBI::dbHasCompleted(result)) break
    }
    DBI::dbClearResult(result)
  }
  total
}

# The statistics from the aggregates' tables: per group (or one group), the
# weight sum n, the rows, the shifted sums s and cross-products P; then
# centre = s / n and S = P - s s' / n, exact when the shift is near the
# mean. Incomplete rows are only counted.
aggregate_moments <- function(tables, aggregates, layout, plan) {
  out <- empty_moments(layout)
  k <- length(plan$columns)
  keys <- aggregates[[1L]]$keys
  first <- tables[[1L]]
  complete <- first[[1L]] == 0
  out$na_dropped <- sum(as.numeric(first[[keys + 5L]][!complete]))
  if (out$na_dropped > 0 && identical(layout$na_action, "fail")) {
    abort("missing_values", sprintf("%s row%s with missing values, and `na.action` is na.fail", format(out$na_dropped),
                                    if (out$na_dropped > 1) "s" else ""))
  }
  if (!any(complete)) return(out)
  group_of <- function(table) if (keys == 2L) as.character(table[[2L]][table[[1L]] == 0]) else rep("all", sum(table[[1L]] == 0))
  values <- function(table) {
    # Counts may come as 64-bit integers (bit64): each column made double.
    v <- lapply(table[table[[1L]] == 0, -seq_len(keys), drop = FALSE], as.numeric)
    matrix(unlist(v, use.names = FALSE), ncol = length(v))
  }
  base <- rowsum(values(first)[, seq_len(aggregates[[1L]]$base), drop = FALSE], group_of(first), reorder = FALSE)
  n_g <- base[, 1L]
  if (any(base[, 3L] < 0)) abort("bad_data", "`weights` has negative values")
  sums_g <- base[, 5L + seq_len(k), drop = FALSE]
  P <- matrix(0, k, k)
  for (s in seq_along(aggregates)) {
    products <- values(tables[[s]])[, -seq_len(aggregates[[s]]$base), drop = FALSE]
    pairs <- aggregates[[s]]$pairs
    P[pairs] <- colSums(products)
  }
  P[lower.tri(P)] <- t(P)[lower.tri(P)]
  n <- sum(n_g)
  sums <- colSums(sums_g)
  if (!all(is.finite(c(sums, P)))) abort("bad_data", "the data have infinite values (or sums that overflow); lm() refuses them too")
  out$n <- n
  out$nobs <- sum(base[, 2L])
  out$zero_weights <- sum(base[, 5L]) - out$nobs
  out$sum_log_weights <- sum(base[, 4L])
  out$centre <- sums / n
  out$S <- P - tcrossprod(sums) / n
  out$offcentre <- abs(out$centre)
  levels <- base[, -seq_len(5L + k), drop = FALSE]
  at <- 0L
  for (name in setdiff(names(layout$factors), layout$z_factor)) {
    count <- length(layout$factors[[name]]$levels)
    out$level_counts[[name]] <- unname(colSums(levels[, at + seq_len(count), drop = FALSE]))
    at <- at + count
  }
  if (layout$z_kind == "factor") {
    index <- match(rownames(base), layout$factors[[layout$z_factor]]$levels)
    out$counts <- numeric(length(layout$z_full))
    out$counts[index] <- n_g
    out$group_sums <- matrix(0, length(layout$z_full), k)
    out$group_sums[index, ] <- sums_g - tcrossprod(n_g, out$centre)
    out$level_counts[[layout$z_factor]] <- replace(numeric(length(layout$z_full)), index, base[, 5L])
  }
  out
}
