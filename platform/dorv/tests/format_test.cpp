// kupabin container and control-code ELF: writers, readers, and malformed input.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dorv/formats.h"

namespace {

using dorv::format::elf_desc;
using dorv::format::kupabin_desc;

// A valid description that the KUPABIN tests write and then damage. Several patch offsets and
// expected counts below depend on its three kernels and two fingerprints, so changing it means
// recomputing those.
kupabin_desc sample_kupabin() {
  kupabin_desc d;
  std::array<std::uint8_t, 16> id{};
  // Gives the bytes 0xA0 to 0xAF. The id is not null, so the writer has no reason to derive one,
  // and the layout test can look for 0xA0 at offset 16.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  d.id = dorv::uuid(id);
  d.kernels = {{"KVU_1x4_kernel", 8}, {"KVU_PDI_0", 8}, {"vadd", 3}};
  d.fingerprints = {0x08000205007CB202ull, 0x123456780110A5EBull};
  return d;
}

// The first name is a prefix of the second, so the round trip only passes if names are split
// exactly at their terminators. Five code bytes, not a multiple of four, would also show up any
// padding counted as code.
elf_desc sample_elf() {
  return elf_desc{{"KVU", "KVU_ELF_2"}, {0x01, 0x02, 0x03, 0x04, 0x05}};
}

// Overwrites sizeof(T) bytes at offset `at`. Callers spell out T because it sets the field's
// width: a plain int literal would write four bytes over a two-byte field and its neighbour. The
// bytes go out in host order, so the host must be little-endian, and the range must lie inside the
// vector.
template <typename T>
void put_le(std::vector<char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Copies rather than casting the pointer, since a field's offset in the byte vector need not suit
// the type's alignment. The caller makes sure that at + 4 is within the vector.
std::uint32_t get_u32(const std::vector<char>& bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

std::uint16_t get_u16(const std::vector<char>& bytes, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

TEST(KupabinFormat, RoundTripKeepsKernelsArgumentCountsUuidAndFingerprints) {
  const kupabin_desc in = sample_kupabin();
  const std::vector<char> bytes = dorv::format::write_kupabin(in);
  const kupabin_desc out = dorv::format::read_kupabin(bytes.data(), bytes.size());
  EXPECT_EQ(out.id, in.id);
  // Fatal on a mismatch, because the lines below index kernels[0] and kernels[2].
  ASSERT_EQ(out.kernels.size(), 3u);
  EXPECT_EQ(out.kernels[0].name, "KVU_1x4_kernel");
  EXPECT_EQ(out.kernels[0].num_args, 8u);
  EXPECT_EQ(out.kernels[2].name, "vadd");
  EXPECT_EQ(out.kernels[2].num_args, 3u);
  EXPECT_EQ(out.fingerprints, in.fingerprints);
}

TEST(KupabinFormat, LayoutIsMagicVersionSizeUuidCounts) {
  const std::vector<char> bytes = dorv::format::write_kupabin(sample_kupabin());
  // Compares eight bytes, so the NUL after the seven letters is part of the magic.
  EXPECT_EQ(std::memcmp(bytes.data(), "KUPABIN\0", 8), 0);
  EXPECT_EQ(get_u32(bytes, 8), 1u);
  EXPECT_EQ(get_u32(bytes, 12), bytes.size());
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[16]), 0xA0);
  EXPECT_EQ(get_u32(bytes, 32), 3u);
  EXPECT_EQ(get_u32(bytes, 36), 2u);
}

TEST(KupabinFormat, NullUuidIsDerivedFromContent) {
  kupabin_desc a = sample_kupabin();
  a.id = dorv::uuid();
  kupabin_desc b = a;
  // b was copied after the id was cleared, so this extra fingerprint is the only difference
  // between the two. The derived ids must therefore differ because of content, while writing a
  // twice must give the same id.
  b.fingerprints.push_back(7);
  const auto ba = dorv::format::write_kupabin(a);
  const auto ia = dorv::format::read_kupabin(ba.data(), ba.size()).id;
  const auto again = dorv::format::write_kupabin(a);
  const auto bb = dorv::format::write_kupabin(b);
  EXPECT_TRUE(static_cast<bool>(ia));
  EXPECT_EQ(ia, dorv::format::read_kupabin(again.data(), again.size()).id);
  EXPECT_NE(ia, dorv::format::read_kupabin(bb.data(), bb.size()).id);
}

// The default id is null as well, so this also covers deriving an id when there are no kernels or
// fingerprints to derive it from.
TEST(KupabinFormat, EmptyContainerWithoutKernelsOrPartitionsIsValid) {
  kupabin_desc d;
  const auto bytes = dorv::format::write_kupabin(d);
  const auto out = dorv::format::read_kupabin(bytes.data(), bytes.size());
  EXPECT_TRUE(out.kernels.empty());
  EXPECT_TRUE(out.fingerprints.empty());
}

TEST(KupabinFormat, EveryTruncationIsRefused) {
  const std::vector<char> bytes = dorv::format::write_kupabin(sample_kupabin());
  // Stops one short of the full size, which is the valid file. Length 0 is included.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(dorv::format::read_kupabin(bytes.data(), n), dorv::error) << "length " << n;
  }
}

TEST(KupabinFormat, CorruptionsAreRefusedWithAClearText) {
  struct corruption {
    const char* what;
    std::function<void(std::vector<char>&)> apply;
    const char* text;
  };
  // Offsets follow the layout test: counts at 32 and 36, then the first kernel's name length at 44
  // and its name from 46. A huge kernel count must be refused as a count, whereas 4 is plausible
  // and fails only when the reader takes the fingerprint bytes for a fourth kernel and runs out of
  // input. One partition too few leaves eight bytes unread. An empty expected text matches any
  // message, so that case checks only that a dorv::error is thrown.
  const std::vector<corruption> cases = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
      {"version", [](auto& b) { put_le<std::uint32_t>(b, 8, 2); }, "unsupported version 2"},
      {"size field", [](auto& b) { put_le<std::uint32_t>(b, 12, 12345); }, "does not match"},
      {"null uuid", [](auto& b) { std::memset(b.data() + 16, 0, 16); }, "null uuid"},
      {"kernel count", [](auto& b) { put_le<std::uint32_t>(b, 32, 0xFFFFFFFF); }, "kernel count"},
      {"kernel count one more", [](auto& b) { put_le<std::uint32_t>(b, 32, 4); }, "truncated"},
      {"partition count", [](auto& b) { put_le<std::uint32_t>(b, 36, 0x7FFFFFFF); }, "partition count"},
      {"partition count one less", [](auto& b) { put_le<std::uint32_t>(b, 36, 1); }, "trailing bytes"},
      {"name length", [](auto& b) { put_le<std::uint16_t>(b, 44, 0xFFFF); }, "truncated"},
      {"empty name", [](auto& b) { put_le<std::uint16_t>(b, 44, 0); }, ""},
      {"NUL in name", [](auto& b) { b[46] = '\0'; }, "NUL"},
  };
  const std::vector<char> good = dorv::format::write_kupabin(sample_kupabin());
  for (const auto& c : cases) {
    // Each case starts from an undamaged copy, so the error can only come from its own patch.
    std::vector<char> bytes = good;
    c.apply(bytes);
    try {
      dorv::format::read_kupabin(bytes.data(), bytes.size());
      // Reached only if the reader did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const dorv::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(KupabinFormat, WriterRefusesNamesTheReaderWouldRefuse) {
  kupabin_desc dup = sample_kupabin();
  // The argument count differs from the existing vadd (1 against 3), so the name alone makes it a
  // duplicate.
  dup.kernels.push_back({"vadd", 1});
  EXPECT_THROW(dorv::format::write_kupabin(dup), dorv::error);
  kupabin_desc empty = sample_kupabin();
  empty.kernels.push_back({"", 1});
  EXPECT_THROW(dorv::format::write_kupabin(empty), dorv::error);
}

TEST(ControlElfFormat, HeaderIsA32BitLittleEndianElfForMachine269AndOsAbi75) {
  const std::vector<char> bytes = dorv::format::write_control_elf(sample_elf());
  // 52 bytes is the size of a 32-bit ELF header. Stopping here on a shorter file keeps the fixed
  // offsets below inside the vector.
  ASSERT_GE(bytes.size(), 52u);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // would become part of \x7F.
  EXPECT_EQ(std::memcmp(bytes.data(), "\x7F" "ELF", 4), 0);
  EXPECT_EQ(bytes[4], 1);   // 32-bit
  EXPECT_EQ(bytes[5], 1);   // little-endian
  EXPECT_EQ(bytes[6], 1);   // version
  EXPECT_EQ(bytes[7], 75);  // OS/ABI
  EXPECT_EQ(get_u16(bytes, 18), 269);
  EXPECT_EQ(get_u16(bytes, 40), 52);  // e_ehsize
  EXPECT_EQ(get_u16(bytes, 46), 40);  // e_shentsize
}

TEST(ControlElfFormat, RoundTripKeepsKernelNamesAndControlCode) {
  const auto bytes = dorv::format::write_control_elf(sample_elf());
  const auto out = dorv::format::read_control_elf(bytes.data(), bytes.size());
  EXPECT_EQ(out.kernels, (std::vector<std::string>{"KVU", "KVU_ELF_2"}));
  EXPECT_EQ(out.control_code, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // A file without control code must still be readable and give an empty vector, not an error.
  const auto plain = dorv::format::write_control_elf(elf_desc{{"k"}, {}});
  const auto p = dorv::format::read_control_elf(plain.data(), plain.size());
  EXPECT_EQ(p.kernels, std::vector<std::string>{"k"});
  EXPECT_TRUE(p.control_code.empty());
}

TEST(ControlElfFormat, EveryTruncationIsRefused) {
  const std::vector<char> bytes = dorv::format::write_control_elf(sample_elf());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(dorv::format::read_control_elf(bytes.data(), n), dorv::error) << "length " << n;
  }
}

TEST(ControlElfFormat, CorruptionsAreRefusedWithAClearText) {
  const std::vector<char> good = dorv::format::write_control_elf(sample_elf());
  // Offset 32 of the ELF header holds the file offset of the section header table.
  const std::uint32_t shoff = get_u32(good, 32);
  // Section 2 holds the kernel names; its header starts at shoff + 2 * 40.
  const std::size_t names_hdr = shoff + 2 * 40;
  // Section 1 is the section name table. Within a 40-byte section header, the name index is at +0,
  // the file offset at +16 and the size at +20.
  const std::size_t strtab_hdr = shoff + 1 * 40;
  struct corruption {
    const char* what;
    std::function<void(std::vector<char>&)> apply;
    const char* text;
  };
  // The section header offset 0xFFFFFFF0 tests for overflow: adding one 40-byte header in 32 bits
  // wraps to 24, which would look like a place inside the file. The last case patches byte 64 and
  // relies on the writer putting section names right after the 52-byte header, so a change of that
  // layout must move it.
  const std::vector<corruption> cases = {
      {"magic", [](auto& b) { b[1] = 'X'; }, "bad magic"},
      {"64-bit class", [](auto& b) { b[4] = 2; }, "32-bit little-endian"},
      {"big-endian", [](auto& b) { b[5] = 2; }, "32-bit little-endian"},
      {"OS/ABI", [](auto& b) { b[7] = 0; }, "OS/ABI 0"},
      {"machine", [](auto& b) { put_le<std::uint16_t>(b, 18, 62); }, "machine 62"},
      {"section header size", [](auto& b) { put_le<std::uint16_t>(b, 46, 64); }, "section header size"},
      {"no sections", [](auto& b) { put_le<std::uint16_t>(b, 48, 0); }, "no section headers"},
      {"section headers outside", [](auto& b) { put_le<std::uint32_t>(b, 32, 0xFFFFFFF0); }, "outside the file"},
      {"too many sections", [](auto& b) { put_le<std::uint16_t>(b, 48, 0xFFFF); }, "outside the file"},
      {"name table index", [](auto& b) { put_le<std::uint16_t>(b, 50, 9); }, "index out of range"},
      {"section offset", [=](auto& b) { put_le<std::uint32_t>(b, names_hdr + 16, 0xFFFFFF00); }, "lies outside"},
      {"section size", [=](auto& b) { put_le<std::uint32_t>(b, names_hdr + 20, 0x7FFFFFFF); }, "lies outside"},
      {"section name index", [=](auto& b) { put_le<std::uint32_t>(b, names_hdr, 0x10000); }, "name outside"},
      {"unterminated name table", [=](auto& b) { put_le<std::uint32_t>(b, strtab_hdr + 20, 3); }, ""},
      {"renamed kernel section", [](auto& b) { b[52 + 12] = 'X'; }, "no .dorv.kernels section"},
  };
  for (const auto& c : cases) {
    std::vector<char> bytes = good;
    c.apply(bytes);
    try {
      dorv::format::read_control_elf(bytes.data(), bytes.size());
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const dorv::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(ControlElfFormat, KernelNameListMustBeTerminatedAndUnique) {
  // Build by hand: the writer refuses duplicates, so patch a valid file.
  std::vector<char> bytes = dorv::format::write_control_elf(elf_desc{{"ab", "cd"}, {}});
  const std::size_t shoff = get_u32(bytes, 32);
  // File offset of the name list, whose six bytes are "ab", NUL, "cd", NUL. Patching +3 and +4
  // turns the second name into "ab", and +5 is the final NUL.
  const std::size_t at = get_u32(bytes, shoff + 2 * 40 + 16);
  std::vector<char> dup = bytes;
  dup[at + 3] = 'a';
  dup[at + 4] = 'b';
  EXPECT_THROW(dorv::format::read_control_elf(dup.data(), dup.size()), dorv::error);
  std::vector<char> open = bytes;
  open[at + 5] = 'x';  // last terminator
  EXPECT_THROW(dorv::format::read_control_elf(open.data(), open.size()), dorv::error);
  std::vector<char> empty_name = bytes;
  empty_name[at] = '\0';  // "" then "b"
  EXPECT_THROW(dorv::format::read_control_elf(empty_name.data(), empty_name.size()), dorv::error);
}

// Random damage must end in a parse or a dorv::error, never in a read outside the
// buffer (the sanitizer build checks the reads).
TEST(Formats, RandomDamageNeverReadsOutsideTheInput) {
  // The fixed seed gives the same damage on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const std::vector<std::vector<char>> inputs = {dorv::format::write_kupabin(sample_kupabin()),
                                                 dorv::format::write_control_elf(sample_elf())};
  for (std::size_t which = 0; which < inputs.size(); ++which) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<char> bytes = inputs[which];
      // One to four bytes are overwritten. A byte may get its old value back, so an input can stay
      // valid, which is why a successful parse also passes.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      // Exact-size copy so that a read past the end is a heap overflow.
      std::unique_ptr<char[]> exact(new char[bytes.size()]);
      std::memcpy(exact.get(), bytes.data(), bytes.size());
      // Only dorv::error is swallowed. Another exception type, such as std::bad_alloc from a
      // damaged size, leaves the loop and fails the test.
      try {
        if (which == 0) {
          dorv::format::read_kupabin(exact.get(), bytes.size());
        } else {
          dorv::format::read_control_elf(exact.get(), bytes.size());
        }
      } catch (const dorv::error&) {
      }
    }
  }
}

}  // namespace
