#!/usr/bin/env bash
# Builds and installs the norva package into the current Python, as a user would.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
"$py" -m pip install -q --no-build-isolation .
