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
trap 'rm -rf "$logs"' EXIT
# Tests that measure memory or torture the GC skip themselves here. Only the
# tests of the compiled routines run: the model layer is R code on top of
# them, and runs under the sanitizers.
status=0
DORNEL_TEST_FILTER="check|frame|invert|pinv|registration|reliability|sufficient" \
DORNEL_MEMCHECK=true R --vanilla --no-echo \
  -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --num-callers=40 --log-file=$logs/vg.%p" \
  -f tools/run-tests.R >"$logs/out.txt" 2>&1 || status=$?
sed -n "/══ Failed/,/══ DONE/p" "$logs/out.txt"
tail -n 1 "$logs/out.txt"

# Blocks of the given kinds lost from dornel's code, in a valgrind log.
lost_from_dornel() {
  awk -v kinds="$2" '$0 ~ ("are (" kinds ") lost") {block = 1; text = ""} block {text = text $0 "\n"}
    /^==[0-9]+== $/ && block {if (text ~ /dornel\.so|(init|inverses|sufficient_stats|check)\.cpp:/) n++; block = 0}
    END {print n + 0}' "$1"
}

# The log of the R process itself is the one that ran the tests: R's
# children forked to run a command (system2()) leave logs of "/exec/R" too,
# with no summary, whose process ids may sort first.
r_log() { grep -l "ERROR SUMMARY" $(grep -l "/exec/R" "$@") | head -n 1; }
main=$(r_log "$logs"/vg.*)
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$main"
errors=$(grep -oP "ERROR SUMMARY: \K[0-9]+" "$main")
ours=$(lost_from_dornel "$main" "definitely|indirectly")
echo "memory errors: $errors; lost blocks from dornel: $ours"
if [ "$errors" -ne 0 ]; then grep -v "^==[0-9]*== *$" "$main" | head -n 80; fi

# Failing calls that meet an R error inside the call frame: here even a
# "possibly lost" block from dornel's code is a leak (an exception object
# abandoned by a long jump).
frame_status=0
R --vanilla --no-echo -d "valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible --num-callers=40 --log-file=$logs/frame.%p" \
  -f tools/frame-leaks.R || frame_status=$?
frame=$(r_log "$logs"/frame.*)
frame_errors=$(grep -oP "ERROR SUMMARY: \K[0-9]+" "$frame")
frame_lost=$(lost_from_dornel "$frame" "definitely|indirectly|possibly")
echo "frame check: memory errors: $frame_errors; lost blocks from dornel: $frame_lost"
if [ "$frame_lost" -ne 0 ]; then grep -B2 -A20 "possibly lost in\|definitely lost in" "$frame" | head -n 60; fi

[ "$status" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$ours" -eq 0 ] &&
  [ "$frame_status" -eq 0 ] && [ "$frame_lost" -eq 0 ]
