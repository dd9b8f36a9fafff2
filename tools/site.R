# Builds the package's site into docs/ with pkgdown (Debian: r-cran-pkgdown):
# the README as its home page, the reference grouped as _pkgdown.yml says,
# the vignettes as articles. Run from the package root: Rscript tools/site.R
if (!requireNamespace("pkgdown", quietly = TRUE)) {
  stop("pkgdown is not installed: apt-get install r-cran-pkgdown, or install.packages(\"pkgdown\")", call. = FALSE)
}
pkgdown::build_site(".", preview = FALSE, install = FALSE, new_process = FALSE)
cat("the site is in", normalizePath("docs"), "\n")
