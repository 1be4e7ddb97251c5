#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Idempotent, and quick when everything is already there.
set -euo pipefail

apt_packages=(g++ cmake ninja-build libtbb-dev libfmt-dev libgtest-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

py=${PYTHON:-python3}
if ! "$py" -c "import numpy, pytest, scikit_build_core" >/dev/null 2>&1; then
  "$py" -m pip install -q numpy pytest "scikit-build-core>=0.10"
fi
