#!/usr/bin/env python3
"""Compares the Whisper engine with a fixture make_reference.py wrote (the standard library only):
for each case, the encoder's output against the reference's strided sample, and the greedy
tokens, which must be the reference's exactly.

  python3 check.py TOOL MODEL_FOLDER FIXTURE AUDIO_DIR [--tolerance 2e-3] [--threads 1]

The encoder's error is the largest absolute difference over the sample divided by the
reference output's RMS. Prints a line per case and 'N passed, N failed'; exits 1 on a failure.
"""
import argparse
import array
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("model")
    parser.add_argument("fixture")
    parser.add_argument("audio")
    parser.add_argument("--tolerance", type=float, default=2e-3)
    parser.add_argument("--threads", default="1")
    args = parser.parse_args()
    with open(args.fixture) as f:
        fixture = json.load(f)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for case in fixture["cases"]:
            name = f"{os.path.basename(args.fixture)} {case['clip']} {case['mode']}"
            wav = os.path.join(args.audio, case["clip"] + ".wav")
            with open(wav, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != case["sha256"]:
                    print(f"FAIL {name}: {wav} is not the clip the fixture was made from "
                          "(another flite, espeak-ng or sox?); make the fixtures again")
                    failed += 1
                    continue
            dump = os.path.join(tmp, "encoder.f32")
            command = [args.tool, args.model, wav, "--greedy", "--no-widen", "--tokens", "--threads", args.threads,
                       "--margin", str(fixture["margin"]), "--dump-encoder", dump]
            if case["language"]:
                command += ["--language", case["language"]]
            if case["mode"] == "full":
                command.append("--full-window")
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode != 0:
                print(f"FAIL {name}: the tool exited with {run.returncode}: {run.stderr.strip()}")
                failed += 1
                continue
            tokens = []
            for line in run.stdout.splitlines():
                if line.startswith("tokens:"):
                    tokens = [int(t) for t in line.split()[1:]]
            out = array.array("f")
            with open(dump, "rb") as f:
                out.frombytes(f.read())
            problems = []
            if len(out) != case["frames"] * case["width"]:
                problems.append(f"the encoder gave {len(out)} values, not {case['frames']} x {case['width']}")
            else:
                error = max(abs(out[i * case["stride"]] - v) for i, v in enumerate(case["sample"]))
                relative = error / case["rms"]
                if not relative <= args.tolerance:
                    problems.append(f"the encoder's output is off by {relative:.2e} of its RMS")
            if tokens != case["tokens"]:
                first = next((i for i, (a, b) in enumerate(zip(tokens, case["tokens"])) if a != b),
                             min(len(tokens), len(case["tokens"])))
                problems.append(f"the tokens differ from the {first}th on ({len(tokens)} tokens, the "
                                f"reference {len(case['tokens'])})")
            if problems:
                print(f"FAIL {name}: " + "; ".join(problems))
                failed += 1
            else:
                relative = max(abs(out[i * case["stride"]] - v)
                               for i, v in enumerate(case["sample"])) / case["rms"]
                print(f"ok   {name}: encoder error {relative:.2e} of RMS, {len(tokens)} tokens equal")
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
