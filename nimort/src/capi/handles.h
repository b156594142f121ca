#pragma once

// What the C interface's handles point to. The host owns every handle; the destroy and
// free functions accept null.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "capi/buffer_handle.h"
#include "capi/callback_io.h"
#include "nimort/nimort.h"
#include "nimort/super_subgraph_runner.h"
#include "nimort/tensor.h"
#include "runner/subgraph_runner.h"
#include "zav/views.h"

struct nimort_zav_view {
  std::vector<uint8_t> bytes;                 // only for a view loaded from memory
  std::unique_ptr<zav::IZAVView> owned;       // set by the load functions
  const zav::IZAVView* borrowed = nullptr;    // a runner's view
  std::string name_cache;

  const zav::IZAVView* view() const { return owned ? owned.get() : borrowed; }

  ~nimort_zav_view() {
    // The owned view reads the bytes: it goes first.
    name_cache.clear();
    owned.reset();
  }
};

struct nimort_zav_subgraph {
  std::unique_ptr<zav::ISubgraphView> view;
  std::string name_cache;
  std::string tensor_name_cache;
  std::string dtype_cache;
  std::vector<int64_t> shape_cache;
};

struct nimort_context {
  std::shared_ptr<nimort::IContext> context;
};

struct nimort_tensor {
  nimort::Tensor tensor;
};

struct nimort_subgraph_runner {
  std::vector<uint8_t> bytes;                  // only for a runner created from memory
  std::unique_ptr<nimort::capi::CallbackIo> io;  // only when the host gave callbacks
  std::unique_ptr<nimort::SubGraphRunner> runner;

  ~nimort_subgraph_runner() {
    // The runner reads through the adaptor and the bytes.
    runner.reset();
    io.reset();
  }
};

struct nimort_super_subgraph_runner {
  std::vector<uint8_t> bytes;  // only for a runner created from memory; read in place
  std::unique_ptr<nimort::SuperSubgraphRunner> runner;

  ~nimort_super_subgraph_runner() { runner.reset(); }
};
