#pragma once

// What the subgraph runner tests share to run add_bf16 archives (add_bf16_model.h): a
// CPU-backend config of a session no other test uses, random inputs, the device archives
// and kernel (add_bf16_device.h) and the device context that loads their control code.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "add_bf16_device.h"
#include "add_bf16_model.h"
#include "backend/backend_kind.h"
#include "backend/dorv/dorv_context.h"
#include "nimort/runtime_config.h"
#include "nimort/tensor.h"
#include "zav/loader.h"

namespace nimort::testing {

// Sessions of one test never meet those of another.
inline uint64_t fresh_session() {
  static std::atomic<uint64_t> next{0x5EB0000000ull};
  return next.fetch_add(1);
}

inline NIMORuntimeConfig cpu_config(uint64_t session = fresh_session(), uint32_t slots = 1) {
  NIMORuntimeConfig config;
  config.backend = static_cast<uint32_t>(BackendKind::CPU);
  config.session_id = session;
  config.num_runners = slots;
  return config;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  std::vector<float> out(n);
  for (float& v : out) v = dist(gen);
  return out;
}

// An archive's bytes and the view over them; the bytes live as long as the view.
struct LoadedArchive {
  std::vector<uint8_t> bytes;
  std::unique_ptr<zav::IZAVView> view;
  explicit LoadedArchive(std::vector<uint8_t> b) : bytes(std::move(b)) {
    view = zav::load_from_memory(bytes.data(), bytes.size());
    if (!view) throw std::runtime_error("test archive does not load");
  }
  explicit LoadedArchive(const std::vector<AddModel>& models) : LoadedArchive(add_archive(models)) {}
};

inline NIMORuntimeConfig dorv_config(uint64_t session = fresh_session()) {
  NIMORuntimeConfig config = cpu_config(session);
  config.backend = static_cast<uint32_t>(BackendKind::DORV);
  return config;
}

// The external device context that loads the record "elf" of a device_add_archive.
inline std::shared_ptr<IContext> elf_context() { return std::make_shared<DORVContext>("elf", QosMap{}, nullptr); }

// A producer whose output stays on the device (no host tensor) in buffer tag 12, and a
// consumer whose input 0 reads that buffer.
struct PeerModels {
  AddModel producer{"producer", 16, 10};
  AddModel consumer{"consumer", 16, 20};
  explicit PeerModels(const std::string& tag, uint32_t source_size = 32, uint32_t npu_offset = 0) {
    producer.outputs[0].host_tensor.reset();
    zav::testing::PortDesc& in = consumer.inputs[0];
    in.host_tensor.reset();
    in.transform = tag;
    in.source_tensor = tensor(kBfloat16Code, source_size / 2);
    in.npu_tensor = tensor(kBfloat16Code, source_size / 2);
    in.source_span = zav::testing::SpanDesc{12, 0, source_size};
    in.npu_span = zav::testing::SpanDesc{0, npu_offset, source_size};
  }
};

inline Tensor host_tensor(std::vector<float>& data) { return Tensor{data.data(), {data.size()}, "float32"}; }

// Binds random inputs of `seed` and an output on the runner and runs it: the index of the
// first output element that differs from the plain reference, or -1.
template <typename Runner>
int64_t first_wrong_element(Runner& runner, uint32_t n, uint32_t seed) {
  std::vector<float> a = random_floats(n, seed), b = random_floats(n, seed + 1), out(n, -1.0f);
  Tensor ta = host_tensor(a), tb = host_tensor(b), to = host_tensor(out);
  runner.bind_input(0, ta);
  runner.bind_input(1, tb);
  runner.bind_output(0, to);
  runner.run();
  for (uint32_t i = 0; i < n; ++i)
    if (out[i] != add_bf16_reference(a[i], b[i])) return i;
  return -1;
}

// Runs the producer on (a, b) and the consumer on its input 1 = c, into `out`.
template <typename Runner>
void run_pair(Runner& producer, Runner& consumer, std::vector<float>& a, std::vector<float>& b, std::vector<float>& c,
              std::vector<float>& out) {
  Tensor ta = host_tensor(a), tb = host_tensor(b), tc = host_tensor(c), to = host_tensor(out);
  producer.bind_input(0, ta);
  producer.bind_input(1, tb);
  producer.run();
  consumer.bind_input(1, tc);
  consumer.bind_output(0, to);
  consumer.run();
}

}  // namespace nimort::testing
