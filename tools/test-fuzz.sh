#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and the address and undefined-behaviour
# sanitizers (build-fuzz/, those targets and what they link only) and runs each for a short
# bounded time on its seed corpus, tests/fuzz/corpus/TARGET/ (left as it is: what a run finds
# goes to build-fuzz/runs/TARGET/). A crash, a sanitizer's report, a leak, a hang or a failed
# check of a target fails the step, and the input that did it is shown.
# DORNIX_FUZZ_SECONDS sets each target's time (10); `tools/test-fuzz.sh fuzz_url` runs one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${DORNIX_FUZZ_SECONDS:-10}"
if [ $# -gt 0 ]; then targets=("$@"); else targets=(fuzz_bridge fuzz_release_notes fuzz_url); fi

# Clang 16: libstdc++'s source_location needs a builtin that clang 14, Debian's default, lacks.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORNIX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"${DORNIX_JOBS:-$(nproc)}" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  run="build-fuzz/runs/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  # The first folder takes what the run finds; the seeds are only read.
  if "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "tests/fuzz/corpus/$target" >"$run/log" 2>&1; then
    echo "$target: clean for ${seconds} s ($(grep -m1 '^stat::number_of_executed_units' "$run/log" | awk '{print $2}') runs)"
  else
    failed+=("$target")
    echo "$target: FAILED; the end of its log ($run/log):"
    tail -n 80 "$run/log"
    for input in "$run"/artifacts/*; do
      [ -e "$input" ] || continue
      echo "-- $input:"
      head -c 2048 "$input" | od -A d -c | head -n 64
    done
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
