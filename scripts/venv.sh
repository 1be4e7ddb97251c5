# Sourced by the other scripts, from the repository root, once
# scripts/setup.sh has run: puts the project's virtual environment first on
# PATH (with the cmake that setup may have installed into it) and sets $py to
# its interpreter.
venv=$PWD/.venv
if [ ! -x "$venv/bin/python" ]; then
  echo "no virtual environment at $venv: run bash scripts/setup.sh first" >&2
  exit 1
fi
export PATH="$venv/bin:$PATH"
py=$venv/bin/python
