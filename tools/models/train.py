#!/usr/bin/env python3
"""Trains the two enhancement networks and writes their ONNX files.

    OMP_NUM_THREADS=5 /usr/bin/python3 tools/models/train.py --out build/models --stage highiso \
        --init tools/models/base.pt
    OMP_NUM_THREADS=5 /usr/bin/python3 tools/models/train.py --out build/models --stage lowiso \
        --init tools/models/base.pt

rebuild the shipped pair from the committed base, which the polish stage made from the averaged
resume checkpoints (--stage polish --init tools/models/trials/drawn_scenes/base_averaged.pt
writes OUT/base.pt; the resume stage continues an earlier base the same way, and --stop-at
cuts either short). Without --stage the base is trained from scratch and both slots follow.
A shared base network is trained on every exposure, then one copy is tuned on the lighter
shots (the high-ISO slot) and one on the darkest (the low-ISO slot). Seeds, iteration counts,
thread count and all randomness are fixed, so the same command on the same machine writes the
same bytes. Training pairs come from data/train only: each photograph is flipped or turned,
cropped (or replaced by a scene of shapes drawn in its colours), given fine texture in part,
enlarged to 1024 x 1024, darkened there with the sensor model twice (a shot and a brighter one
of the same crop, noise per pixel, as a sensor has it) and mostly passed through the NV21 round
trip the network really sees.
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
THREADS = 5
SEED = 22
BATCH = 6
CROP = 192          # space-to-depth pixels of the full-resolution residual (384 in the frame)
POOL_VARIANTS = 3   # darkened versions of each photograph held at a time
POOL_REFRESH = 400
VAL_EXPOSURES = (0.03, 0.08, 0.2, -1)  # -1: reduced from 1536
SHRUNK_SHARE = 0.5
SSIM_WEIGHT = 1.0
CHROMA_WEIGHT = 1.0
LIGHT_WEIGHT = 0.2
SMOOTH_WEIGHT = 0.05
SAT_WEIGHT = 0.5
HUE_WEIGHT = 1.0
TEXTURE_SHARE = 0.4   # clean crops given fine texture before darkening
OVER_WEIGHT = 0.3     # a lift above the clean crop's mean, on top of the brightness term
ORDER_WEIGHT = 2.0    # a brighter shot of the same crop coming out no brighter
ORDER_MARGIN = 0.02   # in log light: more light in gives visibly (a little) more light out
SCENE_SHARE = 0.35    # drawn scenes in place of the photograph
RGB_SHARE = 0.25      # shots handed over as RGB, without the NV21 round trip's shared chroma
CHECKPOINT_EVERY = 100
# stage: (iterations, learning rate, exposure range)
STAGES = {
    "base": (500, 2e-3, (0.025, 0.3)),
    "highiso": (60, 2e-4, (0.05, 0.3)),
    "lowiso": (60, 2e-4, (0.025, 0.12)),
    # continues a saved base (--init) at a lower rate; the slots then start from OUT/base.pt
    "resume": (1000, 6e-4, (0.025, 0.3)),
    # a short stage after the resume one (from the average of its checkpoints) that wins back the
    # fine structure the drawn scenes and small batches cost: photographs in most crops, twice
    # the crops, the structure term doubled and counting more for the darker shots
    "polish": (400, 2e-4, (0.025, 0.3)),
}
# what a stage's batches hold and weigh where it differs from the defaults above; the low-ISO
# slot keeps the polish stage's batches (with the round-4 ones it oversaturated) and holds the
# light of its darkest shots a little harder
POLISHED = {"crops": 6, "ssim": 2.0, "scenes": 0.1, "dark_ssim": True}
MIX = {"polish": POLISHED, "lowiso": dict(POLISHED, light=0.5)}
DEFAULT_MIX = {"crops": BATCH // 2, "ssim": SSIM_WEIGHT, "scenes": SCENE_SHARE, "dark_ssim": False,
               "light": LIGHT_WEIGHT, "sat": SAT_WEIGHT}


def fine_texture(shape, rng):
    """A zero-mean pattern of a few pixels' scale in -1..1: the photographs are enlarged to the
    network's size, so without this every pixel-to-pixel difference in training is noise and
    the network reads real fine texture as a darker exposure."""
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    kind = int(rng.integers(4))
    if kind == 0:  # a grating of any direction, each colour its own phase or all one
        period, angle = rng.uniform(2.0, 16.0), rng.uniform(0.0, np.pi)
        u = (xx * np.cos(angle) + yy * np.sin(angle)) * (2 * np.pi / period)
        phases = rng.uniform(0, 2 * np.pi, 3) if rng.random() < 0.5 else np.zeros(3)
        t = np.stack([np.sin(u + p) for p in phases], -1)
    elif kind == 1:  # a checker or stripes of cells one to four pixels wide
        cell = int(rng.integers(1, 5))
        cx, cy = xx // cell, yy // cell
        t = (((cx + cy) if rng.random() < 0.5 else cx) % 2 * 2 - 1)[..., None].repeat(3, -1)
    elif kind == 2:  # a fixed grain (fabric, skin pores, foliage), grey or coloured
        step = int(rng.integers(1, 3))
        g = rng.uniform(-1, 1, (h // step, w // step, 3 if rng.random() < 0.5 else 1))
        g = np.repeat(np.repeat(g, step, 0), step, 1)
        t = np.broadcast_to(g, (h, w, 3)) * 1.7
    else:  # two crossed gratings and a ramp
        p1, p2 = rng.uniform(2.0, 12.0, 2)
        t = 0.5 * (np.sin(xx * 2 * np.pi / p1) + np.sin(yy * 2 * np.pi / p2))
        t = (t + rng.uniform(-1, 1) * (xx / w - 0.5))[..., None].repeat(3, -1)
    if rng.random() < 0.6:  # in part of the frame only, beside untextured areas
        y0, x0 = rng.integers(0, h // 2, 2)
        hh, ww = rng.integers(h // 5, h // 2 + 1, 2)
        mask = np.zeros((h, w, 1))
        mask[y0:y0 + hh, x0:x0 + ww] = 1.0
        t = t * mask
    return t


def drawn_scene(img, rng):
    """A scene of flat and graded shapes on a graded ground, in colours taken from a photograph's
    pixels: large smooth areas, which the photographs have few of, at the photograph's light."""
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    colour = lambda: img[rng.integers(h), rng.integers(w)].astype(np.float64)
    t = (yy / h) if rng.random() < 0.5 else (xx / w)
    out = colour() * (1 - t[..., None]) + colour() * t[..., None]
    for _ in range(int(rng.integers(2, 7))):
        c = colour()
        cy, cx, r = rng.uniform(0, h), rng.uniform(0, w), rng.uniform(h / 12, h / 2.5)
        m = ((yy - cy) ** 2 + (xx - cx) ** 2 < r * r) if rng.random() < 0.5 else \
            ((np.abs(yy - cy) < r) & (np.abs(xx - cx) < r * rng.uniform(0.3, 1.5)))
        shade = 1.0 + rng.uniform(-0.3, 0.3) * (yy - cy) / r
        out[m] = (c * shade[..., None])[m]
    if rng.random() < 0.5:  # a repeated ramp over one band, as a striped wall or a blind has
        period, amp = rng.uniform(16, 96), rng.uniform(10, 60)
        band = (yy > rng.uniform(0, h)) if rng.random() < 0.5 else (xx > rng.uniform(0, w))
        out += (band * (((xx if rng.random() < 0.5 else yy) % period) / period - 0.5) * amp)[..., None]
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def make_pair(job):
    """One training pair and a brighter shot of the same crop; its own seed keeps the pool
    independent of the worker count."""
    img, seed, exposures, scene_share = job
    cv2.setNumThreads(1)
    rng = np.random.default_rng(seed)
    a = img[:, ::-1] if rng.random() < 0.5 else img
    a = np.rot90(a, rng.integers(4))
    side = int(rng.integers(384, a.shape[0] + 1))
    y, x = rng.integers(0, a.shape[0] - side + 1), rng.integers(0, a.shape[1] - side + 1)
    crop = np.ascontiguousarray(a[y:y + side, x:x + side])
    if rng.random() < scene_share:
        crop = drawn_scene(crop, rng)
    clean = cv2.resize(crop, (1024, 1024), interpolation=cv2.INTER_CUBIC)
    # the two exposures lie within the stage's range, the second 1.4 to 2.5 times the first
    ratio = float(np.exp(rng.uniform(np.log(1.4), np.log(2.5))))
    top = max(exposures[0], exposures[1] / ratio)
    e = float(np.exp(rng.uniform(np.log(exposures[0]), np.log(top))))
    amp = rng.uniform(2.0, 12.0) if rng.random() < TEXTURE_SHARE else 0.0
    # an RGB source keeps each colour's own noise, which reads as a darker shot to a network
    # that has only seen the round trip's shared chroma
    trip = (lambda v: v) if rng.random() < RGB_SHARE else sensor.nv21_round_trip

    def textured(scene):
        if not amp:
            return scene
        return np.clip(np.rint(scene + amp * fine_texture(scene.shape[:2], rng)), 0, 255).astype(np.uint8)

    if rng.random() < SHRUNK_SHARE:
        # a frame larger than the network's, which the library reduces first: less noise per pixel;
        # any texture at the shot's own scale, so the reduced frame keeps what it keeps of it
        big = int(rng.integers(1025, 2049)) // 2 * 2
        scene = textured(cv2.resize(crop, (big, big), interpolation=cv2.INTER_CUBIC))
        if amp:
            clean = cv2.resize(scene, (1024, 1024), interpolation=cv2.INTER_AREA)
        darks = [cv2.resize(trip(sensor.darken(scene, v, rng)), (1024, 1024),
                            interpolation=cv2.INTER_AREA) for v in (e, e * ratio)]
        return darks[0], clean, darks[1], (e, e * ratio)
    clean = textured(clean)
    return trip(sensor.darken(clean, e, rng)), clean, trip(sensor.darken(clean, e * ratio, rng)), (e, e * ratio)


def make_pool(images, seed, exposures, scene_share):
    jobs = [(img, (SEED, seed, i, v), exposures, scene_share) for i, img in enumerate(images)
            for v in range(POOL_VARIANTS)]
    with multiprocessing.get_context("fork").Pool(THREADS) as p:
        return p.map(make_pair, jobs, chunksize=4)


def gaussian_window(size=11, sigma=1.5):
    g = torch.exp(-((torch.arange(size) - size // 2).double() ** 2) / (2 * sigma * sigma))
    g = (g / g.sum()).float()
    return (g[:, None] * g[None, :]).expand(3, 1, size, size).contiguous()


def ssim(a, b, w, per_sample=False):
    mu_a, mu_b = F.conv2d(a, w, groups=3), F.conv2d(b, w, groups=3)
    saa = F.conv2d(a * a, w, groups=3) - mu_a ** 2
    sbb = F.conv2d(b * b, w, groups=3) - mu_b ** 2
    sab = F.conv2d(a * b, w, groups=3) - mu_a * mu_b
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    m = ((2 * mu_a * mu_b + c1) * (2 * sab + c2)) / ((mu_a ** 2 + mu_b ** 2 + c1) * (saa + sbb + c2))
    return m.mean((1, 2, 3)) if per_sample else m.mean()


def srgb_to_linear(v):
    return torch.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


_XYZ = torch.tensor([[0.412453, 0.357580, 0.180423],
                     [0.212671, 0.715160, 0.072169],
                     [0.019334, 0.119193, 0.950227]]) / torch.tensor([[0.950456], [1.0], [1.088754]])


def lab_chroma(rgb):
    """Per pixel CIE Lab chroma (D65) of an sRGB batch in 0..1, as the evaluation measures it."""
    xyz = torch.einsum("kc,nchw->nkhw", _XYZ, srgb_to_linear(rgb))
    t = 0.008856
    f = torch.where(xyz > t, xyz.clamp(min=t) ** (1.0 / 3.0), 7.787 * xyz + 16.0 / 116.0)
    a, b = 500.0 * (f[:, 0] - f[:, 1]), 200.0 * (f[:, 1] - f[:, 2])
    return torch.sqrt(a * a + b * b + 1e-6)


def colour_losses(o, g):
    """Saturation: the log ratio of each crop's mean Lab chroma to the clean crop's (denoising
    pulls colour towards grey, which no per-pixel term corrects on average). Hue: each 8 x 8
    area's share of each colour in linear light against the clean one."""
    sat = (torch.log(lab_chroma(o).mean((1, 2)) + 1.0)
           - torch.log(lab_chroma(g).mean((1, 2)) + 1.0)).abs().mean()
    lo, lg = F.avg_pool2d(srgb_to_linear(o), 8), F.avg_pool2d(srgb_to_linear(g), 8)
    hue = (lo / (lo.sum(1, keepdim=True) + 1e-3) - lg / (lg.sum(1, keepdim=True) + 1e-3)).abs().mean()
    return sat, hue


def to_tensor(batch):
    return torch.from_numpy(np.stack(batch)).permute(0, 3, 1, 2).float() / 255.0


def train_stage(core, name, images, rng, log, ckpt_dir=None, stop_at=None):
    iters, lr, exposures = STAGES[name]
    mix = dict(DEFAULT_MIX, **MIX.get(name, {}))
    crops = mix["crops"]
    opt = torch.optim.Adam(core.parameters(), lr=lr)
    sched = torch.optim.lr_scheduler.MultiStepLR(opt, [int(iters * 0.7), int(iters * 0.9)], 0.3)
    w = gaussian_window()
    core.train()
    start, running = time.time(), 0.0
    for it in range(iters):
        if it % POOL_REFRESH == 0:
            pool = make_pool(images, int(rng.integers(1 << 30)), exposures, mix["scenes"])
        # half the batch: the same crops again, shot brighter
        pick = rng.integers(0, len(pool), crops)
        x = net.to_s2d(to_tensor([pool[i][0] for i in pick] + [pool[i][2] for i in pick]))
        t = net.to_s2d(to_tensor([pool[i][1] for i in pick] * 2))
        c = core.context(x)
        # a crop of the residual path on the whole enlarged context, so it matches the whole-frame
        # computation; crops reach the picture's edges too, which the network must handle
        cy, cx = (int(v) for v in rng.integers(0, 512 - CROP + 1, 2))
        cc = F.interpolate(c, scale_factor=4.0, mode="bilinear", align_corners=False)
        cc = cc[:, :, cy:cy + CROP, cx:cx + CROP]
        xs = x[:, :, cy:cy + CROP, cx:cx + CROP]
        ts = t[:, :, cy:cy + CROP, cx:cx + CROP]
        out = core.detail_from_context(xs, cc)
        o, g = net.from_s2d(out.clamp(0, 1)), net.from_s2d(ts)
        if mix["dark_ssim"]:
            # the darkest shots lose the most structure: their term counts up to twice, the
            # brightest's down to half
            e = torch.tensor([pool[i][3][0] for i in pick] + [pool[i][3][1] for i in pick])
            weight = torch.sqrt(0.08 / e).clamp(0.5, 2.0).float()
            loss = (o - g).abs().mean() + mix["ssim"] * (weight * (1 - ssim(o, g, w, True))).mean()
        else:
            loss = (o - g).abs().mean() + mix["ssim"] * (1 - ssim(o, g, w))
        # colour over areas, where a small shift of the whole face's hue shows
        loss = loss + CHROMA_WEIGHT * (F.avg_pool2d(o - o.mean(1, keepdim=True), 8)
                                       - F.avg_pool2d(g - g.mean(1, keepdim=True), 8)).abs().mean()
        # the brightness of the scene, which the eye judges before any detail
        lo, lg = o.mean((1, 2, 3)), g.mean((1, 2, 3))
        light = torch.log(lo + 0.02) - torch.log(lg + 0.02)
        loss = loss + mix["light"] * light.abs().mean() + OVER_WEIGHT * F.relu(light).mean()
        # more light in never gives a darker picture out
        loss = loss + ORDER_WEIGHT * F.relu(light[:crops] - light[crops:] + ORDER_MARGIN).mean()
        # a gain map without blotches in flat areas (edges stay: an absolute difference)
        lgain = net.MAX_LOG_GAIN * torch.sigmoid(c[:, :1])
        loss = loss + SMOOTH_WEIGHT * ((lgain[:, :, 1:] - lgain[:, :, :-1]).abs().mean()
                                       + (lgain[:, :, :, 1:] - lgain[:, :, :, :-1]).abs().mean())
        sat, hue = colour_losses(o, g)
        loss = loss + mix["sat"] * sat + HUE_WEIGHT * hue
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        running += loss.item()
        if (it + 1) % 20 == 0:
            log("%s %d/%d loss %.4f  %.0fs" % (name, it + 1, iters, running / 20, time.time() - start))
            running = 0.0
        if ckpt_dir and (it + 1) % CHECKPOINT_EVERY == 0:
            # a long stage can be cut short and still be judged; --stop-at rebuilds the same point
            torch.save(core.state_dict(), os.path.join(ckpt_dir, "%s_%d.pt" % (name, it + 1)))
        if stop_at and it + 1 == stop_at:
            log("%s stopped at %d" % (name, stop_at))
            break


def validate(core, log, name):
    """Mean PSNR of the network alone on data/val at a few exposures (for trials only)."""
    core.eval()
    res = []
    for f in sorted(glob.glob(os.path.join(ROOT, "data/val/*.jpg"))):
        clean = cv2.resize(cv2.cvtColor(cv2.imread(f), cv2.COLOR_BGR2RGB), (1024, 1024),
                           interpolation=cv2.INTER_CUBIC)
        for i, e in enumerate(VAL_EXPOSURES):
            if e > 0:
                dark = sensor.nv21_round_trip(sensor.darken(clean, e, np.random.default_rng(i)))
            else:  # a 1536-pixel shot at 0.08 reduced to the network's size
                big = cv2.resize(clean, (1536, 1536), interpolation=cv2.INTER_CUBIC)
                shot = sensor.nv21_round_trip(sensor.darken(big, 0.08, np.random.default_rng(i)))
                dark = cv2.resize(shot, (1024, 1024), interpolation=cv2.INTER_AREA)
            with torch.no_grad():
                y = net.from_s2d(core(net.to_s2d(to_tensor([dark])))).clamp(0, 1)
            o = np.rint(y[0].permute(1, 2, 0).numpy() * 255.0)
            mse = np.mean((o - clean.astype(np.float64)) ** 2)
            res.append((e, 10 * np.log10(255.0 ** 2 / mse), o.mean() / clean.mean()))
    core.train()
    for e in VAL_EXPOSURES:
        sel = [r for r in res if r[0] == e]
        log("val %s exposure %.2f PSNR %.2f light ratio %.3f" % (
            name, e, np.mean([r[1] for r in sel]), np.mean([r[2] for r in sel])))
    log("val %s all PSNR %.2f" % (name, np.mean([r[1] for r in res if r[0] > 0])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(ROOT, "models"))
    ap.add_argument("--scale", type=float, default=1.0, help="iteration multiplier (trials only)")
    ap.add_argument("--stage", choices=list(STAGES), help="one stage only (default: all, in order)")
    ap.add_argument("--val", action="store_true", help="score each stage on data/val (trials)")
    ap.add_argument("--init", help="base checkpoint for a tuning stage (default: OUT/base.pt)")
    ap.add_argument("--stop-at", type=int, help="end the resume or polish stage after this many iterations "
                    "(its rate schedule unchanged)")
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

    log("threads %d seed %d images %d stages %s saturation %g hue %g" % (
        THREADS, SEED, len(files), json.dumps(STAGES), SAT_WEIGHT, HUE_WEIGHT))
    if a.stage in MIX:
        log("%s batches %s" % (a.stage, json.dumps(MIX[a.stage])))
    core = net.Core()
    if a.stage in ("resume", "polish"):
        core.load_state_dict(torch.load(a.init))
        train_stage(core, a.stage, images, rng, log, a.out, a.stop_at)
        base = os.path.join(a.out, "base.pt")
        torch.save(core.state_dict(), base)
        if a.val:
            validate(core, log, a.stage)
        return
    elif a.stage in (None, "base"):
        train_stage(core, "base", images, rng, log)
        torch.save(core.state_dict(), os.path.join(a.out, "base.pt"))
        if a.val:
            validate(core, log, "base")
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
        if a.val:
            validate(core, log, slot)
    log("MACs per frame %d, parameters %d" % (net.macs_per_frame(core), sum(p.numel() for p in core.parameters())))


if __name__ == "__main__":
    main()
