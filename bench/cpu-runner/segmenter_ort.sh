#!/usr/bin/env bash
# The network of segmenter_bench beside ONNX Runtime's CPU provider, in interleaved rounds:
# ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3 beside
# it at 4. Prints the median ms per inference of each and the speed ratios (ONNX Runtime's
# time / ours: 1.0 is as fast).
#
#   bench/cpu-runner/segmenter_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The model is written from the ops segmenter_bench dumps (ops.txt, one op a line) as a
# training framework exports U^2-Net with its batch normalization folded: Conv with bias,
# Relu, MaxPool with ceil_mode, Resize (linear, pytorch_half_pixel, by sizes), Concat on
# the channels, Add and Sigmoid. The peer is installed when missing (ort_peer.sh):
# onnxruntime-node in BUILD_DIR/ortpeer, or in the folder ORT_PEER_DIR names, and
# python3-onnx. Set ORT_TASKSET to a CPU list (e.g. 0-3) to pin both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-5}
source "$(dirname "${BASH_SOURCE[0]}")/ort_peer.sh"

ort_peer_run segmenter_bench "$BUILD_DIR" "$ROUNDS" "$RUNS" 1,3,256,256 0.8 0.8 <<'PY'
channels = {"input": 3}
sizes = {"input": 256}
for line in open(f"{d}/ops.txt"):
    op, name, *args = line.split()
    if op == "conv":
        src, k, dil = args[0], int(args[1]), int(args[2])
        w = load(f"{name}_w", (-1, k, k, channels[src])).transpose(0, 3, 1, 2)  # [oc][kh][kw][ic] -> OIHW
        inits += [numpy_helper.from_array(np.ascontiguousarray(w), f"{name}_w"),
                  numpy_helper.from_array(load(f"{name}_b", (-1,)), f"{name}_b")]
        pad = dil * (k // 2)
        nodes.append(helper.make_node("Conv", [src, f"{name}_w", f"{name}_b"], [name], kernel_shape=[k, k],
                                      pads=[pad] * 4, dilations=[dil, dil], strides=[1, 1]))
        channels[name], sizes[name] = w.shape[0], sizes[src]
    elif op in ("relu", "sigmoid"):
        nodes.append(helper.make_node(op.capitalize(), [args[0]], [name]))
        channels[name], sizes[name] = channels[args[0]], sizes[args[0]]
    elif op == "pool":
        nodes.append(helper.make_node("MaxPool", [args[0]], [name], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1))
        channels[name], sizes[name] = channels[args[0]], (sizes[args[0]] + 1) // 2
    elif op == "resize":
        size = sizes[args[0]] * int(args[1])
        inits.append(numpy_helper.from_array(np.array([1, channels[args[0]], size, size], np.int64), f"{name}_sizes"))
        nodes.append(helper.make_node("Resize", [args[0], "", "", f"{name}_sizes"], [name], mode="linear",
                                      coordinate_transformation_mode="pytorch_half_pixel"))
        channels[name], sizes[name] = channels[args[0]], size
    elif op == "concat":
        nodes.append(helper.make_node("Concat", args, [name], axis=1))
        channels[name], sizes[name] = sum(channels[a] for a in args), sizes[args[0]]
    elif op == "add":
        nodes.append(helper.make_node("Add", args, [name]))
        channels[name], sizes[name] = channels[args[0]], sizes[args[0]]
    else:
        raise SystemExit(f"unknown op {op} in ops.txt")
finish_output("segmenter_bench", name, [1, 1, 256, 256])
PY
