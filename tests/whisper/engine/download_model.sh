#!/usr/bin/env bash
# Downloads a Whisper model's files from the model hub into the standard hub cache (HF_HUB_CACHE,
# else HF_HOME/hub, else ~/.cache/huggingface/hub; the other HF_HUB_* settings are honoured) and
# prints the snapshot's folder. Uses huggingface_hub where python3 has it, else installs it with
# pip into a virtual environment under VENV_DIR.
#
#   tests/whisper/engine/download_model.sh REPO VENV_DIR
set -euo pipefail
repo=${1:?usage: download_model.sh REPO VENV_DIR}
venv=${2:?usage: download_model.sh REPO VENV_DIR}
python=python3
if ! "$python" -c "import huggingface_hub" 2>/dev/null; then
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c "import huggingface_hub" 2>/dev/null; then
    "$python" -m venv "$venv" >&2
    "$venv/bin/python" -m pip install --quiet huggingface_hub >&2
  fi
  python=$venv/bin/python
fi
"$python" - "$repo" <<'PY'
import sys
from huggingface_hub import snapshot_download
files = ["config.json", "generation_config.json", "model.safetensors", "vocab.json", "added_tokens.json",
         "tokenizer.json", "merges.txt"]
print(snapshot_download(sys.argv[1], allow_patterns=files))
PY
