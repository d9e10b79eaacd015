#!/usr/bin/env bash
# Installs whatever the build and the tests need and the machine lacks, from
# Debian's packages, and for the browser tests shinytest2 and chromote from
# CRAN (which Debian lacks) into a library of their own. Safe to run again:
# it installs nothing that is there.
#   tools/setup.sh          everything (R package, page, C++ tests, benchmarks,
#                           browser tests)
#   tools/setup.sh --run    only what building and running the R package needs
#   tools/setup.sh --app    that, and what the page (velmora_app()) needs
#   tools/setup.sh --truths everything, and Singular for tools/count_truths.R
#                           (which remakes the counts' fixture; the tests
#                           need no Singular)
set -euo pipefail

run_only=false
app=false
[ "${1:-}" = "--run" ] && run_only=true
[ "${1:-}" = "--app" ] && run_only=true && app=true
truths=false
[ "${1:-}" = "--truths" ] && truths=true

# R packages: Debian package name and the R package it provides.
r_packages=("r-cran-rcpp:Rcpp" "r-cran-gmp:gmp" "r-cran-matrix:Matrix" "r-cran-lavaan:lavaan"
            "r-cran-future.apply:future.apply" "r-cran-future:future" "r-cran-progressr:progressr"
            "r-cran-igraph:igraph")
# MathicGB (Gröbner bases) and FLINT count the values of parameters, and
# with arb (certified root isolation) find the solutions; the package's
# configure finds them (MathicGB's pkg-config file needs those of mathic and
# memtailor).
system_packages=(g++ make pkg-config libmathicgb-dev libmathic-dev libmemtailor-dev libflint-dev libflint-arb-dev)
if $app || ! $run_only; then
  r_packages+=("r-cran-shiny:shiny" "r-cran-bslib:bslib" "r-cran-processx:processx" "r-cran-later:later")
  # The page runs each request in a child R process under prlimit
  # (util-linux) and, where it runs, bubblewrap: no network, and no writes
  # outside the child's own directory.
  system_packages+=(util-linux bubblewrap)
fi
if ! $run_only; then
  r_packages+=("r-cran-testthat:testthat" "r-cran-jsonlite:jsonlite" "r-cran-knitr:knitr"
               "r-cran-rmarkdown:rmarkdown" "r-cran-withr:withr" "r-cran-semtools:semTools")
  system_packages+=(cmake libgtest-dev libbenchmark-dev nlohmann-json3-dev pandoc)
  # The browser tests: Chromium, the parts of shinytest2's and chromote's
  # dependencies that Debian has, and the headers that the rest need to
  # build from CRAN.
  r_packages+=("r-cran-checkmate:checkmate" "r-cran-pingr:pingr" "r-cran-zip:zip"
               "r-cran-backports:backports" "r-cran-openssl:openssl")
  system_packages+=(chromium libcurl4-openssl-dev libssl-dev)
fi
if $truths; then
  system_packages+=(singular)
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

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing Debian packages: ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# shinytest2 and chromote from CRAN, with the newer versions of Debian's
# packages that they ask for, into their own library (tools/browser-lib.R
# says why); only the browser tests put it on the library path. It lives
# outside the checkout, so that every clone on the machine shares it.
if ! $run_only; then
  Rscript "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/browser-lib.R" \
    "${VELMORA_BROWSER_LIB:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/browser-lib}"
fi
