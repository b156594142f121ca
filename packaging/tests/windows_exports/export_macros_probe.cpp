// Compiled, never linked, for the target platform (_WIN32): the export macros of the
// libraries' public export headers take their __declspec branch, exporting in the
// libraries' own sources (PROBE_BUILDING with the build's macros) and importing
// elsewhere. Needs no standard library, so that a compiler for the target platform
// without its headers can check it.

#include "dorv/export.h"
#include "nimort/export.h"
#include "opvault/export.h"
#include "tarq/export.h"

#define PROBE_TEXT(...) #__VA_ARGS__
#define PROBE_EXPANDED(...) PROBE_TEXT(__VA_ARGS__)

constexpr bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

#if defined(PROBE_BUILDING)
#define PROBE_EXPECTED "__declspec(dllexport)"
#else
#define PROBE_EXPECTED "__declspec(dllimport)"
#endif

static_assert(same_text(PROBE_EXPANDED(NIMORT_EXPORT), PROBE_EXPECTED), "NIMORT_EXPORT is " PROBE_EXPANDED(NIMORT_EXPORT));
static_assert(same_text(PROBE_EXPANDED(NIMORT_C_EXPORT), "extern \"C\" " PROBE_EXPECTED),
              "NIMORT_C_EXPORT is " PROBE_EXPANDED(NIMORT_C_EXPORT));
static_assert(same_text(PROBE_EXPANDED(BRELAN_EXPORT), PROBE_EXPECTED), "BRELAN_EXPORT is " PROBE_EXPANDED(BRELAN_EXPORT));
static_assert(same_text(PROBE_EXPANDED(OPVAULT_EXPORT), PROBE_EXPECTED),
              "OPVAULT_EXPORT is " PROBE_EXPANDED(OPVAULT_EXPORT));
static_assert(same_text(PROBE_EXPANDED(DORV_EXPORT), PROBE_EXPECTED), "DORV_EXPORT is " PROBE_EXPANDED(DORV_EXPORT));

#if defined(_MSC_VER)
// The target platform's compiler also takes the marked declarations.
NIMORT_C_EXPORT int probe_nimort_function(void);
BRELAN_C_EXPORT int probe_brelan_function(void);
extern "C" OPVAULT_EXPORT int probe_opvault_function();
class NIMORT_EXPORT ProbeNimortClass {
 public:
  void member();
};
class BRELAN_EXPORT ProbeBrelanClass {
 public:
  void member();
};
class DORV_EXPORT ProbeDorvClass {
 public:
  void member();
};
#endif
