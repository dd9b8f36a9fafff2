# Installs the client packages that the tests compare dornel's fits with
# and Debian ships too old or not at all (marginaleffects, modelsummary and
# the easystats packages they use), from CRAN: each one missing, or older
# than what another of them asks for. Sourced by .ci/run; where it fails,
# the tests of these clients skip and say so.
local({
  wanted <- c("marginaleffects", "modelsummary", "parameters", "performance", "insight")
  available <- utils::available.packages()
  needed <- unique(c(wanted, unlist(tools::package_dependencies(wanted, db = available,
                                                                 which = c("Depends", "Imports", "LinkingTo"),
                                                                 recursive = TRUE))))
  needed <- intersect(needed, rownames(available))
  # The least version of each that any of them asks for.
  text <- available[needed, c("Depends", "Imports", "LinkingTo")]
  entries <- trimws(unlist(strsplit(text[!is.na(text)], ",", fixed = TRUE)))
  parts <- regmatches(entries, regexec("^([A-Za-z0-9.]+)[[:space:]]*\\(>=[[:space:]]*([^)[:space:]]+)[[:space:]]*\\)", entries))
  asked <- list()
  for (part in parts[lengths(parts) == 3L]) {
    if (is.null(asked[[part[2L]]]) || package_version(part[3L]) > asked[[part[2L]]]) asked[[part[2L]]] <- package_version(part[3L])
  }
  # marginaleffects calls `%||%`, which R has from 4.4 and backports
  # gives older R from 1.5.0 on; its Imports ask for no version, and
  # Debian's backports (1.4.1) lacks it.
  if (getRversion() < "4.4.0" && (is.null(asked$backports) || asked$backports < "1.5.0")) asked$backports <- package_version("1.5.0")
  needed <- union(needed, "backports")
  current <- function(pkg) {
    nzchar(system.file(package = pkg)) && (is.null(asked[[pkg]]) || utils::packageVersion(pkg) >= asked[[pkg]])
  }
  missing <- needed[!vapply(needed, current, NA)]
  # Debian's knitr calls functions that newer xfun no longer has: where xfun
  # is brought up to date (or was), knitr is too (else modelsummary fails
  # to load).
  if (nzchar(system.file(package = "knitr"))) {
    # Tried in another process: this one then installs it unloaded.
    broken <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote("quit(status = !requireNamespace('knitr', quietly = TRUE))")),
                      stdout = FALSE, stderr = FALSE) != 0L
    if ("xfun" %in% missing || broken) missing <- union(missing, "knitr")
  }
  if (length(missing) == 0L) return(invisible())
  cat("Client packages for the tests, from CRAN:", paste(missing, collapse = ", "), "\n")
  # xfun and knitr before the rest: packages that load knitr while they
  # install (modelsummary, through its imports) need the new pair, and
  # install.packages() orders only by direct dependencies.
  first <- intersect(c("xfun", "knitr"), missing)
  took <- system.time({
    if (length(first) > 0L) utils::install.packages(first, quiet = TRUE)
    if (length(setdiff(missing, first)) > 0L) utils::install.packages(setdiff(missing, first), quiet = TRUE)
  })[["elapsed"]]
  cat(sprintf("      done in %.0f s\n", took))
})
