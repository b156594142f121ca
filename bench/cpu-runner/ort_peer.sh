# Shared part of the scripts that time one of our network benchmarks beside ONNX Runtime's
# CPU provider (source it; it defines functions only). Neither peer package is a dependency
# of the project; the tests never run this.
#
#   ort_peer_run NAME BUILD_DIR ROUNDS RUNS SHAPE GOAL1 GOAL4 <MODEL_PY
#                             the whole comparison: BUILD_DIR/bench/NAME dumps its network,
#                             the python program MODEL_PY writes it as an ONNX model (after
#                             ort_peer_model_prelude), ort_peer_rounds times it; the peer is
#                             installed (ort_peer_install) in the folder ORT_PEER_DIR names,
#                             or BUILD_DIR/ortpeer. SHAPE is the NCHW input (e.g. 1,32,112,112)
#   ort_peer_install DIR      onnxruntime-node from npm (--ignore-scripts: it ships its
#                             native library) into DIR unless there, and Debian's python3-onnx
#                             (the model writers use it) unless importable
#   ort_peer_model_prelude    prints the start of a model writer: run as "model.py DIR SHAPE",
#                             it has numpy as np, onnx and its helpers, load(name, shape) of
#                             DIR/<name>.bin, the lists nodes and inits, x = "input", and
#                             finish(graph_name, x, channels, classes), which adds the head
#                             (global average pool, flatten, matmul by "fc_w") and saves
#                             DIR/model.onnx and the input as DIR/input_nchw.bin;
#                             save_model(graph_name, output_dims), which saves a graph whose
#                             nodes end in "output" (a writer's own head) the same way;
#                             finish_output(graph_name, x, dims), which saves a network whose
#                             output is x itself (NCHW dims), e.g. a one-channel map; and
#                             finish_plain(graph_name, output_shape), which saves a model whose
#                             input is no image (SHAPE in our layout, the input as it is)
#                             and whose last node gives the output
#   ort_peer_script FILE      writes the node program: ort.js MODEL_DIR THREADS RUNS CHECK
#                             SHAPE prints "ort <threads> <median ms> min <ms> max <ms>" and
#                             with CHECK 1 the largest difference to MODEL_DIR/output.bin
#   ort_peer_rounds BENCH JS DIR SHAPE ROUNDS RUNS GOAL1 GOAL4
#                             interleaved rounds of ours in run mode 0 beside ORT at 1
#                             thread and ours in run mode 3 beside ORT at 4, the medians and
#                             the ratios (ORT's time / ours: 1.0 is as fast), the minimum,
#                             median and maximum of the four-thread rounds' medians with how
#                             far a round's median lies above its fastest run, and our
#                             wake-ups per inference; ORT_TASKSET (a CPU list) pins both
#                             programs

ort_peer_run() {
  local name=$1 build_dir=$2 rounds=$3 runs=$4 shape=$5 goal1=$6 goal4=$7
  local bench="$build_dir/bench/$name"
  [ -x "$bench" ] || { echo "build $name first: $bench" >&2; exit 1; }
  local peer_dir=${ORT_PEER_DIR:-$build_dir/ortpeer}
  ort_peer_install "$peer_dir"
  # Absolute, for node's module path.
  peer_dir=$(cd "$peer_dir" && pwd)

  # Global: the exit trap removes it after this function has returned.
  ORT_PEER_WORK=$(mktemp -d)
  trap 'rm -rf "$ORT_PEER_WORK"' EXIT
  local work=$ORT_PEER_WORK pin=()
  [ -n "${ORT_TASKSET:-}" ] && pin=(taskset -c "$ORT_TASKSET")

  "${pin[@]}" "$bench" --modes 0 --runs 1 --rounds 1 --quiet --dump "$work" >/dev/null
  { ort_peer_model_prelude; cat; } >"$work/model.py"
  /usr/bin/python3 "$work/model.py" "$work" "$shape"

  ort_peer_script "$work/ort.js"
  export NODE_PATH="$peer_dir/node_modules"
  ort_peer_rounds "$bench" "$work/ort.js" "$work" "$shape" "$rounds" "$runs" "$goal1" "$goal4"
}

ort_peer_install() {
  local dir=$1
  if [ ! -d "$dir/node_modules/onnxruntime-node" ]; then
    mkdir -p "$dir"
    (cd "$dir" && npm install --ignore-scripts --no-audit --no-fund onnxruntime-node >/dev/null)
  fi
  if ! /usr/bin/python3 -c "import onnx" 2>/dev/null; then
    apt-get install -y python3-onnx >/dev/null || { apt-get update >/dev/null && apt-get install -y python3-onnx >/dev/null; }
  fi
}

ort_peer_model_prelude() {
  cat <<'PY'
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

d = sys.argv[1]
nchw = [int(v) for v in sys.argv[2].split(",")]
load = lambda name, shape: np.fromfile(f"{d}/{name}.bin", dtype=np.float32).reshape(shape)
nodes, inits = [], []
x = "input"


def finish(graph_name, x, channels, classes):
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["pool"]))
    nodes.append(helper.make_node("Flatten", ["pool"], ["flat"], axis=1))
    inits.append(numpy_helper.from_array(load("fc_w", (channels, classes)), "fc_w"))
    nodes.append(helper.make_node("MatMul", ["flat", "fc_w"], ["output"]))
    save_model(graph_name, [1, classes])


def write_model(graph_name, output_dims):
    graph = helper.make_graph(nodes, graph_name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, nchw)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_dims)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, f"{d}/model.onnx")


def save_model(graph_name, output_dims):
    write_model(graph_name, output_dims)
    n, c, h, w = nchw
    np.ascontiguousarray(load("input", (n, h, w, c)).transpose(0, 3, 1, 2)).tofile(f"{d}/input_nchw.bin")


def finish_output(graph_name, x, dims):
    """Saves the network whose output is x (dims; a map of one channel has our NHWC
    output.bin's order) as "output"."""
    if x != "output":
        nodes.append(helper.make_node("Identity", [x], ["output"]))
    save_model(graph_name, dims)


def finish_plain(graph_name, output_shape):
    """Saves a model whose input is no image: SHAPE is its shape in our layout too, and the
    last node's output is the model's output."""
    nodes[-1].output[0] = "output"
    write_model(graph_name, output_shape)
    load("input", tuple(nchw)).tofile(f"{d}/input_nchw.bin")
PY
}

ort_peer_script() {
  cat >"$1" <<'JS'
const ort = require('onnxruntime-node');
const fs = require('fs');
const [dir, threads, runs, check, shape] = process.argv.slice(2);
const dims = shape.split(',').map(Number);
const floats = (f) => { const b = fs.readFileSync(f); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
(async () => {
  const session = await ort.InferenceSession.create(`${dir}/model.onnx`, {
    executionProviders: ['cpu'], intraOpNumThreads: Number(threads), interOpNumThreads: 1,
    graphOptimizationLevel: 'all', executionMode: 'sequential' });
  const feeds = { input: new ort.Tensor('float32', floats(`${dir}/input_nchw.bin`), dims) };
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
  // The median as ours takes it: the mean of the middle two of an even count.
  const mid = ms.length >> 1;
  const median = ms.length % 2 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
  console.log(`ort ${threads} ${median.toFixed(4)} min ${ms[0].toFixed(4)} max ${ms[ms.length - 1].toFixed(4)}`);
})();
JS
}

ort_peer_rounds() {
  local bench=$1 js=$2 dir=$3 shape=$4 rounds=$5 runs=$6 goal1=$7 goal4=$8
  local pin=()
  [ -n "${ORT_TASKSET:-}" ] && pin=(taskset -c "$ORT_TASKSET")
  node "$js" "$dir" 1 1 1 "$shape" | grep check
  echo "load before: $(uptime)"
  # Each round's line: "<who> <m> <median> min <min> max <max> ...".
  local line0=() line3=() lineo1=() lineo4=() r
  for ((r = 0; r < rounds; ++r)); do
    line0+=("$("${pin[@]}" "$bench" --modes 0 --runs "$runs" --rounds 1 --quiet)")
    lineo1+=("$("${pin[@]}" node "$js" "$dir" 1 "$runs" 0 "$shape")")
    line3+=("$("${pin[@]}" "$bench" --modes 3 --runs "$runs" --rounds 1 --quiet)")
    lineo4+=("$("${pin[@]}" node "$js" "$dir" 4 "$runs" 0 "$shape")")
  done
  echo "load after: $(uptime)"
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
  field() { local n=$1; shift; printf '%s\n' "$@" | awk -v n="$n" '{print $n}'; }
  local ours0=() ours3=() ort1=() ort4=()
  mapfile -t ours0 < <(field 3 "${line0[@]}"); mapfile -t ours3 < <(field 3 "${line3[@]}")
  mapfile -t ort1 < <(field 3 "${lineo1[@]}"); mapfile -t ort4 < <(field 3 "${lineo4[@]}")
  local m0 m3 o1 o4
  m0=$(median "${ours0[@]}"); m3=$(median "${ours3[@]}"); o1=$(median "${ort1[@]}"); o4=$(median "${ort4[@]}")
  echo "rounds' medians: ours mode 0 [${ours0[*]}], ORT 1 thread [${ort1[*]}], ours mode 3 [${ours3[*]}], ORT 4 threads [${ort4[*]}]"
  # The four-task rounds: the minimum, median and maximum of their medians, and how far a
  # round's median lies above its fastest run (in the least steady round).
  rounds_line() {
    local who=$1 goal=$2; shift 2
    local medians mid
    mapfile -t medians < <(field 3 "$@")
    mid=$(median "${medians[@]}")
    printf '%s\n' "$@" | awk -v who="$who" -v mid="$mid" -v goal="$goal" '{
      if (NR == 1 || $3 < lo) lo = $3; if (NR == 1 || $3 > hi) hi = $3;
      if ($5 > 0 && $3 / $5 > worst) worst = $3 / $5 } END {
      printf "%-14s rounds: min %.3f, median %.3f, max %.3f ms; a round'"'"'s median at most %.2fx its fastest run%s\n",
             who, lo, mid, hi, worst, goal }'
  }
  rounds_line "ours mode 3" "   (goal <= 1.25)" "${line3[@]}"
  rounds_line "ORT 4 threads" "" "${lineo4[@]}"
  echo "ours mode 3 wake-ups through the kernel per inference: [$(field 9 "${line3[@]}" | tr '\n' ' ')]"
  awk -v m0="$m0" -v m3="$m3" -v o1="$o1" -v o4="$o4" -v g1="$goal1" -v g4="$goal4" 'BEGIN {
    printf "%-28s %10s %10s %8s\n", "", "ours ms", "ORT ms", "ORT/ours";
    printf "%-28s %10.3f %10.3f %8.2f   (goal >= %s)\n", "1 thread (run mode 0)", m0, o1, o1 / m0, g1;
    printf "%-28s %10.3f %10.3f %8.2f   (goal >= %s)\n", "4 threads (run mode 3)", m3, o4, o4 / m3, g4;
  }'
}
