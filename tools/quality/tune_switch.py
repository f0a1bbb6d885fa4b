#!/usr/bin/env python3
"""Tunes the model switch thresholds of models/lowlight_metadata.xml on the validation split.

    /usr/bin/python3 tools/quality/tune_switch.py --tool build/host/tools/tarn-lowlight

Each validation photograph is darkened at several exposures and enhanced through the tool twice,
once with each model forced; the face light F and whole-image light BK come from the library's
own log line. The rule stays the library's (low-ISO when F < T1, or F < T2 and BK < TBK); the
thresholds with the best mean PSNR over the split are printed, to be written into the XML.
"""
import argparse
import glob
import itertools
import os
import re
import subprocess
import tempfile

import cv2
import numpy as np

import evaluate

EXPOSURES = (0.03, 0.05, 0.08, 0.12, 0.2)


def forced_xml(src, dst, low):
    """The bundled XML with the switch forced to one model."""
    text = open(src).read()
    value = "255" if low else "0"
    for tag in ("ModelSwitchLightValue", "ModelSwitchLightValue2"):
        text = re.sub(r"<%s>[^<]*</%s>" % (tag, tag), "<%s>%s</%s>" % (tag, value, tag), text)
    open(dst, "w").write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(evaluate.ROOT, "build/host/tools/tarn-lowlight"))
    ap.add_argument("--models", default=os.path.join(evaluate.ROOT, "models"),
                    help="model folder with its lowlight_metadata.xml")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tarn_switch_")
    models = a.models
    xml = os.path.join(models, "lowlight_metadata.xml")
    forced = {}
    for low in (False, True):
        forced[low] = os.path.join(tmp, "low%d.xml" % low)
        forced_xml(xml, forced[low], low)
    cases = []
    for path in sorted(glob.glob(os.path.join(evaluate.ROOT, "data/val/*.jpg"))):
        clean = cv2.resize(cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB), (1024, 1024),
                           interpolation=cv2.INTER_CUBIC)
        face = evaluate.find_face(clean)
        for i, e in enumerate(EXPOSURES):
            dark = evaluate.sensor.darken(clean, e, np.random.default_rng(7000 + i + sum(map(ord, path))))
            src, dst = os.path.join(tmp, "in.png"), os.path.join(tmp, "out.png")
            cv2.imwrite(src, cv2.cvtColor(dark, cv2.COLOR_RGB2BGR))
            score, structure, colour = {}, {}, {}
            for low in (False, True):
                log = subprocess.run([a.tool, "--log-level", "4", "--xml", forced[low], "--models", models,
                                      "--face", "%d,%d,%d,%d" % face, src, dst],
                                     check=True, capture_output=True, text=True)
                m = re.search(r"fFaceLight = ([0-9.]+),fFullLight = ([0-9.]+)", log.stdout + log.stderr)
                light = (float(m.group(1)), float(m.group(2)))
                out = cv2.cvtColor(cv2.imread(dst), cv2.COLOR_BGR2RGB)
                score[low] = evaluate.psnr(out, clean)
                structure[low] = evaluate.structural_similarity(out, clean, channel_axis=2, data_range=255)
                colour[low] = evaluate.chroma(out)
            cases.append((light, score, structure, (colour, evaluate.chroma(clean))))
            print("%s exposure %.2f F %.1f BK %.1f  high-ISO %.2f dB %.3f  low-ISO %.2f dB %.3f" % (
                os.path.basename(path), e, light[0], light[1], score[False], structure[False],
                score[True], structure[True]), flush=True)
    best = None
    for t1, dt2, tbk in itertools.product(range(8, 72, 2), (0, 8, 16), (16, 24, 32, 48)):
        t2 = t1 + dt2
        total = sum(s[(f < t1) or (f < t2 and bk < tbk)] for (f, bk), s, _, _ in cases)
        if best is None or total > best[0]:
            best = (total, t1, t2, tbk)
    print("best: ModelSwitchLightValue %d ModelSwitchLightValue2 %d ModelSwitchLightBKValue %d "
          "(mean %.2f dB; all high-ISO %.2f, all low-ISO %.2f)" % (
              best[1], best[2], best[3], best[0] / len(cases),
              np.mean([s[False] for _, s, _, _ in cases]), np.mean([s[True] for _, s, _, _ in cases])))
    _, t1, t2, tbk = best
    low = [(f < t1) or (f < t2 and bk < tbk) for (f, bk), _, _, _ in cases]
    print("SSIM at those thresholds %.4f (all high-ISO %.4f, all low-ISO %.4f)" % (
        np.mean([c[2][k] for c, k in zip(cases, low)]),
        np.mean([c[2][False] for c in cases]), np.mean([c[2][True] for c in cases])))
    # pooled over the pictures, as the evaluation does
    print("chroma ratio at those thresholds %.3f" % (
        sum(c[3][0][k] for c, k in zip(cases, low)) / sum(c[3][1] for c in cases)))


if __name__ == "__main__":
    main()
