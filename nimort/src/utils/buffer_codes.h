#pragma once

#include <cstdint>
#include <string>

namespace nimort {

// Where a buffer's initial content comes from.
enum class SrcType : uint8_t {
  Uninitialized = 0,
  ZeroInitialized = 1,
  ConstInitialized = 2,
  CopyData = 3,
  MMapFile = 4,
  ProduceBuffer = 5,
};

// How a buffer is used.
enum class BufferAccess : uint8_t {
  ReadOnly = 0,
  ReadWrite = 1,
  KernelReadOnly = 2,
  KernelWriteOnly = 3,
};

std::string to_string(SrcType type);
std::string to_string(BufferAccess access);

}  // namespace nimort
