#!/usr/bin/env python3
"""Evaluates the enhancement against the baselines a user would otherwise pick.

    /usr/bin/python3 tools/quality/evaluate.py --tool build/host/tools/tarn-lowlight

Every photograph of data/eval is enlarged to 1024 x 1024 and darkened with the training sensor
model at three exposures (fixed seeds). The bundled models and the hand-designed reference pair run through the real
command-line tool (the library end to end, face rectangles from OpenCV's cascade on the clean
picture); the baselines run in Python. For each image and exposure it prints PSNR, SSIM,
flat-region noise, Lab chroma ratio, mean luma and time, then the averages per exposure, and
writes a contact sheet per image of 1:1 crops (face, dark flat area, bright edge) at the darkest
exposure.
"""
import argparse
import glob
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
from skimage import exposure as skexposure
from skimage.metrics import structural_similarity

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tools/models"))
import sensor  # noqa: E402

EXPOSURES = (0.04, 0.08, 0.15)
# four threads for the network and OpenCV, as the forward-pass budget is stated
os.environ.setdefault("TARN_KDNN_THREADS", "4")
cv2.setNumThreads(4)
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
CROP = 96


def luma(rgb):
    f = rgb.astype(np.float64)
    return 0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def chroma(rgb):
    lab = cv2.cvtColor(rgb.astype(np.float32) / 255.0, cv2.COLOR_RGB2Lab)
    return np.hypot(lab[..., 1], lab[..., 2]).mean()


def local_std(y, k=7):
    m = cv2.blur(y, (k, k))
    return np.sqrt(np.maximum(cv2.blur(y * y, (k, k)) - m * m, 0))


def flat_mask(clean):
    """Flat areas of the clean picture: of its unclipped pixels in the darker half, the fifth
    with the least local detail."""
    y = luma(clean)
    s = local_std(y)
    keep = (y > 8) & (y < min(np.median(y), 200))
    return keep & (s <= np.percentile(s[keep], 20))


def flat_noise(img, mask):
    return float(local_std(luma(img))[mask].mean())


# --- baselines ------------------------------------------------------------------------------
def gain_to_mean(dark, target=110.0):
    """One gain in linear light, chosen so the picture's mean luma becomes the target."""
    lin = sensor.srgb_to_linear(dark / 255.0)
    small = lin[::4, ::4]
    lo, hi = 0.0, 8.0
    for _ in range(30):
        mid = (lo + hi) / 2
        out = sensor.linear_to_srgb(small * np.exp(mid)) * 255.0
        lo, hi = (mid, hi) if luma(out).mean() < target else (lo, mid)
    return np.clip(np.rint(sensor.linear_to_srgb(lin * np.exp(lo)) * 255.0), 0, 255).astype(np.uint8)


def gain_nlm(dark):
    g = gain_to_mean(dark)
    return cv2.fastNlMeansDenoisingColored(g, None, 10, 10, 7, 21)


def clahe_l(dark):
    lab = cv2.cvtColor(dark, cv2.COLOR_RGB2Lab)
    lab[..., 0] = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8)).apply(lab[..., 0])
    return cv2.cvtColor(lab, cv2.COLOR_Lab2RGB)


def adapthist(dark):
    return np.clip(np.rint(skexposure.equalize_adapthist(dark) * 255), 0, 255).astype(np.uint8)


def blur(f, sigma):
    """A wide Gaussian, taken on a reduced copy for speed."""
    k = max(1, int(sigma // 10))
    h, w = f.shape[:2]
    small = cv2.resize(f, (w // k, h // k), interpolation=cv2.INTER_AREA)
    return cv2.resize(cv2.GaussianBlur(small, (0, 0), sigma / k), (w, h), interpolation=cv2.INTER_LINEAR)


def retinex(dark, sigmas=(15, 80, 250)):
    f = dark.astype(np.float64) + 1.0
    msr = sum(np.log(f) - np.log(blur(f, s)) for s in sigmas) / len(sigmas)
    lo, hi = np.percentile(msr, 1), np.percentile(msr, 99)
    return np.clip(np.rint((msr - lo) / (hi - lo) * 255), 0, 255).astype(np.uint8)


BASELINES = {
    "gain": gain_to_mean,
    "gain+NLM": gain_nlm,
    "CLAHE-L": clahe_l,
    "adapthist": adapthist,
    "MSR": retinex,
}


# --- the real tool ---------------------------------------------------------------------------
def find_face(clean):
    gray = cv2.cvtColor(clean, cv2.COLOR_RGB2GRAY)
    found = cv2.CascadeClassifier(CASCADE).detectMultiScale(gray, 1.1, 4, 0, (48, 48))
    if len(found):
        x, y, w, h = max(found, key=lambda r: r[2] * r[3])
    else:
        h, w = clean.shape[:2]
        x, y, w, h = w // 4, h // 4, w // 2, h // 2
    return int(x), int(y), int(x + w), int(y + h)


def run_tool(tool, xml, models, dark, face, tmp):
    src, dst = os.path.join(tmp, "in.png"), os.path.join(tmp, "out.png")
    cv2.imwrite(src, cv2.cvtColor(dark, cv2.COLOR_RGB2BGR))
    cmd = [tool, "--xml", xml, "--models", models, "--face", "%d,%d,%d,%d" % face, src, dst]
    start = time.time()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.time() - start
    return cv2.cvtColor(cv2.imread(dst), cv2.COLOR_BGR2RGB), elapsed


def crops(clean, face):
    """Top-left corners of a face crop, the darkest flat crop and the brightest-edge crop."""
    h, w = clean.shape[:2]
    y = luma(clean)
    fx = min(max((face[0] + face[2]) // 2 - CROP // 2, 0), w - CROP)
    fy = min(max((face[1] + face[3]) // 2 - CROP // 2, 0), h - CROP)
    detail = cv2.blur(local_std(y), (CROP, CROP))
    mean = cv2.blur(y, (CROP, CROP))
    grad = cv2.blur(np.hypot(cv2.Sobel(y, cv2.CV_64F, 1, 0), cv2.Sobel(y, cv2.CV_64F, 0, 1)), (CROP, CROP))
    half = CROP // 2
    valid = np.zeros_like(y, bool)
    valid[half:h - half, half:w - half] = True
    flat = np.where(valid, detail + 0.2 * mean, np.inf)
    fy2, fx2 = np.unravel_index(np.argmin(flat), flat.shape)
    edge = np.where(valid, grad * (mean > 60), -np.inf)
    ey, ex = np.unravel_index(np.argmax(edge), edge.shape)
    return [(fy, fx), (fy2 - half, fx2 - half), (ey - half, ex - half)]


def chosen(a, tools):
    return [m for m in list(BASELINES) + list(tools) if not a.methods or m in a.methods]


def evaluate_image(job):
    """Every method on one photograph at every exposure: its printed lines and table rows."""
    path, a, tools, tmp = job
    methods = chosen(a, tools)
    cols = ["clean", "dark"] + methods
    name = os.path.splitext(os.path.basename(path))[0]
    tmp = os.path.join(tmp, name)
    os.makedirs(tmp, exist_ok=True)
    # the library enhances frames of at least 1024 pixels a side: enlarge the photograph first,
    # then darken it, so the noise is per pixel as a sensor makes it
    clean = cv2.resize(cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB), (1024, 1024),
                       interpolation=cv2.INTER_CUBIC)
    face = find_face(clean)
    mask = flat_mask(clean)
    base_chroma = chroma(clean)
    lines = ["%-12s %5s %-10s %6s %6s %6.2f %6s %6.1f" % (name, "-", "original", "", "", flat_noise(clean, mask),
                                                         "", luma(clean).mean())]
    rows = []
    for ei, e in enumerate(EXPOSURES):
        seed = 1000 * ei + sum(map(ord, name))
        dark = sensor.darken(clean, e, np.random.default_rng(seed))
        outs = {}
        for m in methods:
            if m in BASELINES:
                start = time.time()
                out = BASELINES[m](dark)
                ms = (time.time() - start) * 1000
            else:
                out, s = run_tool(a.tool, tools[m][0], tools[m][1], dark, face, tmp)
                ms = s * 1000
            outs[m] = out
            r = dict(image=name, exposure=e, method=m, psnr=psnr(out, clean),
                     ssim=structural_similarity(out, clean, channel_axis=2, data_range=255),
                     noise=flat_noise(out, mask), chroma=chroma(out) / base_chroma,
                     chroma_out=chroma(out), chroma_clean=base_chroma,
                     luma=luma(out).mean(), ms=ms)
            rows.append(r)
            lines.append("%-12s %5.2f %-10s %6.2f %6.3f %6.2f %6.3f %6.1f %7.0f" % (
                name, e, m, r["psnr"], r["ssim"], r["noise"], r["chroma"], r["luma"], r["ms"]))
        if ei == 0:
            label = np.full((18, CROP * len(cols), 3), 255, np.uint8)
            for i, c in enumerate(cols):
                cv2.putText(label, c, (i * CROP + 3, 13), cv2.FONT_HERSHEY_SIMPLEX, 0.38, (0, 0, 0), 1,
                            cv2.LINE_AA)
            pics = dict(clean=clean, dark=dark, **outs)
            sheet = np.vstack([label] + [np.hstack([pics[c][y:y + CROP, x:x + CROP] for c in cols])
                                         for (y, x) in crops(clean, face)])
            cv2.imwrite(os.path.join(a.sheets, name + ".png"), cv2.cvtColor(sheet, cv2.COLOR_RGB2BGR),
                        [cv2.IMWRITE_PNG_COMPRESSION, 9])
    return lines, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build/host/tools/tarn-lowlight"))
    ap.add_argument("--data", default=os.path.join(ROOT, "data/eval"))
    ap.add_argument("--sheets", default=os.path.join(ROOT, "build/quality"),
                    help="folder for one contact sheet PNG per image")
    ap.add_argument("--markdown", help="also write the averages as a Markdown table here")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"), help="our model folder")
    ap.add_argument("--xml", default=os.path.join(ROOT, "models/lowlight_metadata.xml"))
    ap.add_argument("--jobs", type=int, default=1,
                    help="images evaluated at once (times then include the others' load)")
    ap.add_argument("--methods", help="comma-separated methods to run (default: all), e.g. ours "
                    "to compare candidate models against a committed table")
    a = ap.parse_args()
    a.methods = a.methods.split(",") if a.methods else None
    tmp = tempfile.mkdtemp(prefix="tarn_quality_")
    ref_dir = os.path.join(tmp, "reference")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools/models/gen_reference_models.py"),
                    "--out", ref_dir], check=True, stdout=subprocess.DEVNULL)
    tools = {"reference": (os.path.join(ROOT, "tools/models/reference_metadata.xml"), ref_dir),
             "ours": (a.xml, a.models)}
    methods = chosen(a, tools)
    os.makedirs(a.sheets, exist_ok=True)
    print("%-12s %5s %-10s %6s %6s %6s %6s %6s %7s" % ("image", "exp", "method", "PSNR", "SSIM", "noise",
                                                       "chroma", "luma", "ms"))
    jobs = [(p, a, tools, tmp) for p in sorted(glob.glob(os.path.join(a.data, "*.jpg")))]
    rows = []
    with multiprocessing.get_context("fork").Pool(a.jobs) as pool:
        for lines, r in pool.imap(evaluate_image, jobs):
            print("\n".join(lines), flush=True)
            rows += r
    print("\naverages (all images)")
    header = "| exposure | method | PSNR dB | SSIM | flat noise | chroma ratio | mean luma | ms |"
    lines = [header, "|---|---|---|---|---|---|---|---|"]
    for e in list(EXPOSURES) + ["all"]:
        for m in methods:
            sel = [r for r in rows if r["method"] == m and (e == "all" or r["exposure"] == e)]
            avg = {k: np.mean([r[k] for r in sel]) for k in ("psnr", "ssim", "noise", "luma", "ms")}
            # pooled, so a nearly grey picture's ratio of two tiny numbers does not dominate
            avg["chroma"] = sum(r["chroma_out"] for r in sel) / sum(r["chroma_clean"] for r in sel)
            lines.append("| %s | %s | %.2f | %.3f | %.2f | %.3f | %.1f | %.0f |" % (
                e, m, avg["psnr"], avg["ssim"], avg["noise"], avg["chroma"], avg["luma"], avg["ms"]))
    print("\n".join(lines))
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
