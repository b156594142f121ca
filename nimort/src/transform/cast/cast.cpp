/*
 * Converts the element type of a tensor between the host and NPU sides of a port. init makes all
 * the decisions: it classifies the tag, reads both tensor descriptions, settles the direction from
 * the tag and the optional attribute, and stores the dtypes, the element count and a kernel
 * pointer. run compares its tensors with those stored values and calls the kernel, so it needs a
 * successful init first. Bad configuration and bad input are reported by throwing; both methods
 * otherwise return true.
 */
#include "transform/cast/cast.h"

#include <cctype>
#include <limits>
#include <vector>

#include "transform/bf16_utils.h"
#include "utils/cpu_features.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

// When direction_fixed is false, is_pre carries no decision and the port's attribute has to supply
// the direction. composite lifts the rule that both tensors have equal element counts.
struct TagClass {
  bool is_pre = true;
  bool direction_fixed = false;
  bool composite = false;
};

// Empty pieces are kept, which lets the callers reject them: "a++b" gives "a", "" and "b", a
// trailing separator gives a last "", and an empty text gives one empty piece.
std::vector<std::string> split_keeping_empty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The three simple tags are matched first, so the component rules apply to the rest. "cast+pad"
// gives a pre cast and "pad+cast" a post cast. "pad+cast+copy" throws, because the direction is
// read from the end at which the cast stands.
TagClass classify_tag(const std::string& tag) {
  if (tag == "cast_pre") return {true, true, false};
  if (tag == "cast_post") return {false, true, false};
  if (tag == "cast") return {true, false, false};
  const std::vector<std::string> components = split_keeping_empty(tag, '+');
  size_t casts = 0;
  for (const std::string& c : components) {
    if (c.empty()) NIMORT_THROW("CastTransform: empty component in tag '" + tag + "'");
    if (c == "cast") ++casts;
  }
  if (casts == 0) {
    NIMORT_THROW("CastTransform: unexpected tag '" + tag +
                 "', expected 'cast_pre', 'cast_post', or a composite containing one 'cast' component");
  }
  if (casts > 1) NIMORT_THROW("CastTransform: repeated 'cast' component in tag '" + tag + "'");
  const bool first = components.front() == "cast";
  if (!first && components.back() != "cast") {
    NIMORT_THROW("CastTransform: 'cast' must be the first or last component in tag '" + tag + "'");
  }
  return {first, true, true};
}

struct CastAttribute {
  uint8_t from = cast::kUnknownKind;
  uint8_t to = cast::kUnknownKind;
};

// Takes the two fields in either order, each exactly once, with blanks allowed around keys and
// values. Values are lowercased before the lookup but keys are not: "from = FP32; to=bf16" gives
// kinds 13 and 12, while "From=fp32;to=bf16" throws.
CastAttribute parse_cast_attribute(const std::string& text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  CastAttribute out;
  bool seen_from = false;
  bool seen_to = false;
  // A trailing ';' leaves an empty last segment, which the check below turns into an error.
  for (const std::string& raw : split_keeping_empty(text, ';')) {
    const std::string segment = trim_chars(raw, kBlanks);
    const size_t eq = segment.find('=');
    if (segment.empty() || eq == std::string::npos || segment.find('=', eq + 1) != std::string::npos) {
      NIMORT_THROW("CastTransform: invalid cast attribute, expected 'from=<dtype>;to=<dtype>'");
    }
    const std::string key = trim_chars(std::string_view(segment).substr(0, eq), kBlanks);
    std::string value = trim_chars(std::string_view(segment).substr(eq + 1), kBlanks);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const uint8_t kind = cast::cast_kind_of(value);
    if (kind == cast::kUnknownKind) NIMORT_THROW("CastTransform: unknown dtype in cast attribute: '" + value + "'");
    bool* seen = key == "from" ? &seen_from : key == "to" ? &seen_to : nullptr;
    if (seen == nullptr) NIMORT_THROW("CastTransform: unknown cast attribute field: '" + key + "'");
    if (*seen) NIMORT_THROW("CastTransform: duplicate cast attribute field: '" + key + "'");
    *seen = true;
    (key == "from" ? out.from : out.to) = kind;
  }
  if (!seen_from || !seen_to) NIMORT_THROW("CastTransform: cast attribute requires both 'from' and 'to'");
  return out;
}

template <typename Extent>
uint64_t cast_element_count(const std::vector<Extent>& shape) {
  const std::optional<uint64_t> count = element_count(shape);
  if (!count) NIMORT_THROW("Cast tensor element count overflows size_t");
  return *count;
}

}  // namespace

bool CastTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("CastTransform: null transform info");
  if (!info->hasTransform()) NIMORT_THROW("CastTransform: missing tag in transform info");
  const std::string tag = info->transform();
  const TagClass tag_class = classify_tag(tag);

  if (!info->hasHostTensor()) NIMORT_THROW("CastTransform: missing host tensor");
  const std::unique_ptr<zav::ITensorInfoView> host = info->getHostTensor();
  if (!host) NIMORT_THROW("CastTransform: null host tensor");
  if (!info->hasNpuTensor()) NIMORT_THROW("CastTransform: missing NPU tensor");
  const std::unique_ptr<zav::ITensorInfoView> npu = info->getNpuTensor();
  if (!npu) NIMORT_THROW("CastTransform: null NPU tensor");

  const std::string host_name = dtype_to_string(static_cast<uint32_t>(host->type()));
  const std::string npu_name = dtype_to_string(static_cast<uint32_t>(npu->type()));
  const uint8_t host_kind = cast::cast_kind_of(host_name);
  const uint8_t npu_kind = cast::cast_kind_of(npu_name);

  if (const std::optional<std::string> text = info->getAttribute("cast")) {
    const CastAttribute attribute = parse_cast_attribute(*text);
    // Kinds are compared, not names, so "fp32" in the attribute matches a tensor called "float32".
    // A tensor dtype of unknown kind matches nothing, since the parser never returns kind 0. If
    // both tensors have the same kind, both flags are true and a bare "cast" becomes a pre cast.
    const bool host_to_npu = attribute.from == host_kind && attribute.to == npu_kind;
    const bool npu_to_host = attribute.from == npu_kind && attribute.to == host_kind;
    if (tag_class.direction_fixed) {
      is_pre_ = tag_class.is_pre;
      if (is_pre_ ? !host_to_npu : !npu_to_host) {
        NIMORT_THROW("CastTransform: cast attribute conflicts with tag '" + tag + "' or host/NPU tensor dtypes (" +
                     host_name + "/" + npu_name + ")");
      }
    } else {
      if (!host_to_npu && !npu_to_host) {
        NIMORT_THROW("CastTransform: cast attribute does not match host/NPU tensor dtypes (" + host_name + "/" +
                     npu_name + ")");
      }
      is_pre_ = host_to_npu;
    }
  } else {
    if (!tag_class.direction_fixed) {
      NIMORT_THROW("CastTransform: bare 'cast' requires an explicit 'from=<dtype>;to=<dtype>' cast attribute");
    }
    is_pre_ = tag_class.is_pre;
  }

  source_dtype_ = is_pre_ ? host_name : npu_name;
  destination_dtype_ = is_pre_ ? npu_name : host_name;
  source_kind_ = is_pre_ ? host_kind : npu_kind;
  destination_kind_ = is_pre_ ? npu_kind : host_kind;

  const uint64_t host_count = cast_element_count(host->shape());
  const uint64_t npu_count = cast_element_count(npu->shape());
  // The other components of a composite may change the element count, so only a lone cast needs
  // equal counts.
  if (!tag_class.composite && host_count != npu_count) {
    NIMORT_THROW(format_message("CastTransform: host/npu element counts differ ({} vs {}); Cast is elementwise",
                                host_count, npu_count));
  }
  // For a lone cast this equals the NPU count as well, so it serves both directions.
  expected_elements_ = host_count;

  // The CPU is tested once, here; run uses the stored pointer without asking again. A dtype of
  // unknown kind that got this far because the port has no attribute ends here too, as the lookup
  // returns null for it.
  kernel_ = cast::resolve_cast_kernel(source_kind_, destination_kind_, bf16_avx512_usable(cpu_features()));
  if (kernel_ == nullptr)
    NIMORT_THROW("CastTransform: unsupported cast " + source_dtype_ + " -> " + destination_dtype_);
  return true;
}

bool CastTransform::run(const Tensor* input, Tensor* output) {
  if (input == nullptr || output == nullptr) NIMORT_THROW("Null tensor pointer");
  if (input->data == nullptr) NIMORT_THROW("Input data pointer can't be NULL");
  if (output->data == nullptr) NIMORT_THROW("Data pointer can't be NULL");
  // Names are compared here, not kinds: the tensor must carry the spelling that dtype_to_string
  // gave in init, and an alias of the same kind is refused.
  if (input->dtype != source_dtype_) NIMORT_THROW("Input tensor must be " + source_dtype_ + ", got: " + input->dtype);
  if (kernel_ == nullptr) NIMORT_THROW("CastTransform: kernel was not resolved");
  const uint64_t count = cast_element_count(input->shape);
  if (count != expected_elements_) {
    NIMORT_THROW(
        format_message("Input tensor element count ({}) doesn't match expected ({})", count, expected_elements_));
  }
  // The kernel receives only pointers and a count, so the output size has to be checked before it
  // runs. The width is that of the destination: 6 elements need 12 bytes as bfloat16 and 24 as
  // float32. The check also precedes the writes to the output's shape and dtype.
  check_output_holds(*output, count, cast::cast_kind_width(destination_kind_), __FILE__, __LINE__);
  output->shape = input->shape;
  output->dtype = destination_dtype_;
  kernel_(input->data, output->data, count);
  return true;
}

}  // namespace nimort
