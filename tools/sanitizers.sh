#!/usr/bin/env bash
# Builds dornel with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and runs the test suite with it. Exits non-zero on any
# sanitizer report. Leaks are left to tools/valgrind.sh: R itself keeps
# memory until exit, which LeakSanitizer would report.
# Run from anywhere: bash tools/sanitizers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript -e 'source(file.path("tools", "install.R"))'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
cat >"$work/Makevars" <<'MAKEVARS'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load --library="$work/lib" . \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# The next build of the checkout must not reuse these objects.
rm -f src/*.o src/*.so

status=0
# The ClickHouse tests are left out here: they exercise R code and the
# ClickHouse client's own compiled code, which is not built for the
# sanitizers.
DORNEL_CH_PORTS= LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
R_LIBS="$work/lib" DORNEL_MEMCHECK=true \
  Rscript tools/run-tests.R >"$work/out.txt" 2>&1 || status=$?
sed -n "/══ Failed/,/══ DONE/p" "$work/out.txt"
tail -n 1 "$work/out.txt"
reports=$(grep -cE "ERROR: AddressSanitizer|runtime error:" "$work/out.txt" || true)
echo "sanitizer reports: $reports"
grep -B2 -A30 -E "ERROR: AddressSanitizer|runtime error:" "$work/out.txt" | head -n 80 || true
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
