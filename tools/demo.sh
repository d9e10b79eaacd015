#!/usr/bin/env bash
# Installs what is missing, builds and installs velmora into build/rlib of
# this checkout, and identifies an example model.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --run

build="$root/build/demo"
lib="$root/build/rlib"
rm -rf "$build" && mkdir -p "$build" "$lib"
(cd "$build" && R CMD build --no-build-vignettes --no-manual "$root" >/dev/null &&
  R CMD INSTALL --no-test-load -l "$lib" velmora_*.tar.gz >install.log 2>&1) ||
  { cat "$build/install.log" >&2; exit 1; }

R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/demo.R"
