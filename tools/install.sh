#!/usr/bin/env bash
# Installs velmora into your own R library, with what it needs from Debian:
#   bash tools/install.sh            into R_LIBS_USER (created if missing)
#   bash tools/install.sh DIR        into DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --run

lib="${1:-$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')}"
mkdir -p "$lib"
lib="$(cd "$lib" && pwd -P)"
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
# The line that loads it: library(velmora) where R looks there anyway (a fresh
# R session with this environment), otherwise with the directory named.
on_path="$(Rscript -e 'cat(normalizePath(.libPaths(), mustWork = FALSE), sep = "\n")' 2>/dev/null || true)"
echo "Load it in R with:"
if grep -qxF "$lib" <<<"$on_path"; then
  echo "  library(velmora)"
else
  echo "  library(velmora, lib.loc = \"$lib\")"
  echo "(or add $lib to R_LIBS_USER in ~/.Renviron to load it with library(velmora))"
fi
