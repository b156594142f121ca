#pragma once

// The emulated device's kupabin container and control-code ELF formats
// (platform/dorv/README.md): descriptions, writers for tests and examples, and the
// bounds-checked readers the device uses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dorv/dorv.h"

namespace dorv::format {

struct kupabin_kernel {
  std::string name;
  std::uint32_t num_args = 0;
};

struct kupabin_desc {
  // A null uuid is replaced by one derived from the rest of the content.
  uuid id;
  std::vector<kupabin_kernel> kernels;
  std::vector<std::uint64_t> fingerprints;  // one per QTE partition
};

struct elf_desc {
  std::vector<std::string> kernels;
  std::vector<std::uint8_t> control_code;  // ".ctrltext", optional
};

DORV_EXPORT std::vector<char> write_kupabin(const kupabin_desc& desc);
DORV_EXPORT std::vector<char> write_control_elf(const elf_desc& desc);

// Readers; throw dorv::error naming what is wrong.
DORV_EXPORT kupabin_desc read_kupabin(const void* data, std::size_t size);
DORV_EXPORT elf_desc read_control_elf(const void* data, std::size_t size);

// Constants of the formats.
inline constexpr char kupabin_magic[8] = {'K', 'U', 'P', 'A', 'B', 'I', 'N', '\0'};
inline constexpr std::uint32_t kupabin_version = 1;
inline constexpr std::uint16_t elf_machine = 269;
inline constexpr std::uint8_t elf_osabi = 75;
inline constexpr const char* elf_kernels_section = ".dorv.kernels";
inline constexpr const char* elf_code_section = ".ctrltext";

}  // namespace dorv::format
