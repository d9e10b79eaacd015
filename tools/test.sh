#!/usr/bin/env bash
# Installs what is missing, then runs every test of velmora:
#   1. the C++ sources with -Wall -Wextra -Werror (the R interface included),
#      the GoogleTest unit tests (through CTest), and a compile of the
#      benchmarks;
#   2. R CMD build of the package with its vignette, and R CMD check, which
#      installs it, runs the examples, the testthat suite and the vignette's
#      code, and rebuilds the vignette. Any ERROR, WARNING or NOTE fails.
#   3. The page's browser tests (tests/testthat/test-app-browser.R), with
#      shinytest2 driving headless Chromium against the package that the
#      check installed. They need newer versions of testthat and its kin
#      than Debian's, kept in a library of their own (tools/browser-lib.R),
#      so they run here rather than inside R CMD check; a browser that
#      cannot start fails the run.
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
R CMD build --no-manual "$root"
if ! grep -qx 'velmora/inst/doc/velmora.html' <<<"$(tar -tzf velmora_*.tar.gz)"; then
  echo "The vignette was not built into the package." >&2
  exit 1
fi
# No network here: skip the checks that would ask a time server or CRAN.
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=FALSE _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_=FALSE
status=0
# The check compiles with R's own flags less -g: debugging information makes
# the shared object fifteen times larger and draws the installed-size note.
printf 'CXX17FLAGS = %s\n' "$(R CMD config CXX17FLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')" >"$check/Makevars"
# shinytest2 and chromote, suggested for the browser tests, are in their own
# library (tools/setup.sh): it goes last on the check's path, so that the
# check finds them while every package it uses is the machine's own.
browser_lib="${VELMORA_BROWSER_LIB:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/browser-lib}"
site="$(Rscript -e 'cat(.Library.site, sep = ":")')"
R_MAKEVARS_USER="$check/Makevars" R_LIBS_SITE="$site:$browser_lib" VELMORA_BROWSER_TESTS=skip \
  R CMD check --no-manual velmora_*.tar.gz || status=$?
log=velmora.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING|NOTE)' "$log" ||
   ! grep -q '^\* checking re-building of vignette outputs \.\.\. OK' "$log"; then
  echo "R CMD check failed:" >&2
  grep -A8 -E '\.\.\. (ERROR|WARNING|NOTE)' "$log" >&2 || true
  echo "Test output, if any:" >&2
  cat velmora.Rcheck/tests/testthat.Rout.fail 2>/dev/null >&2 || true
  exit 1
fi

echo "== The page in a browser: shinytest2 and headless Chromium"
R_LIBS="$browser_lib:$check/velmora.Rcheck" CHROMOTE_CHROME="${CHROMOTE_CHROME:-/usr/bin/chromium}" \
  VELMORA_BROWSER_TESTS=require NOT_CRAN=true \
  Rscript -e 'testthat::test_file(commandArgs(TRUE)[1], package = "velmora", load_package = "installed",
                                  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = TRUE)' \
  "$root/tests/testthat/test-app-browser.R"
echo "== All tests passed"
