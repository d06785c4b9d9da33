#!/usr/bin/python3
"""Draws a cartoon face for generated test clips: a skin-coloured ellipse with
dark eyes, brows, a nose line and a mouth on a flat background, sized to the
picture's height. OpenCV's frontal-face Haar cascade finds it.

usage: draw_face.py OUT.png WIDTH HEIGHT
"""
import sys

import cv2
import numpy as np


def face(width, height):
    img = np.zeros((height, width, 3), np.uint8)
    img[:] = (60, 50, 40)
    cx, cy = width // 2, height // 2
    fh = int(height * 0.40)
    fw = int(fh * 0.78)
    cv2.ellipse(img, (cx, cy), (fw, fh), 0, 0, 360, (140, 170, 225), -1)
    ex, ey = int(fw * 0.4), cy - int(fh * 0.25)
    er = max(2, int(fw * 0.13))
    for side in (-1, 1):
        x = cx + side * ex
        cv2.ellipse(img, (x, ey), (er, int(er * 0.6)), 0, 0, 360, (30, 30, 30), -1)
        cv2.line(img, (x - er - 2, ey - int(er * 1.5)), (x + er + 2, ey - int(er * 1.5)), (40, 40, 40),
                 max(2, er // 2))
    cv2.line(img, (cx, cy - int(fh * 0.05)), (cx, cy + int(fh * 0.2)), (100, 120, 170), max(2, er // 3))
    cv2.ellipse(img, (cx, cy + int(fh * 0.45)), (int(fw * 0.4), int(fh * 0.1)), 0, 0, 360, (40, 40, 120), -1)
    return img


if __name__ == "__main__":
    if not cv2.imwrite(sys.argv[1], face(int(sys.argv[2]), int(sys.argv[3]))):
        sys.exit(1)
