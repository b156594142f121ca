#pragma once

// zlib streams written bit by bit, for the tests that pin how the one-pass decoder and
// zlib's inflate judge streams no compressor writes: block headers and symbols are put
// down as the deflate format lays them out, and the trailer is the Adler-32 of the bytes
// the stream is meant to give, so only the deflate data decides.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace platform::inflate::testing {

using Bytes = std::vector<std::uint8_t>;

// Deflate's bit order: fields least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  void align() {
    while (used_ != 0) put(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  Bytes take() {
    align();
    return std::move(bytes_);
  }

 private:
  void put(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  int used_ = 0;
};

// A canonical Huffman code from its code lengths (0: symbol unused).
struct Code {
  std::vector<int> lengths;
  std::vector<std::uint32_t> codes;

  explicit Code(std::vector<int> lens) : lengths(std::move(lens)), codes(lengths.size(), 0) {
    int longest = 0;
    for (int l : lengths) longest = l > longest ? l : longest;
    std::vector<std::uint32_t> count(static_cast<std::size_t>(longest) + 1, 0), next(count.size() + 1, 0);
    for (int l : lengths)
      if (l > 0) ++count[static_cast<std::size_t>(l)];
    std::uint32_t c = 0;
    for (std::size_t bits = 1; bits < count.size(); ++bits) {
      c = (c + count[bits - 1]) << 1;
      next[bits] = c;
    }
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] > 0) codes[s] = next[static_cast<std::size_t>(lengths[s])]++;
  }
  void put(BitWriter& w, int symbol) const {
    if (lengths.at(static_cast<std::size_t>(symbol)) == 0) throw std::logic_error("symbol outside the code");
    w.code(codes[static_cast<std::size_t>(symbol)], lengths[static_cast<std::size_t>(symbol)]);
  }
};

// The fixed code's literal/length and distance codes.
inline const Code& fixed_litlen() {
  static const Code code = [] {
    std::vector<int> l(288);
    for (int s = 0; s < 288; ++s) l[static_cast<std::size_t>(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return Code(l);
  }();
  return code;
}
inline void put_fixed_distance(BitWriter& w, int symbol) { w.code(static_cast<std::uint32_t>(symbol), 5); }

// One symbol of the code-length alphabet with its extra bits (16: 2 bits, 17: 3, 18: 7).
struct LengthSymbol {
  int symbol;
  std::uint32_t extra = 0;
};

// The code-length code the dynamic headers here use: 0 and 18 in 2 bits, 1, 2 and 17 in 3,
// 3 and 16 in 4 (a complete code); all 19 of its lengths are sent.
inline const Code& length_code() {
  static const Code code = [] {
    std::vector<int> l(19, 0);
    l[0] = 2, l[18] = 2, l[1] = 3, l[2] = 3, l[17] = 3, l[3] = 4, l[16] = 4;
    return Code(l);
  }();
  return code;
}

// A dynamic block header: `hlit` literal/length and `hdist` distance codes declared, their
// lengths sent as `lengths` (which need not add up to hlit + hdist).
inline void put_dynamic_header(BitWriter& w, bool final, int hlit, int hdist, const std::vector<LengthSymbol>& lengths) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.bits(final ? 1 : 0, 1);
  w.bits(2, 2);
  w.bits(static_cast<std::uint32_t>(hlit - 257), 5);
  w.bits(static_cast<std::uint32_t>(hdist - 1), 5);
  w.bits(19 - 4, 4);
  for (int s : kOrder) w.bits(static_cast<std::uint32_t>(length_code().lengths[static_cast<std::size_t>(s)]), 3);
  static constexpr int kExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
  for (const LengthSymbol& l : lengths) {
    length_code().put(w, l.symbol);
    w.bits(l.extra, kExtra[l.symbol]);
  }
}

// The lengths of `lens` in the code-length alphabet: runs of 11 or more zeros as 18,
// of 3 to 10 as 17, every other length as itself.
inline std::vector<LengthSymbol> length_symbols(const std::vector<int>& lens) {
  std::vector<LengthSymbol> out;
  for (std::size_t i = 0; i < lens.size();) {
    std::size_t run = 0;
    while (i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      out.push_back({18, static_cast<std::uint32_t>(run - 11)});
    } else if (run >= 3) {
      out.push_back({17, static_cast<std::uint32_t>(run - 3)});
    } else {
      out.push_back({lens[i]});
      run = 1;
    }
    i += run;
  }
  return out;
}

// Deflate data behind a zlib header for a 32 KiB window, without a trailer: a cut stream.
inline Bytes zlib_headed(const Bytes& deflate) {
  Bytes out;
  out.reserve(deflate.size() + 6);
  out.push_back(0x78);
  out.push_back(0x9c);
  for (std::uint8_t b : deflate) out.push_back(b);
  return out;
}

// The zlib wrapper around deflate data: the header and the Adler-32 of `inflated`, the
// bytes the data is meant to give.
inline Bytes zlib_wrapped(const Bytes& deflate, const Bytes& inflated) {
  const auto adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), inflated.data(), static_cast<uInt>(inflated.size())));
  Bytes out = zlib_headed(deflate);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

// A hand-made stream, the bytes it is meant to give, and what zlib's inflate says of it
// (null: zlib inflates it to those bytes).
struct HandMade {
  std::string what;
  Bytes stream;
  Bytes inflated;
  const char* zlib_message;
};

namespace detail {

// A dynamic block over literal 'a' (97), end of block, length 3 (257) and length 258
// (285), all in 2 bits, and distances 1 and 2 in 1 bit: 'a', then a match of 3 at
// distance 1 gives "aaaa". `hlit` and `hdist` are at least 286 and 2; the codes past
// those four symbols and two distances are unused.
inline std::vector<int> aaaa_litlen(int hlit) {
  std::vector<int> l(static_cast<std::size_t>(hlit), 0);
  l[97] = l[256] = l[257] = l[285] = 2;
  return l;
}
inline std::vector<int> aaaa_distances(int hdist) {
  std::vector<int> l(static_cast<std::size_t>(hdist), 0);
  l[0] = l[1] = 1;
  return l;
}
inline void put_aaaa_data(BitWriter& w) {
  const Code litlen(aaaa_litlen(286));
  litlen.put(w, 97);
  litlen.put(w, 257);
  w.code(0, 1);  // distance 1
  litlen.put(w, 256);
}
inline HandMade aaaa_stream(std::string what, int hlit, int hdist, std::vector<LengthSymbol> lengths,
                            const char* zlib_message) {
  BitWriter w;
  put_dynamic_header(w, true, hlit, hdist, lengths);
  put_aaaa_data(w);
  const Bytes inflated(4, 'a');
  return {std::move(what), zlib_wrapped(w.take(), inflated), inflated, zlib_message};
}
inline std::vector<LengthSymbol> joined(std::vector<int> litlen, const std::vector<int>& distances) {
  litlen.insert(litlen.end(), distances.begin(), distances.end());
  return length_symbols(litlen);
}

// A stored block, not final.
inline void put_stored(BitWriter& w, const Bytes& bytes) {
  const auto n = static_cast<std::uint16_t>(bytes.size());
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  w.bits(n, 16);
  w.bits(static_cast<std::uint16_t>(~n), 16);
  for (std::uint8_t b : bytes) w.byte(b);
}

// 32 KiB of history that every distance reaches, byte i being i % 251: what a match
// copies shows its distance (up to multiples of 251).
inline Bytes history() {
  Bytes h(32768);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i % 251);
  return h;
}

// The history, then a fixed block with a match of 3 by distance symbol `symbol` with 13
// extra bits `extra`, taken to mean distance `distance`.
inline HandMade match_after_history(std::string what, int symbol, std::uint32_t extra, std::size_t distance,
                                    const char* zlib_message) {
  BitWriter w;
  Bytes inflated = history();
  put_stored(w, inflated);
  w.bits(1, 1);
  w.bits(1, 2);
  fixed_litlen().put(w, 257);
  put_fixed_distance(w, symbol);
  w.bits(extra, 13);
  fixed_litlen().put(w, 256);
  for (int i = 0; i < 3; ++i) inflated.push_back(inflated[inflated.size() - distance]);
  return {std::move(what), zlib_wrapped(w.take(), inflated), inflated, zlib_message};
}

}  // namespace detail

// Streams zlib's inflate refuses and that the one-pass decoder inflates to the bytes
// given: each kind known, each with its Adler-32 right.
inline std::vector<HandMade> streams_only_one_pass_takes() {
  using namespace detail;
  std::vector<HandMade> out;
  // The two reserved length symbols in a fixed block: 'a', then the symbol at distance 1
  // (read as a match of 258), end of block.
  for (const int symbol : {286, 287}) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_litlen().put(w, 'a');
    fixed_litlen().put(w, symbol);
    put_fixed_distance(w, 0);
    fixed_litlen().put(w, 256);
    const Bytes inflated(259, 'a');
    out.push_back({"length symbol " + std::to_string(symbol) + " in a fixed block", zlib_wrapped(w.take(), inflated),
                   inflated, "invalid literal/length code"});
  }
  // The two reserved distance symbols in a fixed block, read like symbol 29: from 24577
  // with 13 extra bits.
  for (const int symbol : {30, 31})
    out.push_back(match_after_history("distance symbol " + std::to_string(symbol) + " in a fixed block", symbol, 5,
                                      24577 + 5, "invalid distance code"));
  // Dynamic headers declaring more codes than deflate has, the extra ones unused.
  for (const int hlit : {287, 288})
    out.push_back(aaaa_stream(std::to_string(hlit) + " literal/length codes declared", hlit, 2,
                              joined(aaaa_litlen(hlit), aaaa_distances(2)), "too many length or distance symbols"));
  for (const int hdist : {31, 32})
    out.push_back(aaaa_stream(std::to_string(hdist) + " distance codes declared", 286, hdist,
                              joined(aaaa_litlen(286), aaaa_distances(hdist)), "too many length or distance symbols"));
  // Code lengths whose last repeat runs past the lengths declared (286 + 4, the last two
  // distances unused): zeros by 17 and by 18, the previous length (a zero) by 16.
  const std::vector<LengthSymbol> litlen = length_symbols(aaaa_litlen(286));
  const std::vector<std::vector<LengthSymbol>> ends = {{{1}, {1}, {17, 0}}, {{1}, {1}, {18, 0}}, {{1}, {1}, {0}, {16, 0}}};
  for (const auto& end : ends) {
    std::vector<LengthSymbol> lengths = litlen;
    lengths.insert(lengths.end(), end.begin(), end.end());
    out.push_back(aaaa_stream("a repeat by " + std::to_string(end.back().symbol) + " past the last length", 286, 4,
                              lengths, "invalid bit length repeat"));
  }
  return out;
}

// Streams next to those kinds on which both decoders agree: the most codes deflate has,
// the last valid length and distance symbols, a repeat that ends on the last length or
// runs from the literal/length lengths into the distance lengths; and a repeat of the
// previous length with none before it, which both refuse.
inline std::vector<HandMade> streams_both_judge_alike() {
  using namespace detail;
  std::vector<HandMade> out;
  {
    // 'a', a match of 258 by symbol 285 at distance 1, end of block; 286 and 30 codes.
    BitWriter w;
    put_dynamic_header(w, true, 286, 30, joined(aaaa_litlen(286), aaaa_distances(30)));
    const Code litlen(aaaa_litlen(286));
    litlen.put(w, 97);
    litlen.put(w, 285);
    w.code(0, 1);
    litlen.put(w, 256);
    const Bytes inflated(259, 'a');
    out.push_back({"286 and 30 codes, length symbol 285", zlib_wrapped(w.take(), inflated), inflated, nullptr});
  }
  out.push_back(match_after_history("distance symbol 29, distance 32768", 29, 0x1fff, 32768, nullptr));
  {
    // The last 11 zeros as one 18 that ends on the last distance length (distances 0, 1
    // used, 2 to 12 not).
    std::vector<LengthSymbol> lengths = length_symbols(aaaa_litlen(286));
    lengths.push_back({1});
    lengths.push_back({1});
    lengths.push_back({18, 0});
    out.push_back(aaaa_stream("a repeat ending on the last length", 286, 13, lengths, nullptr));
  }
  {
    // The zeros of literal/length symbols 283 to 285 and of distance symbol 0 as one run
    // by 17; 'a', 'a', then a match of 3 at distance 2 (distance symbol 1).
    std::vector<int> all(286 + 3, 0);
    all[97] = all[256] = all[257] = all[282] = 2;
    all[286 + 1] = all[286 + 2] = 1;
    BitWriter w;
    put_dynamic_header(w, true, 286, 3, length_symbols(all));
    const Code litlen(std::vector<int>(all.begin(), all.begin() + 286));
    litlen.put(w, 97);
    litlen.put(w, 97);
    litlen.put(w, 257);
    w.code(0, 1);  // the first of the two distance codes: symbol 1
    litlen.put(w, 256);
    const Bytes inflated(5, 'a');
    out.push_back({"a repeat from the literal/length lengths into the distance lengths", zlib_wrapped(w.take(), inflated),
                   inflated, nullptr});
  }
  {
    BitWriter w;
    std::vector<LengthSymbol> lengths = {{16, 0}};
    const std::vector<LengthSymbol> rest = joined(aaaa_litlen(286), aaaa_distances(2));
    lengths.insert(lengths.end(), rest.begin(), rest.end());
    out.push_back(aaaa_stream("a repeat of the previous length first", 286, 2, lengths, "invalid bit length repeat"));
  }
  return out;
}

}  // namespace platform::inflate::testing
