#pragma once

// Control code as subgraphs carry it ("mc_code", "mc_code_elf"): an ELF, or a zlib
// stream of one. Not part of the library's interface.

#include <istream>
#include <streambuf>
#include <vector>

#include "dorv/dorv.h"
#include "graph-engine/utils/unzip.hpp"

namespace GraphEngine::internal {

// Starts with the four ELF magic bytes 0x7F 'E' 'L' 'F'; shorter code does not.
inline bool has_elf_magic(const std::vector<char>& code) {
  return code.size() >= 4 && code[0] == '\x7f' && code[1] == 'E' && code[2] == 'L' && code[3] == 'F';
}

// The code itself when it is an ELF, else its inflation.
inline std::vector<char> inflate_unless_elf(std::vector<char> code) {
  if (has_elf_magic(code)) return code;
  return unzip(code);
}

// A read-only stream over bytes held elsewhere.
class ByteStreamBuf : public std::streambuf {
 public:
  explicit ByteStreamBuf(const std::vector<char>& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// The device runtime's ELF, read from a stream over the bytes.
inline dorv::elf elf_from_bytes(const std::vector<char>& bytes) {
  ByteStreamBuf buffer(bytes);
  std::istream stream(&buffer);
  return dorv::elf(stream);
}

}  // namespace GraphEngine::internal
