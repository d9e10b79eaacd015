#!/usr/bin/env bash
# Installs velmora into your own R library, with what it needs from Debian:
#   bash tools/install.sh            into R_LIBS_USER (created if missing)
#   bash tools/install.sh DIR        into DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --run

lib="${1:-$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')}"
mkdir -p "$lib"
lib="$(cd "$lib" && pwd)"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
# The vignette is built when knitr, rmarkdown and pandoc are at hand.
vignettes=--no-build-vignettes
if Rscript -e 'quit(status = !(requireNamespace("knitr", quietly = TRUE) && requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()))' >/dev/null 2>&1; then
  vignettes=""
fi
(cd "$build" && R CMD build $vignettes --no-manual "$root" >/dev/null &&
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R CMD INSTALL -l "$lib" velmora_*.tar.gz)
echo "velmora is installed in $lib"
