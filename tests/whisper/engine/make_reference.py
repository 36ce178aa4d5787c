#!/usr/bin/env python3
"""Makes the Whisper engine's reference fixtures with transformers' own model, independently of
the engine: for each clip, the encoder's output (a strided sample, its scale and checksums) and
the greedy transcript's token ids, over the whole 30 s window and over the window cut to the
clip's frames and a margin, as the engine cuts it.

Needs torch, transformers, numpy and huggingface_hub (too big for CI: the fixtures it writes are
committed, and tests/whisper/engine/check.py compares the engine with them).

  python3 make_reference.py AUDIO_DIR OUT_DIR [--models openai/whisper-tiny ...] [--margin 100]

AUDIO_DIR is what make_audio.sh writes; the models come from the hub cache (HF_HUB_CACHE,
HF_HOME), downloaded when missing. Greedy decoding here follows the engine's rules: the prompt
from generation_config.json, suppress_tokens always, begin_suppress_tokens at the first step,
every special token but end of text never.
"""
import argparse
import hashlib
import json
import math
import os
import wave

import numpy as np
import torch
from huggingface_hub import snapshot_download
from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration

FILES = ["config.json", "generation_config.json", "model.safetensors", "vocab.json", "added_tokens.json",
         "tokenizer.json", "merges.txt", "preprocessor_config.json"]
CLIPS = [("short", None), ("medium", None), ("long", None), ("german", "de")]
SAMPLES = 509  # values of the encoder output kept, at a stride over the flattened output


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getsampwidth() == 2 and w.getnchannels() == 1, path
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def encode(model, features):
    """The encoder over `features` [mels x frames], its positions cut to the frames: the
    transformers encoder itself refuses anything but the full window."""
    enc = model.model.encoder
    x = torch.nn.functional.gelu(enc.conv1(features[None]))
    x = torch.nn.functional.gelu(enc.conv2(x)).permute(0, 2, 1)
    x = x + enc.embed_positions.weight[: x.shape[1]]
    for layer in enc.layers:
        out = layer(x, None)
        x = out[0] if isinstance(out, tuple) else out
    return enc.layer_norm(x)


def greedy(model, generation, vocab_size, encoded, language, limit):
    sot = generation["decoder_start_token_id"]
    eot = generation["eos_token_id"]
    prompt = [sot]
    if generation.get("is_multilingual"):
        prompt += [generation["lang_to_id"][f"<|{language or 'en'}|>"], generation["task_to_id"]["transcribe"]]
    prompt.append(generation["no_timestamps_token_id"])
    never = torch.zeros(vocab_size, dtype=torch.bool)
    never[generation["suppress_tokens"]] = True
    never[eot + 1:] = True  # every special token after end of text: the prompt's, timestamps
    first = never.clone()
    first[generation["begin_suppress_tokens"]] = True
    tokens = []
    past = None
    ids = torch.tensor([prompt])
    while len(tokens) < limit - len(prompt):
        out = model(encoder_outputs=(encoded,), decoder_input_ids=ids, past_key_values=past, use_cache=True)
        past = out.past_key_values
        logits = out.logits[0, -1].clone()
        logits[first if not tokens else never] = -math.inf
        token = int(torch.argmax(logits))
        if token == eot:
            break
        tokens.append(token)
        ids = torch.tensor([[token]])
    return prompt, tokens


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("audio")
    parser.add_argument("out")
    parser.add_argument("--models", nargs="+", default=["openai/whisper-tiny", "openai/whisper-tiny.en"])
    parser.add_argument("--margin", type=int, default=100)
    args = parser.parse_args()
    torch.set_grad_enabled(False)
    for repo in args.models:
        folder = snapshot_download(repo, allow_patterns=FILES)
        model = WhisperForConditionalGeneration.from_pretrained(folder, torch_dtype=torch.float32).eval()
        extractor = WhisperFeatureExtractor.from_pretrained(folder)
        with open(os.path.join(folder, "generation_config.json")) as f:
            generation = json.load(f)
        config = model.config
        window = 2 * config.max_source_positions
        limit = min(generation.get("max_length", 448), config.max_target_positions)
        cases = []
        for clip, language in CLIPS:
            if language and not generation.get("is_multilingual"):
                continue
            path = os.path.join(args.audio, clip + ".wav")
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            samples = read_wav(path)
            features = extractor(samples, sampling_rate=16000, return_tensors="pt").input_features[0]
            clip_frames = math.ceil(len(samples) / 160)
            cut = min(window, clip_frames + args.margin)
            cut = max(2, (cut + 1) // 2 * 2)
            for mode, frames in (("full", window), ("cut", cut)):
                encoded = encode(model, features[:, :frames])
                prompt, tokens = greedy(model, generation, config.vocab_size, encoded, language,
                                        limit)
                flat = encoded[0].flatten().numpy().astype(np.float64)
                stride = len(flat) // SAMPLES
                cases.append({
                    "clip": clip, "sha256": digest, "language": language or "", "mode": mode,
                    "mel_frames": frames, "frames": encoded.shape[1], "width": encoded.shape[2],
                    "rms": float(np.sqrt(np.mean(flat ** 2))), "max_abs": float(np.max(np.abs(flat))),
                    "sum": float(flat.sum()), "abs_sum": float(np.abs(flat).sum()),
                    "stride": stride, "sample": [float(f"{v:.6g}") for v in flat[::stride][:SAMPLES]],
                    "prompt": prompt, "tokens": tokens,
                })
                print(f"{repo} {clip} {mode}: {len(tokens)} tokens")
        name = repo.split("/")[-1]
        with open(os.path.join(args.out, name + ".json"), "w") as f:
            json.dump({"model": repo, "margin": args.margin, "cases": cases}, f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
