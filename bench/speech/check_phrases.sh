#!/usr/bin/env bash
# Checks the benchmark's phrase set: every line is "spoken words<TAB>typed text", the spoken
# words are lower case, and each is in the model's pronunciation dictionary (a word the model
# cannot spell can never be recognised, and would count against the recognizer unfairly).
#
#   bench/speech/check_phrases.sh [PHRASES.tsv [DICTIONARY]]
#
# Defaults: bench/speech/phrases.tsv and the en-US dictionary of the pocketsphinx-en-us package.
# Exits non-zero, naming each bad line or word, when the set does not pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
phrases=${1:-bench/speech/phrases.tsv}
dict=${2:-/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict}
[ -r "$phrases" ] || { echo "cannot read the phrases: $phrases" >&2; exit 2; }
[ -r "$dict" ] || { echo "cannot read the dictionary: $dict (install pocketsphinx-en-us)" >&2; exit 2; }

awk -F'\t' -v dict="$dict" '
  BEGIN { while ((getline line < dict) > 0) { split(line, f, " "); known[f[1]] = 1 } }
  /^#/ || /^$/ { next }
  NF != 2 || $1 == "" || $2 == "" { printf "line %d: not two tab-separated fields\n", NR; bad = 1; next }
  $1 ~ /[^a-z\047 ]/ { printf "line %d: spoken words must be lower-case letters: %s\n", NR, $1; bad = 1 }
  {
    n = split($1, w, " ")
    for (i = 1; i <= n; i++) if (!(w[i] in known)) { printf "line %d: \"%s\" is not in the dictionary\n", NR, w[i]; bad = 1 }
    phrases++
  }
  END { if (bad) exit 1; printf "%d phrases, every word in the dictionary\n", phrases }
' "$phrases"
