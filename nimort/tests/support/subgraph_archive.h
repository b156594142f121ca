/*
 * Describes a subgraph with a single variant, builds the archive bytes, loads them and looks the
 * subgraph up by name. The result owns the bytes together with both views, so a caller keeps one
 * pointer alive for as long as it uses the subgraph. A null view or subgraph becomes a
 * std::runtime_error.
 */
#pragma once

// One subgraph (variant "Default") with the given buffer records and data records, built
// by the test-archive builder and loaded; the views borrow the held bytes.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace nimort::testing {

struct SubgraphArchive {
  // Must stay the first member: members are destroyed in reverse order, so the views go before the
  // bytes they borrow.
  std::vector<uint8_t> bytes;
  std::unique_ptr<zav::IZAVView> view;
  std::unique_ptr<zav::ISubgraphView> subgraph;
};

inline std::unique_ptr<SubgraphArchive> subgraph_archive(std::vector<zav::testing::BufferDesc> buffers,
                                                         std::vector<zav::testing::DataDesc> data = {},
                                                         const std::string& name = "sg") {
  zav::testing::ArchiveDesc desc;
  zav::testing::SubgraphDesc subgraph;
  subgraph.name = name;
  zav::testing::VariantDesc variant;
  variant.name = "Default";
  variant.kernel_name = "kernel";
  variant.buffers = std::move(buffers);
  subgraph.variants = std::vector<zav::testing::VariantDesc>{variant};
  desc.subgraphs = std::vector<zav::testing::SubgraphDesc>{subgraph};
  desc.data_infos = std::move(data);
  auto archive = std::make_unique<SubgraphArchive>();
  // Stored in the heap object before loading, so the address the views borrow stays put when the
  // unique_ptr is returned.
  archive->bytes = zav::testing::build_archive(desc);
  archive->view = zav::load_from_memory(archive->bytes.data(), archive->bytes.size());
  if (!archive->view) throw std::runtime_error("test archive does not load");
  archive->subgraph = archive->view->findSubgraph(name);
  if (!archive->subgraph) throw std::runtime_error("test archive has no subgraph " + name);
  return archive;
}

}  // namespace nimort::testing
