// The buffer allocator over archives of many data records: one CopyData buffer whose
// ranges read 10,000 or 64,000 distinct 16-byte inline records (read-write, and read-only,
// which also keys the content cache by every record's content), and one whose ranges read
// as many 16-byte pieces of one record (the ranges' overlap check alone). The time per
// record must stay the same from 10,000 to 64,000 records: the cost grows with the
// records, not their square.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/buffer_manager.h"
#include "backend/cpu/cpu_allocator.h"
#include "backend/cpu/cpu_context.h"
#include "runner/subgraph_buffer_allocator.h"
#include "subgraph_archive.h"

namespace {

using namespace nimort;
using zav::testing::BufferDesc;
using zav::testing::CopyRangeDesc;
using zav::testing::DataDesc;

constexpr uint64_t kPiece = 16;
constexpr uint8_t kCopyData = 3, kReadOnly = 0, kReadWrite = 1;

// Sixteen bytes that no other record of the archive has.
std::vector<uint8_t> distinct_bytes(uint64_t i) {
  std::vector<uint8_t> bytes(kPiece);
  for (uint64_t b = 0; b < kPiece; ++b) bytes[b] = static_cast<uint8_t>((i >> (8 * (b % 8))) + b * 37);
  return bytes;
}

DataDesc inline_record(const std::string& tag, std::vector<uint8_t> bytes) {
  DataDesc d;
  d.tag = tag;
  d.source_size = static_cast<int64_t>(bytes.size());
  d.inline_data = std::move(bytes);
  return d;
}

// `records` distinct records of one range each, or one record read by `records` ranges.
std::unique_ptr<testing::SubgraphArchive> make_archive(uint64_t records, bool one_record, uint8_t access) {
  BufferDesc buffer;
  buffer.buffer_tag = 1;
  buffer.kernel_arg_idx = 0;
  buffer.size = records * kPiece;
  buffer.source_type = kCopyData;
  buffer.access = access;
  std::vector<DataDesc> data;
  if (one_record) {
    std::vector<uint8_t> all;
    for (uint64_t i = 0; i < records; ++i) {
      const std::vector<uint8_t> piece = distinct_bytes(i);
      all.insert(all.end(), piece.begin(), piece.end());
    }
    data.push_back(inline_record("all", std::move(all)));
  }
  for (uint64_t i = 0; i < records; ++i) {
    const std::string tag = one_record ? "all" : "d" + std::to_string(i);
    // Read in reverse, so that each range lies before every earlier one.
    const uint64_t at = (records - 1 - i) * kPiece;
    buffer.data_ranges.push_back(CopyRangeDesc{tag, kPiece, one_record ? at : 0, at, "", 0});
    if (!one_record) data.push_back(inline_record(tag, distinct_bytes(i)));
  }
  return testing::subgraph_archive({buffer}, std::move(data));
}

const testing::SubgraphArchive& archive(uint64_t records, bool one_record, uint8_t access) {
  static std::map<std::tuple<uint64_t, bool, uint8_t>, std::unique_ptr<testing::SubgraphArchive>> made;
  std::unique_ptr<testing::SubgraphArchive>& slot = made[{records, one_record, access}];
  if (!slot) slot = make_archive(records, one_record, access);
  return *slot;
}

// range(0): records; range(1): 1 for one record read by every range; range(2): 1 read-only.
void BM_AllocateCopyData(benchmark::State& state) {
  const auto records = static_cast<uint64_t>(state.range(0));
  const bool one_record = state.range(1) != 0;
  const uint8_t access = state.range(2) != 0 ? kReadOnly : kReadWrite;
  const testing::SubgraphArchive& model = archive(records, one_record, access);
  auto allocator = std::make_shared<CpuAllocator>(std::make_shared<CpuContext>(nullptr));
  static std::atomic<uint64_t> session{0xA110C0000000ull};
  // What the buffer starts with: the piece of the last range.
  const std::vector<uint8_t> first = distinct_bytes(one_record ? 0 : records - 1);
  for (auto _ : state) {
    // A fresh manager and session: every buffer is made, none is found in a cache.
    BufferManager manager(allocator);
    SubgraphBufferAllocator slot(model.view.get(), manager, "", nullptr, 0, nullptr);
    const std::vector<std::shared_ptr<IBuffer>> buffers =
        slot.allocate_buffers(*model.subgraph, session.fetch_add(1), nullptr, nullptr, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(std::as_const(*buffers[0]).data());
    if (!std::equal(first.begin(), first.end(), bytes)) state.SkipWithError("wrong bytes");
    benchmark::DoNotOptimize(buffers);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}
BENCHMARK(BM_AllocateCopyData)
    ->ArgNames({"records", "one_record", "read_only"})
    ->Args({10000, 0, 0})
    ->Args({64000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({64000, 0, 1})
    ->Args({10000, 1, 0})
    ->Args({64000, 1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
