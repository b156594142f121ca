/*
 * Feeds damaged copies of one sample archive to the loader and reads through whatever still opens.
 * The test builds valid bytes once and derives truncated, bit-flipped and overwritten copies;
 * try_open loads each copy and hands the view to Walker, which calls the accessors and folds the
 * results into one sum. A null view or a LoaderException counts as refused, while another
 * exception escapes and fails the test. The generator has a fixed seed, so a failing case comes up
 * again on the next run with the same standard library.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "zav/loader.h"
#include "zav/materialize.h"
#include "zav_archive_builder.h"

namespace {

// Reads everything a view offers; the result only keeps the reads from being dropped.
struct Walker {
  // Runs on over all cases of the test. It is unsigned, so overflow wraps with defined behaviour,
  // and only its being nonzero is checked.
  uint64_t sink = 0;

  void text(const std::string& s) { sink += s.size(); }
  template <typename T>
  void list(const std::vector<T>& v) {
    sink += v.size();
  }

  // Also receives views over absent tables, because port() does not ask first whether a tensor is
  // there.
  void tensor(const zav::ITensorInfoView& t) {
    text(t.name());
    sink += static_cast<uint64_t>(t.type()) + static_cast<uint64_t>(t.format());
    list(t.shape());
    list(t.dimsB());
    list(t.dimsC());
    list(t.dimsD());
    sink += static_cast<uint64_t>(t.floatValue() != 0) + static_cast<uint64_t>(t.intValue());
    // The bound is <=, here and in the loops below, so one index past the end is read as well:
    // with one attribute, indexes 0 and 1 are asked for, and index 1 has to give an empty pair.
    for (uint64_t i = 0; i <= t.attributeCount(); ++i) text(t.getAttributeAt(i).first);
    sink += t.getAttribute("format").has_value();
  }

  void port(const zav::ITensorTransformationInfoView& p) {
    sink += p.hasHostTensor() + p.hasNpuTensor() + p.hasNpuSpan() + p.hasTransform() + p.hasSourceTensor() +
            p.hasSourceSpan();
    // Dereferenced without looking at the has flags, so these getters must return a view even when
    // the archive stores no such tensor.
    tensor(*p.getHostTensor());
    tensor(*p.getNpuTensor());
    tensor(*p.getSourceTensor());
    sink += p.npuSpan().size + p.sourceSpan().offset;
    text(p.transform());
    sink += p.getAttribute("format").has_value();
  }

  void buffer(const zav::IBufferInfoView& b) {
    sink += static_cast<uint64_t>(b.bufferTag()) + static_cast<uint64_t>(b.kernelArgIdx()) + b.size() +
            static_cast<uint64_t>(b.sourceType()) + b.flag() + b.category() + static_cast<uint64_t>(b.access()) +
            static_cast<uint64_t>(b.parentTag()) + b.offset();
    for (const auto& r : b.dataRanges()) text(r.data_tag + r.value);
    for (const auto& p : b.producers()) {
      text(p.name + p.lib + p.symbol);
      list(p.ranges);
      list(p.params);
    }
    sink += b.getAttribute("const_value").has_value();
  }

  void variant(const zav::ISubgraphInfoView& v) {
    text(v.name());
    sink += v.hasLibName();
    text(v.libName() + v.kernelName());
    for (uint64_t i = 0; i <= v.bufferInfoCount(); ++i) buffer(*v.getBufferInfo(i));
    list(v.profileRecords());
    list(v.tensorMap());
  }

  void subgraph(const zav::ISubgraphView& s) {
    text(s.name());
    sink += static_cast<uint64_t>(s.kind()) + static_cast<uint64_t>(s.intValue());
    for (uint64_t i = 0; i <= s.inputCount(); ++i) port(*s.getInput(i));
    for (uint64_t i = 0; i <= s.outputCount(); ++i) port(*s.getOutput(i));
    for (uint64_t i = 0; i <= s.subgraphInfoCount(); ++i) {
      // Past the end this getter returns null, unlike getInput and getBufferInfo, which return an
      // invalid view; hence the check here only.
      if (auto v = s.getSubgraphInfo(i)) variant(*v);
    }
    if (auto v = s.findSubgraphInfo("Default")) variant(*v);
    // These calls resolve a variant and throw LoaderException when none fits. Catching it here
    // lets the walk go on; otherwise try_open would count the archive as refused and leave the
    // rest unread.
    try {
      sink += s.hasLibName() + s.bufferInfoCount();
      text(s.libName() + s.kernelName());
      for (uint64_t i = 0; i <= s.bufferInfoCount(); ++i) buffer(*s.getBufferInfo(i));
      list(s.profileRecords());
      list(s.tensorMap());
    } catch (const zav::LoaderException&) {
    }
  }

  void archive(const zav::IZAVView& a) {
    text(a.name());
    sink += a.version().major + a.acv() + static_cast<uint64_t>(a.modelType());
    auto g = a.graph();
    for (uint64_t i = 0; i <= g->nodeCount(); ++i) {
      auto n = g->getNode(i);
      text(n->name());
      list(n->nameListA());
      list(n->nameListB());
      sink += static_cast<uint64_t>(n->code());
    }
    for (uint64_t i = 0; i <= g->tensorCount(); ++i) tensor(*g->getTensor(i));
    list(g->nameListA());
    list(g->nameListB());
    for (uint64_t i = 0; i <= a.subgraphCount(); ++i) subgraph(*a.getSubgraph(i));
    for (uint64_t i = 0; i <= a.superSubgraphCount(); ++i) {
      auto s = a.getSuperSubgraph(i);
      text(s->name() + s->label());
      for (uint64_t m = 0; m <= s->memberCount(); ++m) {
        sink += s->memberIndex(m);
        // The last round passes m == memberCount(), which throws out_of_range. The handler sits
        // inside the loop, so a damaged member index does not stop the remaining members either.
        try {
          subgraph(*s->getSubgraph(m));
        } catch (const std::out_of_range&) {
        }
      }
      for (uint64_t j = 0; j <= s->bufferInfoCount(); ++j) buffer(*s->getBufferInfo(j));
      for (uint64_t j = 0; j <= s->extraBufferInfoCount(); ++j) buffer(*s->getExtraBufferInfo(j));
      for (uint64_t j = 0; j <= s->inputCount(); ++j) port(*s->getInput(j));
      for (uint64_t j = 0; j <= s->outputCount(); ++j) port(*s->getOutput(j));
      for (uint64_t j = 0; j <= s->attributeCount(); ++j) text(s->getAttributeAt(j).second);
      // A mutation can disturb the key order that the lookup relies on, so even a name just read
      // from the archive may not be found.
      if (auto again = a.findSuperSubgraph(s->name())) text(again->name());
    }
    for (uint64_t i = 0; i <= a.bufferInfoCount(); ++i) buffer(*a.getBufferInfo(i));
    // A mutation can change a stored tag or the order of the tags, so a miss is skipped and not
    // treated as a failure.
    for (const char* tag : {"wts", "packed", "kernel.elf", "bare", "fmtlib"}) {
      auto d = a.findDataInfo(tag);
      if (!d) continue;
      text(d->tag() + d->filename() + d->compression());
      list(d->checksum());
      sink += static_cast<uint64_t>(d->sourceSize());
      const uint8_t* bytes = d->inlineData();
      // inlineData() is null for an entry without inline bytes. Reading up to inlineSize() shows
      // that the reported range lies within the copy.
      for (uint32_t k = 0; bytes && k < d->inlineSize(); ++k) sink += bytes[k];
      try {
        // Damaged content may be refused here with a runtime_error; that concerns this entry only,
        // and the walk continues.
        nimort::MaterializedBytes m = nimort::materialize_inline_data(*d);
        for (uint64_t k = 0; k < m.size; ++k) sink += m.data[k];
      } catch (const std::runtime_error&) {
      }
    }
    for (uint64_t i = 0; i <= a.attributeCount(); ++i) text(a.getAttributeAt(i).first);
    sink += a.getAttribute("producer").has_value();
  }
};

// Returns whether the bytes opened.
bool try_open(const std::vector<uint8_t>& bytes, Walker& walker) {
  // Exactly sized heap copy, so that a read past the end is caught by AddressSanitizer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  // Empty input still gets a one-byte block, but the size passed on stays 0.
  std::copy(bytes.begin(), bytes.end(), copy.get());
  try {
    // The view borrows the bytes, so the copy is declared outside this block and outlives it.
    auto view = zav::load_from_memory(copy.get(), bytes.size());
    if (!view) return false;
    walker.archive(*view);
    return true;
  } catch (const zav::LoaderException&) {
    return false;
  }
}

TEST(ArchiveFuzz, TruncatedAndBitFlippedArchivesNeverCrash) {
  const std::vector<uint8_t> base = zav::testing::build_archive(zav::testing::sample_archive());
  Walker walker;
  // The unmodified archive has to open, or the refusals counted below would prove nothing.
  ASSERT_TRUE(try_open(base, walker));
  std::mt19937 rng(20261231);
  int opened = 0;
  int cases = 0;
  // Every truncation length up to a bound, then random ones.
  for (size_t n = 0; n < std::min<size_t>(base.size(), 600); ++n, ++cases) {
    opened += try_open(std::vector<uint8_t>(base.begin(), base.begin() + n), walker);
  }
  for (int i = 0; i < 400; ++i, ++cases) {
    // The upper bound is size - 1, so the complete archive is never drawn.
    const size_t n = std::uniform_int_distribution<size_t>(0, base.size() - 1)(rng);
    opened += try_open(std::vector<uint8_t>(base.begin(), base.begin() + n), walker);
  }
  // Flips of one to eight random bits.
  for (int i = 0; i < 3000; ++i, ++cases) {
    std::vector<uint8_t> mutated = base;
    const int flips = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int f = 0; f < flips; ++f) {
      const size_t at = std::uniform_int_distribution<size_t>(0, mutated.size() - 1)(rng);
      // Two flips can hit the same bit and cancel out, so a mutated copy may equal the original
      // and open.
      mutated[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    }
    opened += try_open(mutated, walker);
  }
  // Random 32-bit words written over offsets and counts.
  for (int i = 0; i < 1000; ++i, ++cases) {
    std::vector<uint8_t> mutated = base;
    // Clearing the low two bits rounds down to a multiple of four, for example 103 to 100.
    // Together with the bound of size - 4 this keeps the four written bytes inside the vector.
    const size_t at = std::uniform_int_distribution<size_t>(0, mutated.size() - 4)(rng) & ~size_t{3};
    const uint32_t word = rng();
    std::memcpy(mutated.data() + at, &word, 4);
    opened += try_open(mutated, walker);
  }
  // 600 + 400 + 3000 + 1000; the first term needs a sample archive of at least 600 bytes.
  EXPECT_EQ(cases, 5000);
  EXPECT_GT(opened, 0);        // some mutations hit bytes the reader ignores
  EXPECT_LT(opened, cases);    // and most are refused
  EXPECT_GT(walker.sink, 0u);
}

}  // namespace
