"""The lift test's scene, noisy dark frames and bounds in Python, to judge a checkpoint in seconds.

    /usr/bin/python3 lift_check.py NET_PY_FOLDER CHECKPOINT.pt...

Each checkpoint is used as both slots: the high-ISO bounds at 0.08 / 0.14, the low-ISO ones at
0.03 / 0.05. The C++ test (through the inference stand-in) stays the judge.
"""
import sys, os, numpy as np, torch, cv2
sys.path.insert(0, sys.argv[1])  # folder of net.py
import net
K = 1024
def clean_scene():
    y, x = np.mgrid[0:K, 0:K].astype(np.float64)
    dx, dy = x - 512.0, y - 420.0
    face = dx * dx + dy * dy < 200.0 * 200.0
    base = np.where(face, 170.0, np.where(y < 600, 200.0 - y * 0.1, 60.0 + (x % 64)))
    out = np.zeros((K, K, 3), np.uint8)
    for c in range(3):
        tint = np.where(face, [1.0, 0.78, 0.66][c], [0.9, 0.95, 1.0][c])
        v = base * tint + ((x.astype(np.int64) * 7 + y.astype(np.int64) * 13 + c * 5) % 11) - 5
        out[..., c] = np.clip(v, 0, 255).astype(np.uint8)
    return out
def s2l(v): return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
def l2s(v): return np.where(v <= 0.0031308, v * 12.92, 1.055 * np.power(v, 1 / 2.4) - 0.055)
_U = None
def uniforms(n):
    global _U
    if _U is None or len(_U) < n:
        with np.errstate(over="ignore"):
            k = np.arange(1, n + 1, dtype=np.uint64)
            z = np.uint64(22) + k * np.uint64(0x9e3779b97f4a7c15)
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xbf58476d1ce4e5b9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94d049bb133111eb)
            _U = ((z ^ (z >> np.uint64(31))) >> np.uint64(11)).astype(np.float64) / 9007199254740992.0
    return _U[:n]
def darkened(clean, e):
    flat = clean.reshape(-1)
    el = s2l(flat / 255.0) * e * 4000.0
    u = uniforms(flat.size * 12).reshape(-1, 12)
    acc = np.full(flat.size, -6.0)  # summed in the test's order
    for k in range(12): acc = acc + u[:, k]
    shot = el + acc * np.sqrt(el + 9.0)
    v = 255.0 * l2s(np.clip(shot / 4000.0, 0, 1))
    return np.floor(v + 0.5).astype(np.uint8).reshape(clean.shape)
def run(core, img):
    x = torch.from_numpy(img).permute(2, 0, 1)[None].float() / 255.0
    with torch.no_grad():
        y = net.from_s2d(core(net.to_s2d(x))).clamp(0, 1)
    return np.rint(y[0].permute(1, 2, 0).numpy() * 255.0)
if __name__ == "__main__":
    torch.set_num_threads(2)
    clean = clean_scene(); cm = clean.mean()
    cache = {}
    for ck in sys.argv[2:]:
        core = net.Core(); core.load_state_dict(torch.load(ck)); core.eval()
        res = []
        for lo, hi, tag in ((0.08, 0.14, "high"), (0.03, 0.05, "low")):
            ms = []; hue = True
            for e in (lo, hi):
                if e not in cache: cache[e] = darkened(clean, e)
                out = run(core, cache[e]); ms.append(out.mean())
                p = out[420, 512]
                hue = hue and p[0] > p[1] > p[2] and out.mean() > 2.5 * cache[e].mean()
            ok = ms[0] > 0.85 * cm and ms[0] < 1.15 * cm and ms[1] >= ms[0] and hue
            res.append("%s %.1f %.1f %s" % (tag, ms[0], ms[1], "ok" if ok else "FAIL"))
        print(os.path.basename(ck), "clean %.1f" % cm, " | ".join(res), flush=True)
