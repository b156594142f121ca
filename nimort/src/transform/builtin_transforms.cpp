/*
 * Fills the shared transform registry with one factory for each built-in tag. The factories are
 * instances of a single template that default-constructs a transform class, so an object made
 * through the registry starts unconfigured and takes its settings from a later init. The registry
 * itself holds the mark that tells whether the table was already entered, so a repeated call adds
 * nothing.
 */
#include <memory>

#include "transform/auto_transform.h"
#include "transform/cast/cast.h"
#include "transform/copy.h"
#include "transform/nhwc_depad.h"
#include "transform/nhwc_pad.h"
#include "transform/noop.h"
#include "transform/pad.h"
#include "transform/precision/bf16_to_fp32.h"
#include "transform/precision/fp32_to_bf16.h"
#include "transform/reshape.h"
#include "transform/reshape_depad.h"
#include "transform/sd_conv2d_qte4.h"
#include "transform/transpose.h"
#include "transform/transform_ops_registry.h"

namespace nimort {

namespace {

// The executor is ignored; the parameter is there so that the function fits TransformFactory. Each
// T gives a separate function that can stand in the table.
template <typename T>
std::unique_ptr<ITensorTransform> make_transform(concurrency::IExecutor* /*executor*/) {
  return std::make_unique<T>();
}

struct BuiltinRow {
  const char* tag;
  TransformFactory factory;
};

}  // namespace

void register_builtin_transforms() {
  TransformOpsRegistry& registry = TransformOpsRegistry::instance();
  // The mark is tested before any row is entered: true means an earlier call claimed the
  // registration, and going on would register every tag again.
  if (registry.mark_builtins_registered()) return;
  // All built-in tags, in one table and in their documented order. Classes that serve
  // several tags read their tag from the port's record.
  const BuiltinRow rows[] = {
      {"fp32tobf16", make_transform<FP32toBF16Transform>},
      {"bf16tofp32", make_transform<BF16toFP32Transform>},
      {"copy", make_transform<CopyTransform>},
      {"noop", make_transform<NoOpTransform>},
      {"pad", make_transform<PadTransform>},
      {"depad", make_transform<DePadTransform>},
      {"reshape", make_transform<ReshapeTransform>},
      {"nhwc_pad", make_transform<NhwcPadTransform>},
      {"nhwc_depad", make_transform<NhwcDepadTransform>},
      {"reshape+depad", make_transform<ReshapeDepadTransform>},
      {"transpose", make_transform<TransposeTransform>},
      {"transpose_rt", make_transform<TransposeTransform>},
      {"auto_pre", make_transform<AutoTransform>},
      {"auto_post", make_transform<AutoTransform>},
      {"cast", make_transform<CastTransform>},
      {"cast_pre", make_transform<CastTransform>},
      {"cast_post", make_transform<CastTransform>},
      {"sd_conv2d_qte4_pre", make_transform<SdConv2dQte4Transform>},
      {"sd_conv2d_qte4_post", make_transform<SdConv2dQte4Transform>},
  };
  for (const BuiltinRow& row : rows) registry.register_op(row.tag, row.factory);
}

}  // namespace nimort
