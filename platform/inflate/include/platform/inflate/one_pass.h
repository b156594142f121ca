#pragma once

// One-pass inflation of whole zlib streams with libdeflate, into a buffer of the inflated
// size where it is known, or of a guessed size.
// It is about twice as fast as zlib's inflate on binaries and several times as fast on
// data that hardly compresses, but it only tells success or failure: callers that need
// to say why a stream is bad run zlib's inflate on the same stream when this refuses it.
// Every stream zlib accepts inflates to the same bytes here. The other way, libdeflate
// takes streams zlib's inflate refuses, of these kinds and no others known (each is in
// the tests, and each needs an Adler-32 that matches the bytes it gives):
// - the two length symbols deflate reserves, 286 and 287, read as length 258 (zlib:
//   "invalid literal/length code");
// - the two distance symbols deflate reserves, 30 and 31, read with 13 extra bits from
//   24577 like symbol 29 (zlib: "invalid distance code");
// - a dynamic header declaring more than 286 literal/length codes or more than 30
//   distance codes, even unused (zlib: "too many length or distance symbols");
// - code lengths whose last repeat runs past the number declared, the excess dropped
//   (zlib: "invalid bit length repeat").
// No compressor writes them and random damage almost never makes them. Refusing them
// here would take a second walk over every symbol of every stream: libdeflate (the
// distribution's library) has no switch for them.

#include <cstddef>
#include <cstdint>

namespace platform::inflate {

// Inflates the zlib stream (header, deflate data, Adler-32 trailer) of `in_size` bytes at
// `in` into exactly `out_size` bytes at `out`. True only when the stream is intact and
// inflates to exactly `out_size` bytes; bytes after the stream's end are ignored. On
// false `out` holds unspecified bytes. Uses a decompressor of the calling thread's own,
// made on its first call and freed when the thread ends or the library is unloaded.
bool inflate_exact(const void* in, std::size_t in_size, void* out, std::size_t out_size) noexcept;

// How inflate_into fared with a stream.
enum class Fit {
  kInflated,  // intact and within the room given
  kNoRoom,    // gives more bytes than the room given, before any damage shows
  kRefused,   // damaged, or no decompressor to be had
};

// Inflates the zlib stream of `in_size` bytes at `in` into at most `room` bytes at `out`,
// for a stream whose inflated size is not known: kInflated with the count in `*out_size`,
// kNoRoom when a larger buffer may do, kRefused otherwise (zlib's inflate can then say
// why). Bytes after the stream's end are ignored; on anything but kInflated `out` holds
// unspecified bytes. The decompressor is the calling thread's, as for inflate_exact.
Fit inflate_into(const void* in, std::size_t in_size, void* out, std::size_t room, std::size_t* out_size) noexcept;

// The most bytes a zlib stream of `in_size` bytes can inflate to: deflate gives at most
// 258 bytes for two bits. Saturates instead of overflowing.
std::size_t most_inflated(std::size_t in_size) noexcept;

// Whether a zlib stream of `in_size` bytes can inflate to `out_size` bytes at all.
// Callers check it before allocating `out_size` bytes for a size that comes from outside.
bool may_inflate_to(std::size_t in_size, std::size_t out_size) noexcept;

// Number of per-thread decompressors alive in this library; lets tests see that each
// thread keeps one and gives it back when it ends.
std::size_t live_decompressors() noexcept;

// Number of streams inflated in one pass so far (successful calls of inflate_exact and
// inflate_into); lets tests see which path a stream took.
std::uint64_t one_pass_inflations() noexcept;

}  // namespace platform::inflate
