/*
 * Defines how an archive is read once it is loaded: a tree of abstract views rooted at IZAVView,
 * whose children are reached by index, by name or by tag. Steps down the tree hand the caller a
 * child view in a unique_ptr, while compound fields such as copy ranges, producers and profile
 * records come back as plain structs that own their strings and vectors. Those structs may
 * therefore outlive the archive view; child views and the raw pointer from inlineData() may not.
 * The enum names are aliases of the generated FlatBuffers types, so a schema change reaches the
 * users of these interfaces directly.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zav/zav_generated.h"

namespace zav {

// An archive that verifies but cannot be used (incompatible, inconsistent, or a
// subgraph whose kernel variant cannot be resolved).
class LoaderException : public std::runtime_error {
 public:
  explicit LoaderException(const std::string& message) : std::runtime_error(message) {}
};

using SrcType = fb::SrcType;
using AccessMode = fb::AccessMode;
using RegionMode = fb::RegionMode;
using FormatAbi = fb::FormatAbi;
using TensorDataType = fb::TensorDataType;
using ModelType = fb::ModelType;
using SubgraphKind = fb::SubgraphKind;
using TensorFormat = fb::TensorFormat;

// Element-type name of a data type code ("float32" ... "mxint8_ebs8"), "unknown" otherwise.
std::string tensor_data_type_name(uint32_t code);

// Only equality is defined, so a check such as "at least 1.2.0" has to compare major, minor and
// patch in turn. The fields are uint8_t, which a stream prints as characters; convert them to
// unsigned before logging.
struct VersionTriple {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  bool operator==(const VersionTriple&) const = default;
};

using AttributePair = std::pair<std::string, std::string>;

// Offset and size are 32 bits wide, so the end of a span has to be computed in 64 bits: 0xFFFFFFFF
// + 1 wraps to 0 in uint32_t and would pass a bounds check.
struct NpuSpanValue {
  int32_t kernel_arg_idx = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  bool operator==(const NpuSpanValue&) const = default;
};

// Equality covers all six fields. Two ranges that copy the same bytes to the same place still
// differ when their data_tag, value or mode differs.
struct CopyRangeRecord {
  std::string data_tag;
  uint64_t size = 0;
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  std::string value;
  RegionMode mode = RegionMode::Null;
  bool operator==(const CopyRangeRecord&) const = default;
};

// A weight-formatter producer of a buffer, as the archive describes it.
struct BufferProducer {
  std::string name;
  std::string lib;
  std::string symbol;
  uint8_t abi = 0;  // 0: WgtFormatV1; 1: any other stored value (unsupported)
  int32_t version = 0;
  std::vector<CopyRangeRecord> ranges;
  std::vector<AttributePair> params;
};

// Offset, size and the dimensions are signed here, while ITensorInfoView gives unsigned
// dimensions. Test for negative values before converting: -1 turned into uint64_t becomes
// 18446744073709551615.
struct SubgraphTensorRecord {
  std::string tensor_name;
  int32_t buffer_tag = 0;
  int64_t bo_offset = 0;
  int64_t size_in_bo = 0;
  std::vector<int32_t> tensor_shape;
  std::vector<int32_t> tensor_stride;
};

struct SubgraphProfileRecord {
  std::string name;
  std::string label;
  int32_t id_a = 0;
  int32_t id_b = 0;
  int32_t record_id = 0;
  std::string note;
  std::vector<std::string> note_list;
};

// Views are read-only readers of the archive bytes. A view over no table answers with
// the field defaults. Child views are valid only while the archive view lives.

class ITensorInfoView {
 public:
  // Views are owned through unique_ptr to the interface type, so deletion goes through the base
  // class; without the virtual destructor it would be undefined behaviour. The same holds for the
  // other view interfaces.
  virtual ~ITensorInfoView() = default;
  virtual std::string name() const = 0;
  virtual TensorDataType type() const = 0;
  virtual TensorFormat format() const = 0;
  // Returned by value, so two calls give two separate vectors. Keep the result in a variable
  // before taking iterators: shape().begin() and shape().end() from separate calls do not form a
  // range.
  virtual std::vector<uint32_t> shape() const = 0;
  virtual std::vector<uint32_t> dimsB() const = 0;
  virtual std::vector<uint32_t> dimsC() const = 0;
  virtual float floatValue() const = 0;
  virtual int32_t intValue() const = 0;
  virtual std::vector<uint32_t> dimsD() const = 0;
  // The optional can tell a missing key from a key stored with an empty value, which a plain
  // string could not.
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  // Indices for getAttributeAt() run from 0 to this count minus one.
  virtual uint64_t attributeCount() const = 0;
  virtual AttributePair getAttributeAt(uint64_t index) const = 0;
  // A view over no table still answers, so an empty name or a 0 does not show by itself that a
  // table is present.
  virtual bool isValid() const = 0;
};

class ITensorTransformationInfoView {
 public:
  virtual ~ITensorTransformationInfoView() = default;
  virtual bool hasHostTensor() const = 0;
  virtual std::unique_ptr<ITensorInfoView> getHostTensor() const = 0;
  virtual bool hasNpuTensor() const = 0;
  virtual std::unique_ptr<ITensorInfoView> getNpuTensor() const = 0;
  // npuSpan() returns a plain value, not an optional, so a stored span of {0, 0, 0} looks the same
  // as the default. Ask this first; hasSourceSpan() plays the same part for sourceSpan().
  virtual bool hasNpuSpan() const = 0;
  virtual NpuSpanValue npuSpan() const = 0;
  virtual bool hasTransform() const = 0;
  virtual std::string transform() const = 0;
  virtual bool hasSourceTensor() const = 0;
  virtual std::unique_ptr<ITensorInfoView> getSourceTensor() const = 0;
  virtual bool hasSourceSpan() const = 0;
  virtual NpuSpanValue sourceSpan() const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual bool isValid() const = 0;
};

class IBufferInfoView {
 public:
  virtual ~IBufferInfoView() = default;
  virtual int32_t bufferTag() const = 0;
  virtual int32_t kernelArgIdx() const = 0;
  virtual uint64_t size() const = 0;
  virtual SrcType sourceType() const = 0;
  // Flag and category are raw codes, unlike sourceType() and access(), so the compiler does not
  // notice when one is passed for the other.
  virtual uint8_t flag() const = 0;
  virtual uint8_t category() const = 0;
  virtual AccessMode access() const = 0;
  virtual std::vector<CopyRangeRecord> dataRanges() const = 0;
  virtual int32_t parentTag() const = 0;
  virtual uint64_t offset() const = 0;
  virtual std::vector<BufferProducer> producers() const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual bool isValid() const = 0;
};

class IDataInfoView {
 public:
  virtual ~IDataInfoView() = default;
  virtual std::string tag() const = 0;
  // materialize_inline_data() takes a value above 0 as both the output limit and the expected
  // decoded size: 4096 gives a limit of 4096. Zero or a negative value counts as not recorded, and
  // kDefaultMaxDecodedBytes becomes the limit.
  virtual int64_t sourceSize() const = 0;
  virtual std::string filename() const = 0;
  // For an uncompressed record materialize_inline_data() passes this pointer on without a copy or
  // an owner, so the archive bytes have to outlive the result. A null pointer or a zero
  // inlineSize() gives an empty result there.
  virtual const uint8_t* inlineData() const = 0;
  virtual uint32_t inlineSize() const = 0;
  virtual std::vector<uint8_t> checksum() const = 0;
  // An empty name means the inline bytes are used as stored. With "zlib" the one-pass decoder is
  // tried before streaming inflate; other names go to zav::decompress().
  virtual std::string compression() const = 0;
  virtual bool isValid() const = 0;
};

class IGraphNodeView {
 public:
  virtual ~IGraphNodeView() = default;
  virtual std::string name() const = 0;
  virtual int32_t code() const = 0;
  virtual std::vector<std::string> nameListA() const = 0;
  virtual std::vector<std::string> nameListB() const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual bool isValid() const = 0;
};

class IGraphView {
 public:
  virtual ~IGraphView() = default;
  virtual uint64_t nodeCount() const = 0;
  // The caller owns the returned view, and destroying it leaves the archive bytes as they are.
  // Asking twice for one index gives two separately owned views.
  virtual std::unique_ptr<IGraphNodeView> getNode(uint64_t index) const = 0;
  virtual uint64_t tensorCount() const = 0;
  virtual std::unique_ptr<ITensorInfoView> getTensor(uint64_t index) const = 0;
  virtual std::vector<std::string> nameListA() const = 0;
  virtual std::vector<std::string> nameListB() const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual bool isValid() const = 0;
};

// Has the same library, kernel, buffer, profile and tensor-map getters as ISubgraphView. There
// they answer for the resolved variant, here for the one info that was picked by index or name.
class ISubgraphInfoView {
 public:
  virtual ~ISubgraphInfoView() = default;
  virtual std::string name() const = 0;
  virtual bool hasLibName() const = 0;
  virtual std::string libName() const = 0;
  virtual std::string kernelName() const = 0;
  virtual uint64_t bufferInfoCount() const = 0;
  virtual std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual std::vector<SubgraphProfileRecord> profileRecords() const = 0;
  virtual std::vector<SubgraphTensorRecord> tensorMap() const = 0;
  virtual bool isValid() const = 0;
};

// When neither the requested variant nor "Default" exists, the kernel variant cannot be resolved,
// which is one of the cases LoaderException stands for.
class ISubgraphView {
 public:
  virtual ~ISubgraphView() = default;
  virtual std::string name() const = 0;
  virtual SubgraphKind kind() const = 0;
  virtual uint64_t inputCount() const = 0;
  virtual std::unique_ptr<ITensorTransformationInfoView> getInput(uint64_t index) const = 0;
  virtual uint64_t outputCount() const = 0;
  virtual std::unique_ptr<ITensorTransformationInfoView> getOutput(uint64_t index) const = 0;
  // Resolved variant: the one named like the view's variant, else "Default".
  virtual bool hasLibName() const = 0;
  virtual std::string libName() const = 0;
  virtual std::string kernelName() const = 0;
  virtual uint64_t bufferInfoCount() const = 0;
  virtual std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const = 0;
  virtual int32_t intValue() const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual std::vector<SubgraphProfileRecord> profileRecords() const = 0;
  virtual std::vector<SubgraphTensorRecord> tensorMap() const = 0;
  virtual uint64_t subgraphInfoCount() const = 0;
  virtual std::unique_ptr<ISubgraphInfoView> getSubgraphInfo(uint64_t index) const = 0;
  virtual std::unique_ptr<ISubgraphInfoView> findSubgraphInfo(const std::string& name) const = 0;
  virtual bool isValid() const = 0;
};

class ISuperSubgraphView {
 public:
  virtual ~ISuperSubgraphView() = default;
  virtual std::string name() const = 0;
  virtual std::string label() const = 0;
  virtual uint64_t memberCount() const = 0;
  virtual std::unique_ptr<ISubgraphView> getSubgraph(uint64_t index) const = 0;
  virtual uint32_t memberIndex(uint64_t index) const = 0;
  virtual uint64_t bufferInfoCount() const = 0;
  virtual std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const = 0;
  // The extra buffers have their own count and indices, so index 0 here and index 0 of
  // getBufferInfo() are separate lookups.
  virtual uint64_t extraBufferInfoCount() const = 0;
  virtual std::unique_ptr<IBufferInfoView> getExtraBufferInfo(uint64_t index) const = 0;
  virtual uint64_t inputCount() const = 0;
  virtual std::unique_ptr<ITensorTransformationInfoView> getInput(uint64_t index) const = 0;
  virtual uint64_t outputCount() const = 0;
  virtual std::unique_ptr<ITensorTransformationInfoView> getOutput(uint64_t index) const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual uint64_t attributeCount() const = 0;
  virtual AttributePair getAttributeAt(uint64_t index) const = 0;
  virtual bool isValid() const = 0;
};

class IZAVView {
 public:
  virtual ~IZAVView() = default;
  virtual std::string name() const = 0;
  virtual VersionTriple version() const = 0;
  virtual uint32_t acv() const = 0;
  virtual ModelType modelType() const = 0;
  virtual std::unique_ptr<IGraphView> graph() const = 0;
  virtual uint64_t subgraphCount() const = 0;
  virtual std::unique_ptr<ISubgraphView> getSubgraph(uint64_t index) const = 0;
  virtual std::unique_ptr<ISubgraphView> findSubgraph(const std::string& name) const = 0;
  virtual uint64_t superSubgraphCount() const = 0;
  virtual std::unique_ptr<ISuperSubgraphView> getSuperSubgraph(uint64_t index) const = 0;
  virtual std::unique_ptr<ISuperSubgraphView> findSuperSubgraph(const std::string& name) const = 0;
  virtual uint64_t bufferInfoCount() const = 0;
  virtual std::unique_ptr<IBufferInfoView> getBufferInfo(uint64_t index) const = 0;
  // Data infos have a count but no getter by index, so a caller needs a tag to reach one through
  // findDataInfo().
  virtual uint64_t dataInfoCount() const = 0;
  virtual std::unique_ptr<IDataInfoView> findDataInfo(const std::string& tag) const = 0;
  virtual std::optional<std::string> getAttribute(const std::string& key) const = 0;
  virtual uint64_t attributeCount() const = 0;
  virtual AttributePair getAttributeAt(uint64_t index) const = 0;
  virtual bool isValid() const = 0;
};

}  // namespace zav
