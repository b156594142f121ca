#!/usr/bin/env bash
# The head of dense_head_bench beside ONNX Runtime's CPU provider, in interleaved rounds:
# ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3 beside
# it at 4. Prints the median ms per inference of each and the speed ratios (ONNX Runtime's
# time / ours: 1.0 is as fast).
#
#   bench/cpu-runner/dense_head_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The model is what a linear-layer stack exports: Reshape, three Gemm with transB=1 (the
# weights [out][in]) and a bias, Relu after the first two, Reshape, Softmax. The peer is
# installed when missing (ort_peer.sh). Set ORT_TASKSET to a CPU list (e.g. 0-3) to pin
# both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-200}
source "$(dirname "${BASH_SOURCE[0]}")/ort_peer.sh"

ort_peer_run dense_head_bench "$BUILD_DIR" "$ROUNDS" "$RUNS" 1,16,96 1.0 - <<'PY'
widths = [96, 96, 96, 10]
inits.append(numpy_helper.from_array(np.array([16, 96], dtype=np.int64), "rows_shape"))
nodes.append(helper.make_node("Reshape", [x, "rows_shape"], ["rows"]))
x = "rows"
for l in range(3):
    i, o = widths[l], widths[l + 1]
    inits += [numpy_helper.from_array(load(f"fc{l}_w", (o, i)), f"fc{l}_w"),
              numpy_helper.from_array(load(f"fc{l}_b", (o,)), f"fc{l}_b")]
    nodes.append(helper.make_node("Gemm", [x, f"fc{l}_w", f"fc{l}_b"], [f"fc{l}"], transB=1))
    x = f"fc{l}"
    if l < 2:
        nodes.append(helper.make_node("Relu", [x], [x + "_relu"]))
        x = x + "_relu"
inits.append(numpy_helper.from_array(np.array([1, 16, 10], dtype=np.int64), "logits_shape"))
nodes.append(helper.make_node("Reshape", [x, "logits_shape"], ["logits"]))
nodes.append(helper.make_node("Softmax", ["logits"], ["probs"], axis=-1))
finish_plain("dense_head_bench", [1, 16, 10])
PY
