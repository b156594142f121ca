// Readers and writers of the kupabin container and the control-code ELF. Both inputs
// come from outside the process, so every read is bounds-checked against the buffer.

#include <cstring>
#include <set>
#include <string_view>

#include "dorv/formats.h"

namespace dorv::format {
namespace {

// Sizes of the ELF32 file header and of one section header. The writer stores both in the header,
// and the reader accepts no other section header size.
constexpr std::size_t elf_header_size = 52;
constexpr std::size_t elf_section_header_size = 40;
// Applied when writing and when reading. It stays far below 65535, the most the two-byte name
// length of a kupabin record can hold, so a checked name's length is not cut.
constexpr std::size_t max_name_length = 4096;

// Little-endian cursor over untrusted bytes.
class reader {
 public:
  // Borrows both pointers without copying, so the buffer and the `what` text must outlive the
  // reader.
  reader(const void* data, std::size_t size, const char* what)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size), what_(what) {}

  std::size_t remaining() const { return size_ - pos_; }
  std::size_t pos() const { return pos_; }

  // `pos_` only moves after this check, so it cannot pass `size_` and remaining() cannot wrap
  // below zero. Comparing `n` with what is left, rather than adding it to `pos_`, keeps a huge `n`
  // from overflowing.
  void need(std::size_t n, const char* field) const {
    if (n > remaining()) {
      throw error(std::string(what_) + ": truncated at offset " + std::to_string(pos_) + " reading " + field);
    }
  }
  // `n` may be at most 8, the width of the result. The first byte is the lowest: 0D 01 read with n
  // = 2 gives 0x0D | 0x01 << 8 = 269.
  std::uint64_t le(std::size_t n, const char* field) {
    need(n, field);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  // Returns a pointer into the caller's buffer, valid for `n` bytes and only as long as that
  // buffer lives.
  const std::uint8_t* bytes(std::size_t n, const char* field) {
    need(n, field);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  const char* what_;
  std::size_t pos_ = 0;
};

class writer {
 public:
  // Writes the low `n` bytes of `v`, lowest first, and drops higher bits, so the value must fit
  // the field.
  void le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    out_.insert(out_.end(), c, c + n);
  }
  // Pads with zero bytes up to the next multiple of `a`, which must not be zero: with a = 4, a
  // size of 197 grows to 200 and a size of 200 stays.
  void align(std::size_t a) {
    while (out_.size() % a) out_.push_back('\0');
  }
  // Overwrites bytes already written, for fields whose value is known only later. The range from
  // `at` to `at + n` must lie within the current size, as nothing is appended here.
  void patch_le(std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::size_t size() const { return out_.size(); }
  std::vector<char>& data() { return out_; }

 private:
  std::vector<char> out_;
};

void check_name(const std::string& name, const char* what) {
  if (name.empty()) throw error(std::string(what) + ": empty kernel name");
  if (name.size() > max_name_length) throw error(std::string(what) + ": kernel name too long");
  // The control-code ELF ends each name with a NUL, so a name holding one would read back as two.
  if (name.find('\0') != std::string::npos) throw error(std::string(what) + ": kernel name holds a NUL byte");
}

void check_unique(const std::vector<std::string>& names, const char* what) {
  // The views point into `names`, which stays unchanged while the set lives, so no string is
  // copied.
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) throw error(std::string(what) + ": duplicate kernel name '" + n + "'");
  }
}

std::uint64_t fnv1a(const std::vector<char>& bytes, std::uint64_t seed) {
  std::uint64_t h = seed;
  // FNV-1a: xor first, then multiply, with unsigned wraparound. The cast to an unsigned byte
  // matters where char is signed, since a byte such as 0xFF would otherwise widen to a value with
  // all high bits set.
  for (char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

std::vector<char> write_kupabin(const kupabin_desc& desc) {
  // Names are checked before the first byte is written, so a bad description throws without
  // producing output.
  std::vector<std::string> names;
  for (const auto& k : desc.kernels) {
    check_name(k.name, "kupabin");
    names.push_back(k.name);
  }
  check_unique(names, "kupabin");

  writer w;
  w.bytes(kupabin_magic, sizeof kupabin_magic);
  w.le(kupabin_version, 4);
  w.le(0, 4);  // total size, patched below
  // Remembered so that a derived id can be written over this field once the rest of the content is
  // known.
  const std::size_t uuid_at = w.size();
  w.bytes(desc.id.bytes().data(), 16);
  w.le(desc.kernels.size(), 4);
  w.le(desc.fingerprints.size(), 4);
  for (const auto& k : desc.kernels) {
    w.le(k.num_args, 4);
    w.le(k.name.size(), 2);
    w.bytes(k.name.data(), k.name.size());
  }
  for (std::uint64_t fp : desc.fingerprints) w.le(fp, 8);
  // The size field follows the magic and the four-byte version, so offset 12 holds only for a
  // magic of 8 bytes. This runs before the hashing below, which therefore covers the final size.
  w.patch_le(12, w.size(), 4);

  if (!desc.id) {
    // Derived from the content so that different containers get different ids.
    std::uint64_t a = fnv1a(w.data(), 1469598103934665603ull);
    // Both hashes must be taken before either half is patched in, because they read the same
    // buffer. Seeding the second with the first makes the halves differ, and equal descriptions
    // still give equal ids.
    std::uint64_t b = fnv1a(w.data(), a ^ 0x9E3779B97F4A7C15ull);
    // Keeps the derived id from being sixteen zero bytes.
    if (a == 0 && b == 0) a = 1;
    w.patch_le(uuid_at, a, 8);
    w.patch_le(uuid_at + 8, b, 8);
  }
  // data() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.data());
}

kupabin_desc read_kupabin(const void* data, std::size_t size) {
  const char* what = "kupabin";
  // A null pointer with size 0 passes here and then fails as truncated when the magic is read.
  if (data == nullptr && size != 0) throw error("kupabin: null data");
  reader r(data, size, what);
  const std::uint8_t* magic = r.bytes(sizeof kupabin_magic, "magic");
  if (std::memcmp(magic, kupabin_magic, sizeof kupabin_magic) != 0) throw error("kupabin: bad magic");
  const std::uint64_t version = r.le(4, "version");
  if (version != kupabin_version) throw error("kupabin: unsupported version " + std::to_string(version));
  const std::uint64_t total = r.le(4, "size");
  // The size must match exactly, so a cut file and one with bytes appended are both refused before
  // any record is read.
  if (total != size) {
    throw error("kupabin: size field " + std::to_string(total) + " does not match " + std::to_string(size) + " bytes");
  }
  kupabin_desc desc;
  std::array<std::uint8_t, 16> id{};
  std::memcpy(id.data(), r.bytes(16, "uuid"), 16);
  desc.id = uuid(id);
  if (!desc.id) throw error("kupabin: null uuid");
  const std::uint64_t kernels = r.le(4, "kernel count");
  const std::uint64_t partitions = r.le(4, "partition count");
  // Each kernel record is at least 6 bytes and each partition 8: refuse counts the
  // buffer cannot hold before reserving anything.
  if (kernels > r.remaining() / 6) throw error("kupabin: kernel count " + std::to_string(kernels) + " exceeds the data");
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < kernels; ++i) {
    kupabin_kernel k;
    k.num_args = static_cast<std::uint32_t>(r.le(4, "kernel argument count"));
    // The field allows up to 65535. bytes() first checks that the name is present, then check_name
    // applies the lower limit and refuses a length of 0.
    const std::size_t len = r.le(2, "kernel name length");
    const std::uint8_t* p = r.bytes(len, "kernel name");
    k.name.assign(reinterpret_cast<const char*>(p), len);
    check_name(k.name, what);
    names.push_back(k.name);
    desc.kernels.push_back(std::move(k));
  }
  check_unique(names, what);
  // Checked only now because the names vary in length, and what remains here should be the
  // fingerprints alone. With 20 bytes left, 20 / 8 = 2, so a count of 3 is refused, while a count
  // of 2 leaves 4 bytes for the trailing check to refuse.
  if (partitions > r.remaining() / 8) {
    throw error("kupabin: partition count " + std::to_string(partitions) + " exceeds the data");
  }
  for (std::uint64_t i = 0; i < partitions; ++i) desc.fingerprints.push_back(r.le(8, "fingerprint"));
  if (r.remaining() != 0) throw error("kupabin: " + std::to_string(r.remaining()) + " trailing bytes");
  return desc;
}

std::vector<char> write_control_elf(const elf_desc& desc) {
  for (const auto& n : desc.kernels) check_name(n, "control-code ELF");
  check_unique(desc.kernels, "control-code ELF");

  // A name table starts with a NUL so that offset 0 means an empty name, which the null section
  // uses. ".shstrtab" then sits at offset 1 and, being 10 bytes with its NUL, puts the next name
  // at 11.
  std::string shstrtab("\0", 1);
  const std::size_t shstrtab_name = shstrtab.size();
  shstrtab += std::string(".shstrtab") + '\0';
  const std::size_t kernels_name = shstrtab.size();
  shstrtab += std::string(elf_kernels_section) + '\0';
  const std::size_t code_name = shstrtab.size();
  shstrtab += std::string(elf_code_section) + '\0';

  // Names are stored back to back, each closed by a NUL. No kernels gives an empty section, which
  // the reader accepts.
  std::string kernels;
  for (const auto& n : desc.kernels) kernels += n + '\0';
  const bool has_code = !desc.control_code.empty();
  // The null section, the name table and the kernel names, plus the code if there is any. This
  // must equal the number of section() calls at the end.
  const std::size_t shnum = has_code ? 4 : 3;

  writer w;
  // The eight bytes not listed are zero-initialized, filling the identification to its 16 bytes.
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /*32-bit*/, 1 /*little-endian*/, 1 /*version*/, elf_osabi};
  w.bytes(ident, sizeof ident);
  w.le(2, 2);  // e_type: executable
  w.le(elf_machine, 2);
  w.le(1, 4);  // e_version
  w.le(0, 4);  // e_entry
  w.le(0, 4);  // e_phoff
  w.le(0, 4);  // e_shoff, patched below
  w.le(0, 4);  // e_flags
  w.le(elf_header_size, 2);
  w.le(0, 2);  // e_phentsize
  w.le(0, 2);  // e_phnum
  w.le(elf_section_header_size, 2);
  w.le(shnum, 2);
  w.le(1, 2);  // e_shstrndx

  // The contents follow the header directly, so this offset is 52. Each start is taken from the
  // writer just before its content is appended, for use in the section headers.
  const std::size_t shstrtab_at = w.size();
  w.bytes(shstrtab.data(), shstrtab.size());
  const std::size_t kernels_at = w.size();
  w.bytes(kernels.data(), kernels.size());
  const std::size_t code_at = w.size();
  if (has_code) w.bytes(desc.control_code.data(), desc.control_code.size());
  // Puts the section header table, whose fields are four bytes wide, on a four-byte boundary.
  w.align(4);
  const std::size_t shoff = w.size();
  // e_shoff lies at 16 + 2 + 2 + 4 + 4 + 4 = 32, after the identification, type, machine, version,
  // entry and program header offset.
  w.patch_le(32, shoff, 4);

  // Appends one header of ten four-byte fields, which is the 40 bytes announced in the file
  // header.
  auto section = [&w](std::size_t name, std::uint32_t type, std::uint32_t flags, std::size_t offset, std::size_t size) {
    w.le(name, 4);
    w.le(type, 4);
    w.le(flags, 4);
    w.le(0, 4);  // sh_addr
    w.le(offset, 4);
    w.le(size, 4);
    w.le(0, 4);  // sh_link
    w.le(0, 4);  // sh_info
    w.le(1, 4);  // sh_addralign
    w.le(0, 4);  // sh_entsize
  };
  // ELF reserves index 0 for a null section. The name table must come next, as e_shstrndx was
  // written as 1.
  section(0, 0, 0, 0, 0);
  section(shstrtab_name, 3 /*strtab*/, 0, shstrtab_at, shstrtab.size());
  section(kernels_name, 1 /*progbits*/, 0, kernels_at, kernels.size());
  if (has_code) section(code_name, 1, 0x6 /*alloc, exec*/, code_at, desc.control_code.size());
  return std::move(w.data());
}

elf_desc read_control_elf(const void* data, std::size_t size) {
  const char* what = "control-code ELF";
  if (data == nullptr && size != 0) throw error("control-code ELF: null data");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  reader r(data, size, what);
  const std::uint8_t* ident = r.bytes(16, "identification");
  if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') {
    throw error("control-code ELF: bad magic");
  }
  if (ident[4] != 1 || ident[5] != 1 || ident[6] != 1) {
    throw error("control-code ELF: not a 32-bit little-endian ELF");
  }
  if (ident[7] != elf_osabi) throw error("control-code ELF: OS/ABI " + std::to_string(ident[7]) + " is not 75");
  // Reads whose result is dropped still move the cursor to the next field and check that it is
  // present.
  r.le(2, "e_type");
  const std::uint64_t machine = r.le(2, "e_machine");
  if (machine != elf_machine) throw error("control-code ELF: machine " + std::to_string(machine) + " is not 269");
  r.le(4, "e_version");
  r.le(4, "e_entry");
  r.le(4, "e_phoff");
  const std::uint64_t shoff = r.le(4, "e_shoff");
  r.le(4, "e_flags");
  r.le(2, "e_ehsize");
  r.le(2, "e_phentsize");
  r.le(2, "e_phnum");
  const std::uint64_t shentsize = r.le(2, "e_shentsize");
  const std::uint64_t shnum = r.le(2, "e_shnum");
  const std::uint64_t shstrndx = r.le(2, "e_shstrndx");
  if (shentsize != elf_section_header_size) {
    throw error("control-code ELF: section header size " + std::to_string(shentsize) + " is not 40");
  }
  if (shnum == 0) throw error("control-code ELF: no section headers");
  // The first test keeps `size - shoff` from wrapping. The product is computed in 64 bits and is
  // at most 65535 * 40. With size 1000 and shoff 900, two headers take 80 of the 100 bytes left
  // and pass; three need 120 and fail.
  if (shoff > size || shnum * shentsize > size - shoff) {
    throw error("control-code ELF: section headers lie outside the file");
  }
  if (shstrndx >= shnum) throw error("control-code ELF: section name table index out of range");

  struct section {
    std::uint32_t name, type, offset, size;
  };
  std::vector<section> sections;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    // A separate reader per header, limited to its 40 bytes, which the table check above has shown
    // to lie in the buffer.
    reader s(bytes + shoff + i * shentsize, shentsize, what);
    section sec{};
    sec.name = static_cast<std::uint32_t>(s.le(4, "sh_name"));
    sec.type = static_cast<std::uint32_t>(s.le(4, "sh_type"));
    s.le(4, "sh_flags");
    s.le(4, "sh_addr");
    sec.offset = static_cast<std::uint32_t>(s.le(4, "sh_offset"));
    sec.size = static_cast<std::uint32_t>(s.le(4, "sh_size"));
    // Type 8 is NOBITS, a section that takes no room in the file. Its offset is not checked, and
    // its size is set to 0 below so that later code reads nothing from it.
    const bool nobits = sec.type == 8;
    if (!nobits && (sec.offset > size || sec.size > size - sec.offset)) {
      throw error("control-code ELF: section " + std::to_string(i) + " lies outside the file");
    }
    if (nobits) sec.size = 0;
    sections.push_back(sec);
  }
  const section& names = sections[shstrndx];
  // Returns a view into the input buffer. The offset is below the table size, so at least one byte
  // is searched, and the search for the NUL stops at the end of the table.
  auto name_of = [&](const section& sec) -> std::string_view {
    if (sec.name >= names.size) throw error("control-code ELF: section name outside the name table");
    const char* start = reinterpret_cast<const char*>(bytes + names.offset + sec.name);
    const std::size_t max = names.size - sec.name;
    const void* nul = std::memchr(start, '\0', max);
    if (nul == nullptr) throw error("control-code ELF: unterminated section name");
    return std::string_view(start, static_cast<const char*>(nul) - start);
  };

  elf_desc desc;
  bool found_kernels = false;
  // Skips the null section. Every other section must have a readable name, even one that matches
  // neither known name and is then ignored.
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const std::string_view n = name_of(sections[i]);
    const auto* start = reinterpret_cast<const char*>(bytes + sections[i].offset);
    if (n == elf_kernels_section) {
      if (found_kernels) throw error("control-code ELF: two kernel name sections");
      found_kernels = true;
      const std::string_view list(start, sections[i].size);
      // With a NUL at the end, the find below succeeds for any start inside the list. For
      // "a\0bc\0" of 5 bytes, `at` goes 0, 2, 5 and yields "a" and "bc". Two NULs in a row give an
      // empty name, which check_name refuses.
      if (!list.empty() && list.back() != '\0') throw error("control-code ELF: unterminated kernel name");
      std::size_t at = 0;
      while (at < list.size()) {
        const std::size_t end = list.find('\0', at);
        std::string name(list.substr(at, end - at));
        check_name(name, what);
        desc.kernels.push_back(std::move(name));
        at = end + 1;
      }
    } else if (n == elf_code_section) {
      desc.control_code.assign(start, start + sections[i].size);
    }
  }
  // Only a missing section is an error; one that is present but empty gives a description without
  // kernels.
  if (!found_kernels) throw error("control-code ELF: no " + std::string(elf_kernels_section) + " section");
  check_unique(desc.kernels, what);
  return desc;
}

}  // namespace dorv::format
