#!/usr/bin/env bash
# Sets up if needed, runs the core tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, installs the package, runs the Python tests,
# then each fuzz target briefly (scripts/fuzz.sh).
#
# The core is compiled twice: once with the sanitizers (the C++ tests, and
# the private _norva_testing module that reaches the binding layer from
# pytest, so the binding layer runs under the sanitizers too) and once for
# the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/setup.sh --fuzz
source scripts/venv.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON -DNORVA_WERROR=ON \
  -DNORVA_BUILD_TESTS=ON -DNORVA_BUILD_PYTHON=ON -DNORVA_BUILD_PY_TESTING=ON \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

CMAKE_BUILD_PARALLEL_LEVEL="$jobs" bash scripts/install.sh

# The interpreter is not built with the sanitizers, so the runtime of the
# compiler that built the test module is preloaded; the interpreter's own
# allocations would read as leaks, hence no leak check. Output capture stays
# at the Python level so that a sanitizer report reaches the log even when it
# ends the process.
# pytest exits 5 when it collects no tests, so an empty run fails too.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)
asan_runtime=$("$cxx" -print-file-name=libasan.so)
(cd tests/python &&
  LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=print_stacktrace=1 NORVA_PY_TESTING_DIR="$PWD/../../build/asan/py_testing" \
  "$py" -m pytest -q -p no:cacheprovider --capture=sys .)

bash scripts/fuzz.sh
