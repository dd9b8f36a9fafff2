# Fixed effects of several factors, side by side with fixest, on 2 threads:
#   1. In memory: y ~ x1 + ... + x5 | g + h, G = 1e5 and H = 1e3 levels at
#      random (dornel_lm() against feols()), and a Poisson fit of the same
#      design (dornel_glm() against fepois()); the tools take turns in one
#      process, medians of three, and the largest difference of the slopes.
#   2. From a CSV file, each tool in a fresh process: time and peak resident
#      memory (dornel reads the file in byte ranges; feols needs fread()'s
#      data frame first).
#   3. PostgreSQL (the server on this machine's local socket, database
#      DORNEL_PG_DBNAME or "dornel_test"): the statistics computed in the
#      database against fetching the rows, each in a fresh process.
# Run from the package root on two cores:
#   taskset -c 0,1 Rscript bench/fixed-effects.R [--quick]
# (--quick: 1e6 rows; otherwise 1e7.)
source(file.path("bench", "fresh-process.R"))
quick <- "--quick" %in% commandArgs(TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
if (!requireNamespace("fixest", quietly = TRUE)) install.packages("fixest")
suppressPackageStartupMessages(library(dornel))
source(file.path("bench", "race.R"))
data.table::setDTthreads(2)
fixest::setFixest_nthreads(2)
options(mc.cores = 2)
out <- file.path("inst", "bench-results", "fixed-effects.txt")
n <- if (quick) 1e6 else 1e7
G <- 1e5
H <- 1e3
lines <- c(sprintf("%s; fixest %s; data.table threads 2, fixest threads 2; n = %s, G = %s, H = %s", R.version.string,
                   packageVersion("fixest"), format(n, big.mark = ","), format(G, big.mark = ","), format(H, big.mark = ",")))
say <- function(...) {
  text <- paste0(...)
  cat(text, "\n")
  lines <<- c(lines, text)
}

make_data <- function(n) {
  set.seed(1)
  d <- data.frame(g = sample.int(G, n, TRUE), h = sample.int(H, n, TRUE))
  for (j in 1:5) d[[paste0("x", j)]] <- rnorm(n)
  d$y <- d$x1 - d$x2 + rnorm(G)[d$g] + rnorm(H)[d$h] + rnorm(n)
  d$count <- rpois(n, exp(0.2 * d$x1 - 0.1 * d$x2 + rnorm(G, sd = 0.3)[d$g]))
  d
}

report <- function(label, raced) {
  s <- raced$seconds
  say(sprintf("%s: dornel %.2f s (%.2f-%.2f), fixest %.2f s (%.2f-%.2f); dornel / fixest %.2f; slopes differ by at most %.1e",
              label, s[[1]], raced$range[1, 1], raced$range[2, 1], s[[2]], raced$range[1, 2], raced$range[2, 2], s[[1]] / s[[2]],
              max(abs(coef(raced$fits[[1]]) - coef(raced$fits[[2]])))))
}

# ---- 1. In memory ------------------------------------------------------
d <- make_data(n)
d$g <- factor(d$g)
d$h <- factor(d$h)
ls_formula <- y ~ x1 + x2 + x3 + x4 + x5 | g + h
report("least squares in memory", race(list(
  dornel = function() dornel_lm(ls_formula, d),
  fixest = function() fixest::feols(ls_formula, d, fixef.rm = "none", notes = FALSE))))
poisson_formula <- count ~ x1 + x2 + x3 | g + h
report("Poisson in memory", race(list(
  dornel = function() dornel_glm(poisson_formula, d, family = poisson()),
  fixest = function() fixest::fepois(poisson_formula, d, fixef.rm = "none", notes = FALSE, glm.tol = 1e-10))))
rm(d)
invisible(gc())

# ---- 2. From a CSV file -------------------------------------------------
csv <- file.path(tempdir(), sprintf("dornel-fe-%d.csv", as.integer(n)))
if (!file.exists(csv)) data.table::fwrite(make_data(n), csv)
say(sprintf("CSV file of %s rows, %.0f MB", format(n, big.mark = ","), file.size(csv) / 2^20))
formula_text <- "y ~ x1 + x2 + x3 + x4 + x5 | factor(g) + factor(h)"
csv_runs <- list(
  dornel = in_fresh_process(c("data.table::setDTthreads(2); options(mc.cores = 2)",
                              sprintf("run <- function() dornel_lm(%s, csv_source(files, memory = 0))", formula_text)), csv),
  fixest = in_fresh_process(c("data.table::setDTthreads(2); fixest::setFixest_nthreads(2)",
                              "run <- function() fixest::feols(y ~ x1 + x2 + x3 + x4 + x5 | g + h, data.table::fread(files), fixef.rm = 'none', notes = FALSE)"),
                            csv))
for (name in names(csv_runs)) {
  r <- csv_runs[[name]]
  say(sprintf("  %s from CSV: %.1f s, peak resident memory %.0f MB", name, r$seconds, r$peak_after_mb))
}

# ---- 3. PostgreSQL ------------------------------------------------------
pg <- tryCatch(eval(parse(text = pg_connect)), error = identity)
if (inherits(pg, "error")) {
  say("PostgreSQL: no server (", conditionMessage(pg), "); skipped")
} else {
  table <- sprintf("dornel_bench_fe_%d", as.integer(n))
  if (!DBI::dbExistsTable(pg, table)) {
    DBI::dbExecute(pg, sprintf("CREATE TABLE %s AS SELECT 'g' || (1 + floor(random() * %d))::int AS g, 'h' || (1 + floor(random() * %d))::int AS h, %s FROM generate_series(1, %d)",
                               table, as.integer(G), as.integer(H), paste(sprintf("random() AS x%d", 1:5), collapse = ", "), as.integer(n)))
    DBI::dbExecute(pg, sprintf("ALTER TABLE %s ADD COLUMN y double precision", table))
    DBI::dbExecute(pg, sprintf("UPDATE %s SET y = x1 - x2 + length(g) + length(h) + random()", table))
    DBI::dbExecute(pg, sprintf("VACUUM ANALYZE %s", table))
  }
  DBI::dbDisconnect(pg)
  runs <- lapply(c(pushdown = TRUE, fetch = FALSE), function(pushdown) {
    in_fresh_process(c(pg_connect, sprintf("run <- function() dornel_lm(y ~ x1 + x2 + x3 + x4 + x5 | g + h, con, query = 'SELECT * FROM %s', pushdown = %s)",
                                           table, pushdown)), character())
  })
  say(sprintf("PostgreSQL, %s rows: pushed down %.1f s (peak %.0f MB), fetched %.1f s (peak %.0f MB): fetch / pushdown %.2fx",
              format(n, big.mark = ","), runs$pushdown$seconds, runs$pushdown$peak_after_mb, runs$fetch$seconds,
              runs$fetch$peak_after_mb, runs$fetch$seconds / runs$pushdown$seconds))
}
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, if (quick) sub("\\.txt$", "-quick.txt", out) else out)
