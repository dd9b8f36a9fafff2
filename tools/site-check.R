# Builds the site (tools/site.R) and checks it as a reader's browser sees
# it: every page opened in headless Chromium (Debian: chromium) must render
# its content; every link and image between the site's own pages must find
# its target; screenshots of the home page and the getting-started article
# are saved for review (in DORNEL_SITE_SHOTS, by default
# /tmp/dornel-site-screenshots). Fails, naming each fault, where any of this
# does not hold. Run from the package root: Rscript tools/site-check.R
source(file.path("tools", "site.R"))
chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
chromium <- chromium[nzchar(chromium)][1]
if (is.na(chromium)) stop("no Chromium: apt-get install chromium", call. = FALSE)
browse <- function(...) {
  system2(chromium, c("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                      "--run-all-compositor-stages-before-draw", "--virtual-time-budget=2000", ...),
          stdout = TRUE, stderr = FALSE)
}
site <- normalizePath("docs")
pages <- list.files(site, pattern = "\\.html$", recursive = TRUE, full.names = TRUE)
faults <- character()

# Links and images within the site: relative targets must exist.
for (page in pages) {
  html <- xml2::read_html(page)
  targets <- c(xml2::xml_attr(xml2::xml_find_all(html, "//a[@href]"), "href"),
               xml2::xml_attr(xml2::xml_find_all(html, "//img[@src]"), "src"),
               xml2::xml_attr(xml2::xml_find_all(html, "//link[@href]"), "href"),
               xml2::xml_attr(xml2::xml_find_all(html, "//script[@src]"), "src"))
  targets <- targets[!grepl("^(https?:|mailto:|data:|javascript:|#)", targets)]
  targets <- unique(sub("[?#].*$", "", targets))
  targets <- targets[nzchar(targets)]
  local <- grepl("^file://", targets)
  paths <- ifelse(local, sub("^file://", "", targets), file.path(dirname(page), targets))
  missing <- targets[!file.exists(paths)]
  if (length(missing) > 0L) {
    faults <- c(faults, sprintf("%s: broken link or missing image: %s", sub(site, "docs", page, fixed = TRUE), missing))
  }
}

# Each page rendered by the browser: its main content is in the DOM it
# builds.
for (page in pages) {
  dom <- paste(browse("--dump-dom", paste0("file://", page)), collapse = "\n")
  text <- gsub("<[^>]+>", "", sub("(?s)^.*<main[^>]*>(.*)</main>.*$", "\\1", dom, perl = TRUE))
  if (!grepl("<main", dom, fixed = TRUE) || nchar(gsub("\\s+", "", text)) < 40L) {
    faults <- c(faults, sprintf("%s: the browser rendered no content", sub(site, "docs", page, fixed = TRUE)))
  }
}

shots <- Sys.getenv("DORNEL_SITE_SHOTS", "/tmp/dornel-site-screenshots")
dir.create(shots, showWarnings = FALSE, recursive = TRUE)
shot_pages <- c(home = "index.html", getting_started = "articles/dornel.html")
for (name in names(shot_pages)) {
  out <- file.path(shots, paste0(name, ".png"))
  unlink(out)
  browse(sprintf("--screenshot=%s", out), "--window-size=1280,2000", paste0("file://", file.path(site, shot_pages[[name]])))
  if (!file.exists(out) || file.size(out) < 10000) faults <- c(faults, sprintf("no screenshot of %s", shot_pages[[name]]))
}

cat(sprintf("site check: %d pages, %d faults; screenshots in %s\n", length(pages), length(faults), shots))
if (length(faults) > 0L) {
  writeLines(faults)
  quit(status = 1)
}
