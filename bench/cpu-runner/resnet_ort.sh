#!/usr/bin/env bash
# The network of resnet_bench beside ONNX Runtime's CPU provider, in interleaved rounds:
# ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3 beside
# it at 4. Prints the median ms per inference of each and the speed ratios (ONNX Runtime's
# time / ours: 1.0 is as fast), the minimum, median and maximum of the four-thread rounds'
# medians with how far a round's median lies above its fastest run, and our wake-ups
# through the kernel per inference.
#
#   bench/cpu-runner/resnet_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The peer is installed when missing (ort_peer.sh): onnxruntime-node in BUILD_DIR/ortpeer,
# or in the folder ORT_PEER_DIR names, and python3-onnx, which writes the same network (the
# weights resnet_bench dumps) as an ONNX model. Set ORT_TASKSET to a CPU list (e.g. 0-3)
# to pin both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-20}
source "$(dirname "${BASH_SOURCE[0]}")/ort_peer.sh"

# The goals by the widest vectors the processor has: its direct convolution differs.
GOAL1=0.85
grep -qw avx512f /proc/cpuinfo && GOAL1=0.9

ort_peer_run resnet_bench "$BUILD_DIR" "$ROUNDS" "$RUNS" 1,64,56,56 "$GOAL1" 0.9 <<'PY'
for b in range(4):
    block_in = x
    for l in (1, 2):
        name = f"conv{b}_{l}"
        w = load(f"{name}_w", (64, 3, 3, 64)).transpose(0, 3, 1, 2)  # [oc][kh][kw][ic] -> OIHW
        inits += [numpy_helper.from_array(np.ascontiguousarray(w), f"{name}_w"),
                  numpy_helper.from_array(load(f"{name}_b", (64,)), f"{name}_b")]
        nodes.append(helper.make_node("Conv", [x, f"{name}_w", f"{name}_b"], [name], kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1]))
        x = name
        if l == 1:
            nodes.append(helper.make_node("Relu", [x], [name + "_relu"]))
            x = name + "_relu"
    nodes.append(helper.make_node("Add", [x, block_in], [f"block{b}_add"]))
    nodes.append(helper.make_node("Relu", [f"block{b}_add"], [f"block{b}"]))
    x = f"block{b}"
finish("resnet_bench", x, 64, 1000)
PY
