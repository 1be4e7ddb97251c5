#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian or Ubuntu
# machine: the system packages, then the project's virtual environment (.venv)
# with the Python packages. A distribution interpreter refuses packages
# installed with pip outside a virtual environment, so the scripts always
# work in this one. Idempotent, and quick when everything is already there.
#
#   bash scripts/setup.sh           # build, install, C++ and Python tests
#   bash scripts/setup.sh --fuzz    # also clang and its libFuzzer runtime
#
# PYTHON names the interpreter (3.11 or newer) the environment is made from
# (python3 by default); it is used only when .venv does not exist yet.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake ninja-build libtbb-dev libfmt-dev libgtest-dev python3-dev python3-venv)
case "${1:-}" in
  "") ;;
  --fuzz) apt_packages+=(clang libclang-rt-dev) ;;
  *) echo "usage: bash scripts/setup.sh [--fuzz]" >&2; exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if command -v apt-get >/dev/null 2>&1; then
  missing=()
  for p in "${apt_packages[@]}"; do
    installed "$p" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # Releases older than Debian 12 and Ubuntu 23.04 ship clang's runtime
    # libraries (libFuzzer among them) with clang itself.
    if [[ " ${missing[*]} " == *" libclang-rt-dev "* ]] && ! apt-cache show libclang-rt-dev >/dev/null 2>&1; then
      kept=()
      for p in "${missing[@]}"; do
        [ "$p" = libclang-rt-dev ] || kept+=("$p")
      done
      missing=("${kept[@]}")
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
else
  echo "setup.sh: no apt-get here; make sure these (or their equivalents) are installed: ${apt_packages[*]}" >&2
fi

venv=$PWD/.venv
if ! "$venv/bin/python" -c '' >/dev/null 2>&1; then
  base=${PYTHON:-python3}
  if ! "$base" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    echo "setup.sh: norva needs Python 3.11 or newer; $base is $("$base" --version 2>&1)" >&2
    exit 1
  fi
  rm -rf "$venv"
  "$base" -m venv "$venv"
fi
py=$venv/bin/python
if ! "$py" -c "import numpy, pytest, scikit_build_core" >/dev/null 2>&1; then
  "$py" -m pip install -q numpy pytest "scikit-build-core>=0.10"
fi

# Debian 12 and Ubuntu 22.04 ship a CMake older than the build needs (the
# limited-API module takes FindPython's Development.SABIModule, CMake 3.26);
# the environment then gets its own.
export PATH="$venv/bin:$PATH"
cmake_needed=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
cmake_version=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')
if [ -z "$cmake_version" ] || ! printf '%s\n%s\n' "$cmake_needed" "$cmake_version" | sort -V -C; then
  "$py" -m pip install -q "cmake>=$cmake_needed"
fi
