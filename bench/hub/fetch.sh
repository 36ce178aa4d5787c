#!/usr/bin/env bash
# Download throughput from the hub: openai/whisper-tiny's weights (151 MB) with Murmurvane's
# downloader, whole and resumed from the middle, beside curl's own figure for the same file on
# the same connection.
#   bench/hub/fetch.sh [BUILD_DIR]
set -euo pipefail
build=${1:-${MURMURVANE_BUILD_DIR:-build}}
repo=openai/whisper-tiny file=model.safetensors
endpoint=${HF_ENDPOINT:-https://huggingface.co}
"$build/bench/hub/hub_fetch" "$repo" "$file"
"$build/bench/hub/hub_fetch" --resume-at 75000000 "$repo" "$file"
curl -sS -L -o /dev/null -w 'curl     %{size_download} bytes in %{time_total} s: %{speed_download} bytes/s\n' \
  "$endpoint/$repo/resolve/main/$file"
