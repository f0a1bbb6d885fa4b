#!/usr/bin/python3
"""Writes the reference low-light enhancers (ONNX) used by the host inference stand-in.

A hand-designed curve-estimation network: the local illumination is the channels' maximum,
averaged over blocks and resized back; the curve strength is higher where that is dark, and
the curve x + a*x*(1 - x) is applied a few times. Every op is one the host runtime imports
reliably (no Clip/Min/Max inputs, no channel broadcasting, explicit kernel shapes).

  /usr/bin/python3 tools/models/gen_reference_models.py [--strength S] [--iterations N] [--out DIR]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(channels, size, block, strength, iterations, gamma):
    """channels: 3 (RGB) or 12 (2x2 space-to-depth, channel = (dy*2 + dx)*3 + c)."""
    nodes, inits = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr, dtype=np.float32), name))
        return name

    x = "input"
    # Local illumination: brightest channel (the whole 2x2 block for space-to-depth) ...
    nodes.append(helper.make_node("ReduceMax", [x], ["lmax"], axes=[1], keepdims=1))
    # ... averaged over blocks, smoothed across block borders, and resized back bilinearly.
    nodes.append(helper.make_node("AveragePool", ["lmax"], ["lpool"],
                                  kernel_shape=[block, block], strides=[block, block]))
    nodes.append(helper.make_node("AveragePool", ["lpool"], ["lsmooth"], kernel_shape=[3, 3],
                                  strides=[1, 1], pads=[1, 1, 1, 1],
                                  count_include_pad=0))
    const("roi", np.zeros([0]))
    const("scales", [1.0, 1.0, float(block), float(block)])
    nodes.append(helper.make_node("Resize", ["lsmooth", "roi", "scales"], ["illum"],
                                  mode="linear", coordinate_transformation_mode="half_pixel"))
    # Darkness d = 1 - illum (a 1x1 convolution: weight -1, bias 1), strength a = s * d^gamma
    # (gamma 2 by default: squares keep bright areas almost untouched).
    nodes.append(helper.make_node("Conv", ["illum", const("w_dark", [[[[-1.0]]]]),
                                           const("b_dark", [1.0])], ["dark"],
                                  kernel_shape=[1, 1]))
    a = "dark"
    for i in range(1, gamma):
        nodes.append(helper.make_node("Mul", [a, "dark"], [f"dark_p{i}"]))
        a = f"dark_p{i}"
    # Spread to every channel with a 1x1 convolution (weights s) rather than broadcasting.
    nodes.append(helper.make_node("Conv", [a, const("w_alpha", np.full([channels, 1, 1, 1],
                                                                       strength)),
                                           const("b_alpha", np.zeros([channels]))], ["alpha"],
                                  kernel_shape=[1, 1]))
    w_inv = const("w_inv", -np.ones([channels, 1, 1, 1]))
    b_inv = const("b_inv", np.ones([channels]))
    cur = x
    for k in range(iterations):
        # x + a * x * (1 - x); 1 - x as a depthwise 1x1 convolution.
        nodes.append(helper.make_node("Conv", [cur, w_inv, b_inv], [f"inv{k}"],
                                      kernel_shape=[1, 1], group=channels))
        nodes.append(helper.make_node("Mul", [cur, f"inv{k}"], [f"xx{k}"]))
        nodes.append(helper.make_node("Mul", ["alpha", f"xx{k}"], [f"axx{k}"]))
        out = "output" if k == iterations - 1 else f"x{k + 1}"
        nodes.append(helper.make_node("Add", [cur, f"axx{k}"], [out]))
        cur = out
    shape = [1, channels, size, size]
    graph = helper.make_graph(
        nodes, "lowlight_curve_enhance",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                              producer_name="tarn-reference")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--strength", type=float, default=0.8,
                    help="curve strength where fully dark, 0..1 (keeps output in 0..1)")
    ap.add_argument("--iterations", type=int, default=4)
    ap.add_argument("--gamma", type=int, default=2, help="power of the darkness term")
    ap.add_argument("--block", type=int, default=32,
                    help="illumination block in full-resolution pixels")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                  "models"))
    args = ap.parse_args()
    if not 0.0 <= args.strength <= 1.0 or args.iterations < 1 or args.gamma < 1:
        ap.error("strength must be in 0..1, iterations and gamma at least 1")
    os.makedirs(args.out, exist_ok=True)
    for name, channels, size, block in (
            ("lowlight_enhance_1024.onnx", 3, 1024, args.block),
            ("lowlight_enhance_s2d_512.onnx", 12, 512, args.block // 2)):
        model = build(channels, size, block, args.strength, args.iterations, args.gamma)
        path = os.path.join(args.out, name)
        onnx.save(model, path)
        print(f"{os.path.normpath(path)}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
