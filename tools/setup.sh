#!/usr/bin/env bash
# Installs whatever the build and the tests need and the machine lacks, from
# Debian's packages only. Safe to run again: it installs nothing that is there.
#   tools/setup.sh          everything (R package, C++ tests and benchmarks)
#   tools/setup.sh --run    only what building and running the R package needs
set -euo pipefail

run_only=false
[ "${1:-}" = "--run" ] && run_only=true

# R packages: Debian package name and the R package it provides.
r_packages=("r-cran-rcpp:Rcpp" "r-cran-gmp:gmp" "r-cran-matrix:Matrix" "r-cran-lavaan:lavaan"
            "r-cran-future.apply:future.apply" "r-cran-future:future" "r-cran-progressr:progressr"
            "r-cran-igraph:igraph")
# MathicGB (Gröbner bases) and FLINT count the values of parameters; the
# package's configure finds them (MathicGB's pkg-config file needs those of
# mathic and memtailor).
system_packages=(g++ make pkg-config libmathicgb-dev libmathic-dev libmemtailor-dev libflint-dev)
if ! $run_only; then
  r_packages+=("r-cran-testthat:testthat" "r-cran-jsonlite:jsonlite" "r-cran-knitr:knitr"
               "r-cran-rmarkdown:rmarkdown")
  system_packages+=(cmake libgtest-dev libbenchmark-dev nlohmann-json3-dev pandoc)
fi

missing=()
command -v Rscript >/dev/null 2>&1 || missing+=(r-base-dev)
for entry in "${r_packages[@]}"; do
  deb=${entry%%:*} pkg=${entry##*:}
  if ! command -v Rscript >/dev/null 2>&1 ||
     ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$deb")
  fi
done
for deb in "${system_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$deb" 2>/dev/null | grep -q "install ok installed" || missing+=("$deb")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing missing Debian packages: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
