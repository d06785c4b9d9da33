#!/usr/bin/python3
"""TEST DOUBLE of the int8 quantisation script. It converts nothing.

It speaks the script's contract: --src and --dst folders, "@progress" lines
and plain messages on standard output, "model.bin.part" while working, then
"model.bin" (here a shortened copy of the source weights) and the validity
marker "morvencal-int8.json" with format, src_size, dst_size and src_mtime.

Switches (environment variables):
  MC_QUANT_LOG         append one line per run ("--src S --dst D")
  MC_QUANT_EXIT        leave model.bin.part behind and exit with this code
  MC_QUANT_BAD_MARKER  "1": exit 0 but write a marker whose format is 1.0
"""
import argparse
import json
import os
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--src", required=True)
    p.add_argument("--dst", required=True)
    args = p.parse_args()

    log = os.environ.get("MC_QUANT_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write("--src %s --dst %s\n" % (args.src, args.dst))

    src = os.path.join(args.src, "model.bin")
    os.makedirs(args.dst, exist_ok=True)
    part = os.path.join(args.dst, "model.bin.part")
    print("quantizing %s" % src, flush=True)
    with open(src, "rb") as f:
        data = f.read()
    with open(part, "wb") as f:
        f.write(data[: max(1, len(data) // 4)])
    print("@progress 0.25", flush=True)
    print("", flush=True)

    code = int(os.environ.get("MC_QUANT_EXIT", "0"))
    if code:
        print("standin: failing on purpose", flush=True)
        sys.exit(code)

    dst = os.path.join(args.dst, "model.bin")
    os.replace(part, dst)
    st = os.stat(src)
    marker = {
        "format": 1.0 if os.environ.get("MC_QUANT_BAD_MARKER") == "1" else 1,
        "src_size": st.st_size,
        "dst_size": os.path.getsize(dst),
        "src_mtime": st.st_mtime,
    }
    with open(os.path.join(args.dst, "morvencal-int8.json"), "w", encoding="utf-8") as f:
        json.dump(marker, f)
    print("@progress 1.0", flush=True)


if __name__ == "__main__":
    main()
