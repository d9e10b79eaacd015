#!/usr/bin/env bash
# Interrupt latency: how long an Rscript running velmora_identify on a large
# model takes to give up after SIGINT (what Ctrl-C sends).
#
#   bench/interrupt_latency.sh [N] [DELAY] [MODEL]
#
# Installs the package from this checkout into build/rlib (a private
# library), starts Rscript on a model of N nodes (default 8000): with MODEL
# "tree" (the default) a random tree with N/100 bidirected edges, whose time
# goes into the quadratic phase; with MODEL "component" a random tree whose
# nodes are all joined to the root and every further pair with probability
# 1/2, whose time goes into the cycle search of one component of N - 1
# nodes (try N = 1001). The generic test: with MODEL "generic" the complete
# acyclic graph on N variables (N = 70: 2,415 directed edges) through
# velmora(), which decides it by the generic test's fast path, most of its
# time in the elimination; with MODEL "ram" the same graph in RAM form with
# a mean structure through ram_identify(), which decides it by the general
# path (N + N (N + 1) / 2 parameters, N = 70: 2,555). It sends SIGINT DELAY
# seconds (default 1.5) after the call has begun, and reports the time from
# the signal until R has caught the interrupt and until the process has
# ended, with the resident memory before the call and after the interrupt.
# Aim: back within 2 s. Not part of the tests (it measures time); run it by
# hand.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
n="${1:-8000}"
delay="${2:-1.5}"
model="${3:-tree}"
case "$model" in tree | component | generic | ram) ;; *) echo "MODEL is tree, component, generic or ram" >&2; exit 2 ;; esac
lib="$root/build/rlib"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$lib"
echo "== installing velmora into $lib"
R CMD INSTALL --no-test-load -l "$lib" "$root" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    exit 1
}

cat >"$work/run.R" <<EOF
library(velmora)
rss <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
set.seed(1)
n <- $n
prime <- "288230376151711813"
if ("$model" %in% c("generic", "ram")) {
  pairs <- t(combn(n, 2))
  if ("$model" == "generic") {
    model <- velmora_model(data.frame(from = paste0("X", pairs[, 1]), to = paste0("X", pairs[, 2])))
    run <- function() velmora(model, seed = "1", prime = prime)
  } else {
    q <- nrow(pairs) + 2 * n
    spec <- list(groups = list(list(n = n, observed = seq_len(n), means = TRUE)),
                 entries = data.frame(group = 1, matrix = rep(c("A", "S", "M"), c(nrow(pairs), n, n)),
                                      row = c(pairs[, 2], seq_len(n), seq_len(n)),
                                      col = c(pairs[, 1], seq_len(n), rep(NA, n)), kind = "free",
                                      param = seq_len(q), value = NA),
                 n_parameters = q)
    run <- function() velmora:::ram_identify(spec, seed = "1", prime = prime)
  }
} else {
  directed <- vapply(2:n, function(k) sample.int(k - 1L, 1L), integer(1))
  if ("$model" == "tree") {
    bidirected <- unique(t(apply(matrix(sample.int(n, 2 * (n %/% 100), replace = TRUE), ncol = 2), 1, sort)))
    bidirected <- bidirected[bidirected[, 1] != bidirected[, 2], , drop = FALSE]
  } else {
    pairs <- t(combn(2:n, 2))
    bidirected <- rbind(cbind(1L, 2:n), pairs[runif(nrow(pairs)) < 0.5, , drop = FALSE])
  }
  run <- function() velmora_identify(bidirected, directed, "1", prime)
}
before <- rss()
writeLines(format(before), "$work/started")
outcome <- tryCatch({
  run()
  "finished"
}, interrupt = function(e) "interrupted")
caught <- as.numeric(Sys.time())
gc()
cat(sprintf("%s %.6f %.1f %.1f\n", outcome, caught, before, rss()), file = "$work/outcome")
EOF

R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$work/run.R" >"$work/stdout" 2>"$work/stderr" &
pid=$!
while [ ! -f "$work/started" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "Rscript ended before the call:" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
    sleep 0.05
done
sleep "$delay"
sent=$(date +%s.%N)
kill -INT "$pid"
wait "$pid" || true
ended=$(date +%s.%N)

if [ ! -f "$work/outcome" ]; then
    echo "no outcome written; stderr:" >&2
    cat "$work/stderr" >&2
    exit 1
fi
read -r outcome caught before after <"$work/outcome"
echo "== $model model, n = $n, SIGINT $delay s into the call"
echo "outcome:                 $outcome"
awk -v s="$sent" -v c="$caught" -v e="$ended" 'BEGIN {
    printf "signal to interrupt caught in R: %.3f s\n", c - s
    printf "signal to process ended:         %.3f s\n", e - s
}'
echo "resident memory before the call: $before MiB; after the interrupt: $after MiB"
if [ "$outcome" != "interrupted" ]; then
    echo "the run was not interrupted (too short? raise N or lower DELAY)" >&2
    exit 1
fi
