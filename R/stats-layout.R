# The model's layout, fixed from the first chunk that has rows: terms with
# their data-dependent bases (poly(), scale(), ...), the factors' levels, the
# columns of the full indicator coding, and a shift per column. Every later
# chunk is read through it. Contrasts are not part of it: the statistics
# hold every level's indicator column, and contrasts are applied at fit time
# over the levels that have rows, as lm() drops unused levels first.
#
# The steps: a draft of the terms and the factors' levels (the first
# chunk's and those given in `levels`), to which sums in a database add the
# whole data's (draft_levels()); then the columns, once the levels are
# known; the shift is a step of its own (first_shift()), taken once the
# columns are final.

# The terms, the factors with their levels and the second block's kind,
# with the first chunk's model frame and columns that the columns' step
# reads. `args`: the model's other arguments, from model_args().
layout_draft <- function(formula, chunk, args) {
  chunk <- chunk_frame(chunk, "chunk 1")
  parsed <- parse_formula(formula, names(chunk))
  env <- environment(formula)
  terms_x <- stats::terms(stats::as.formula(call("~", parsed$response, parsed$first), env = env))
  terms_z <- if (!is.null(parsed$second)) {
    stats::terms(stats::as.formula(call("~", call("-", parsed$second, 1)), env = env))
  }
  check_variables(parsed$formula, args, chunk, env)
  args$weights <- column_by_name(args$weights, chunk)
  args$offset <- column_by_name(args$offset, chunk)
  variables <- unique(c(term_variables(terms_x), if (!is.null(terms_z)) term_variables(terms_z)))
  frame <- first_frame(frame_formula(variables, env), chunk)
  layout <- list(formula = parsed$formula, terms_all = attr(frame, "terms"), terms_x = terms_x,
                 terms_z = terms_z, response = deparse1(parsed$response),
                 intercept = attr(terms_x, "intercept") == 1L, weights = args$weights,
                 offset = args$offset, subset = args$subset, na_action = args$na_action)
  layout$columns <- intersect(variables_of(layout$formula, args$weights, args$offset, args$subset), names(chunk))
  layout$factors <- factor_info(frame, args$levels)
  layout$numeric_columns <- numeric_columns(frame, layout$factors)
  layout$second <- second_block(terms_z, frame, layout$factors)
  if (!is.null(parsed$iv)) layout$iv <- instrument_roles(parsed$iv, terms_x, layout$factors)
  list(layout = layout, frame = frame, names = names(chunk), levels = args$levels)
}

# The draft with more levels of some factors (`found`, a named list): after
# those given in `levels`, before the first chunk's.
draft_levels <- function(draft, found) {
  draft$levels <- all_levels(draft$levels, found)
  draft$layout$factors <- factor_info(draft$frame, draft$levels)
  draft
}

all_levels <- function(given, found) {
  for (name in names(found)) given[[name]] <- unique(c(as.character(given[[name]]), found[[name]]))
  given
}

# The columns of both blocks' full coding, the plain columns where the
# terms allow them, and the layout made portable.
layout_columns <- function(draft) {
  layout <- draft$layout
  frame <- draft$frame
  check_width(layout, frame)
  frame <- apply_levels(frame, layout, "chunk 1")
  one_row <- frame[1L, , drop = FALSE] # names the columns, whatever the chunk's size
  layout$x_full <- colnames(stats::model.matrix(layout$terms_x, one_row))
  z <- z_columns(layout$second, layout, one_row)
  layout$z_full <- z$full
  # The dense columns of the statistics, before the response: the first
  # block's and a dense second block's.
  layout$dense <- c(layout$x_full, z$dense)
  layout$plain <- plain_layout(layout, frame, draft$names)
  portable_layout(layout, draft$names)
}

# Each term of the first block's role in an instrumental-variables model:
# "exogenous" (a regressor and its own instrument), "endogenous" or
# "instrument" (excluded from the regressors). A term both exogenous and
# endogenous, or endogenous and an instrument, is refused.
instrument_roles <- function(iv, terms_x, factors) {
  keys_of <- function(part) term_keys(stats::terms(stats::as.formula(call("~", part))))
  exogenous <- keys_of(iv$exogenous)
  endogenous <- keys_of(iv$endogenous)
  instruments <- keys_of(iv$instruments)
  for (clash in list(list(exogenous, "exogenous"), list(instruments, "an instrument"))) {
    both <- names(endogenous)[endogenous %in% clash[[1L]]]
    if (length(both) > 0L) {
      abort("bad_formula", sprintf("%s is both endogenous and %s: a regressor is one or the other", paste0("`", both, "`", collapse = ", "), clash[[2L]]))
    }
  }
  if (length(endogenous) == 0L) abort("bad_formula", "the endogenous part of `formula` (after the last `|`) names no column: write y ~ exog | endog ~ inst")
  labels <- attr(terms_x, "term.labels")
  keys <- term_keys(terms_x)
  roles <- ifelse(keys %in% endogenous, "endogenous", ifelse(keys %in% exogenous, "exogenous", "instrument"))
  # Without an intercept, the first block's first factor is coded by a
  # column per level; in the union that may be another term's factor than
  # in the regressors' or the instruments' own design.
  if (attr(terms_x, "intercept") != 1L) {
    used <- rownames(attr(terms_x, "factors"))[rowSums(attr(terms_x, "factors")[, roles != "exogenous", drop = FALSE]) > 0]
    if (any(vapply(used, frame_name, "") %in% names(factors))) {
      abort("not_supported", "instruments without an intercept cannot take factors among the endogenous regressors or instruments: keep the intercept, or code those factors as numeric columns")
    }
  }
  c(iv, list(roles = stats::setNames(roles, labels)))
}

# Each term's variables, sorted, as one string named by the term's label:
# the same term whatever order a formula writes its variables in (`b:c` in
# one part is `c:b` in another, as terms() orders them by first use).
term_keys <- function(terms) {
  codes <- attr(terms, "factors")
  labels <- attr(terms, "term.labels")
  if (length(labels) == 0L) return(character())
  stats::setNames(vapply(seq_along(labels), function(j) paste(sort(rownames(codes)[codes[, j] > 0L]), collapse = ":"), ""), labels)
}

# fixest reads `y ~ x | id` as fixed effects of `id` whatever its type;
# here a numeric second block is a regressor. Where it looks like an
# identifier (one column of whole numbers with repeats, more than two of
# them: a 0/1 column fits the same either way), say so.
say_numeric_groups <- function(terms_z, frame) {
  labels <- attr(terms_z, "term.labels")
  if (length(labels) != 1L || !labels %in% names(frame)) return(invisible())
  v <- frame[[labels]]
  if (!is.numeric(v) || !is.null(dim(v))) return(invisible())
  v <- v[!is.na(v)]
  if (anyDuplicated(v) == 0L || any(v != round(v)) || length(unique(v)) <= 2L) return(invisible())
  inform("numeric_second_block", sprintf("the second block '%s' is numeric: it is fitted as a regressor, not as groups; for fixed effects or random intercepts of its values write factor(%s)",
                                         labels, labels))
}

# The statistics of k dense columns hold k x k cross-products: more than
# this many columns is refused before anything of that size is allocated.
max_dense_columns <- 16384L

check_width <- function(layout, frame) {
  width <- coded_width(layout$terms_x, layout) + z_width(layout$second, layout)
  if (width <= max_dense_columns) return(invisible())
  dense_factors <- setdiff(names(layout$factors), group_factors(layout$second))
  levels <- vapply(layout$factors[dense_factors], function(info) length(info$levels), 1L)
  largest <- names(levels)[which.max(levels)]
  abort("too_large", sprintf("the model has %s dense columns%s: their cross-products alone would need %s GB; put %s in the second block (y ~ x | %s), whose groups cost little memory",
                             format(width, big.mark = ","),
                             if (length(largest)) sprintf(" (factor '%s' has %s levels)", largest, format(max(levels), big.mark = ",")) else "",
                             format(8 * width^2 / 1e9, digits = 3),
                             if (length(largest)) sprintf("'%s'", largest) else "a factor of many levels",
                             if (length(largest)) largest else "g"), columns = width)
}

# A block's terms, walked once for all that reads them (the statistics'
# width, the coding at fit time, the plain columns, the SQL): for each term
# its label and its variables, the first varying fastest as in
# model.matrix(), each with the term's text for it (`v`), its model frame
# column (`name`), its factor (NULL for a numeric variable), its numeric
# columns' names (several for a matrix such as poly()'s), and how the term
# codes it (`code`: 1 by contrasts, 2 by a column per level). A block
# without intercept codes its first factor by a column per level, as
# model.matrix() does.
term_table <- function(terms, layout) {
  codes <- attr(terms, "factors")
  labels <- attr(terms, "term.labels")
  if (attr(terms, "intercept") != 1L) codes <- full_coding_codes(codes, labels, names(layout$factors))
  lapply(seq_along(labels), function(j) {
    used <- rownames(codes)[codes[, j] > 0L]
    list(label = labels[j], variables = lapply(used, function(v) {
      name <- frame_name(v)
      list(v = v, name = name, factor = layout$factors[[name]], columns = layout$numeric_columns[[name]],
           code = codes[v, j])
    }))
  })
}

# model.matrix() codes the first factor of a model without an intercept by
# an indicator column for every level.
full_coding_codes <- function(codes, labels, factor_names) {
  for (j in seq_along(labels)) {
    for (v in rownames(codes)) {
      if (frame_name(v) %in% factor_names && codes[v, j] > 0L) {
        codes[v, j] <- 2L
        return(codes)
      }
    }
  }
  codes
}

# The number of a block's columns in the full coding (a column per level of
# every factor of a term, and per column of a matrix such as poly()'s),
# counted from the terms and the levels alone.
coded_width <- function(terms, layout) {
  sizes <- vapply(term_table(terms, layout), function(term) {
    prod(vapply(term$variables, function(variable) {
      if (!is.null(variable$factor)) length(variable$factor$levels) else length(variable$columns)
    }, 1))
  }, 1)
  attr(terms, "intercept") + sum(sizes)
}

# `weights = "w"` computed as a string (a variable holding the column's
# name): the expression becomes the column itself, which chunks then carry.
# An expression that gives NULL (`weights = w` with `w <- NULL`) is none,
# as lm() takes it.
column_by_name <- function(expr, chunk) {
  if (is.null(expr)) return(NULL)
  value <- tryCatch(eval(expr[[2L]], chunk, environment(expr)), error = function(e) expr)
  if (is.null(value)) return(NULL)
  if (is.character(value) && length(value) == 1L && value %in% names(chunk)) expr[[2L]] <- as.name(value)
  expr
}

# The first chunk's model frame; its errors name the first chunk, whose data
# fix the bases of terms such as poly().
first_frame <- function(formula, chunk) {
  tryCatch(stats::model.frame(formula, chunk, na.action = stats::na.pass), error = function(e) {
    abort("bad_data", sprintf("building the model from the first chunk (%d rows) failed: %s; terms such as poly() fix their basis from the first chunk, so it must have enough rows (`chunk_rows`)",
                              nrow(chunk), conditionMessage(e)))
  })
}

check_variables <- function(formula, args, chunk, env) {
  wanted <- variables_of(formula, args$weights, args$offset, args$subset)
  missing <- wanted[!wanted %in% names(chunk) & !vapply(wanted, exists, NA, envir = env)]
  if (length(missing) > 0L) {
    abort("missing_column", sprintf("variables not found in `data`: %s", paste(missing, collapse = ", ")), columns = missing)
  }
}

# The factors of the model (factors, character and logical variables): their
# kind, levels (`levels` given by the user first, then the first chunk's),
# whether ordered, and their own contrasts.
factor_info <- function(frame, levels) {
  unknown <- setdiff(names(levels), names(frame))
  if (length(unknown) > 0L) {
    abort("bad_argument", sprintf("`levels` names variables that are not in the model: %s",
                                  paste(unknown, collapse = ", ")), argument = "levels")
  }
  out <- list()
  offsets <- attr(attr(frame, "terms"), "offset")
  for (i in setdiff(seq_along(frame)[-1L], offsets)) {
    name <- names(frame)[i]
    v <- frame[[name]]
    if (is.logical(v) && all(is.na(v))) {
      abort("unknown_type", sprintf("variable '%s' has only missing values in the first chunk, so its type is unknown; give the column's type (for CSV files: `colClasses = c(%s = \"numeric\")`) or put rows with values first",
                                    name, name))
    }
    kind <- if (is.factor(v)) "factor" else if (is.character(v)) "character" else if (is.logical(v)) "logical"
    if (is.null(kind)) next
    seen <- switch(kind, factor = levels(v), character = sort(unique(v[!is.na(v)])), logical = c("FALSE", "TRUE"))
    # The first chunk's own levels where no others are given: chunks of the
    # same factor then match them at once.
    out[[name]] <- list(kind = kind, levels = if (is.null(levels[[name]])) seen else unique(c(as.character(levels[[name]]), seen)),
                        ordered = is.ordered(v), contrasts = attr(v, "contrasts"), given = !is.null(levels[[name]]))
  }
  out
}

# Numeric variables with the names of their columns (a matrix such as poly()
# has several), for naming the coded columns at fit time.
numeric_columns <- function(frame, factors) {
  numeric <- setdiff(names(frame)[-1L], names(factors))
  stats::setNames(lapply(numeric, function(name) {
    v <- frame[[name]]
    if (is.null(dim(v))) return(name)
    paste0(name, if (is.null(colnames(v))) seq_len(ncol(v)) else colnames(v))
  }), numeric)
}

# Factors of a chunk's frame with the model's levels, coded (for
# model.matrix(), where `indicators`) by an indicator column for every
# level. A level the model does not know is an error, not a silently
# dropped row, except in the factors named in `growing` (kept as groups
# alone, while the statistics are summed): their new levels follow the
# known ones, and the frame's attribute "found" names them.
apply_levels <- function(frame, layout, where, indicators = TRUE, growing = character()) {
  x_variables <- vapply(term_variables(layout$terms_x), deparse1, "")
  found <- list()
  for (name in names(layout$factors)) {
    # A factor kept as groups is never passed to model.matrix(): no
    # indicators, which for many levels would not fit in memory.
    coded <- indicators && (!name %in% group_factors(layout$second) || name %in% x_variables)
    v <- frame[[name]]
    info <- layout$factors[[name]]
    levels <- info$levels
    if (!is.factor(v) || !identical(levels(v), levels)) {
      # Codes matched once, without a text copy of a factor's values.
      # Each branch: the codes of the known levels, the values of the others
      # (`new_values`, in the order first seen or sorted) and their text.
      if (is.factor(v)) {
        map <- match(levels(v), levels)
        unseen <- levels(v)[is.na(map) & tabulate(v, nlevels(v)) > 0L]
        codes <- map[as.integer(v)]
        new_values <- unseen
        values <- NULL # text only of the rows with new levels, below
      } else if (is.numeric(v) && whole_numbers(v)) {
        # factor() of whole numbers (a group written factor(id)): matched as
        # numbers, without a text copy of every value.
        codes <- match(v, as.numeric(levels))
        new_values <- sort(unique(v[is.na(codes) & !is.na(v)]))
        unseen <- as.character(new_values)
        values <- v
      } else {
        values <- if (is.character(v)) v else as.character(v)
        # data.table's chmatch() compares the strings' cached addresses:
        # twice as fast as match() on each chunk's text.
        codes <- data.table::chmatch(values, levels)
        unseen <- unique(values[is.na(codes) & !is.na(values)])
        new_values <- unseen
      }
      if (length(unseen) > 0L && name %in% growing) {
        found[[name]] <- unseen
        new_rows <- which(is.na(codes) & !is.na(v))
        codes[new_rows] <- length(levels) + match(if (is.null(values)) as.character(v[new_rows]) else values[new_rows], new_values)
        levels <- c(levels, unseen)
      } else if (length(unseen) > 0L) {
        shown <- column_list(paste0("'", unseen, "'"), shown = 5L)
        plural <- if (length(unseen) > 1L) "s" else ""
        # A group factor's levels grow as the statistics' chunks come: a
        # level new to a later pass (new data's) has no effect to predict.
        message <- if (name %in% growing_factors(layout)) {
          sprintf("%s: group variable '%s' has level%s %s, which the fitted data do not have", where, name, plural, shown)
        } else {
          sprintf("%s: variable '%s' has level%s %s, not in the first chunk or in `levels`; give all its levels with `levels = list(%s = c(...))`",
                  where, name, plural, shown, r_name(name))
        }
        abort("unseen_level", message, variable = name, levels = unseen)
      }
      v <- structure(codes, levels = levels, class = c(if (info$ordered) "ordered", "factor"))
    }
    frame[[name]] <- if (coded) full_indicators(v, levels) else v
  }
  attr(frame, "found") <- found
  frame
}

# Numbers whose text is their whole value (as factor() writes its levels).
whole_numbers <- function(v) {
  v <- v[!is.na(v)]
  all(v == round(v)) && all(abs(v) < 1e15)
}

# The factors whose levels the statistics find as the chunks come: those
# kept as groups alone (a first-block factor's levels fix its columns).
growing_factors <- function(layout) {
  x_variables <- vapply(term_variables(layout$terms_x), deparse1, "")
  groups <- setdiff(group_factors(layout$second), x_variables)
  groups[vapply(layout$factors[groups], function(info) info$kind != "logical", NA)]
}

full_indicators <- function(f, levels) {
  attr(f, "contrasts") <- diag(1, length(levels))
  dimnames(attr(f, "contrasts")) <- list(levels, levels)
  f
}

# A shift per dense column, the first chunk's mean, so that the statistics
# are sums of values near zero: large column means cost no digits. A column
# whose mean lies within a standard deviation of zero is already near zero:
# it keeps a shift of 0 (at most a factor of 2 on its rounding errors), and
# its values are used as they are, with no shifted copy.
first_shift <- function(chunk, layout) {
  # Its first 10^4 rows are near enough, where enough of them are complete.
  chunk <- chunk_frame(chunk, "chunk 1") # the passes say what the conversion of its 64-bit integers loses
  D <- chunk_blocks(utils::head(chunk, 10000L), layout, "chunk 1", shift = NULL)$D
  if (nrow(D) < 100L && nrow(chunk) > 10000L) D <- chunk_blocks(chunk, layout, "chunk 1", shift = NULL)$D
  if (nrow(D) == 0L) return(numeric(ncol(D)))
  shift <- colMeans(D)
  spread <- sqrt(colMeans((D - column_values(shift, nrow(D)))^2))
  shift[!is.finite(shift) | abs(shift) <= spread] <- 0
  unname(shift)
}

# Terms and formulas keep an environment: the caller's frame, with all its
# data, would travel with the statistics. Keep only the values that the
# model's expressions use and the data do not provide.
portable_layout <- function(layout, columns) {
  portable <- new.env(parent = globalenv())
  exprs <- list(layout$formula, layout$weights, layout$offset, layout$subset)
  envs <- lapply(exprs, function(e) if (!is.null(e)) environment(e))
  exprs[[1L]] <- c(exprs[[1L]], attr(layout$terms_all, "predvars"))
  for (i in seq_along(exprs)) {
    if (is.null(exprs[[i]])) next
    for (name in setdiff(unique(unlist(lapply(exprs[[i]], all.names))), columns)) {
      where <- binding_environment(name, envs[[i]])
      if (!is.null(where)) assign(name, get(name, envir = where), envir = portable)
    }
  }
  environment(layout$formula) <- portable
  if (!is.null(layout$iv)) environment(layout$iv$formula) <- portable
  for (field in c("weights", "offset", "subset")) {
    if (!is.null(layout[[field]])) environment(layout[[field]]) <- portable
  }
  for (field in c("terms_all", "terms_x", "terms_z")) {
    if (!is.null(layout[[field]])) attr(layout[[field]], ".Environment") <- portable
  }
  layout
}

variables_of <- function(...) unique(unlist(lapply(list(...), all.vars)))

# The environment from `env` up that binds `name`, or NULL where it is one that
# every R session has (base, attached packages' exports, namespaces).
binding_environment <- function(name, env) {
  while (!identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) {
      shared <- identical(env, baseenv()) || isNamespace(env) ||
        (!identical(env, globalenv()) && !is.null(attr(env, "name")) && startsWith(attr(env, "name"), "package:"))
      return(if (shared) NULL else env)
    }
    env <- parent.env(env)
  }
  NULL
}
