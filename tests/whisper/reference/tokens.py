#!/usr/bin/env python3
"""Reference texts from transformers' own WhisperTokenizer, for tests/whisper/reference/check.sh.

  tokens.py fetch MODEL                 prints the folder of MODEL's tokenizer and generation
                                        files in the standard hub cache (HF_HOME, HF_HUB_CACHE
                                        and the other HF_HUB_* variables apply), downloading them
  tokens.py request FOLDER OUT_DIR      writes OUT_DIR/request.json (token sequences, languages,
                                        texts; see whisper_parts_tool) and OUT_DIR/expected.json
                                        (what transformers makes of them)
  tokens.py compare EXPECTED OURS       exits 1 unless every text, prompt and ratio is the same

The decoded texts are compared exactly: decode(ids, skip_special_tokens=True,
clean_up_tokenization_spaces=False), which leaves out special and timestamp tokens.
"""
import json
import os
import random
import sys
import zlib

FILES = ["vocab.json", "added_tokens.json", "tokenizer.json", "generation_config.json", "merges.txt",
         "tokenizer_config.json", "special_tokens_map.json", "normalizer.json"]

SENTENCES = [
    " Hello, world. The quick brown fox jumps over the lazy dog!",
    " Grüße aus Köln: Straße, Übermut, Ärger.",
    " 日本語のテキストと中文的文字。",
    " Emoji 🎉🙂👍🏽 and symbols ∑ ∞ ≠ ≤ €.",
    " Ελληνικά, русский текст, עברית, العربية",
    "   leading spaces,\ttabs and\nnew lines ",
]


def fetch(model):
    from huggingface_hub import hf_hub_download
    from huggingface_hub.errors import EntryNotFoundError
    folder = None
    for name in FILES:
        try:
            path = hf_hub_download(model, name)
        except EntryNotFoundError:
            continue  # a model has added_tokens.json or tokenizer.json, maybe not both
        folder = os.path.dirname(path)
    if folder is None:
        sys.exit(f"tokens.py: none of {model}'s tokenizer files could be downloaded")
    print(folder)


def request(folder, out_dir):
    from transformers import WhisperTokenizer
    tokenizer = WhisperTokenizer.from_pretrained(folder)
    size = len(tokenizer)
    special = sorted(set(tokenizer.all_special_ids))
    timestamps = [tokenizer.convert_tokens_to_ids("<|0.00|>"), tokenizer.convert_tokens_to_ids("<|1.00|>")]
    eot = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    sequences = [[i] for i in range(size)]  # every token alone, the partial characters among them
    for sentence in SENTENCES:
        ids = tokenizer.encode(sentence, add_special_tokens=False)
        sequences.append(ids)
        sequences += [ids[:n] for n in range(1, len(ids))]  # cuts, some of them inside a character
        sequences += [ids[n:] for n in range(1, len(ids))]
        sequences.append(special[:3] + timestamps[:1] + ids + timestamps[1:] + [eot])
    rng = random.Random(20240601)
    for _ in range(3000):
        sequences.append([rng.randrange(size) for _ in range(rng.randrange(1, 12))])
    for _ in range(1000):  # byte-sized tokens: random bytes, mostly not UTF-8
        sequences.append([rng.randrange(256) for _ in range(rng.randrange(1, 8))])

    generation = json.load(open(os.path.join(folder, "generation_config.json")))
    multilingual = bool(generation.get("lang_to_id"))
    languages = ["en", "de", "ja", "haw", "xx", ""]
    prompts = []
    for language in languages:
        if multilingual:
            known = f"<|{language}|>" in generation["lang_to_id"]
            tokenizer.set_prefix_tokens(language=language if known else "en", task="transcribe",
                                        predict_timestamps=False)
        else:
            tokenizer.set_prefix_tokens(language=None, task=None, predict_timestamps=False)
        prompts.append(tokenizer.prefix_tokens)
    texts = SENTENCES + ["", "a", "ab" * 400, "The same words again. " * 30,
                         tokenizer.decode(tokenizer.encode(SENTENCES[2], add_special_tokens=False))]
    ratios = [len(t.encode()) / len(zlib.compress(t.encode(), 9)) if t else 0.0 for t in texts]
    decoded = [tokenizer.decode(ids, skip_special_tokens=True, clean_up_tokenization_spaces=False)
               for ids in sequences]

    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "request.json"), "w") as f:
        json.dump({"sequences": sequences, "languages": languages, "texts": texts}, f)
    with open(os.path.join(out_dir, "expected.json"), "w") as f:
        json.dump({"decoded": decoded, "prompts": prompts, "ratios": ratios, "multilingual": multilingual}, f)
    print(f"{len(sequences)} sequences, {len(languages)} prompts, {len(texts)} texts")


def compare(expected_file, ours_file):
    expected = json.load(open(expected_file))
    ours = json.load(open(ours_file))
    failures = 0
    request = json.load(open(os.path.join(os.path.dirname(expected_file), "request.json")))
    for i, (want, got) in enumerate(zip(expected["decoded"], ours["decoded"])):
        if want != got:
            failures += 1
            if failures <= 10:
                print(f"  ids {request['sequences'][i]}: expected {want!r}, got {got!r}")
    if len(expected["decoded"]) != len(ours["decoded"]):
        failures += 1
        print(f"  {len(ours['decoded'])} texts for {len(expected['decoded'])} sequences")
    for language, want, got in zip(request["languages"], expected["prompts"], ours["prompts"]):
        if want != got:
            failures += 1
            print(f"  prompt for {language!r}: expected {want}, got {got}")
    for text, want, got in zip(request["texts"], expected["ratios"], ours["ratios"]):
        if abs(want - got) > 1e-12:
            failures += 1
            print(f"  compression ratio of {text[:30]!r}: expected {want}, got {got}")
    if expected["multilingual"] != ours["multilingual"]:
        failures += 1
        print(f"  multilingual: expected {expected['multilingual']}, got {ours['multilingual']}")
    print(f"{len(expected['decoded'])} texts, {len(expected['prompts'])} prompts, {len(expected['ratios'])} ratios: "
          f"{failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "fetch":
        fetch(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "request":
        request(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
