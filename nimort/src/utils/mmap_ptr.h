#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nimort {

// Exclusive owner of a byte region (a file mapping, a decoded copy): the release action
// runs once, with the pointer, when the owner is dropped while the pointer is not null.
using MmapPtr = std::unique_ptr<uint8_t, std::function<void(uint8_t*)>>;

}  // namespace nimort
