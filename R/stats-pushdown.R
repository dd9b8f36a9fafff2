# Statistics computed inside the database: every dense column of the model
# written as an SQL expression, and the shifted sums n = sum(w),
# s = sum(w (d - c)), P = sum(w (d - c)(d - c)') aggregated where the data
# are, grouped by the factor block and by whether a row is complete. Only
# the sums travel. Generated SQL uses SUM, COUNT, MIN, CASE WHEN, GROUP BY
# and arithmetic, written through the connection's dialect (dialect.R);
# identifiers and values are quoted by the connection.

# At most this many select items per query: the cross-products are split
# over several queries where the model has more columns.
max_select_items <- 1000L

# The model in SQL, or the reason it cannot be written there (`reason`):
# for each dense column its expression, the factor block's column, the
# weights, the columns whose NULL makes a row incomplete, and one
# indicator per level of each first-block factor, for the level counts.
# The dialect of `con` writes it (`dialect`).
sql_plan <- function(layout, first, con) {
  fail <- function(reason) list(reason = reason)
  reason <- sql_unsupported(layout, first)
  if (!is.null(reason)) return(fail(reason))
  dialect <- sql_dialect(con)
  id <- function(name) as.character(DBI::dbQuoteIdentifier(con, name))
  value <- function(v) as.character(DBI::dbQuoteString(con, v))
  response <- sql_numeric(str2lang(layout$response), first, id, dialect)
  blocks <- list(sql_block_columns(layout$terms_x, layout, first, id, value, dialect))
  z <- z_sql(layout$second, layout, first, id, value, dialect)
  if (!is.null(z$columns)) blocks[[2L]] <- z$columns
  names <- unlist(lapply(blocks, `[[`, "names"))
  if (!identical(names, layout$dense)) {
    return(fail("the model's columns"))
  }
  group <- z$group
  weights <- if (!is.null(layout$weights)) deparse1(layout$weights[[2L]])
  used <- unique(c(response$columns, unlist(lapply(blocks, `[[`, "columns")), group$column, z$used, weights))
  numeric <- unique(c(response$columns, unlist(lapply(blocks, `[[`, "numeric")), weights))
  incomplete <- sprintf("%s IS NULL", id(used))
  # Where NaN is a value, and R's is missing, such a row is left out and
  # counted, as lm() leaves out the row it fetches.
  if (!is.null(dialect$is_nan)) {
    nan <- used %in% numeric
    incomplete[nan] <- sprintf("%s OR %s", incomplete[nan], dialect$is_nan(id(used[nan])))
  }
  incomplete <- sprintf("(%s)", paste(incomplete, collapse = " OR "))
  x_factors <- setdiff(names(layout$factors), group_factors(layout$second))
  list(columns = c(unlist(lapply(blocks, `[[`, "sql")), response$sql), numeric = numeric,
       group = if (!is.null(group)) id(group$column), group_numeric = isTRUE(group$numeric),
       weights = if (!is.null(weights)) dialect$double(id(weights)),
       complete = sprintf("NOT %s", incomplete), incomplete = incomplete,
       levels = unlist(lapply(x_factors, function(name) {
         sprintf("SUM(CASE WHEN %s THEN 1 ELSE 0 END)",
                 sql_level_conditions(sql_factor(name, first), layout$factors[[name]]$levels, id, value, dialect))
       })), second = z, dialect = dialect)
}

# What of the model SQL cannot compute, judged from its terms alone (before
# the data's levels are known), or NULL: a subset, an offset, weights or a
# response that are not numeric columns or their arithmetic, a term of
# other functions, a logical factor, a second block that SQL cannot group by.
sql_unsupported <- function(layout, first) {
  if (!is.null(layout$subset)) return("`subset`")
  if (!is.null(layout$offset) || !is.null(attr(layout$terms_all, "offset"))) return("an offset")
  if (!is.null(layout$weights) && !is_numeric_column(layout$weights[[2L]], first)) {
    return(sprintf("the weights '%s'", deparse1(layout$weights[[2L]])))
  }
  # Judged in standard SQL, with names as they are.
  plain <- function(name) name
  standard <- sql_dialect(NULL)
  if (is.null(sql_numeric(str2lang(layout$response), first, plain, standard))) {
    return(sprintf("the response '%s'", layout$response))
  }
  for (term in c(term_table(layout$terms_x, layout), z_terms(layout$second, layout))) {
    for (variable in term$variables) {
      factor <- variable$factor
      in_sql <- if (!is.null(factor)) sql_factor(variable$name, first) else sql_numeric(str2lang(variable$v), first, plain, standard)
      if (is.null(in_sql) || (!is.null(factor) && factor$kind == "logical")) return(sprintf("the term '%s'", term$label))
    }
  }
  z_sql(layout$second, layout, first, plain, plain, standard)$reason
}

# A factor of the model that the database holds: a text column, or
# factor() of a column (numbers or text). NULL otherwise.
sql_factor <- function(name, first) {
  column <- name
  if (!name %in% names(first)) {
    expr <- tryCatch(str2lang(name), error = function(e) NULL)
    if (!is_call_to(expr, c("factor", "as.factor")) || length(expr) != 2L || !is.name(expr[[2L]])) return(NULL)
    column <- as.character(expr[[2L]])
  }
  v <- first[[column]]
  if (is.null(v) || !is.null(dim(v)) || !(is.numeric(v) || is.character(v) || is.factor(v))) return(NULL)
  list(column = column, numeric = is.numeric(v))
}

# `column = level` for each level: numbers compared as numbers.
sql_level_conditions <- function(factor, levels, id, value, dialect) {
  sprintf("%s = %s", id(factor$column), if (factor$numeric) dialect$number(as.numeric(levels)) else value(levels))
}

# A numeric expression of the data's columns in SQL, or NULL: columns,
# numbers, I(), parentheses, +, - and *, and powers by small whole numbers
# (written as products). Functions that can fail or give infinities
# (log(), /) are left to R, whose missing-value rules differ.
sql_numeric <- function(expr, first, id, dialect) {
  if (is.numeric(expr) && length(expr) == 1L && is.finite(expr)) return(list(sql = dialect$number(expr), columns = character()))
  if (is.name(expr)) {
    if (!is_numeric_column(expr, first)) return(NULL)
    return(list(sql = dialect$double(id(as.character(expr))), columns = as.character(expr)))
  }
  if (!is_call_to(expr, c("I", "(", "+", "-", "*", "^"))) return(NULL)
  operator <- as.character(expr[[1L]])
  if (operator == "^") {
    power <- expr[[3L]]
    if (!is.numeric(power) || length(power) != 1L || power != round(power) || power < 1 || power > 8) return(NULL)
    base <- sql_numeric(expr[[2L]], first, id, dialect)
    if (is.null(base)) return(NULL)
    return(list(sql = sprintf("(%s)", paste(rep(base$sql, power), collapse = " * ")), columns = base$columns))
  }
  parts <- lapply(as.list(expr)[-1L], sql_numeric, first = first, id = id, dialect = dialect)
  if (length(parts) == 0L || any(vapply(parts, is.null, NA))) return(NULL)
  sql <- vapply(parts, `[[`, "", "sql")
  columns <- unique(unlist(lapply(parts, `[[`, "columns")))
  sql <- if (operator %in% c("I", "(")) sql[[1L]] else if (length(sql) == 1L) sprintf("(%s%s)", operator, sql) else
    sprintf("(%s %s %s)", sql[[1L]], operator, sql[[2L]])
  list(sql = sql, columns = columns)
}

# A variable that is a numeric column of the data.
is_numeric_column <- function(expr, first) {
  if (!is.name(expr)) return(FALSE)
  v <- first[[as.character(expr)]]
  !is.null(v) && is.null(dim(v)) && is.numeric(v)
}

# A block's columns in SQL, in model.matrix()'s order with every level of
# every factor (the statistics' coding): for each term, the product of its
# numeric columns, inside CASE WHEN for its factors' levels.
sql_block_columns <- function(terms, layout, first, id, value, dialect) {
  out <- list(names = if (attr(terms, "intercept") == 1L) "(Intercept)", sql = if (attr(terms, "intercept") == 1L) "1",
              columns = character(), numeric = character())
  for (term in term_table(terms, layout)) {
    names_j <- ""
    products <- ""
    conditions <- ""
    for (variable in term$variables) {
      v <- variable$v
      factor <- variable$factor
      in_sql <- if (!is.null(factor)) sql_factor(variable$name, first) else sql_numeric(str2lang(v), first, id, dialect)
      if (!is.null(factor)) {
        levels <- factor$levels
        new_names <- paste0(v, levels)
        new_products <- rep("", length(levels))
        new_conditions <- sql_level_conditions(in_sql, levels, id, value, dialect)
        out$columns <- c(out$columns, in_sql$column)
      } else {
        new_names <- v
        new_products <- in_sql$sql
        new_conditions <- ""
        out$columns <- c(out$columns, in_sql$columns)
        out$numeric <- c(out$numeric, in_sql$columns)
      }
      # The term's first variable varies fastest, as in model.matrix().
      join <- function(a, b, sep) as.vector(outer(a, b, function(x, y) ifelse(x == "", y, ifelse(y == "", x, paste(x, y, sep = sep)))))
      names_j <- as.vector(outer(names_j, new_names, function(x, y) ifelse(x == "", y, paste(x, y, sep = ":"))))
      products <- join(products, new_products, " * ")
      conditions <- join(conditions, new_conditions, " AND ")
    }
    sql <- ifelse(products == "", dialect$number(1), products)
    sql <- ifelse(conditions == "", sql, sprintf("CASE WHEN %s THEN %s ELSE %s END", conditions, sql, dialect$number(0)))
    out$names <- c(out$names, names_j)
    out$sql <- c(out$sql, sql)
  }
  out
}

# The aggregate queries: each has the counts, the sums and a share of the
# cross-products (pairs of columns), grouped by whether a row has a NULL in a
# model column (a truth value, which engines count as two groups: one scan
# both sums the complete rows and counts the others) and by the factor
# block. Constant columns (the intercept, "1") are left to
# aggregate_moments(): their sums follow from the others. `query`: the
# data, a subquery. Literals are typed as doubles, so that no engine sums
# exact decimals. Every item is named by what it holds (lower case, as
# every engine returns it, and as the dialect's aliases write it):
# `incomplete`, `grp`, `weight_sum`, `weighted_rows` (of positive weight),
# `min_weight`, `log_weights`, `rows`, `s<j>` (column j's shifted sum),
# `level<i>` (rows of a first-block factor's level) and `p<j>_<k>` (a
# cross-product). A column of shift 0 is summed as it is.
sql_aggregates <- function(plan, shift, query, has_log) {
  dialect <- plan$dialect
  shifted <- shifted_columns(plan, shift)
  varying <- shifted$varying
  d <- shifted$sql
  weighted <- !is.null(plan$weights)
  w <- if (weighted) paste0(plan$weights, " * ") else ""
  base <- c(weight_sum = if (weighted) sprintf("SUM(%s)", plan$weights) else "COUNT(*)",
            weighted_rows = if (weighted) sprintf("SUM(CASE WHEN %s > 0 THEN 1 ELSE 0 END)", plan$weights) else "COUNT(*)",
            min_weight = if (weighted) sprintf("MIN(%s)", plan$weights) else "0",
            log_weights = if (weighted && has_log) sprintf("SUM(CASE WHEN %s > 0 THEN %s ELSE 0 END)", plan$weights, dialect$call("ln", plan$weights)) else "0",
            rows = "COUNT(*)",
            stats::setNames(sprintf("SUM(%s%s)", w, d), paste0("s", varying)),
            stats::setNames(as.character(plan$levels), sprintf("level%d", seq_along(plan$levels))))
  keys <- c(incomplete = plan$incomplete, grp = plan$group)
  queries <- sql_cross_products(d, varying, plan$weights, base, keys, dialect$subquery(query), dialect)
  queries[[1L]][c("varying", "levels", "size")] <- list(varying, length(plan$levels), length(plan$columns))
  queries
}

# The model's columns that vary (`varying`: all but the constant "1") in
# SQL, each less its shift (`sql`).
shifted_columns <- function(plan, shift) {
  varying <- which(plan$columns != "1")
  list(varying = varying, sql = ifelse(shift[varying] == 0, plan$columns[varying],
                                       sprintf("(%s - %s)", plan$columns[varying], plan$dialect$number(shift[varying]))))
}

# The aggregate queries over `from` (the data, as the dialect writes a
# subquery) that compute the named aggregates `sums` (in the first query)
# and the cross-products SUM(weight * c_i * c_j) of the SQL `columns` for
# every pair i <= j, named p<i>_<j> by the columns' `numbers`; every query
# grouped by the named `keys`, with at most max_select_items items,
# preceded by `with` (a WITH clause, for dialects that name terms so) and
# followed by `after` (a dialect's SETTINGS clause). Each
# query: its SQL, its pairs (by number) and its items' names (before the
# dialect's aliases). The statistics' queries and the IRLS passes' are
# built here, and read by sql_value() and cross_product_matrix().
sql_cross_products <- function(columns, numbers, weight, sums, keys, from, dialect, with = "", after = "") {
  w <- if (is.null(weight)) "" else paste0(weight, " * ")
  pairs <- which(upper.tri(diag(length(columns)), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  products <- stats::setNames(sprintf("SUM(%s%s * %s)", w, columns[pairs[, 1L]], columns[pairs[, 2L]]),
                              sprintf("p%d_%d", numbers[pairs[, 1L]], numbers[pairs[, 2L]]))
  numbered <- matrix(numbers[pairs], ncol = 2L)
  in_first <- min(length(products), max(0L, max_select_items - length(keys) - length(sums)))
  rest <- length(products) - in_first
  per_query <- max(1L, max_select_items - length(keys))
  at <- c(list(seq_len(in_first)), if (rest > 0L) split(in_first + seq_len(rest), ceiling(seq_len(rest) / per_query)))
  lapply(seq_along(at), function(s) {
    items <- c(keys, if (s == 1L) sums, products[at[[s]]])
    list(sql = sprintf("%sSELECT %s FROM %s%s", with, paste(sprintf("%s AS %s", items, dialect$alias(names(items))), collapse = ", "),
                       from, paste0(if (length(keys) > 0L) sprintf(" GROUP BY %s", paste(keys, collapse = ", ")), after)),
         pairs = numbered[at[[s]], , drop = FALSE], names = names(items))
  })
}

# The values of the item `name` in the tables of sql_cross_products()'s
# `queries` (one table a query), as doubles (counts may come as 64-bit
# integers), in the rows that `use(table)` keeps (all where NULL); NULL
# where no query has the item.
sql_value <- function(tables, queries, name, dialect, use = NULL) {
  s <- which(vapply(queries, function(q) name %in% q$names, NA))
  if (length(s) == 0L) return(NULL)
  table <- tables[[s[1L]]]
  v <- table[[dialect$alias(name)]]
  if (!is.null(use)) v <- v[use(table)]
  as.numeric(v)
}

# The cross-products as a symmetric matrix of `size` columns (0 for pairs
# that no query computes), each summed over the rows that `use` keeps.
cross_product_matrix <- function(tables, queries, size, dialect, use = NULL) {
  P <- matrix(0, size, size)
  for (s in seq_along(queries)) {
    pairs <- queries[[s]]$pairs
    names <- sprintf("p%d_%d", pairs[, 1L], pairs[, 2L])
    P[pairs] <- vapply(names, function(name) sum(sql_value(tables[s], queries[s], name, dialect, use)), 1)
  }
  P[lower.tri(P)] <- t(P)[lower.tri(P)]
  P
}

# Whether the model's statistics are computed in the database: from the
# layout's draft, where its terms can be written in SQL (and, with
# `pushdown = NA`, where the dialect computes them there by default), the
# first block's factor levels of the whole data, then the layout's columns
# once and the SQL plan; NULL where the rows are fetched instead (said, or
# with `pushdown = TRUE` an error). A plan that fails on the columns
# themselves leaves the layout to the fetched rows (`plan` NULL).
plan_pushdown <- function(draft, source, pushdown) {
  db <- source$database
  with_connection(db, function(con) {
    dialect <- sql_dialect(con)
    if (is.na(pushdown) && !dialect$pushes_by_default) return(NULL)
    reason <- sql_unsupported(draft$layout, source$first)
    if (!is.null(reason)) return(no_pushdown(pushdown, reason, dialect))
    x_factors <- setdiff(names(draft$layout$factors), group_factors(draft$layout$second))
    if (length(x_factors) > 0L) draft <- draft_levels(draft, database_levels(con, db$query, x_factors, source$first))
    layout <- layout_columns(draft)
    plan <- sql_plan(layout, source$first, con)
    if (!is.null(plan$reason)) {
      no_pushdown(pushdown, plan$reason, dialect)
      return(list(layout = layout))
    }
    plan$given_levels <- draft$levels
    list(plan = plan, layout = layout)
  })
}

# The moments of the model computed in the database by the aggregate
# queries of `plan`, with the layout they follow (the factor block's levels
# as the database's groups give them).
pushed_moments <- function(source, layout, plan) {
  db <- source$database
  dialect <- plan$dialect
  has_log <- with_connection(db, function(con) {
    dialect$check_numbers(con, db$query, plan$numeric)
    is.null(plan$weights) || dialect$has_log(con)
  })
  by_query <- lapply(db$query, function(query) sql_aggregates(plan, layout$shift, query, has_log))
  aggregates <- by_query[[1L]]
  tables <- aggregate_tables(db, by_query, source$parallel, layout)
  groups <- decode_aggregates(tables, aggregates, dialect)$groups
  if (!is.null(groups)) layout <- z_sql_levels(layout$second, layout, unique(groups), plan)
  moments <- aggregate_moments(tables, aggregates, layout, plan)
  if (moments$n > 0) {
    grouped <- z_sql_group_sums(layout$second, list(moments = moments, layout = layout), plan, db, source$parallel)
    moments <- grouped$moments
    layout <- grouped$layout
  }
  if (!has_log && moments$n > 0) {
    moments$sum_log_weights <- with_connection(db, function(con) fetched_log_weights(con, db$query, plan))
  }
  list(moments = moments, layout = layout)
}

# `f(con)` on the source's open connection, or on one made for it and
# closed after.
with_connection <- function(db, f) {
  if (!is.null(db[["con"]])) return(f(db[["con"]]))
  con <- db$connect()
  on.exit(DBI::dbDisconnect(con))
  f(con)
}

# What cannot be computed in the database: an error with `pushdown = TRUE`,
# or where the dialect's rows are never fetched; said with `pushdown = NA`,
# whose rows are then fetched. NULL.
no_pushdown <- function(pushdown, reason, dialect = NULL) {
  if (!is.null(dialect) && !dialect$fetches) {
    abort("no_pushdown", sprintf("%s cannot be computed in the database, and the rows of %s are not fetched: %s", reason, dialect$name,
                                 not_fetched_why))
  }
  if (isTRUE(pushdown)) {
    abort("no_pushdown", sprintf("`pushdown = TRUE`, but %s cannot be computed in the database; use `pushdown = NA` to fetch the rows instead",
                                 reason))
  }
  inform("no_pushdown", sprintf("%s cannot be computed in the database: fetching the rows instead", reason))
  NULL
}

not_fetched_why <- paste("its R client reads a whole result into memory; fit a model whose terms the database computes",
                         "(numeric columns, their products and powers, factors), or read a sample with a LIMIT into a data frame")

# The tables of the aggregate queries `by_query` (for each of the source's
# queries, its split queries), each query a task; one table per split, the
# rows of every query bound.
aggregate_tables <- function(db, by_query, parallel, layout) {
  query_tables(db, length(by_query[[1L]]), function(i, s) by_query[[i]][[s]]$sql, parallel, layout, "aggregate")
}

# The tables of `splits` queries over each of the source's queries
# (`sql_of(i, s)`: split s over query i), each a task; per split, the rows of
# every query bound.
query_tables <- function(db, splits, sql_of, parallel, layout, what) {
  tasks <- unlist(lapply(seq_along(db$query), function(i) {
    lapply(seq_len(splits), function(s) {
      aggregate_task(db$connect, db[["con"]], sql_of(i, s), s, sprintf("%s%s %d", query_label(db$query, i), what, s))
    })
  }), recursive = FALSE)
  results <- run_source(new_source(tasks, NULL, parallel, kind = "aggregate"), layout, collect_visit, c, list())
  lapply(seq_len(splits), function(s) do.call(rbind, lapply(Filter(function(r) r$split == s, results), `[[`, "table")))
}

# The table that `sql` gives; where the database fails to run it (a table or
# column that does not exist, a server that stopped, a shard that cannot be
# reached), a classed error with the database's message: never a partial
# result.
sql_query <- function(con, sql) tryCatch(DBI::dbGetQuery(con, sql), error = query_failed)

query_failed <- function(e) abort("query_failed", sprintf("the database could not run a query of the model: %s", trimws(conditionMessage(e))))

# Made at the top level, so that a worker receives only what the task needs.
aggregate_task <- function(connect, con, sql, split, label) {
  force(connect)
  force(con)
  force(sql)
  force(split)
  force(label)
  function(visit, columns = NULL, threads = NULL) {
    if (is.null(con)) {
      con <- connect()
      on.exit(DBI::dbDisconnect(con))
    }
    visit(list(split = split, table = sql_query(con, sql)), label)
  }
}

# The distinct values of each factor, sorted (numbers as numbers), over
# every query.
database_levels <- function(con, query, names, first) {
  dialect <- sql_dialect(con)
  out <- lapply(names, function(name) {
    factor <- sql_factor(name, first)
    id <- as.character(DBI::dbQuoteIdentifier(con, factor$column))
    values <- unlist(lapply(query, function(q) {
      found <- sql_query(con, sprintf("SELECT DISTINCT %s FROM %s WHERE %s IS NOT NULL", id, dialect$subquery(q), id))
      chunk_frame(found, "levels of the data")[[1L]]
    }))
    sorted_levels(values, factor$numeric)
  })
  stats::setNames(out, names)
}

sorted_levels <- function(values, numeric) {
  values <- unique(if (numeric) as.numeric(values) else as.character(values))
  as.character(sort(values))
}

# Where the database has no LN(), the weights' log-sum (for the likelihood)
# from the weights alone, fetched in chunks.
fetched_log_weights <- function(con, query, plan) {
  total <- 0
  for (q in query) {
    sql <- sprintf("SELECT %s AS %s FROM %s WHERE %s AND %s > 0", plan$weights, plan$dialect$alias("w"), plan$dialect$subquery(q),
                   plan$complete, plan$weights)
    result <- DBI::dbSendQuery(con, sql)
    repeat {
      w <- DBI::dbFetch(result, n = 1e6)[[plan$dialect$alias("w")]]
      total <- total + sum(log(w))
      if (DBI::dbHasCompleted(result)) break
    }
    DBI::dbClearResult(result)
  }
  total
}

# The aggregates' tables read by name, each value a double (counts may come
# as 64-bit integers): for the groups of complete rows (one where there is
# no factor block), their labels and base counts, shifted sums and level
# counts; the cross-products summed over them; and the rows with a NULL.
decode_aggregates <- function(tables, aggregates, dialect) {
  complete <- function(table) as.numeric(table[[dialect$alias("incomplete")]]) == 0
  incomplete <- function(table) !complete(table)
  column <- function(name) sql_value(tables, aggregates, name, dialect, complete)
  columns <- function(names) matrix(as.numeric(unlist(lapply(names, column), use.names = FALSE)), ncol = length(names))
  list(na_dropped = sum(sql_value(tables, aggregates, "rows", dialect, incomplete)),
       groups = if (!is.null(tables[[1L]][[dialect$alias("grp")]])) as.character(tables[[1L]][[dialect$alias("grp")]][complete(tables[[1L]])]),
       weight_sum = column("weight_sum"), weighted_rows = column("weighted_rows"),
       min_weight = column("min_weight"), log_weights = column("log_weights"),
       rows = column("rows"), sums = columns(paste0("s", aggregates[[1L]]$varying)),
       levels = columns(sprintf("level%d", seq_len(aggregates[[1L]]$levels))),
       products = cross_product_matrix(tables, aggregates, aggregates[[1L]]$size, dialect, complete))
}

# The statistics from the decoded aggregates: per group (or one group), the
# weight sum n, the rows, the shifted sums s and cross-products P; then
# centre = s / n and S = P - s s' / n, exact when the shift is near the
# mean. A constant column's sums follow from n and the others'.
aggregate_moments <- function(tables, aggregates, layout, plan) {
  out <- empty_moments(layout)
  k <- length(plan$columns)
  varying <- aggregates[[1L]]$varying
  sql <- decode_aggregates(tables, aggregates, plan$dialect)
  out$na_dropped <- sql$na_dropped
  if (out$na_dropped > 0 && identical(layout$na_action, "fail")) {
    abort("missing_values", sprintf("%s row%s with missing values, and `na.action` is na.fail", format(out$na_dropped),
                                    if (out$na_dropped > 1) "s" else ""))
  }
  if (length(sql$weight_sum) == 0L) return(out)
  if (any(sql$min_weight < 0)) abort("bad_data", "`weights` has negative values")
  n_g <- sql$weight_sum
  constant <- setdiff(seq_len(k), varying)
  offset <- 1 - layout$shift[constant] # a constant column less its shift
  sums_g <- matrix(0, length(n_g), k)
  sums_g[, varying] <- sql$sums
  sums_g[, constant] <- outer(n_g, offset)
  sums <- colSums(sums_g)
  n <- sum(n_g)
  P <- sql$products
  P[constant, ] <- outer(offset, sums)
  P[, constant] <- t(P[constant, , drop = FALSE])
  if (!all(is.finite(c(sums, P)))) abort("bad_data", "the data have infinite values (or sums that overflow); lm() refuses them too")
  out$n <- n
  out$nobs <- sum(sql$weighted_rows)
  out$zero_weights <- sum(sql$rows) - out$nobs
  out$sum_log_weights <- sum(sql$log_weights)
  out$centre <- sums / n
  out$S <- P - tcrossprod(sums) / n
  out$offcentre <- abs(out$centre)
  at <- 0L
  for (name in setdiff(names(layout$factors), group_factors(layout$second))) {
    count <- length(layout$factors[[name]]$levels)
    out$level_counts[[name]] <- unname(colSums(sql$levels[, at + seq_len(count), drop = FALSE]))
    at <- at + count
  }
  z_sql_moments(layout$second, out, sql, sums_g, layout)
}
