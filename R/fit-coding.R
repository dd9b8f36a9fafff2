# Contrasts applied at fit time. The statistics hold the full indicator
# coding D of every factor (a column per level, per level pair of an
# interaction); the model's columns are a linear map of it, X = D T, so
# their statistics are exact: S_X = T' S_D T, means T' m_D. T is built from
# the levels that have rows, with lm()'s rules for contrasts.

# The coding of both blocks, and the factor second block's groups with rows.
model_coding <- function(stats, contrasts) {
  layout <- stats$layout
  check_contrasts_arg(contrasts, layout)
  used <- used_levels(stats)
  coding <- list(x = block_coding(layout$terms_x, layout, used, contrasts, layout$x_full))
  coding$z <- z_coding(layout$second, layout, used, contrasts)
  coding$contrasts <- c(coding$x$contrasts, coding$z$contrasts)
  coding$second <- layout$second
  coding
}

# The model on some of its first block's columns (`keep`), as GLMs refit it
# (anova(), drop1(), a likelihood profile), with a column held at a value
# (`fixed`: its coding T and value) where one is.
kept_coding <- function(coding, keep, fixed = NULL) {
  x <- coding$x
  list(x = list(T = x$T[, keep, drop = FALSE], selection = x$selection[keep], names = x$names[keep], mean = x$mean[keep],
                fixed = fixed), second = coding$second)
}

check_contrasts_arg <- function(contrasts, layout) {
  if (is.null(contrasts)) return(invisible())
  if (!is.list(contrasts) || is.null(names(contrasts)) || any(names(contrasts) == "")) {
    abort("bad_argument", "`contrasts` must be a named list, as lm()'s: list(f = \"contr.sum\")", argument = "contrasts")
  }
  unknown <- setdiff(names(contrasts), names(layout$factors))
  if (length(unknown) > 0L) {
    abort("bad_argument", sprintf("`contrasts` names variables that are not factors of the model: %s",
                                  paste(unknown, collapse = ", ")), argument = "contrasts")
  }
}

# The levels of each factor that have rows, in lm()'s order: a factor's own
# order, character values sorted; a logical keeps FALSE and TRUE.
used_levels <- function(stats) {
  layout <- stats$layout
  out <- lapply(names(layout$factors), function(name) {
    info <- layout$factors[[name]]
    if (info$kind == "logical") return(info$levels)
    used <- info$levels[stats$level_counts[[name]] > 0]
    if (info$kind == "character") sort(used) else used
  })
  stats::setNames(out, names(layout$factors))
}

# The contrast matrix of a factor over its used levels, as model.matrix()
# would make it: the `contrasts` argument first, then the factor's own
# (dropped, with lm()'s warning, where levels are unused), then the option.
factor_contrasts <- function(name, info, used, contrasts) {
  if (length(used) < 2L) {
    abort("bad_data", sprintf("factor '%s' has %s with rows%s: contrasts need two or more, and lm() refuses such a factor too; remove it from the formula",
                              name, if (length(used) == 1L) "one level" else "no level",
                              if (length(used) == 1L) sprintf(" ('%s')", used) else ""), variable = name)
  }
  dummy <- factor(used, levels = used, ordered = info$ordered)
  choice <- contrasts[[name]]
  if (is.null(choice) && !is.null(info$contrasts)) {
    if (length(used) < length(info$levels)) {
      warn("contrasts_dropped", sprintf("contrasts dropped from factor %s due to missing levels", name))
    } else {
      choice <- info$contrasts
    }
  }
  if (is.null(choice)) choice <- getOption("contrasts")[[if (info$ordered) 2L else 1L]]
  if (is.matrix(choice)) stats::contrasts(dummy, ncol(choice)) <- choice else stats::contrasts(dummy) <- choice
  list(matrix = stats::contrasts(dummy), choice = choice)
}

# T for one block's terms: for each term, the Kronecker product of its
# variables' codings (the first variable varying fastest, as in
# model.matrix()), from the full columns to the model's.
block_coding <- function(terms, layout, used, contrasts, full_names) {
  intercept <- attr(terms, "intercept") == 1L
  pieces <- if (intercept) list(list(T = matrix(1), names = "(Intercept)", term = 0L)) else list()
  chosen <- list()
  table <- term_table(terms, layout)
  for (j in seq_along(table)) {
    Tj <- matrix(1)
    names_j <- NULL
    for (variable in table[[j]]$variables) {
      v <- variable$v
      info <- variable$factor
      if (is.null(info)) {
        term_labels <- variable$columns
        if (identical(term_labels, variable$name)) term_labels <- v # `the x`, as model.matrix() names it
        C <- diag(length(term_labels))
      } else {
        levels <- used[[variable$name]]
        if (variable$code == 2L) {
          coded <- diag(length(levels))
          term_labels <- paste0(v, levels)
        } else {
          contrast <- factor_contrasts(variable$name, info, levels, contrasts)
          chosen[[variable$name]] <- contrast$choice
          coded <- contrast$matrix
          term_labels <- paste0(v, if (is.null(colnames(coded))) seq_len(ncol(coded)) else colnames(coded))
        }
        C <- matrix(0, length(info$levels), ncol(coded))
        C[match(levels, info$levels), ] <- coded
      }
      Tj <- kronecker(C, Tj)
      names_j <- if (is.null(names_j)) term_labels else as.vector(outer(names_j, term_labels, paste, sep = ":"))
    }
    pieces[[length(pieces) + 1L]] <- list(T = Tj, names = names_j, term = j)
  }
  T <- block_diagonal(lapply(pieces, `[[`, "T"))
  if (nrow(T) != length(full_names)) stop("internal: the coding does not match the model's columns")
  # `assign`: each column's term, as model.matrix()'s attribute.
  list(T = T, selection = column_selection(T), names = unlist(lapply(pieces, `[[`, "names")), contrasts = chosen,
       assign = unlist(lapply(pieces, function(piece) rep(piece$term, ncol(piece$T)))))
}

# A term's variable as the model frame names its column: `my x` is "my x".
frame_name <- function(v) {
  expr <- str2lang(v)
  if (is.name(expr)) as.character(expr) else v
}

block_diagonal <- function(blocks) {
  rows <- vapply(blocks, nrow, 1L)
  cols <- vapply(blocks, ncol, 1L)
  out <- matrix(0, sum(rows), sum(cols))
  r <- c(0L, cumsum(rows))
  k <- c(0L, cumsum(cols))
  for (i in seq_along(blocks)) out[r[i] + seq_len(rows[i]), k[i] + seq_len(cols[i])] <- blocks[[i]]
  out
}

# Where T only picks columns (treatment contrasts), their indices: the map is
# then exact and cheap.
column_selection <- function(T) {
  if (ncol(T) == 0L) return(integer())
  if (!all(T == 0 | T == 1) || !all(colSums(T) == 1)) return(NULL)
  unname(apply(T, 2L, function(column) which(column == 1)))
}

# M T, or its columns picked.
coded_columns <- function(M, coding) {
  if (!is.null(coding$selection)) M[, coding$selection, drop = FALSE] else M %*% coding$T
}
