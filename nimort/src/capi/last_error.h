#pragma once

#include <string>

namespace nimort::capi {

// The calling thread's last-error text of the C interface.
void set_last_error(const std::string& text);
const std::string& last_error();

}  // namespace nimort::capi
