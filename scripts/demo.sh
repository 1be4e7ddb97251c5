#!/usr/bin/env bash
# Sets up if needed, builds and installs the package, runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
source scripts/venv.sh
"$py" examples/quickstart.py
