#!/usr/bin/env bash
# Builds and installs the norva package into the project's virtual
# environment (.venv, made by scripts/setup.sh), as a user would.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
"$py" -m pip install -q --no-build-isolation .
