/*
 * Wraps the tables of a FlatBuffers archive in small read-only classes that implement the view
 * interfaces. Each class except the root view holds a raw pointer into the archive bytes and
 * answers from it on demand. The root view owns the storage object and hands out child views,
 * which in turn build views of nested tables. Child views do not extend the life of the storage,
 * so they must be dropped before the root view. A null table pointer is legal throughout:
 * accessors then give defaults and isValid is false, which is how a bad index is reported in most
 * places.
 */
#pragma once

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav/archive_storage.h"
#include "zav/views.h"

namespace zav {

namespace detail {

// The vector stores offsets, so Get(i) follows one and yields a pointer into the archive; no table
// is copied.
template <typename T>
using TableVector = flatbuffers::Vector<flatbuffers::Offset<T>>;
using AttributeVector = TableVector<fb::Attribute>;

// An absent string and an empty one both come back as an empty string. Where a caller has to tell
// a usable value from none, the views add a has... method.
inline std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// A vector missing from the archive counts as zero elements, so a loop up to the count needs no
// null check.
template <typename V>
uint64_t count(const V* v) {
  return v ? v->size() : 0;
}

// The index is compared in 64 bits before it is narrowed to uoffset_t. In the other order, index
// 4294967296 would wrap to 0 and return the first element. An index outside the vector, or a null
// vector, gives null, which the views accept as "invalid".
template <typename T>
const T* element(const TableVector<T>* v, uint64_t index) {
  return v && index < v->size() ? v->Get(static_cast<flatbuffers::uoffset_t>(index)) : nullptr;
}

// The views pass null here whenever their table or its list is absent, so these helpers have to
// accept a null pointer as an empty list.
std::optional<std::string> lookup_attribute(const AttributeVector* attributes, const std::string& key);
AttributePair attribute_at(const AttributeVector* attributes, uint64_t index);
// The two vector copies own their elements, so their results stay usable after the archive is
// gone, unlike the views.
std::vector<uint32_t> copy_u32(const flatbuffers::Vector<uint32_t>* v);
std::vector<std::string> copy_strings(const TableVector<flatbuffers::String>* v);
CopyRangeRecord copy_range(const fb::CopyRange* range);

// Binary search of a vector sorted by a key string (strcmp order, as unsigned bytes).
template <typename T, typename KeyFn>
const T* find_sorted(const TableVector<T>* v, const std::string& key, KeyFn key_of) {
  // An absent list is treated as one without a match.
  if (!v) return nullptr;
  size_t low = 0;
  // The search range is half open: low is included, high is not. With the keys A, Default, Z, a
  // search for B probes index 1 (Default is greater, so high becomes 1), then index 0 (A is
  // smaller, so low becomes 1), and ends with null because the range is empty.
  size_t high = v->size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const T* item = v->Get(static_cast<flatbuffers::uoffset_t>(mid));
    const flatbuffers::String* item_key = key_of(item);
    // An item without a key sorts as the empty string, so it belongs at the front of the vector.
    // The order must match the one used when the archive was written: a vector sorted differently
    // makes the search miss entries that exist.
    const int cmp = std::strcmp(item_key ? item_key->c_str() : "", key.c_str());
    // With duplicate keys the first one probed wins, not the first one stored. For two equal keys
    // the first probe is index 1, so the second item is returned.
    if (cmp == 0) return item;
    if (cmp < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return nullptr;
}

// Exact match only; the fallback to "Default" belongs to resolve_variant. It needs subgraph_infos
// sorted by name. A null subgraph or an absent list gives null.
inline const fb::SubgraphInfo* find_variant(const fb::Subgraph* subgraph, const std::string& name) {
  return find_sorted(subgraph ? subgraph->subgraph_infos() : nullptr, name,
                     [](const fb::SubgraphInfo* info) { return info->name(); });
}

// The kernel variant of a subgraph: the one named `variant`, else "Default". Throws
// LoaderException when neither exists. A null subgraph gives null.
const fb::SubgraphInfo* resolve_variant(const fb::Subgraph* subgraph, const std::string& variant);

}  // namespace detail

// Reads one tensor table. Shape and dims are returned as fresh vectors on each call, so a caller
// that loops over them should keep the result instead of calling again per element.
class FBTensorInfoView final : public ITensorInfoView {
 public:
  explicit FBTensorInfoView(const fb::TensorInfo* t) : t_(t) {}
  std::string name() const override { return t_ ? detail::str(t_->name()) : ""; }
  TensorDataType type() const override;
  TensorFormat format() const override;
  std::vector<uint32_t> shape() const override { return detail::copy_u32(t_ ? t_->shape() : nullptr); }
  std::vector<uint32_t> dimsB() const override { return detail::copy_u32(t_ ? t_->dims_b() : nullptr); }
  std::vector<uint32_t> dimsC() const override { return detail::copy_u32(t_ ? t_->dims_c() : nullptr); }
  // The fallback without a table is 1.0, not zero as for intValue.
  float floatValue() const override { return t_ ? t_->float_value() : 1.0f; }
  int32_t intValue() const override { return t_ ? t_->int_value() : 0; }
  std::vector<uint32_t> dimsD() const override { return detail::copy_u32(t_ ? t_->dims_d() : nullptr); }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(t_ ? t_->attributes() : nullptr, key);
  }
  uint64_t attributeCount() const override { return detail::count(t_ ? t_->attributes() : nullptr); }
  // Meant to be used with attributeCount, which counts the same list, for walking attributes by
  // position; getAttribute finds one by key.
  AttributePair getAttributeAt(uint64_t index) const override {
    return detail::attribute_at(t_ ? t_->attributes() : nullptr, index);
  }
  bool isValid() const override { return t_ != nullptr; }

 private:
  // Borrowed from the archive bytes; may be null and is not freed here.
  const fb::TensorInfo* t_;
};

// Pairs a host tensor with an NPU tensor and, optionally, a source tensor and buffer spans. The
// getters for nested tensors return a non-null pointer even when the table is absent; the view
// behind it is then invalid. Test the matching has... method or isValid, not the pointer.
class FBTensorTransformationInfoView final : public ITensorTransformationInfoView {
 public:
  explicit FBTensorTransformationInfoView(const fb::TensorTransformationInfo* t) : t_(t) {}
  bool hasHostTensor() const override { return t_ && t_->host_tensor(); }
  std::unique_ptr<ITensorInfoView> getHostTensor() const override {
    return std::make_unique<FBTensorInfoView>(t_ ? t_->host_tensor() : nullptr);
  }
  bool hasNpuTensor() const override { return t_ && t_->npu_tensor(); }
  std::unique_ptr<ITensorInfoView> getNpuTensor() const override {
    return std::make_unique<FBTensorInfoView>(t_ ? t_->npu_tensor() : nullptr);
  }
  bool hasNpuSpan() const override { return t_ && t_->npu_span(); }
  // Without a span this gives a default NpuSpanValue, so hasNpuSpan is what separates an absent
  // span from a stored one with the same values.
  NpuSpanValue npuSpan() const override { return span(t_ ? t_->npu_span() : nullptr); }
  // A transform that is stored but empty counts as not present, so true means transform() returns
  // a non-empty string.
  bool hasTransform() const override { return t_ && t_->transform() && t_->transform()->size() > 0; }
  std::string transform() const override { return t_ ? detail::str(t_->transform()) : ""; }
  bool hasSourceTensor() const override { return t_ && t_->source_tensor(); }
  std::unique_ptr<ITensorInfoView> getSourceTensor() const override {
    return std::make_unique<FBTensorInfoView>(t_ ? t_->source_tensor() : nullptr);
  }
  bool hasSourceSpan() const override { return t_ && t_->source_span(); }
  NpuSpanValue sourceSpan() const override { return span(t_ ? t_->source_span() : nullptr); }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(t_ ? t_->attributes() : nullptr, key);
  }
  bool isValid() const override { return t_ != nullptr; }

 private:
  // Shared by npuSpan and sourceSpan. The braces fill NpuSpanValue by position, so its fields must
  // stay in the order argument index, offset, size.
  static NpuSpanValue span(const fb::NpuBufferSpan* s) {
    return s ? NpuSpanValue{s->kernel_arg_idx(), s->offset(), s->size()} : NpuSpanValue{};
  }
  const fb::TensorTransformationInfo* t_;
};

// Describes one buffer. The same class serves the lists of the archive root, of a subgraph variant
// and of a super-subgraph, so it carries no knowledge of which list it came from.
class FBBufferInfoView final : public IBufferInfoView {
 public:
  explicit FBBufferInfoView(const fb::BufferInfo* b) : b_(b) {}
  int32_t bufferTag() const override { return b_ ? b_->buffer_tag() : 0; }
  int32_t kernelArgIdx() const override { return b_ ? b_->kernel_arg_idx() : 0; }
  uint64_t size() const override { return b_ ? b_->size() : 0; }
  SrcType sourceType() const override;
  // Only a stored 1 reads as 1; other values, such as 2, are folded to 0, so callers can treat the
  // result as a boolean.
  uint8_t flag() const override { return b_ && b_->flag() == 1 ? 1 : 0; }
  uint8_t category() const override;
  AccessMode access() const override;
  std::vector<CopyRangeRecord> dataRanges() const override;
  // Without a table this is INT32_MIN, which keeps it distinct from a parent whose tag is 0.
  int32_t parentTag() const override { return b_ ? b_->parent_tag() : INT32_MIN; }
  uint64_t offset() const override { return b_ ? b_->offset() : 0; }
  std::vector<BufferProducer> producers() const override;
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(b_ ? b_->attributes() : nullptr, key);
  }
  bool isValid() const override { return b_ != nullptr; }

 private:
  const fb::BufferInfo* b_;
};

// Describes one data entry. Its storage sub-table is optional and separate from the entry itself,
// so isValid can be true while the filename, compression and inline bytes are all empty.
class FBDataInfoView final : public IDataInfoView {
 public:
  explicit FBDataInfoView(const fb::DataInfo* d) : d_(d) {}
  std::string tag() const override { return d_ ? detail::str(d_->tag()) : ""; }
  int64_t sourceSize() const override { return d_ ? d_->source_size() : 0; }
  std::string filename() const override { return storage() ? detail::str(storage()->filename()) : ""; }
  // Points straight into the archive, so the bytes must not be used after the root view is
  // destroyed. Take the length from inlineSize: both methods test the same vector, so a null
  // pointer goes with size 0.
  const uint8_t* inlineData() const override {
    return storage() && storage()->inline_data() ? storage()->inline_data()->data() : nullptr;
  }
  uint32_t inlineSize() const override {
    return storage() && storage()->inline_data() ? storage()->inline_data()->size() : 0;
  }
  std::vector<uint8_t> checksum() const override {
    // The checksum is copied, so unlike inlineData it may be kept after the archive is released.
    const auto* c = d_ ? d_->checksum() : nullptr;
    return c ? std::vector<uint8_t>(c->begin(), c->end()) : std::vector<uint8_t>();
  }
  std::string compression() const override { return storage() ? detail::str(storage()->compression()) : ""; }
  bool isValid() const override { return d_ != nullptr; }

 private:
  // Folds two cases, no entry and an entry without storage, into one null, so the accessors above
  // need a single test.
  const fb::DataStorage* storage() const { return d_ ? d_->storage() : nullptr; }
  const fb::DataInfo* d_;
};

class FBGraphNodeView final : public IGraphNodeView {
 public:
  explicit FBGraphNodeView(const fb::GraphNode* n) : n_(n) {}
  std::string name() const override { return n_ ? detail::str(n_->name()) : ""; }
  int32_t code() const override { return n_ ? n_->code() : 0; }
  std::vector<std::string> nameListA() const override { return detail::copy_strings(n_ ? n_->name_list_a() : nullptr); }
  std::vector<std::string> nameListB() const override { return detail::copy_strings(n_ ? n_->name_list_b() : nullptr); }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(n_ ? n_->attributes() : nullptr, key);
  }
  bool isValid() const override { return n_ != nullptr; }

 private:
  const fb::GraphNode* n_;
};

// Exposes the nodes and tensors of the graph by position. An index at or past the count gives a
// non-null pointer to an invalid view, so loops should be bounded by nodeCount and tensorCount.
class FBGraphView final : public IGraphView {
 public:
  explicit FBGraphView(const fb::Graph* g) : g_(g) {}
  uint64_t nodeCount() const override { return detail::count(g_ ? g_->nodes() : nullptr); }
  std::unique_ptr<IGraphNodeView> getNode(uint64_t index) const override {
    return std::make_unique<FBGraphNodeView>(detail::element(g_ ? g_->nodes() : nullptr, index));
  }
  uint64_t tensorCount() const override { return detail::count(g_ ? g_->tensors() : nullptr); }
  std::unique_ptr<ITensorInfoView> getTensor(uint64_t index) const override {
    return std::make_unique<FBTensorInfoView>(detail::element(g_ ? g_->tensors() : nullptr, index));
  }
  std::vector<std::string> nameListA() const override { return detail::copy_strings(g_ ? g_->name_list_a() : nullptr); }
  std::vector<std::string> nameListB() const override { return detail::copy_strings(g_ ? g_->name_list_b() : nullptr); }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(g_ ? g_->attributes() : nullptr, key);
  }
  bool isValid() const override { return g_ != nullptr; }

 private:
  const fb::Graph* g_;
};

// One kernel variant of a subgraph: its library, kernel and buffers. FBSubgraphView forwards its
// kernel-related calls to a temporary object of this class.
class FBSubgraphInfoView final : public ISubgraphInfoView {
 public:
  explicit FBSubgraphInfoView(const fb::SubgraphInfo* i) : i_(i) {}
  std::string name() const override { return i_ ? detail::str(i_->name()) : ""; }
  // As with a transform, an empty stored name counts as none.
  bool hasLibName() const override { return i_ && i_->lib_name() && i_->lib_name()->size() > 0; }
  std::string libName() const override { return i_ ? detail::str(i_->lib_name()) : ""; }
  std::string kernelName() const override { return i_ ? detail::str(i_->kernel_name()) : ""; }
  uint64_t bufferInfoCount() const override { return detail::count(i_ ? i_->buffer_infos() : nullptr); }
  std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const override {
    return std::make_unique<FBBufferInfoView>(detail::element(i_ ? i_->buffer_infos() : nullptr, index));
  }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(i_ ? i_->attributes() : nullptr, key);
  }
  std::vector<SubgraphProfileRecord> profileRecords() const override;
  std::vector<SubgraphTensorRecord> tensorMap() const override;
  bool isValid() const override { return i_ != nullptr; }

 private:
  const fb::SubgraphInfo* i_;
};

// Combines two sources. Name, inputs, outputs, attributes and intValue come from the subgraph
// table itself, while library, kernel, buffers, profile records and tensor map come from the
// variant that variant_ selects. The second group can throw LoaderException when neither that
// variant nor "Default" exists; the first group does no variant lookup.
class FBSubgraphView final : public ISubgraphView {
 public:
  FBSubgraphView(const fb::Subgraph* s, std::string variant) : s_(s), variant_(std::move(variant)) {}
  std::string name() const override { return s_ ? detail::str(s_->name()) : ""; }
  SubgraphKind kind() const override;
  uint64_t inputCount() const override { return detail::count(s_ ? s_->inputs() : nullptr); }
  std::unique_ptr<ITensorTransformationInfoView> getInput(uint64_t index) const override {
    return std::make_unique<FBTensorTransformationInfoView>(detail::element(s_ ? s_->inputs() : nullptr, index));
  }
  uint64_t outputCount() const override { return detail::count(s_ ? s_->outputs() : nullptr); }
  std::unique_ptr<ITensorTransformationInfoView> getOutput(uint64_t index) const override {
    return std::make_unique<FBTensorTransformationInfoView>(detail::element(s_ ? s_->outputs() : nullptr, index));
  }
  bool hasLibName() const override { return resolved().hasLibName(); }
  std::string libName() const override { return resolved().libName(); }
  std::string kernelName() const override { return resolved().kernelName(); }
  uint64_t bufferInfoCount() const override { return resolved().bufferInfoCount(); }
  // The resolved view is a temporary, yet the result outlives it, because the buffer view points
  // into the archive and not into that temporary.
  std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const override {
    return resolved().getBufferInfo(index);
  }
  // The fallback here is -1, where the tensor view's intValue falls back to 0.
  int32_t intValue() const override { return s_ ? s_->int_value() : -1; }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(s_ ? s_->attributes() : nullptr, key);
  }
  std::vector<SubgraphProfileRecord> profileRecords() const override { return resolved().profileRecords(); }
  std::vector<SubgraphTensorRecord> tensorMap() const override { return resolved().tensorMap(); }
  uint64_t subgraphInfoCount() const override { return detail::count(s_ ? s_->subgraph_infos() : nullptr); }
  // Unlike the other indexed getters of this class, this returns a null pointer for an index out
  // of range, so check the pointer before calling isValid.
  std::unique_ptr<ISubgraphInfoView> getSubgraphInfo(uint64_t index) const override {
    const fb::SubgraphInfo* info = detail::element(s_ ? s_->subgraph_infos() : nullptr, index);
    return info ? std::make_unique<FBSubgraphInfoView>(info) : nullptr;
  }
  // Finds the exact name or returns null; it ignores variant_ and does not fall back to "Default",
  // so it can be used to ask whether a variant exists without risking the exception.
  std::unique_ptr<ISubgraphInfoView> findSubgraphInfo(const std::string& name) const override {
    const fb::SubgraphInfo* info = detail::find_variant(s_, name);
    return info ? std::make_unique<FBSubgraphInfoView>(info) : nullptr;
  }
  bool isValid() const override { return s_ != nullptr; }

  // The name that was asked for, which may differ from the variant in use when resolution fell
  // back to "Default".
  const std::string& variant() const { return variant_; }

 private:
  // Runs the lookup again on each call and caches nothing. For example, with variant_ "fast" and a
  // subgraph that only has "Default", the "Default" table is used. A null subgraph gives an
  // invalid view whose accessors return defaults instead of throwing.
  FBSubgraphInfoView resolved() const { return FBSubgraphInfoView(detail::resolve_variant(s_, variant_)); }
  const fb::Subgraph* s_;
  std::string variant_;
};

// Groups subgraphs that are listed by index, with buffers, inputs and outputs of its own. Its name
// doubles as a variant name: at load, open_root requires each member subgraph to offer a variant
// of that name or "Default".
class FBSuperSubgraphView final : public ISuperSubgraphView {
 public:
  // The root is kept only together with a table, so root_ is null in an invalid view.
  FBSuperSubgraphView(const fb::SuperSubGraph* s, const fb::Main* root) : s_(s), root_(s ? root : nullptr) {}
  std::string name() const override { return s_ ? detail::str(s_->name()) : ""; }
  std::string label() const override { return s_ ? detail::str(s_->label()) : ""; }
  uint64_t memberCount() const override { return detail::count(s_ ? s_->members() : nullptr); }
  std::unique_ptr<ISubgraphView> getSubgraph(uint64_t index) const override;
  // Returns a position in the subgraph list of the root, not a position among the members. With
  // members 4 and 7, memberIndex(1) is 7. An index out of range gives 0, which is also a possible
  // subgraph position, so compare with memberCount first.
  uint32_t memberIndex(uint64_t index) const override {
    const auto* m = s_ ? s_->members() : nullptr;
    return m && index < m->size() ? m->Get(static_cast<flatbuffers::uoffset_t>(index)) : 0;
  }
  uint64_t bufferInfoCount() const override { return detail::count(s_ ? s_->buffer_infos() : nullptr); }
  std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const override {
    return std::make_unique<FBBufferInfoView>(detail::element(s_ ? s_->buffer_infos() : nullptr, index));
  }
  // Counts a second list, separate from bufferInfoCount; an index from one list has no meaning in
  // the other.
  uint64_t extraBufferInfoCount() const override { return detail::count(s_ ? s_->extra_buffer_infos() : nullptr); }
  std::unique_ptr<IBufferInfoView> getExtraBufferInfo(uint64_t index) const override {
    return std::make_unique<FBBufferInfoView>(detail::element(s_ ? s_->extra_buffer_infos() : nullptr, index));
  }
  uint64_t inputCount() const override { return detail::count(s_ ? s_->inputs() : nullptr); }
  std::unique_ptr<ITensorTransformationInfoView> getInput(uint64_t index) const override {
    return std::make_unique<FBTensorTransformationInfoView>(detail::element(s_ ? s_->inputs() : nullptr, index));
  }
  uint64_t outputCount() const override { return detail::count(s_ ? s_->outputs() : nullptr); }
  std::unique_ptr<ITensorTransformationInfoView> getOutput(uint64_t index) const override {
    return std::make_unique<FBTensorTransformationInfoView>(detail::element(s_ ? s_->outputs() : nullptr, index));
  }
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(s_ ? s_->attributes() : nullptr, key);
  }
  uint64_t attributeCount() const override { return detail::count(s_ ? s_->attributes() : nullptr); }
  AttributePair getAttributeAt(uint64_t index) const override {
    return detail::attribute_at(s_ ? s_->attributes() : nullptr, index);
  }
  bool isValid() const override { return s_ != nullptr; }

 private:
  const fb::SuperSubGraph* s_;
  // Member indexes refer to a list in this table, so the super-subgraph table alone is not enough
  // to reach its subgraphs.
  const fb::Main* root_;
};

// The root view; it owns the archive bytes.
class FBZAVView final : public IZAVView {
 public:
  // Takes over the storage, whose root must already be set from a checked buffer; nothing is
  // verified here. Null storage gives an invalid view with default values.
  explicit FBZAVView(std::unique_ptr<ArchiveStorage> storage) : storage_(std::move(storage)) {}
  std::string name() const override { return m() ? detail::str(m()->name()) : ""; }
  VersionTriple version() const override;
  uint32_t acv() const override { return m() ? m()->acv() : 0; }
  ModelType modelType() const override;
  // The pointer is non-null even if the archive has no graph; isValid on the result tells.
  std::unique_ptr<IGraphView> graph() const override {
    return std::make_unique<FBGraphView>(m() ? m()->graph() : nullptr);
  }
  uint64_t subgraphCount() const override { return detail::count(m() ? m()->subgraphs() : nullptr); }
  std::unique_ptr<ISubgraphView> getSubgraph(uint64_t index) const override {
    return std::make_unique<FBSubgraphView>(detail::element(m() ? m()->subgraphs() : nullptr, index), "");
  }
  std::unique_ptr<ISubgraphView> findSubgraph(const std::string& name) const override;
  uint64_t superSubgraphCount() const override { return detail::count(m() ? m()->super_subgraphs() : nullptr); }
  // Passes the root along, because the new view needs it to turn member indexes into subgraphs.
  std::unique_ptr<ISuperSubgraphView> getSuperSubgraph(uint64_t index) const override {
    return std::make_unique<FBSuperSubgraphView>(detail::element(m() ? m()->super_subgraphs() : nullptr, index), m());
  }
  std::unique_ptr<ISuperSubgraphView> findSuperSubgraph(const std::string& name) const override;
  uint64_t bufferInfoCount() const override { return detail::count(m() ? m()->buffer_infos() : nullptr); }
  std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const override {
    return std::make_unique<FBBufferInfoView>(detail::element(m() ? m()->buffer_infos() : nullptr, index));
  }
  uint64_t dataInfoCount() const override { return detail::count(m() ? m()->data_infos() : nullptr); }
  std::unique_ptr<IDataInfoView> findDataInfo(const std::string& tag) const override;
  std::optional<std::string> getAttribute(const std::string& key) const override {
    return detail::lookup_attribute(m() ? m()->attributes() : nullptr, key);
  }
  uint64_t attributeCount() const override { return detail::count(m() ? m()->attributes() : nullptr); }
  AttributePair getAttributeAt(uint64_t index) const override {
    return detail::attribute_at(m() ? m()->attributes() : nullptr, index);
  }
  bool isValid() const override { return m() != nullptr; }

  // The verified root table and the bytes that hold it.
  const fb::Main* root() const { return m(); }
  const ArchiveStorage* storage() const { return storage_.get(); }

 private:
  // Covers missing storage and storage without a root, so the accessors above test only one
  // pointer.
  const fb::Main* m() const { return storage_ ? storage_->root : nullptr; }
  // Destroying this ends the storage that the child views and inlineData point into. When the
  // bytes were borrowed, the caller must also keep them alive.
  std::unique_ptr<ArchiveStorage> storage_;
};

}  // namespace zav
