#pragma once

#include <cstdint>

namespace platform::os::internal {

// The calling thread's token in this process: never 0, unique among the threads of the
// process and of its ancestors, kept by a forking thread in its child.
std::uint64_t thread_token() noexcept;

// Whether the thread of `token` may be in this process: a forked child has the thread that
// forked it and the threads it started itself.
bool thread_token_alive(std::uint64_t token) noexcept;

}  // namespace platform::os::internal
