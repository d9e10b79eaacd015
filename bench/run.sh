#!/usr/bin/env bash
# Builds the benchmarks (Release, out of source) and runs every one of them,
# then prints their summaries together.
#
#   bench/run.sh [BUILD_DIR] [Google Benchmark flags ...]
#
# BUILD_DIR defaults to build/bench in the checkout that holds this script;
# the flags (for example --benchmark_filter=n=500) go to every benchmark.
# Each benchmark's full output is kept in BUILD_DIR/bench-logs/. The run
# takes about a minute on an idle 2-core machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build/bench"
if [[ $# -gt 0 && "$1" != -* ]]; then
    build="$1"
    shift
fi

names=()
for source in "$here"/*.cpp; do
    names+=("$(basename "$source" .cpp)")
done
if [[ ${#names[@]} -eq 0 ]]; then
    echo "no benchmarks in $here" >&2
    exit 1
fi

echo "== building ${names[*]} in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target "${names[@]}" -j "${JOBS:-2}"

logs="$build/bench-logs"
mkdir -p "$logs"
failed=()
for name in "${names[@]}"; do
    echo
    echo "== running $name"
    if ! "$build/$name" "$@" 2>&1 | tee "$logs/$name.txt"; then
        failed+=("$name")
    fi
done

echo
echo "================ summary ($(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))"
for name in "${names[@]}"; do
    sed -n '/^== summary of /,$p' "$logs/$name.txt"
done
if [[ ${#failed[@]} -gt 0 ]]; then
    echo
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
