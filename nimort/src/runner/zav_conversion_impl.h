#pragma once

// The runtime form of an archive's buffer records: conversion from the archive view,
// the comparison that decides whether a buffer shared under a tag may be reused, the
// one-line text of a record, and the file mapping the buffer sources use.

#include <cstdint>
#include <string>

#include "backend/buffer_info.h"
#include "utils/buffer_codes.h"
#include "utils/hash.h"
#include "utils/mmap_ptr.h"
#include "zav/views.h"

namespace nimort {

// The record of the archive view. Source type codes above 5 become Uninitialized, access
// codes other than 0, 2 and 3 ReadWrite, region codes outside 1 to 4 Null; producers are
// kept only for ProduceBuffer records. Attributes and checksum stay empty. A tag of
// INT32_MIN fails.
BufferInfo to_buffer_info(const zav::IBufferInfoView& view);

// Equal source type, ranges and producers: two records that fill a buffer the same way.
// Tag, size, access, checksum and parent are not compared.
bool same_initialization(const BufferInfo& a, const BufferInfo& b);

// "source_type=<type>, data_ranges=[tag=<t>, src=<n>, dst=<n>, size=<n>; ...]", then
// ", producers=[name=<n>, lib=<l>, symbol=<s>, abi=<abi>, ver=<v>; ...]" when there are
// producers.
std::string to_string(const BufferInfo& info);

// The whole file mapped privately: writes through the mapping (a ReadWrite buffer over
// it) never reach the file. `size`, when given, receives the file's byte count. Failures
// are plain runtime errors: "CreateFileW \"<path>\" failed: ..." (cannot open, or a
// folder), "GetFileSize failed: ...", "CreateFileMappingW failed: ..." (an empty or
// special file), "MapViewOfFile failed: ...", each ending with last_error_text.
MmapPtr mmap_file(const std::string& path, uint64_t* size = nullptr);

// The calling thread's last system error: "No error" for none, else its text and
// " (error code: <n>)".
std::string last_error_text();
std::string last_error_text(int code);

}  // namespace nimort
