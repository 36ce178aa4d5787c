#!/usr/bin/env python3
"""What cutting the Whisper encoder's window to the clip costs: each phrase spoken by flite's
voices, transcribed over the full 30 s window and over the cut window at several margins, with
the word error rate against the phrase, the share of clips whose tokens equal the full
window's, and how many cut windows failed the checks and were widened to the full one. Also
prints the mean encoder and decoder times of each setting.

  python3 bench/whisper/cut_context.py TOOL MODEL_FOLDER [--margins 50 100 200] [--threads 2]
"""
import argparse
import os
import re
import subprocess
import tempfile

PHRASES = [
    "Please send the report to the team before noon.",
    "Turn left at the next corner and park behind the blue van.",
    "The meeting has been moved to Thursday at three o'clock.",
    "Can you remind me to call my sister tomorrow morning?",
    "The quick brown fox jumps over the lazy dog while the children play in the garden behind the old house.",
    "We need two pounds of apples, a loaf of bread, some cheese and a bottle of olive oil.",
    "Yesterday afternoon we drove to the coast, walked along the beach for an hour, and then had dinner at a "
    "small restaurant near the harbor.",
    "Open the file, scroll down to the third paragraph, and replace every occurrence of the old name with the new one.",
]
VOICES = ["slt", "rms", "awb"]


def words(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower().replace("-", " ")).split()


def errors(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        nxt = [i] + [0] * len(hyp)
        for j in range(1, len(hyp) + 1):
            nxt[j] = min(row[j - 1] + (ref[i - 1] != hyp[j - 1]), row[j] + 1, nxt[j - 1] + 1)
        row = nxt
    return row[-1]


def run(tool, model, wav, extra, threads):
    out = subprocess.run([tool, model, wav, "--tokens", "--threads", threads] + extra, capture_output=True,
                         text=True, check=True).stdout
    text = re.search(r"^text: (.*)$", out, re.M).group(1)
    tokens = re.search(r"^tokens:(.*)$", out, re.M).group(1).split()
    times = re.search(r"encoder ([\d.]+) ms, decoder ([\d.]+) ms", out)
    widened = "widened" in out
    return text, tokens, float(times.group(1)), float(times.group(2)), widened


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("model")
    parser.add_argument("--margins", nargs="+", type=int, default=[50, 100, 200, 300])
    parser.add_argument("--threads", default="2")
    args = parser.parse_args()
    settings = [("full", ["--full-window"])] + [(f"margin {m}", ["--margin", str(m)]) for m in args.margins]
    totals = {name: [0, 0, 0, 0.0, 0.0, 0] for name, _ in settings}  # errors, words, same, encoder, decoder, widened
    with tempfile.TemporaryDirectory() as tmp:
        clips = []
        for v, voice in enumerate(VOICES):
            for p, phrase in enumerate(PHRASES):
                wav = os.path.join(tmp, f"{voice}-{p}.wav")
                subprocess.run(["flite", "-voice", voice, "-t", phrase, "-o", wav], check=True)
                clips.append((wav, phrase))
        for wav, phrase in clips:
            full = None
            for name, extra in settings:
                text, tokens, enc, dec, widened = run(args.tool, args.model, wav, extra, args.threads)
                full = full or tokens
                t = totals[name]
                t[0] += errors(words(phrase), words(text))
                t[1] += len(words(phrase))
                t[2] += tokens == full
                t[3] += enc
                t[4] += dec
                t[5] += widened
    n = len(VOICES) * len(PHRASES)
    print(f"{args.model}: {n} clips")
    for name, _ in settings:
        e, w, same, enc, dec, loops = totals[name]
        print(f"  {name:>11}: WER {100 * e / w:5.1f} %, tokens as the full window's {same}/{n}, widened {loops}, "
              f"encoder {enc / n:6.1f} ms, decoder {dec / n:6.1f} ms a clip")


if __name__ == "__main__":
    main()
