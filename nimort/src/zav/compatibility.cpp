/*
 * Sorts an archive's ACV into one of four statuses against an inclusive range and words a message
 * for each. The overload that takes a view only reads its ACV and passes it on with the default
 * range, so every decision falls in evaluate_zav_compatibility.
 */
#include "zav/compatibility.h"

namespace nimort {

std::string describe_compatibility(const ZavCompatibility& r) {
  return "NIMORT " + r.runtime_version + " (supported ACV range: [" + std::to_string(r.min_acv) + ", " +
         std::to_string(r.max_acv) + "]), zav.acv=" + std::to_string(r.acv);
}

ZavCompatibility check_zav_compatibility(const zav::IZAVView& view) { return evaluate_zav_compatibility(view.acv()); }

ZavCompatibility evaluate_zav_compatibility(uint32_t acv, uint32_t min_acv, uint32_t max_acv) {
  ZavCompatibility r;
  // Set before any message is built, since describe_compatibility reads these fields.
  r.acv = acv;
  r.min_acv = min_acv;
  r.max_acv = max_acv;
  // Tested first: zero is also below a minimum of 1 and would otherwise end as status 3.
  if (r.acv == 0) {
    r.status = 1;
    r.message = "Ignoring ZAV compatibility check for NIMORT " + r.runtime_version +
                ": loaded ZAV has no ACV field. Assuming backward compatibility and proceeding.";
  } else if (r.acv < r.min_acv) {
    r.status = 3;
    r.message = "ZAV is not supported: " + describe_compatibility(r) +
                ". Artifact ACV is below the runtime's minimum supported ACV. "
                "Regenerate the artifact with a newer nimo_container, or pin to "
                "an older NIMORT release that still supports this ACV.";
  } else if (r.acv <= r.max_acv) {
    // With the default range, ACV 2 lands here and 3 gets status 2.
    r.status = 0;
    r.message = "ZAV is compatible with " + describe_compatibility(r);
  } else {
    r.status = 2;
    r.message = "ZAV is not supported: " + describe_compatibility(r) +
                ". Artifact ACV exceeds the runtime's maximum supported ACV. "
                "Upgrade NIMORT, or rebuild the artifact with an older "
                "nimo_container.";
  }
  return r;
}

}  // namespace nimort
