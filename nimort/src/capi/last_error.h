#pragma once

#include <string_view>

namespace nimort::capi {

// Replaces the calling thread's last-error text of the C interface by `head` followed by
// `tail`. Never throws: when the text cannot be stored the thread's text becomes the
// fixed kLastErrorStoreFailed.
void set_last_error(std::string_view head, std::string_view tail = {}) noexcept;
std::string_view last_error() noexcept;

inline constexpr const char* kLastErrorStoreFailed = "nimort: out of memory while storing the error text";

}  // namespace nimort::capi
