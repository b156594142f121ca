#!/usr/bin/env bash
# The network of mobilenet_bench beside ONNX Runtime's CPU provider, in interleaved rounds:
# ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3 beside
# it at 4. Prints the median ms per inference of each and the speed ratios (ONNX Runtime's
# time / ours: 1.0 is as fast), the minimum, median and maximum of the four-thread rounds'
# medians with how far a round's median lies above its fastest run, and our wake-ups
# through the kernel per inference.
#
#   bench/cpu-runner/mobilenet_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The peer is installed when missing (ort_peer.sh): onnxruntime-node in BUILD_DIR/ortpeer,
# or in the folder ORT_PEER_DIR names, and python3-onnx, which writes the same network (the
# weights mobilenet_bench dumps) as an ONNX model. Set ORT_TASKSET to a CPU list (e.g. 0-3)
# to pin both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-20}
source "$(dirname "${BASH_SOURCE[0]}")/ort_peer.sh"

ort_peer_run mobilenet_bench "$BUILD_DIR" "$ROUNDS" "$RUNS" 1,32,112,112 0.7 0.7 <<'PY'
strides = [1, 2, 1, 2, 1, 2]
channels = [32, 64, 128, 128, 256, 256, 512]
for b in range(6):
    c, oc = channels[b], channels[b + 1]
    dw = load(f"dw{b}_w", (1, 3, 3, c)).transpose(3, 0, 1, 2)  # [1][kh][kw][c] -> [c][1][kh][kw]
    pw = load(f"pw{b}_w", (oc, 1, 1, c)).transpose(0, 3, 1, 2)  # [oc][1][1][ic] -> OIHW
    inits += [numpy_helper.from_array(np.ascontiguousarray(dw), f"dw{b}_w"),
              numpy_helper.from_array(load(f"dw{b}_b", (c,)), f"dw{b}_b"),
              numpy_helper.from_array(np.ascontiguousarray(pw), f"pw{b}_w"),
              numpy_helper.from_array(load(f"pw{b}_b", (oc,)), f"pw{b}_b")]
    nodes.append(helper.make_node("Conv", [x, f"dw{b}_w", f"dw{b}_b"], [f"dw{b}"], kernel_shape=[3, 3],
                                  pads=[1, 1, 1, 1], strides=[strides[b]] * 2, group=c))
    nodes.append(helper.make_node("Relu", [f"dw{b}"], [f"dw{b}_relu"]))
    nodes.append(helper.make_node("Conv", [f"dw{b}_relu", f"pw{b}_w", f"pw{b}_b"], [f"pw{b}"], kernel_shape=[1, 1]))
    nodes.append(helper.make_node("Relu", [f"pw{b}"], [f"pw{b}_relu"]))
    x = f"pw{b}_relu"
finish("mobilenet_bench", x, 512, 1000)
PY
