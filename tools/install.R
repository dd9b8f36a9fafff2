# Installs what dornel needs and is missing, saying what and how long as it
# goes, then dornel itself from this checkout unless the installed build is
# of the same sources. Sourced by tools/demo.R and tools/test.R.
#
# - dornel's own dependencies (current Rcpp and RcppArmadillo with Armadillo
#   15, data.table, collapse, stringi, future, future.apply, progressr, generics, Matrix, and testthat,
#   withr, MASS for the tests) come from CRAN, one at a time;
# - the packages that the README's examples and the tests use (lme4, DBI,
#   RSQLite, sandwich, car, broom, bit64, lmtest, emmeans) come prebuilt from Debian where
#   this runs as root with apt-get; elsewhere the script names them and the
#   command that installs them, and the tests that need them skip, saying so;
# - a user whose first library is not writable gets the personal library
#   (R_LIBS_USER) made, and is told.
local({
  say <- function(...) cat(sprintf(...), "\n", sep = "")
  installed <- function(pkg, version = "0.0") {
    nzchar(system.file(package = pkg, lib.loc = .libPaths())) &&
      utils::packageVersion(pkg, lib.loc = .libPaths()) >= package_version(version)
  }

  # The least versions that CRAN's `pkgs` ask of their dependencies, by name.
  asked_versions <- function(pkgs, available, fields) {
    text <- available[intersect(pkgs, rownames(available)), fields, drop = FALSE]
    entries <- trimws(unlist(strsplit(text[!is.na(text)], ",", fixed = TRUE)))
    parts <- regmatches(entries, regexec("^([A-Za-z0-9.]+)[[:space:]]*\\(>=[[:space:]]*([^)[:space:]]+)[[:space:]]*\\)", entries))
    parts <- parts[lengths(parts) == 3L]
    asked <- character()
    for (part in parts) {
      if (is.na(asked[part[2L]]) || package_version(part[3L]) > package_version(asked[[part[2L]]])) asked[[part[2L]]] <- part[3L]
    }
    asked
  }

  # A library this user can write to.
  if (file.access(.libPaths()[1L], 2L) != 0L) {
    personal <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1L]][1L])
    if (!dir.exists(personal)) {
      dir.create(personal, recursive = TRUE)
      say("Created your personal R library %s (R_LIBS_USER): R's own library is not writable.", personal)
    }
    .libPaths(c(personal, .libPaths()))
  }
  say("Installing into %s", .libPaths()[1L])

  repos <- getOption("repos")
  if (is.null(repos) || !nzchar(repos["CRAN"]) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    # No mirror chosen: take the first of R's own list, without asking.
    utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
    repos <- getOption("repos")
  }

  as_root <- .Platform$OS.type == "unix" && identical(unname(Sys.info()[["effective_user"]]), "root")
  apt <- function(debian) {
    system2("apt-get", c("update", "-qq"), stdout = FALSE, stderr = FALSE)
    system2("apt-get", c("install", "-y", "-qq", debian), stdout = FALSE, stderr = FALSE, env = "DEBIAN_FRONTEND=noninteractive")
  }
  # stringi bundles ICU, which takes minutes to compile: Debian's build where
  # there is one.
  if (!installed("stringi", "1.5.3") && as_root && nzchar(Sys.which("apt-get"))) {
    say("Prebuilt from Debian: r-cran-stringi ...")
    apt("r-cran-stringi")
  }
  # collapse, whose grouped sums the fixed effects use, takes minutes too.
  if (!installed("collapse", "1.9.0") && as_root && nzchar(Sys.which("apt-get"))) {
    say("Prebuilt from Debian: r-cran-collapse ...")
    apt("r-cran-collapse")
  }

  # dornel's dependencies, each with what it needs first, one at a time.
  minimum <- c(Rcpp = "1.0.7", RcppArmadillo = "15.0.0", data.table = "1.14.0", future = "1.21.0", future.apply = "1.8.0",
               stringi = "1.5.3", collapse = "1.9.0",
               progressr = "0.10.0", generics = "0.1.0", Matrix = "1.3", testthat = "3.0.0", withr = "2.0.0",
               MASS = "7.3")
  # Versions are read without loading anything: a namespace loaded now
  # would stay the old one after an upgrade.
  outdated_of <- function(wanted) names(wanted)[!vapply(names(wanted), function(pkg) installed(pkg, wanted[[pkg]]), NA)]
  outdated <- outdated_of(minimum)
  if (length(outdated) > 0L) {
    available <- utils::available.packages(repos = repos)
    base <- rownames(utils::installed.packages(priority = "base"))
    fields <- c("Depends", "Imports", "LinkingTo")
    # What CRAN's current packages ask of their dependencies counts as well
    # (RcppArmadillo may need a newer Rcpp than Debian's): until what is to
    # be installed asks for nothing newer than is there.
    wanted <- minimum
    repeat {
      needed <- unique(c(unlist(tools::package_dependencies(outdated, db = available, recursive = TRUE, which = fields)),
                         outdated))
      needed <- needed[!needed %in% base & (needed %in% outdated | !vapply(needed, installed, NA))]
      asked <- asked_versions(needed, available, fields)
      for (pkg in setdiff(names(asked), c("R", base))) {
        if (is.na(wanted[pkg]) || package_version(asked[[pkg]]) > package_version(wanted[[pkg]])) {
          wanted[[pkg]] <- asked[[pkg]]
        }
      }
      more <- setdiff(outdated_of(wanted), outdated)
      if (length(more) == 0L) break
      outdated <- c(outdated, more)
    }
    # Dependencies before the packages that need them.
    order <- character()
    while (length(needed) > 0L) {
      deps <- tools::package_dependencies(needed, db = available, which = fields)
      ready <- needed[vapply(needed, function(pkg) !any(deps[[pkg]] %in% needed), NA)]
      if (length(ready) == 0L) ready <- needed
      order <- c(order, ready)
      needed <- setdiff(needed, ready)
    }
    say("From CRAN, compiled here: %s.", paste(order, collapse = ", "))
    say("RcppArmadillo and data.table take half a minute to two minutes each on two cores, stringi (which bundles ICU) some minutes, the others seconds.")
    for (i in seq_along(order)) {
      say("[%d/%d] %s ...", i, length(order), order[i])
      # The version asked for, not an older copy in another library; a
      # failed download or build is tried once more.
      version <- if (order[i] %in% names(wanted)) wanted[[order[i]]] else "0.0"
      took <- system.time(utils::install.packages(order[i], repos = repos, dependencies = FALSE, quiet = TRUE))
      if (!installed(order[i], version)) {
        say("      failed; trying once more")
        took <- took + system.time(utils::install.packages(order[i], repos = repos, dependencies = FALSE))
      }
      if (!installed(order[i], version)) stop(sprintf("installing %s failed", order[i]), call. = FALSE)
      say("      done in %.0f s", took[["elapsed"]])
    }
  }

  # What the README's examples and the tests use besides.
  suggested <- c("lme4", "DBI", "RSQLite", "sandwich", "car", "broom", "bit64", "lmtest", "emmeans")
  absent <- suggested[!vapply(suggested, installed, NA)]
  if (length(absent) > 0L && as_root && nzchar(Sys.which("apt-get"))) {
    debian <- paste0("r-cran-", tolower(absent))
    say("Prebuilt from Debian, for the README's examples and the tests: %s (about a minute) ...",
        paste(debian, collapse = " "))
    status <- apt(debian)
    absent <- suggested[!vapply(suggested, installed, NA)]
    if (status != 0L || length(absent) > 0L) say("      apt-get could not install them all")
  }
  if (length(absent) > 0L) {
    say("Not installed: %s. The README's examples that use them need them, and the tests that do skip, saying so; to add them: install.packages(c(%s)) (lme4 compiles for about ten minutes).",
        paste(absent, collapse = ", "), paste0("\"", absent, "\"", collapse = ", "))
  }

  # dornel itself, unless the installed build is of these very sources.
  sources <- c("DESCRIPTION", "NAMESPACE", list.files(c("R", "src", "man"), full.names = TRUE))
  sources <- sources[!grepl("\\.(o|so|dll)$", sources)]
  checkout <- unname(tools::md5sum(sources))
  stamp <- file.path(system.file(package = "dornel", lib.loc = .libPaths()[1L]), "checkout.md5")
  if (file.exists(stamp) && identical(readLines(stamp), c(sources, checkout))) {
    say("dornel %s is installed from these sources already: not rebuilt.", read.dcf("DESCRIPTION", "Version"))
    return(invisible())
  }
  say("Building and installing dornel from this checkout (half a minute to a minute and a half: the C++ core compiles) ...")
  log <- tempfile("dornel-install-", fileext = ".log")
  r <- file.path(R.home("bin"), "R")
  # --preclean and --clean: no build products are left in the checkout.
  took <- system.time(status <- system2(r, c("CMD", "INSTALL", "--preclean", "--clean", "--no-multiarch",
                                             paste0("--library=", shQuote(.libPaths()[1L])), "."),
                                        stdout = log, stderr = log))
  if (!identical(status, 0L)) {
    writeLines(readLines(log))
    stop("installing dornel failed", call. = FALSE)
  }
  writeLines(c(sources, checkout), file.path(system.file(package = "dornel", lib.loc = .libPaths()[1L]), "checkout.md5"))
  say("      done in %.0f s", took[["elapsed"]])
})
