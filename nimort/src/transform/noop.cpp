/*
 * Init only rejects a null record and stores nothing, as no data is converted.
 */
#include "transform/noop.h"

#include "utils/errors.h"

namespace nimort {

bool NoOpTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  return true;
}

}  // namespace nimort
