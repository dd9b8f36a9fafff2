#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck, as CRAN's additional checks do.
# Exits non-zero on any memory error report, and on definitely or indirectly
# lost blocks whose allocation stack passes through dornel's library.
# "Possibly lost" blocks are not errors here: R and glibc's threads keep
# pointers into the middle of blocks they still use.
# Run from anywhere: bash tools/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind; }
Rscript -e 'source(file.path("tools", "install.R"))'

logs=$(mktemp -d)
# Tests that measure memory or torture the GC skip themselves here.
DORNEL_MEMCHECK=true NOT_CRAN=true R --vanilla --quiet \
  -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --num-callers=40 --log-file=$logs/vg.%p" \
  -e 'res <- as.data.frame(testthat::test_dir("tests/testthat", package = "dornel", load_package = "installed", reporter = "summary", stop_on_failure = FALSE)); cat(sprintf("%d passed, %d failed\n", sum(res$passed), sum(res$failed) + sum(res$error)))' \
  >"$logs/out.txt" 2>&1 || true
sed -n "/══ Failed/,/══ DONE/p" "$logs/out.txt"
grep -E "^[0-9]+ passed, [0-9]+ failed" "$logs/out.txt" || tail -n 20 "$logs/out.txt"

# The log of the R process itself is the one that ran the tests.
main=$(grep -l "R --vanilla\|/exec/R" "$logs"/vg.* | head -n 1)
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$main"
errors=$(grep -oP "ERROR SUMMARY: \K[0-9]+" "$main")
ours=$(awk '/are (definitely|indirectly) lost/ {block = 1; text = ""} block {text = text $0 "\n"}
            /^==[0-9]+== $/ && block {if (text ~ /dornel\.so/) n++; block = 0} END {print n + 0}' "$main")
echo "memory errors: $errors; lost blocks from dornel: $ours"
grep -q "0 failed" "$logs/out.txt" && [ "$errors" -eq 0 ] && [ "$ours" -eq 0 ]
