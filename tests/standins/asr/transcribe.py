#!/usr/bin/python3
"""TEST DOUBLE of the speech-recognition sidecar. It recognises no speech.

It speaks the sidecar's contract so the program's batch run can be tested
without faster-whisper or a speech model: the same arguments, the batch file
named after --batch, "model ready", "--- [i/n]" and "@progress" lines on
standard error, and one transcript JSON file per job. The transcript holds
deterministic fake words spread evenly over the WAV's duration (read from
its header), or the words of a text file named by MC_ASR_WORDS_FILE.

Switches (environment variables) to inject failures and odd output:
  MC_ASR_LOG            append one JSON line per run: argv and the cache env
  MC_ASR_WORDS_FILE     UTF-8 text whose white-space separated words are used
  MC_ASR_EXIT           exit with this code after MC_ASR_EXIT_AFTER jobs (default 0 jobs)
  MC_ASR_BROKEN_JSON    "1": write a truncated transcript file
  MC_ASR_NO_OUTPUT      "1": write no transcript files, still exit 0
  MC_ASR_NO_READY       "1": never say "model ready"
  MC_ASR_LOAD_SECS      seconds to sleep before "model ready"
  MC_ASR_EXTRA_STDERR   raw bytes written to standard error after "model ready"
  MC_ASR_STDOUT         text written to standard output once
"""
import argparse
import json
import os
import sys
import time
import wave

DEFAULT_WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
CACHE_ENV = ["HF_HOME", "HF_HUB_CACHE", "HF_XET_CACHE", "HUGGINGFACE_HUB_CACHE",
             "TRANSFORMERS_CACHE", "XDG_CACHE_HOME", "PYTHONUTF8", "PYTHONIOENCODING"]


def err(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def wav_duration(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def make_transcript(args, duration, words):
    # Scripted words are all used once, spread over the clip; the fake words
    # come two a second (at least one). Four words per segment.
    if os.environ.get("MC_ASR_WORDS_FILE"):
        count = len(words)
    else:
        count = max(1, int(duration * 2))
    step = duration / count if count else 0.0
    timed = []
    for k in range(count):
        start = round(k * step, 3)
        end = round(start + step * 0.8, 3)
        timed.append({"start": start, "end": end, "word": " " + words[k % len(words)],
                      "probability": 0.9})
    segments = []
    for i in range(0, len(timed), 4):
        chunk = timed[i:i + 4]
        segments.append({
            "id": len(segments),
            "start": chunk[0]["start"],
            "end": chunk[-1]["end"],
            "text": "".join(w["word"] for w in chunk),
            "avg_logprob": -0.25,
            "no_speech_prob": 0.01,
            "words": chunk,
        })
    return {
        "engine": "standin-asr",
        "model": args.model,
        "device": args.device,
        "compute_type": args.compute_type,
        "language": "hi" if args.language == "auto" else args.language,
        "language_probability": 0.875,
        "duration": duration,
        "dropped_segments": [],
        "segments": segments,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--batch", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--model-dir", required=True)
    p.add_argument("--device", required=True)
    p.add_argument("--compute-type", required=True)
    p.add_argument("--language", required=True)
    p.add_argument("--beam-size", type=int, required=True)
    vad = p.add_mutually_exclusive_group(required=True)
    vad.add_argument("--vad", dest="vad", action="store_true")
    vad.add_argument("--no-vad", dest="vad", action="store_false")
    p.add_argument("--hotwords")
    args = p.parse_args()

    log = os.environ.get("MC_ASR_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": sys.argv[1:],
                                "env": {k: os.environ.get(k) for k in CACHE_ENV}}) + "\n")

    with open(args.batch, encoding="utf-8") as f:
        jobs = json.load(f)["jobs"]

    words = DEFAULT_WORDS
    words_file = os.environ.get("MC_ASR_WORDS_FILE")
    if words_file:
        with open(words_file, encoding="utf-8") as f:
            words = f.read().split() or DEFAULT_WORDS

    time.sleep(float(os.environ.get("MC_ASR_LOAD_SECS", "0")))
    if os.environ.get("MC_ASR_NO_READY") != "1":
        err("model ready")
    extra = os.environb.get(b"MC_ASR_EXTRA_STDERR")
    if extra is not None:
        # Raw bytes, so a test can send what a decoder would refuse.
        sys.stderr.flush()
        sys.stderr.buffer.write(extra if extra.endswith(b"\n") else extra + b"\n")
        sys.stderr.buffer.flush()
    if os.environ.get("MC_ASR_STDOUT"):
        print(os.environ["MC_ASR_STDOUT"], flush=True)

    exit_code = int(os.environ.get("MC_ASR_EXIT", "0"))
    exit_after = int(os.environ.get("MC_ASR_EXIT_AFTER", "0"))
    n = len(jobs)
    for i, job in enumerate(jobs, start=1):
        if exit_code and i > exit_after:
            err("standin: failing on purpose")
            sys.exit(exit_code)
        err("--- [%d/%d] %s" % (i, n, job["audio"]))
        duration = wav_duration(job["audio"])
        err("@progress 0.5")
        if os.environ.get("MC_ASR_NO_OUTPUT") != "1":
            text = json.dumps(make_transcript(args, duration, words), ensure_ascii=False, indent=2)
            if os.environ.get("MC_ASR_BROKEN_JSON") == "1":
                text = text[: len(text) // 2]
            with open(job["out"], "w", encoding="utf-8") as f:
                f.write(text)
        err("@progress 1.0")
    if exit_code:
        sys.exit(exit_code)


if __name__ == "__main__":
    main()
