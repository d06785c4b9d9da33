#!/usr/bin/python3
"""TEST DOUBLE of the face/motion sidecar. It runs no YuNet model.

It speaks the sidecar's contract so the program's face/motion analysis can be
tested without the real face model: the same arguments (--frames, --fps,
--model, --out), the numbered JPEG stills of the frames folder read in order,
the model file required to exist (its content is never read), "vision.json"
written to --out, exit code 0 on success and non-zero on failure. Standard
output stays silent (it carries the program's progress lines); messages go
to standard error.

Faces come from the Haar cascade of Debian's opencv-data, which finds a
drawn face (a skin-coloured ellipse with dark eyes and a mouth); every face
gets the score 1.0. Motion is the mean absolute difference between
consecutive stills, per sample and per cell of a 16 x 9 grid over the frame.
No webcam box is reported ("cam_box": null).

Switches (environment variables) to inject the failures the program handles:
  MC_VISION_EXIT        exit with this code at once, writing nothing
  MC_VISION_NO_OUTPUT   "1": write nothing, still exit 0
  MC_VISION_MALFORMED   "1": write a file that is not a valid vision record
  MC_VISION_LOG         append one JSON line per run: argv, PYTHONUTF8 and the
                        names of the stills seen
  MC_VISION_FILL_DISK   "1": fill the disk of --out ("filler.bin" beside it)
                        before writing, so the record cannot be written
"""
import argparse
import json
import os
import re
import sys

CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
GRID_COLS = 16
GRID_ROWS = 9


def err(line):
    sys.stderr.write("vision stand-in: " + line + "\n")
    sys.stderr.flush()


def stills(folder):
    names = [n for n in os.listdir(folder) if re.fullmatch(r"\d+\.jpg", n)]
    return sorted(names, key=lambda n: int(n[:-4]))


def cell_means(diff, cols, rows):
    h, w = diff.shape
    grid = []
    for r in range(rows):
        row = []
        for c in range(cols):
            cell = diff[r * h // rows:(r + 1) * h // rows, c * w // cols:(c + 1) * w // cols]
            row.append(float(cell.mean()) if cell.size else 0.0)
        grid.append(row)
    return grid


def analyse(frames_dir, fps, names):
    import cv2
    import numpy as np

    cascade = cv2.CascadeClassifier(CASCADE)
    if cascade.empty():
        raise RuntimeError("cannot load " + CASCADE)
    samples = []
    total = np.zeros((GRID_ROWS, GRID_COLS))
    diffs = 0
    previous = None
    for name in names:
        image = cv2.imread(os.path.join(frames_dir, name))
        if image is None:
            raise RuntimeError("cannot read still " + name)
        grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        h, w = grey.shape
        found = cascade.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=4, minSize=(20, 20))
        faces = [{"x": x / w, "y": y / h, "w": fw / w, "h": fh / h, "score": 1.0}
                 for (x, y, fw, fh) in (tuple(int(v) for v in f) for f in found)]
        energy, cx, cy = 0.0, 0.5, 0.5
        if previous is not None and previous.shape == grey.shape:
            diff = cv2.absdiff(grey, previous).astype(np.float64)
            energy = float(diff.mean())
            mass = diff.sum()
            if mass > 0:
                ys, xs = np.indices(diff.shape)
                cx = float((xs * diff).sum() / mass / w)
                cy = float((ys * diff).sum() / mass / h)
            total += np.array(cell_means(diff, GRID_COLS, GRID_ROWS))
            diffs += 1
        previous = grey
        samples.append({"t": (int(name[:-4]) - 1) / fps, "faces": faces, "motion_energy": energy,
                        "motion_cx": cx, "motion_cy": cy})
    grid = (total / diffs if diffs else total).tolist()
    return {"samples": samples, "motion_grid": grid, "motion_cols": GRID_COLS,
            "motion_rows": GRID_ROWS, "cam_box": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", required=True)
    parser.add_argument("--fps", required=True, type=float)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    names = stills(args.frames) if os.path.isdir(args.frames) else []
    if os.environ.get("MC_VISION_LOG"):
        with open(os.environ["MC_VISION_LOG"], "a", encoding="utf-8") as log:
            log.write(json.dumps({"argv": sys.argv, "PYTHONUTF8": os.environ.get("PYTHONUTF8"),
                                  "stills": names}) + "\n")
    if os.environ.get("MC_VISION_EXIT"):
        err("exiting with " + os.environ["MC_VISION_EXIT"] + " as asked")
        return int(os.environ["MC_VISION_EXIT"])
    if os.environ.get("MC_VISION_NO_OUTPUT") == "1":
        return 0
    if os.environ.get("MC_VISION_MALFORMED") == "1":
        with open(args.out, "w", encoding="utf-8") as f:
            f.write('{"samples": [{"t": 0, "faces": []}], "motion_grid": [], "motion_cols": 16.0}')
        return 0

    if not os.path.isfile(args.model):
        err("face model missing: " + args.model)
        return 2
    if not names:
        err("no stills in " + args.frames)
        return 3
    if not args.fps > 0:
        err("--fps must be above 0")
        return 2
    try:
        record = analyse(args.frames, args.fps, names)
    except Exception as e:  # noqa: BLE001 - any failure is a non-zero exit
        err(str(e))
        return 1
    if os.environ.get("MC_VISION_FILL_DISK") == "1":
        try:
            with open(os.path.join(os.path.dirname(args.out), "filler.bin"), "wb") as filler:
                while True:
                    filler.write(b"x" * 4096)
                    filler.flush()
        except OSError:
            pass
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
