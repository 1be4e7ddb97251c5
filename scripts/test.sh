#!/usr/bin/env bash
# Sets up if needed, runs the core tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, installs the package and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
  -DNORVA_BUILD_TESTS=ON -DNORVA_BUILD_PYTHON=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

bash scripts/install.sh
# pytest exits 5 when it collects no tests, so an empty run fails too.
(cd tests/python && "$py" -m pytest -q -p no:cacheprovider .)
