#!/usr/bin/env bash
# Installs what is missing, builds and installs velmora into build/rlib of
# this checkout, and starts the page:
#   bash tools/app.sh              on http://127.0.0.1:8080
#   bash tools/app.sh 3838         on another port
#   HOST=0.0.0.0 bash tools/app.sh to reach it from other machines
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --app

build="$root/build/app"
lib="$root/build/rlib"
rm -rf "$build" && mkdir -p "$build" "$lib"
(cd "$build" && R CMD build --no-build-vignettes --no-manual "$root" >/dev/null &&
  R CMD INSTALL --no-test-load -l "$lib" velmora_*.tar.gz >install.log 2>&1) ||
  { cat "$build/install.log" >&2; exit 1; }

port="${1:-8080}"
echo "velmora's page: http://${HOST:-127.0.0.1}:$port (Ctrl-C stops it)"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" exec Rscript -e \
  "shiny::runApp(velmora::velmora_app(), host = '${HOST:-127.0.0.1}', port = $port, launch.browser = FALSE)"
