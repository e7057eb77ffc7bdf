#!/usr/bin/env bash
# Runs the whole test suite: a normal build, then the same suite once more in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer, then a short
# run of the fuzz targets (longer by hand: scripts/fuzz.sh SECONDS).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"

# The ODBC tests run against a throwaway PostgreSQL server of this run's own,
# stopped at the end whatever the outcome.
TQ_PG_DIR=$(mktemp -d /tmp/tqdbbackup-pg.XXXXXX)
export TQ_PG_DIR
trap 'bash "$top/scripts/pg.sh" stop' EXIT
pg_env=$(bash "$top/scripts/pg.sh" start)
eval "$pg_env"
export TQ_TEST_PG_REQUIRED=1
# The wizard's tests drive the real pages without a display.
export QT_QPA_PLATFORM=offscreen

status=0
passed=0
failed=0
run_suite() {
  local dir=$1; shift
  local log="$dir.ctest.log"
  bash "$top/scripts/build.sh" "$dir" "$@" || { status=1; failed=$((failed + 1)); return; }
  (cd "$dir" && ctest --output-on-failure -j 2 --timeout 600) 2>&1 | tee "$log" || status=1
  # "N% tests passed, F tests failed out of T"
  local line f t
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$line" ]; then status=1; failed=$((failed + 1)); return; fi
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$f" -eq 0 ] || status=1
}

echo "== formatting (.clang-format)"
if ! (cd "$top" && git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror); then
  echo "Some files are not formatted: run clang-format -i on them."
  status=1
  failed=$((failed + 1))
fi

echo "== a Release build as users make it, and its Debian package"
if bash "$top/scripts/package.sh" "$top/build-release" -DTQ_WERROR=ON; then
  passed=$((passed + 1))
else
  status=1
  failed=$((failed + 1))
fi

echo "== tests"
run_suite "$top/build" -DTQ_WERROR=ON
echo "== library edges"
bash "$top/scripts/check-library-edges.sh" "$top/build" || { status=1; failed=$((failed + 1)); }
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$top/build-asan" -DTQ_WERROR=ON -DTQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== fuzzing the backup-file reader and the restore briefly"
bash "$top/scripts/fuzz.sh" "${TQ_FUZZ_SECONDS:-30}" || { status=1; failed=$((failed + 1)); }
echo
echo "$passed passed, $failed failed"
exit $status
