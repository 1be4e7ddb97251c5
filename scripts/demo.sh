#!/usr/bin/env bash
# Sets up if needed, builds and installs the package, then runs the tour of
# the whole product on a generated motor portfolio (examples/tour.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
source scripts/venv.sh
"$py" examples/tour.py
