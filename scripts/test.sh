#!/usr/bin/env bash
# Sets up if needed, runs the core tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, installs the package and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/setup.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
  -DNORVA_BUILD_TESTS=ON -DNORVA_BUILD_PYTHON=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

bash scripts/install.sh
# The private _norva_testing module (never installed) reaches the binding
# layer from the Python tests; conftest.py finds it in build/pytest/py_testing.
cmake -S . -B build/pytest -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVA_BUILD_PYTHON=ON \
  -DNORVA_BUILD_PY_TESTING=ON -DNORVA_BUILD_TESTS=OFF -DPython_EXECUTABLE="$(command -v "$py")" >/dev/null
cmake --build build/pytest -j "$jobs" --target _norva_testing
# pytest exits 5 when it collects no tests, so an empty run fails too.
(cd tests/python && NORVA_PY_TESTING_DIR="$PWD/../../build/pytest/py_testing" "$py" -m pytest -q -p no:cacheprovider .)
