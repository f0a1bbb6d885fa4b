"""The enhancement network: a coarse gain map from a small U-Net on 8 x 8 blocks, applied in
linear light, then a full-resolution residual that removes the noise the gain brought up.

Everything runs on the 2 x 2 space-to-depth picture (12 channels at 512 x 512, channel =
(dy*2+dx)*3+c). The 1024 x 1024 form wraps the same core between two exact, fixed
rearrangements (a 2 x 2 stride-2 convolution and its transpose with one-hot weights), so both
forms compute the same numbers.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

EPS = 1e-4
GAMMA = 2.2
MAX_LOG_GAIN = 5.0  # gains from 1 to about 150


def conv(cin, cout, stride=1):
    return nn.Conv2d(cin, cout, 3, stride, 1)


class Core(nn.Module):
    def __init__(self):
        super().__init__()
        self.e1 = conv(15, 16)
        self.e2 = conv(16, 24, 2)
        self.e3 = conv(24, 24, 2)
        self.e4 = conv(24, 24, 2)
        self.d4 = nn.Conv2d(48, 24, 1)
        self.d3 = conv(24, 24)
        self.d2 = conv(24, 16)
        self.d1 = conv(16, 16)
        self.gain = nn.Conv2d(16, 1, 3, 1, 1)
        self.ctx = nn.Conv2d(16, 4, 1)
        self.f1 = conv(16, 16)
        self.f2dw = nn.Conv2d(16, 16, 3, 1, 1, groups=16)
        self.f2pw = nn.Conv2d(16, 16, 1)
        self.f3 = conv(16, 12)
        nn.init.zeros_(self.f3.weight)
        nn.init.zeros_(self.f3.bias)
        # fixed weights as buffers, so the export keeps them as constants
        self.register_buffer("nw", neighbour_weight())
        self.register_buffer("cw", colour_mean_weight())

    def context(self, x):
        """Log gain and context features at 1/4 of the space-to-depth size."""
        a = torch.cat([F.avg_pool2d(x, 4), noise_level(x, self.nw, self.cw)], 1)
        e1 = F.relu(self.e1(a))
        e2 = F.relu(self.e2(e1))
        e3 = F.relu(self.e3(e2))
        e4 = F.relu(self.e4(e3))
        g = F.adaptive_avg_pool2d(e4, 1)
        g = F.interpolate(g, size=e4.shape[2:], mode="nearest")
        d = F.relu(self.d4(torch.cat([e4, g], 1)))
        d = F.relu(self.d3(F.interpolate(d, scale_factor=2.0, mode="nearest") + e3))
        d = F.relu(self.d2(F.interpolate(d, scale_factor=2.0, mode="nearest") + e2))
        d = F.relu(self.d1(F.interpolate(d, scale_factor=2.0, mode="nearest") + e1))
        return torch.cat([self.gain(d), self.ctx(d)], 1)

    def detail(self, x, c):
        """x: space-to-depth picture, c: its context (4x smaller)."""
        return self.detail_from_context(x, F.interpolate(c, scale_factor=4.0, mode="bilinear",
                                                         align_corners=False))

    def detail_from_context(self, x, c):
        """The same on the enlarged context, so a training crop can take any matching part."""
        log_gain = MAX_LOG_GAIN * torch.sigmoid(c[:, :1])
        lin = torch.exp(GAMMA * torch.log(x + EPS))
        lifted = lin * torch.cat([torch.exp(log_gain)] * 12, 1)
        s = torch.exp(torch.log(lifted + EPS) * (1.0 / GAMMA))
        f = F.relu(self.f1(torch.cat([s, c[:, 1:]], 1)))
        f = F.relu(self.f2pw(self.f2dw(f)))
        return s + self.f3(f)

    def forward(self, x):
        return self.detail(x, self.context(x))


def neighbour_weight():
    """Per colour, the mean square of the four differences between neighbouring pixels of each
    2 x 2 block is taken from these twelve differences."""
    w = torch.zeros(12, 12, 1, 1)
    pairs = ((0, 1), (2, 3), (0, 2), (1, 3))  # positions dy*2+dx: two across, two down
    for k, (p, q) in enumerate(pairs):
        for c in range(3):
            w[k * 3 + c, p * 3 + c] = 1.0
            w[k * 3 + c, q * 3 + c] = -1.0
    return w


def colour_mean_weight():
    w = torch.zeros(3, 12, 1, 1)
    for k in range(4):
        for c in range(3):
            w[c, k * 3 + c] = 0.25
    return w


def noise_level(x, nw, cw):
    """The log of each colour's pixel-to-pixel variance per 8 x 8 block: shot noise grows with the
    square root of the light, so this tells a dim scene from a dark exposure of a bright one."""
    d = F.conv2d(x, nw)
    v = F.avg_pool2d(F.conv2d(d * d, cw), 4)
    return 0.2 * torch.log(v + 1e-6) + 1.5


def s2d_weight():
    w = torch.zeros(12, 3, 2, 2)
    for dy in range(2):
        for dx in range(2):
            for c in range(3):
                w[(dy * 2 + dx) * 3 + c, c, dy, dx] = 1.0
    return w


class Full(nn.Module):
    """The 1 x 3 x 1024 x 1024 form around the same core."""

    def __init__(self, core):
        super().__init__()
        self.core = core
        self.register_buffer("w", s2d_weight())

    def forward(self, x):
        y = self.core(F.conv2d(x, self.w, stride=2))
        return F.conv_transpose2d(y, self.w, stride=2)


def to_s2d(x):
    return F.conv2d(x, s2d_weight().to(x), stride=2)


def from_s2d(y):
    return F.conv_transpose2d(y, s2d_weight().to(y), stride=2)


def macs_per_frame(core):
    """Multiply-accumulates of one 1024 x 1024 frame (convolutions only)."""
    total = 0
    total += 512 * 512 * 12 * 12 + 512 * 512 * 3 * 12  # the fixed noise-level differences
    sizes = {"e1": 128, "e2": 64, "e3": 32, "e4": 16, "d4": 16, "d3": 32, "d2": 64, "d1": 128,
             "gain": 128, "ctx": 128, "f1": 512, "f2dw": 512, "f2pw": 512, "f3": 512}
    for name, side in sizes.items():
        m = getattr(core, name)
        k = m.weight.shape[1] * m.weight.shape[2] * m.weight.shape[3]
        total += side * side * m.weight.shape[0] * k
    return total


def export(core, path, space2depth):
    core.eval()
    if space2depth:
        model, dummy, names = core, torch.zeros(1, 12, 512, 512), "input"
    else:
        model, dummy = Full(core).eval(), torch.zeros(1, 3, 1024, 1024)
    with torch.no_grad():
        torch.onnx.export(model, dummy, path, opset_version=11, input_names=["input"],
                          output_names=["output"], do_constant_folding=True)
