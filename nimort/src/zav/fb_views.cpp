/*
 * Turns the FlatBuffers tables of an archive into plain records and small view objects.
 * ArchiveStorage picks the bytes, the detail helpers copy strings, ranges and attributes out of
 * the tables, and the view methods build on those helpers. Reading is lenient: an absent table
 * mostly gives an empty or default result, and an enum number outside the known range is replaced
 * by a fallback. Only resolve_variant and getSubgraph throw. Views read through pointers into the
 * archive's bytes, so those bytes must outlive them, while the copied records stand alone.
 */
#include "zav/fb_views.h"

#include <string_view>

#include "utils/dtype.h"

namespace zav {

// An open mapping wins, then a non-empty vector, then borrowed memory. A closed mapping or an
// empty vector falls through to the next source, and with no source set the result is null.
const uint8_t* ArchiveStorage::data() const {
  if (mapping && mapping->is_open()) return mapping->view();
  if (!bytes.empty()) return bytes.data();
  return borrowed_data;
}

// Must test the sources in the same order as data(); otherwise the length of one source would be
// paired with the pointer of another.
uint64_t ArchiveStorage::size() const {
  if (mapping && mapping->is_open()) return mapping->size();
  if (!bytes.empty()) return bytes.size();
  return borrowed_size;
}

std::string tensor_data_type_name(uint32_t code) { return std::string(nimort::dtype_name(code)); }

namespace detail {

// A linear scan in stored order, so the first usable entry wins among duplicates and the
// attributes need no sorting.
std::optional<std::string> lookup_attribute(const AttributeVector* attributes, const std::string& key) {
  if (!attributes) return std::nullopt;
  for (const fb::Attribute* a : *attributes) {
    // An entry without a value counts as no match, so a later entry with the same key can still
    // answer.
    if (!a->key() || !a->value()) continue;
    if (std::string_view(a->key()->data(), a->key()->size()) == key) return a->value()->str();
  }
  return std::nullopt;
}

AttributePair attribute_at(const AttributeVector* attributes, uint64_t index) {
  const fb::Attribute* a = element(attributes, index);
  if (!a) return {};
  return {str(a->key()), str(a->value())};
}

std::vector<uint32_t> copy_u32(const flatbuffers::Vector<uint32_t>* v) {
  return v ? std::vector<uint32_t>(v->begin(), v->end()) : std::vector<uint32_t>();
}

// Gives one output string per stored element, so positions in the result match those in the
// archive.
std::vector<std::string> copy_strings(const TableVector<flatbuffers::String>* v) {
  std::vector<std::string> out;
  if (!v) return out;
  out.reserve(v->size());
  for (const flatbuffers::String* s : *v) out.push_back(str(s));
  return out;
}

CopyRangeRecord copy_range(const fb::CopyRange* r) {
  CopyRangeRecord out;
  if (!r) return out;
  out.data_tag = str(r->data_tag());
  out.size = r->size();
  out.src_offset = r->src_offset();
  out.dst_offset = r->dst_offset();
  out.value = str(r->value());
  const auto mode = static_cast<uint8_t>(r->mode());
  // Modes 1 to 4 are kept; 0 or, say, 7 becomes Null, so callers never get an enum value outside
  // the known ones.
  out.mode = mode >= 1 && mode <= 4 ? static_cast<RegionMode>(mode) : RegionMode::Null;
  return out;
}

// Tries the requested variant, then "Default". A request that finds nothing therefore quietly
// yields the default variant when there is one, and a caller that needs an exact match must not
// rely on this method. A null subgraph gives null, whereas a subgraph without variants throws.
const fb::SubgraphInfo* resolve_variant(const fb::Subgraph* subgraph, const std::string& variant) {
  if (!subgraph) return nullptr;
  const std::string name = str(subgraph->name());
  if (!subgraph->subgraph_infos() || subgraph->subgraph_infos()->size() == 0) {
    throw LoaderException("Subgraph '" + name + "' has no SubgraphInfo variants to resolve.");
  }
  if (!variant.empty()) {
    if (const fb::SubgraphInfo* hit = find_variant(subgraph, variant)) return hit;
  }
  if (const fb::SubgraphInfo* hit = find_variant(subgraph, "Default")) return hit;
  throw LoaderException("Subgraph '" + name + "' has no variant '" + (variant.empty() ? "Default" : variant) +
                        "' and no \"Default\" variant; cannot resolve a kernel definition. Query an explicit "
                        "variant via findSubgraphInfo().");
}

}  // namespace detail

// Numbers up to 15 pass through; 16 and above read as Float32. A missing table counts as number 0,
// which passes the range check and is cast like a stored 0.
TensorDataType FBTensorInfoView::type() const {
  const auto v = t_ ? static_cast<uint8_t>(t_->type()) : 0;
  return v <= 15 ? static_cast<TensorDataType>(v) : TensorDataType::Float32;
}

TensorFormat FBTensorInfoView::format() const {
  const auto v = t_ ? static_cast<uint8_t>(t_->format()) : 0;
  return v <= 10 ? static_cast<TensorFormat>(v) : TensorFormat::Unset;
}

SrcType FBBufferInfoView::sourceType() const {
  const auto v = b_ ? static_cast<uint8_t>(b_->source_type()) : 0;
  return v <= 5 ? static_cast<SrcType>(v) : SrcType::Uninitialized;
}

// Stays a plain number: 1 to 3 are kept, and 0 stands for both a missing table and a value out of
// range.
uint8_t FBBufferInfoView::category() const {
  const uint8_t v = b_ ? b_->category() : 0;
  return v >= 1 && v <= 3 ? v : 0;
}

// A missing table counts as 1 here, not 0 as in the other enum readers, while a stored number
// above 3 becomes ReadWrite.
AccessMode FBBufferInfoView::access() const {
  const auto v = b_ ? static_cast<uint8_t>(b_->access()) : 1;
  return v <= 3 ? static_cast<AccessMode>(v) : AccessMode::ReadWrite;
}

// A null range still adds a default record through copy_range, so the count and order match the
// stored list.
std::vector<CopyRangeRecord> FBBufferInfoView::dataRanges() const {
  std::vector<CopyRangeRecord> out;
  const auto* ranges = b_ ? b_->data_ranges() : nullptr;
  if (!ranges) return out;
  out.reserve(ranges->size());
  for (const fb::CopyRange* r : *ranges) out.push_back(detail::copy_range(r));
  return out;
}

std::vector<BufferProducer> FBBufferInfoView::producers() const {
  std::vector<BufferProducer> out;
  // Producers are read only for source type 5; for any other type the list is empty even if the
  // table holds producers. The raw number is compared, before sourceType() could replace it.
  if (!b_ || static_cast<uint8_t>(b_->source_type()) != 5 || !b_->producers()) return out;
  for (const fb::BufferProducer* p : *b_->producers()) {
    if (!p) continue;
    BufferProducer rec;
    rec.name = detail::str(p->name());
    rec.lib = detail::str(p->lib());
    rec.symbol = detail::str(p->symbol());
    // Folds every nonzero ABI number to 1, so a stored 7 reads as 1.
    rec.abi = static_cast<uint8_t>(p->abi()) == 0 ? 0 : 1;
    rec.version = p->version();
    if (p->ranges()) {
      for (const fb::CopyRange* r : *p->ranges()) rec.ranges.push_back(detail::copy_range(r));
    }
    if (p->params()) {
      for (const fb::Attribute* a : *p->params()) rec.params.emplace_back(detail::str(a->key()), detail::str(a->value()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Flattens debug infos, their groups and their records into one list in stored order. Group
// borders are lost: groups of two and three records give five entries. Null tables at each level
// are skipped, so a position in the result need not match a stored one.
std::vector<SubgraphProfileRecord> FBSubgraphInfoView::profileRecords() const {
  std::vector<SubgraphProfileRecord> out;
  if (!i_ || !i_->debug_infos()) return out;
  for (const fb::DebugInfo* d : *i_->debug_infos()) {
    if (!d || !d->profile_groups()) continue;
    for (const fb::ProfileGroup* g : *d->profile_groups()) {
      if (!g || !g->records()) continue;
      for (const fb::ProfileRecord* r : *g->records()) {
        if (!r) continue;
        out.push_back(SubgraphProfileRecord{detail::str(r->name()), detail::str(r->label()), r->id_a(), r->id_b(),
                                            r->record_id(), detail::str(r->note()),
                                            detail::copy_strings(r->note_list())});
      }
    }
  }
  return out;
}

std::vector<SubgraphTensorRecord> FBSubgraphInfoView::tensorMap() const {
  std::vector<SubgraphTensorRecord> out;
  if (!i_ || !i_->debug_infos()) return out;
  // An absent shape or stride becomes an empty vector, which reads the same as one stored empty.
  auto ints = [](const flatbuffers::Vector<int32_t>* v) {
    return v ? std::vector<int32_t>(v->begin(), v->end()) : std::vector<int32_t>();
  };
  for (const fb::DebugInfo* d : *i_->debug_infos()) {
    if (!d || !d->tensor_map()) continue;
    for (const fb::TensorMapEntry* e : *d->tensor_map()) {
      if (!e) continue;
      out.push_back(SubgraphTensorRecord{detail::str(e->tensor_name()), e->buffer_tag(), e->bo_offset(),
                                         e->size_in_bo(), ints(e->tensor_shape()), ints(e->tensor_stride())});
    }
  }
  return out;
}

SubgraphKind FBSubgraphView::kind() const {
  const auto v = s_ ? static_cast<uint8_t>(s_->kind()) : 0;
  return v <= 5 ? static_cast<SubgraphKind>(v) : SubgraphKind::Unset;
}

// The index selects an entry of the member list, and that entry is itself an index into
// Main.subgraphs: with members {4, 2}, index 1 gives subgraph 2. Failure at either step throws
// std::out_of_range, so the result is never null.
std::unique_ptr<ISubgraphView> FBSuperSubgraphView::getSubgraph(uint64_t index) const {
  const uint64_t count = memberCount();
  if (index >= count) {
    throw std::out_of_range("FBSuperSubgraphView::getSubgraph: index " + std::to_string(index) +
                            " is out of range (subgraph count = " + std::to_string(count) + ")");
  }
  if (s_ && root_ && s_->members() && index < s_->members()->size()) {
    const uint32_t member = s_->members()->Get(static_cast<flatbuffers::uoffset_t>(index));
    const auto* subgraphs = root_->subgraphs();
    // The member number comes from the file, so it is checked against the subgraph list before
    // Get, which does no bounds check of its own in release builds.
    if (subgraphs && member < subgraphs->size()) {
      // The view also receives this super subgraph's name; findSubgraph passes an empty string
      // there instead.
      return std::make_unique<FBSubgraphView>(subgraphs->Get(member), detail::str(s_->name()));
    }
  }
  throw std::out_of_range("FBSuperSubgraphView::getSubgraph: member at index " + std::to_string(index) +
                          " could not be resolved against Main.subgraphs");
}

VersionTriple FBZAVView::version() const {
  const fb::Version* v = m() ? m()->version() : nullptr;
  return v ? VersionTriple{v->major(), v->minor(), v->patch()} : VersionTriple{};
}

ModelType FBZAVView::modelType() const {
  const auto v = m() ? static_cast<uint8_t>(m()->model_type()) : 0;
  return v <= 5 ? static_cast<ModelType>(v) : ModelType::Unset;
}

// Scans in stored order, so unsorted names work and the first of several equal names is returned.
// Unnamed subgraphs are skipped, and a miss gives null, not an exception.
std::unique_ptr<ISubgraphView> FBZAVView::findSubgraph(const std::string& name) const {
  const auto* subgraphs = m() ? m()->subgraphs() : nullptr;
  if (!subgraphs) return nullptr;
  for (const fb::Subgraph* s : *subgraphs) {
    if (s->name() && std::string_view(s->name()->data(), s->name()->size()) == name) {
      return std::make_unique<FBSubgraphView>(s, "");
    }
  }
  return nullptr;
}

std::unique_ptr<ISuperSubgraphView> FBZAVView::findSuperSubgraph(const std::string& name) const {
  // The lambda tells find_sorted which field is the key; a miss gives a null view.
  const fb::SuperSubGraph* hit = detail::find_sorted(m() ? m()->super_subgraphs() : nullptr, name,
                                                     [](const fb::SuperSubGraph* s) { return s->name(); });
  return hit ? std::make_unique<FBSuperSubgraphView>(hit, m()) : nullptr;
}

std::unique_ptr<IDataInfoView> FBZAVView::findDataInfo(const std::string& tag) const {
  const fb::DataInfo* hit = detail::find_sorted(m() ? m()->data_infos() : nullptr, tag,
                                                [](const fb::DataInfo* d) { return d->tag(); });
  return hit ? std::make_unique<FBDataInfoView>(hit) : nullptr;
}

}  // namespace zav
