#!/usr/bin/env bash
# Installs what is missing, builds and installs velmora into build/rlib of
# this checkout (only when its sources changed since the last build), and
# identifies an example model.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --run

build="$root/build/demo"
lib="$root/build/rlib"
stamp="$lib/velmora.sources"

# The fingerprint of what the installed build was made from: the package's
# sources (compiled objects left in src/ by other builds excluded) and the R
# that built it.
sources_hash() {
  local dirs=(DESCRIPTION NAMESPACE R src man)
  [ -d "$root/inst" ] && dirs+=(inst)
  {
    (cd "$root" && find "${dirs[@]}" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum)
    R --version | sed -n 1p
  } | sha256sum | cut -d ' ' -f 1
}

hash="$(sources_hash)"
if [ -f "$lib/velmora/DESCRIPTION" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ]; then
  echo "== velmora is installed in $lib and its sources have not changed: no build needed"
else
  started=$SECONDS
  echo "== Building velmora from $root (once per change of the sources; about a minute or two)"
  rm -rf "$build" "$stamp" && mkdir -p "$build" "$lib"
  echo "   R CMD build: packing the sources"
  (cd "$build" && R CMD build --no-build-vignettes --no-manual "$root" >build.log 2>&1) ||
    { cat "$build/build.log" >&2; exit 1; }
  echo "   R CMD INSTALL: compiling the C++ core and installing into $lib"
  # Compiles with as many jobs as there are cores unless MAKEFLAGS says otherwise.
  (cd "$build" && MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}" \
    R CMD INSTALL --no-test-load -l "$lib" velmora_*.tar.gz >install.log 2>&1) ||
    { cat "$build/install.log" >&2; exit 1; }
  echo "$hash" >"$stamp"
  echo "== Built and installed in $((SECONDS - started)) s"
fi

echo "== Running tools/demo.R"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/demo.R"
