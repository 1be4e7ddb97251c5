#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (the core compiled
# there too, with the fuzzer's instrumentation, ASan and UBSan) and runs every
# target for FUZZ_SECONDS seconds (30 by default), JOBS at a time. A target
# starts from its seeds in tests/fuzz/corpus/<name>/ when there are any, in a
# scratch copy so that the corpus in the tree never grows. Fails on any crash,
# leak, timeout (an input that runs longer than 30 s) or running out of
# memory; the failing input is kept in build/fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
parallel=${JOBS:-$(nproc 2>/dev/null || echo 2)}
seconds=${FUZZ_SECONDS:-30}

bash scripts/setup.sh --fuzz
source scripts/venv.sh

# -O1 keeps the fuzzer's pace without losing the assertions of a Debug build.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DNORVA_BUILD_FUZZ=ON -DNORVA_WERROR=ON -DNORVA_BUILD_PYTHON=OFF >/dev/null
cmake --build build/fuzz -j "$parallel"

names=() bins=() seeds=()
while IFS=$'\t' read -r name bin seed; do
  [ -n "$name" ] || continue
  names+=("$name") bins+=("$bin") seeds+=("$seed")
done <build/fuzz/fuzz_targets.tsv
if ((${#names[@]} == 0)); then
  echo "fuzz.sh: no fuzz target is registered (tests/fuzz/CMakeLists.txt)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$PWD/build/fuzz/artifacts

# run_one <name> <executable> <seed folder>: the exit code goes to rc.
run_one() {
  local work=$scratch/$1 rc=0
  rm -rf "${artifacts:?}/$1"
  mkdir -p "$work/corpus" "$artifacts/$1"
  if [ -d "$3" ]; then cp -R "$3/." "$work/corpus/"; fi
  UBSAN_OPTIONS=print_stacktrace=1 "$2" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$1/" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

for i in "${!names[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_one "${names[$i]}" "${bins[$i]}" "${seeds[$i]}" &
done
wait

passed=0 failed=0
for name in "${names[@]}"; do
  work=$scratch/$name
  rc=$(cat "$work/rc" 2>/dev/null || echo "none")
  if [ "$rc" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds} s"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (exit $rc); the end of its log:"
    tail -n 80 "$work/log" 2>/dev/null || true
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
