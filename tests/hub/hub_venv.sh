#!/usr/bin/env bash
# Makes the virtual environment $1 with the hub's own Python client in it, with the Python $2,
# unless it has it already. pip reaches the package registry.
set -euo pipefail
venv=$1 python=$2
if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import huggingface_hub' 2>/dev/null; then
  exit 0
fi
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check huggingface_hub
"$venv/bin/python" -c 'import huggingface_hub; print("huggingface_hub", huggingface_hub.__version__)'
