#!/usr/bin/env python3
"""Reference log-mel features from transformers' own WhisperFeatureExtractor (its numpy path),
for tests/whisper/reference/check.sh.

  features.py WAV OUT_DIR MELS...
      reads WAV (16 kHz, mono, 16-bit), writes its samples as OUT_DIR/samples.f32 (raw float32,
      what the C++ front end is given) and the extractor's features for each MELS as
      OUT_DIR/reference-MELS.f32 (raw float32, [MELS x 3000] row-major)
  features.py compare REFERENCE OURS MELS TOLERANCE
      prints the largest absolute difference; exits 1 when it is above TOLERANCE
"""
import os
import sys
import wave

import numpy as np


def read_wav(path):
    with wave.open(path) as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit(f"features.py: {path} is not 16 kHz mono 16-bit")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def reference(samples, mels):
    import transformers
    from transformers import WhisperFeatureExtractor
    extractor = WhisperFeatureExtractor(feature_size=mels)
    # The extractor pads or cuts the clip to its 30 s window with zeros, then computes.
    window = np.zeros(extractor.n_samples, dtype=np.float32)
    clip = samples[: extractor.n_samples]
    window[: len(clip)] = clip
    try:
        features = extractor._np_extract_fbank_features(window[None], "cpu")[0]
    except TypeError:  # transformers before 4.40: one waveform, no device
        features = extractor._np_extract_fbank_features(window)
    if not transformers.utils.is_torch_available():
        # Without torch the public call is that numpy path: the same numbers.
        called = extractor(samples, sampling_rate=16000, return_tensors="np")["input_features"][0]
        if not np.array_equal(called, features):
            sys.exit("features.py: the extractor's call and its numpy path disagree")
    return features.astype(np.float32)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "compare":
        mels = int(sys.argv[4])
        tolerance = float(sys.argv[5])
        ref = np.fromfile(sys.argv[2], dtype=np.float32).reshape(mels, -1)
        ours = np.fromfile(sys.argv[3], dtype=np.float32)
        if ours.size != ref.size:
            print(f"{ours.size} values for the reference's {ref.size}")
            return 1
        diff = np.abs(ours.reshape(ref.shape) - ref)
        where = np.unravel_index(np.argmax(diff), diff.shape)
        print(f"max abs diff {diff.max():.3g} (mel {where[0]}, frame {where[1]}; tolerance {tolerance:g})")
        return 0 if diff.max() <= tolerance else 1
    if len(sys.argv) >= 4:
        samples = read_wav(sys.argv[1])
        out_dir = sys.argv[2]
        os.makedirs(out_dir, exist_ok=True)
        samples.tofile(os.path.join(out_dir, "samples.f32"))
        for mels in sys.argv[3:]:
            reference(samples, int(mels)).tofile(os.path.join(out_dir, f"reference-{mels}.f32"))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
