#!/usr/bin/env bash
# Builds the pipeline fuzz target with clang in build-fuzz and runs it for a
# bounded time (seconds, default 60) over a scratch copy of the seed corpus.
#
#   bash fuzz/run.sh [SECONDS]
#
# LINKSIFT_FUZZ_BUILD names another build tree; LINKSIFT_WERROR=ON makes
# warnings errors. The repository is left as it is: the corpus grows in a
# scratch copy, and crash files go to the build tree's artifacts/ directory.
set -euo pipefail
seconds="${1:-60}"
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${LINKSIFT_FUZZ_BUILD:-$top/build-fuzz}"

# Optimising across components gains a fuzz run nothing and slows its
# build; the target is built without it.
cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLINKSIFT_FUZZ=ON -DLINKSIFT_TESTS=OFF -DLINKSIFT_BENCH=OFF -DLINKSIFT_LTO=OFF \
  -DLINKSIFT_WERROR="${LINKSIFT_WERROR:-OFF}"
cmake --build "$build" --target linksift_pipeline_fuzz -j2

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus" "$build/artifacts"
cp "$top"/fuzz/corpus/* "$scratch/corpus/"

cd "$scratch"
echo "== fuzzing the pipeline for $seconds s"
"$build/fuzz/linksift_pipeline_fuzz" -max_len=65536 -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$scratch/corpus"
