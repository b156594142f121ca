#!/usr/bin/env bash
# The network of resnet_bench beside ONNX Runtime's CPU provider, in interleaved rounds:
# ours in run mode 0 beside ONNX Runtime at 1 intra-op thread, ours in run mode 3 beside
# it at 4. Prints the median ms per inference of each and the speed ratios (ONNX Runtime's
# time / ours: 1.0 is as fast).
#
#   bench/cpu-runner/resnet_ort.sh [BUILD_DIR] [ROUNDS] [RUNS]
#
# The peer is installed when missing: the npm package onnxruntime-node (with
# --ignore-scripts; it ships its native library) in BUILD_DIR/ortpeer, or in the folder
# ORT_PEER_DIR names, and Debian's python3-onnx, which writes the same network (the weights
# resnet_bench dumps) as an ONNX model. Neither is a dependency of the project;
# the tests never run this. Set ORT_TASKSET to a CPU list (e.g. 0-3) to pin both programs.
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${2:-5}
RUNS=${3:-20}
PEER_DIR=${ORT_PEER_DIR:-$BUILD_DIR/ortpeer}
BENCH="$BUILD_DIR/bench/resnet_bench"
[ -x "$BENCH" ] || { echo "build resnet_bench first: $BENCH" >&2; exit 1; }

if [ ! -d "$PEER_DIR/node_modules/onnxruntime-node" ]; then
  mkdir -p "$PEER_DIR"
  (cd "$PEER_DIR" && npm install --ignore-scripts --no-audit --no-fund onnxruntime-node >/dev/null)
fi
# Absolute, for node's module path.
PEER_DIR=$(cd "$PEER_DIR" && pwd)
if ! /usr/bin/python3 -c "import onnx" 2>/dev/null; then
  apt-get install -y python3-onnx >/dev/null || { apt-get update >/dev/null && apt-get install -y python3-onnx >/dev/null; }
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PIN=()
[ -n "${ORT_TASKSET:-}" ] && PIN=(taskset -c "$ORT_TASKSET")

"${PIN[@]}" "$BENCH" --modes 0 --runs 1 --rounds 1 --quiet --dump "$WORK" >/dev/null

/usr/bin/python3 - "$WORK" <<'PY'
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

d = sys.argv[1]
load = lambda name, shape: np.fromfile(f"{d}/{name}.bin", dtype=np.float32).reshape(shape)
nodes, inits = [], []
x = "input"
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
nodes.append(helper.make_node("GlobalAveragePool", [x], ["pool"]))
nodes.append(helper.make_node("Flatten", ["pool"], ["flat"], axis=1))
inits.append(numpy_helper.from_array(load("fc_w", (64, 1000)), "fc_w"))
nodes.append(helper.make_node("MatMul", ["flat", "fc_w"], ["output"]))
graph = helper.make_graph(nodes, "resnet_bench", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 64, 56, 56])],
                          [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1000])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, f"{d}/model.onnx")
np.ascontiguousarray(load("input", (1, 56, 56, 64)).transpose(0, 3, 1, 2)).tofile(f"{d}/input_nchw.bin")
PY

cat >"$WORK/ort.js" <<'JS'
const ort = require('onnxruntime-node');
const fs = require('fs');
const [dir, threads, runs, check] = process.argv.slice(2);
const floats = (f) => { const b = fs.readFileSync(f); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
(async () => {
  const session = await ort.InferenceSession.create(`${dir}/model.onnx`, {
    executionProviders: ['cpu'], intraOpNumThreads: Number(threads), interOpNumThreads: 1,
    graphOptimizationLevel: 'all', executionMode: 'sequential' });
  const feeds = { input: new ort.Tensor('float32', floats(`${dir}/input_nchw.bin`), [1, 64, 56, 56]) };
  let out;
  for (let i = 0; i < 3; ++i) out = await session.run(feeds);
  if (check === '1') {
    const ours = floats(`${dir}/output.bin`);
    let diff = 0, scale = 0;
    for (let i = 0; i < ours.length; ++i) {
      diff = Math.max(diff, Math.abs(ours[i] - out.output.data[i]));
      scale = Math.max(scale, Math.abs(ours[i]));
    }
    console.log(`check: largest difference to our output ${diff.toExponential(2)} (largest value ${scale.toFixed(3)})`);
  }
  const ms = [];
  for (let i = 0; i < Number(runs); ++i) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  console.log(`ort ${threads} ${ms[Math.floor(ms.length / 2)].toFixed(4)}`);
})();
JS

export NODE_PATH="$PEER_DIR/node_modules"
node "$WORK/ort.js" "$WORK" 1 1 1 | grep check
echo "load before: $(uptime)"
declare -a OURS0 OURS3 ORT1 ORT4
for ((r = 0; r < ROUNDS; ++r)); do
  OURS0+=("$("${PIN[@]}" "$BENCH" --modes 0 --runs "$RUNS" --rounds 1 --quiet | awk '{print $3}')")
  ORT1+=("$("${PIN[@]}" node "$WORK/ort.js" "$WORK" 1 "$RUNS" 0 | awk '{print $3}')")
  OURS3+=("$("${PIN[@]}" "$BENCH" --modes 3 --runs "$RUNS" --rounds 1 --quiet | awk '{print $3}')")
  ORT4+=("$("${PIN[@]}" node "$WORK/ort.js" "$WORK" 4 "$RUNS" 0 | awk '{print $3}')")
done
echo "load after: $(uptime)"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
m0=$(median "${OURS0[@]}"); m3=$(median "${OURS3[@]}"); o1=$(median "${ORT1[@]}"); o4=$(median "${ORT4[@]}")
echo "rounds: ours mode 0 [${OURS0[*]}], ORT 1 thread [${ORT1[*]}], ours mode 3 [${OURS3[*]}], ORT 4 threads [${ORT4[*]}]"
# The goals by the widest vectors the processor has: its direct convolution differs.
goal1=0.85
grep -qw avx512f /proc/cpuinfo && goal1=0.9
awk -v m0="$m0" -v m3="$m3" -v o1="$o1" -v o4="$o4" -v g1="$goal1" 'BEGIN {
  printf "%-28s %10s %10s %8s\n", "", "ours ms", "ORT ms", "ORT/ours";
  printf "%-28s %10.3f %10.3f %8.2f   (goal >= %s)\n", "1 thread (run mode 0)", m0, o1, o1 / m0, g1;
  printf "%-28s %10.3f %10.3f %8.2f   (goal >= 0.8)\n", "4 threads (run mode 3)", m3, o4, o4 / m3;
}'
