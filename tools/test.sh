#!/usr/bin/env bash
# Installs what is missing, then runs every test of velmora:
#   1. the C++ sources with -Wall -Wextra -Werror (the R interface included),
#      the GoogleTest unit tests (through CTest), and a compile of the
#      benchmarks;
#   2. R CMD build and R CMD check of the package, which installs it, runs the
#      examples and the testthat suite.
# The golden fixtures are read from $VELMORA_GOLDEN (default: ../shared/golden
# beside this checkout); their absence fails the run rather than skipping.
# Exits non-zero when anything fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"

golden="${VELMORA_GOLDEN:-$root/../shared/golden}"
if [ ! -f "$golden/models.jsonl" ]; then
  echo "Golden fixtures not found at $golden (set VELMORA_GOLDEN)." >&2
  exit 1
fi
export VELMORA_GOLDEN="$(cd "$golden" && pwd)"
export VELMORA_REQUIRE_GOLDEN=1
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== C++ core: build, unit tests, benchmarks compile"
cmake -S "$root" -B "$root/build/cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/cmake" -j "$jobs"
ctest --test-dir "$root/build/cmake" --output-on-failure -j "$jobs"

echo "== R package: build and check"
check="$root/build/check"
rm -rf "$check" && mkdir -p "$check"
cd "$check"
R CMD build --no-build-vignettes --no-manual "$root"
# No network here: skip the checks that would ask a time server or CRAN.
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=FALSE _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_=FALSE
status=0
R CMD check --no-manual velmora_*.tar.gz || status=$?
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' velmora.Rcheck/00check.log; then
  echo "R CMD check failed; test output:" >&2
  cat velmora.Rcheck/tests/testthat.Rout.fail 2>/dev/null >&2 || true
  exit 1
fi
echo "== All tests passed"
