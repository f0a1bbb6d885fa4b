#!/usr/bin/env python3
"""Trains the two enhancement networks and writes their ONNX files.

    OMP_NUM_THREADS=6 /usr/bin/python3 tools/models/train.py --out models

(or stage by stage: --stage base, then --stage highiso and --stage lowiso, which start from
OUT/base.pt; the result is the same). A shared base network is trained on every exposure, then one copy is tuned on the lighter
shots (the high-ISO slot) and one on the darkest (the low-ISO slot). Seeds, iteration counts,
thread count and all randomness are fixed, so the same command on the same machine writes the
same bytes. Training pairs come from data/train only: each photograph is flipped or turned,
cropped, enlarged to 1024 x 1024, darkened there with the sensor model (noise per pixel, as a
sensor has it) and passed through the NV21 round trip the network really sees.
"""
import argparse
import glob
import hashlib
import json
import multiprocessing
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net  # noqa: E402
import sensor  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
THREADS = 6
SEED = 22
BATCH = 6
CROP = 192          # space-to-depth pixels of the full-resolution residual (384 in the frame)
POOL_VARIANTS = 3   # darkened versions of each photograph held at a time
POOL_REFRESH = 650
# stage: (iterations, learning rate, exposure range)
STAGES = {
    "base": (800, 2e-3, (0.025, 0.3)),
    "highiso": (60, 5e-4, (0.07, 0.3)),
    "lowiso": (60, 5e-4, (0.025, 0.1)),
}


def make_pair(job):
    """One training pair; its own seed keeps the pool independent of the worker count."""
    img, seed, exposures = job
    cv2.setNumThreads(1)
    rng = np.random.default_rng(seed)
    a = img[:, ::-1] if rng.random() < 0.5 else img
    a = np.rot90(a, rng.integers(4))
    side = int(rng.integers(384, a.shape[0] + 1))
    y, x = rng.integers(0, a.shape[0] - side + 1), rng.integers(0, a.shape[1] - side + 1)
    clean = cv2.resize(np.ascontiguousarray(a[y:y + side, x:x + side]), (1024, 1024),
                       interpolation=cv2.INTER_CUBIC)
    e = float(np.exp(rng.uniform(np.log(exposures[0]), np.log(exposures[1]))))
    return sensor.nv21_round_trip(sensor.darken(clean, e, rng)), clean


def make_pool(images, seed, exposures):
    jobs = [(img, (SEED, seed, i, v), exposures) for i, img in enumerate(images)
            for v in range(POOL_VARIANTS)]
    with multiprocessing.get_context("fork").Pool(THREADS) as p:
        return p.map(make_pair, jobs, chunksize=4)


def gaussian_window(size=11, sigma=1.5):
    g = torch.exp(-((torch.arange(size) - size // 2).double() ** 2) / (2 * sigma * sigma))
    g = (g / g.sum()).float()
    return (g[:, None] * g[None, :]).expand(3, 1, size, size).contiguous()


def ssim(a, b, w):
    mu_a, mu_b = F.conv2d(a, w, groups=3), F.conv2d(b, w, groups=3)
    saa = F.conv2d(a * a, w, groups=3) - mu_a ** 2
    sbb = F.conv2d(b * b, w, groups=3) - mu_b ** 2
    sab = F.conv2d(a * b, w, groups=3) - mu_a * mu_b
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    m = ((2 * mu_a * mu_b + c1) * (2 * sab + c2)) / ((mu_a ** 2 + mu_b ** 2 + c1) * (saa + sbb + c2))
    return m.mean()


def to_tensor(batch):
    return torch.from_numpy(np.stack(batch)).permute(0, 3, 1, 2).float() / 255.0


def train_stage(core, name, images, rng, log):
    iters, lr, exposures = STAGES[name]
    opt = torch.optim.Adam(core.parameters(), lr=lr)
    sched = torch.optim.lr_scheduler.MultiStepLR(opt, [int(iters * 0.7), int(iters * 0.9)], 0.3)
    w = gaussian_window()
    core.train()
    start, running = time.time(), 0.0
    for it in range(iters):
        if it % POOL_REFRESH == 0:
            pool = make_pool(images, int(rng.integers(1 << 30)), exposures)
        pick = rng.integers(0, len(pool), BATCH)
        x = net.to_s2d(to_tensor([pool[i][0] for i in pick]))
        t = net.to_s2d(to_tensor([pool[i][1] for i in pick]))
        c = core.context(x)
        # a crop of the residual path; its context keeps one cell of margin so the enlarged
        # gain map matches the whole-frame computation exactly
        cy, cx = (int(v) for v in rng.integers(1, 128 - CROP // 4 - 1, 2))
        cc = c[:, :, cy - 1:cy + CROP // 4 + 1, cx - 1:cx + CROP // 4 + 1]
        cc = F.interpolate(cc, scale_factor=4.0, mode="bilinear", align_corners=False)[:, :, 4:-4, 4:-4]
        xs = x[:, :, cy * 4:cy * 4 + CROP, cx * 4:cx * 4 + CROP]
        ts = t[:, :, cy * 4:cy * 4 + CROP, cx * 4:cx * 4 + CROP]
        out = core.detail_from_context(xs, cc)
        o, g = net.from_s2d(out.clamp(0, 1)), net.from_s2d(ts)
        loss = (o - g).abs().mean() + 0.5 * (1 - ssim(o, g, w))
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        running += loss.item()
        if (it + 1) % 20 == 0:
            log("%s %d/%d loss %.4f  %.0fs" % (name, it + 1, iters, running / 20, time.time() - start))
            running = 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(ROOT, "models"))
    ap.add_argument("--scale", type=float, default=1.0, help="iteration multiplier (trials only)")
    ap.add_argument("--stage", choices=list(STAGES), help="one stage only (default: all, in order)")
    ap.add_argument("--init", help="base checkpoint for a tuning stage (default: OUT/base.pt)")
    a = ap.parse_args()
    torch.set_num_threads(THREADS)
    torch.manual_seed(SEED)
    torch.use_deterministic_algorithms(True)
    rng = np.random.default_rng(SEED)
    for k in STAGES:
        n, lr, e = STAGES[k]
        STAGES[k] = (max(1, int(n * a.scale)), lr, e)
    files = sorted(glob.glob(os.path.join(ROOT, "data/train/*.jpg")))
    images = [cv2.cvtColor(cv2.imread(f), cv2.COLOR_BGR2RGB) for f in files]
    os.makedirs(a.out, exist_ok=True)
    logf = open(os.path.join(a.out, "training_log.txt"), "a")

    def log(msg):
        print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    log("threads %d seed %d images %d stages %s" % (THREADS, SEED, len(files), json.dumps(STAGES)))
    core = net.Core()
    if a.stage in (None, "base"):
        train_stage(core, "base", images, rng, log)
        torch.save(core.state_dict(), os.path.join(a.out, "base.pt"))
        if a.stage == "base":
            return
        base = os.path.join(a.out, "base.pt")
    else:
        base = a.init or os.path.join(a.out, "base.pt")
    for slot in ("highiso", "lowiso"):
        if a.stage not in (None, slot):
            continue
        core.load_state_dict(torch.load(base))
        train_stage(core, slot, images, np.random.default_rng(SEED + len(slot)), log)
        for s2d, fname in ((False, "lowlight_%s_1024.onnx" % slot), (True, "lowlight_%s_s2d_512.onnx" % slot)):
            path = os.path.join(a.out, fname)
            net.export(core, path, s2d)
            log("%s sha256 %s" % (fname, hashlib.sha256(open(path, "rb").read()).hexdigest()))
        torch.save(core.state_dict(), os.path.join(a.out, "%s.pt" % slot))
    log("MACs per frame %d, parameters %d" % (net.macs_per_frame(core), sum(p.numel() for p in core.parameters())))


if __name__ == "__main__":
    main()
