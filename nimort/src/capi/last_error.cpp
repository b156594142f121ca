#include "capi/last_error.h"

#include "nimort/nimort_const_patch.h"

namespace nimort::capi {

namespace {
thread_local std::string t_last_error;
}

void set_last_error(const std::string& text) { t_last_error = text; }
const std::string& last_error() { return t_last_error; }

}  // namespace nimort::capi

const char* nimort_last_error(void) { return nimort::capi::last_error().c_str(); }
