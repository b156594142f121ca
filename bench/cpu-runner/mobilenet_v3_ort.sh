#!/usr/bin/env bash
# The network of mobilenet_v3_bench beside ONNX Runtime's CPU provider, in interleaved
# rounds: ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3
# beside it at 4. Prints the median ms per inference of each and the speed ratios (ONNX
# Runtime's time / ours: 1.0 is as fast).
#
#   bench/cpu-runner/mobilenet_v3_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The ONNX model is written as a training framework exports it: Conv without bias then
# BatchNormalization, each hard-swish as Add 3, Clip 0..6, Mul by the input, Div 6, the
# squeeze-and-excitation gate as HardSigmoid (alpha 1/6, beta 0.5), the linear layer as Gemm
# with transB, then Softmax. The peer is installed when missing (ort_peer.sh): onnxruntime-node
# in BUILD_DIR/ortpeer, or in the folder ORT_PEER_DIR names, and python3-onnx. Set
# ORT_TASKSET to a CPU list (e.g. 0-3) to pin both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-20}
source "$(dirname "${BASH_SOURCE[0]}")/ort_peer.sh"

ort_peer_run mobilenet_v3_bench "$BUILD_DIR" "$ROUNDS" "$RUNS" 1,3,48,192 0.6 0.6 <<'PY'
# kernel, expansion, output channels, squeeze-and-excitation, hard-swish, stride in the
# height: as mobilenet_v3_bench.cpp's kBlocks.
blocks = [(3, 8, 8, True, False, 2), (3, 24, 8, False, False, 2), (3, 32, 8, False, False, 1),
          (5, 32, 16, True, True, 2), (5, 88, 16, True, True, 1), (5, 88, 16, True, True, 1),
          (5, 40, 16, True, True, 1), (5, 48, 16, True, True, 1), (5, 104, 32, True, True, 2),
          (5, 200, 32, True, True, 1), (5, 200, 32, True, True, 1)]
scalar = lambda name, v: inits.append(numpy_helper.from_array(np.array(v, dtype=np.float32), name))
scalar("zero", 0.0)
scalar("six_max", 6.0)


def conv(name, x, ic, oc, k, strides, depthwise, bias):
    if depthwise:
        w = load(f"{name}_w", (1, k, k, oc)).transpose(3, 0, 1, 2)  # [1][kh][kw][c] -> [c][1][kh][kw]
    else:
        w = load(f"{name}_w", (oc, k, k, ic)).transpose(0, 3, 1, 2)  # [oc][kh][kw][ic] -> OIHW
    inits.append(numpy_helper.from_array(np.ascontiguousarray(w), f"{name}_w"))
    ins = [x, f"{name}_w"]
    if bias:
        inits.append(numpy_helper.from_array(load(f"{name}_b", (oc,)), f"{name}_b"))
        ins.append(f"{name}_b")
    nodes.append(helper.make_node("Conv", ins, [name], kernel_shape=[k, k], pads=[k // 2] * 4,
                                  strides=strides, group=oc if depthwise else 1))
    return name


def bn(name, x, c):
    for p in ("gamma", "beta", "mean", "var"):
        inits.append(numpy_helper.from_array(load(f"{name}_bn_{p}", (c,)), f"{name}_bn_{p}"))
    nodes.append(helper.make_node("BatchNormalization", [x] + [f"{name}_bn_{p}" for p in ("gamma", "beta", "mean", "var")],
                                  [f"{name}_bn"], epsilon=1e-5))
    return f"{name}_bn"


def hswish(name, x):
    scalar(f"{name}_three", [3.0])
    scalar(f"{name}_six", [6.0])
    nodes.append(helper.make_node("Add", [x, f"{name}_three"], [f"{name}_add"]))
    nodes.append(helper.make_node("Clip", [f"{name}_add", "zero", "six_max"], [f"{name}_clip"]))
    nodes.append(helper.make_node("Mul", [x, f"{name}_clip"], [f"{name}_mul"]))
    nodes.append(helper.make_node("Div", [f"{name}_mul", f"{name}_six"], [name]))
    return name


def act(name, x, hard):
    if hard:
        return hswish(name, x)
    nodes.append(helper.make_node("Relu", [x], [name]))
    return name


def conv_bn(name, x, ic, oc, k, strides, depthwise, activation):
    x = bn(name, conv(name, x, ic, oc, k, strides, depthwise, False), oc)
    return x if activation == 0 else act(f"{name}_act", x, activation == 2)


def squeeze_excite(name, x, c):
    nodes.append(helper.make_node("GlobalAveragePool", [x], [f"{name}_pool"]))
    s = conv(f"{name}1", f"{name}_pool", c, c // 4, 1, [1, 1], False, True)
    nodes.append(helper.make_node("Relu", [s], [f"{name}_relu"]))
    s = conv(f"{name}2", f"{name}_relu", c // 4, c, 1, [1, 1], False, True)
    nodes.append(helper.make_node("HardSigmoid", [s], [f"{name}_gate"], alpha=1.0 / 6.0, beta=0.5))
    nodes.append(helper.make_node("Mul", [x, f"{name}_gate"], [f"{name}_scale"]))
    return f"{name}_scale"


c = 8
x = conv_bn("stem", x, 3, c, 3, [2, 2], False, 2)
for i, (k, e, o, se, hard, stride) in enumerate(blocks):
    name, block_in, a = f"b{i}", x, 2 if hard else 1
    x = conv_bn(f"{name}_expand", x, c, e, 1, [1, 1], False, a)
    x = conv_bn(f"{name}_dw", x, e, e, k, [stride, 1], True, a)
    if se:
        x = squeeze_excite(f"{name}_se", x, e)
    x = conv_bn(f"{name}_project", x, e, o, 1, [1, 1], False, 0)
    if stride == 1 and c == o:
        nodes.append(helper.make_node("Add", [x, block_in], [f"{name}_add"]))
        x = f"{name}_add"
    c = o
x = conv_bn("last", x, c, 200, 1, [1, 1], False, 2)
nodes.append(helper.make_node("MaxPool", [x], ["last_pool"], kernel_shape=[2, 2], strides=[2, 2]))
nodes.append(helper.make_node("GlobalAveragePool", ["last_pool"], ["pool"]))
nodes.append(helper.make_node("Flatten", ["pool"], ["flat"], axis=1))
inits += [numpy_helper.from_array(load("fc_w", (2, 200)), "fc_w"), numpy_helper.from_array(load("fc_b", (2,)), "fc_b")]
nodes.append(helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["logits"], transB=1))
nodes.append(helper.make_node("Softmax", ["logits"], ["output"], axis=-1))
save_model("mobilenet_v3_bench", [1, 2])
PY
