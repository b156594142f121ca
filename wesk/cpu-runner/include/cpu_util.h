#pragma once

#include <atomic>
#include <mutex>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>

#include "tarq/export.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Rounding and saturation

// Names of the round modes as ops carry them in their "round_mode" attribute.
struct RoundMode {
  static constexpr const char* STD_ROUND = "STD_ROUND";
  static constexpr const char* KVU_ROUND = "KVU_ROUND";
  static constexpr const char* PY3_ROUND = "PY3_ROUND";
};

// The tie rule of KVU_ROUND, read once from the environment while the library loads
// (text that is no number counts as 0).
BRELAN_EXPORT extern const int ORT_ROUNDING_MODE;
BRELAN_EXPORT extern const int ORT_ROUNDING_MODE_EVEN;

// Nearest integral value, ties to even, under round-to-nearest whatever the thread's
// floating-point rounding direction is; the direction is restored afterwards.
BRELAN_EXPORT double py3_round_to_integral(double value);
// Logs "Not supported round mode <name>" and aborts.
[[noreturn]] BRELAN_EXPORT void unsupported_round_mode(const std::string& round_mode);

// Truncation toward zero into the signed integer type T, saturating outside its range; NaN
// gives 0. Exact at the bounds: 2^63, the double nearest INT64_MAX, gives INT64_MAX.
template <typename T>
T saturate_trunc(double value) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  // -2^(bits - 1) is exact in double for every width.
  constexpr double limit = -static_cast<double>(std::numeric_limits<T>::min());
  if (std::isnan(value)) return T(0);
  if (value >= limit) return std::numeric_limits<T>::max();
  if (value < -limit) return std::numeric_limits<T>::min();
  return static_cast<T>(value);
}

namespace detail {

inline double std_round_integral(double value) {
  const double f = std::floor(value);
  const double c = std::ceil(value);
  if (value - f == c - value) return std::fmod(f, 2.0) == 0.0 ? f : c;
  return c - value > value - f ? f : c;
}

// Nearest integral value, ties to even: 2 * round(value / 2) on an exact half (round
// meets no tie there), else round. The sign of a zero survives (-0.5 gives -0.0).
inline double round_even_integral(double value) {
  if (value - std::floor(value) == 0.5) return 2.0 * std::round(value * 0.5);
  return std::round(value);
}

inline double kvu_round_integral(double value) {
  const double f = std::floor(value);
  const bool tie = value - f == 0.5;
  if (ORT_ROUNDING_MODE != 0) return round_even_integral(value);
  if (ORT_ROUNDING_MODE_EVEN != 0) {
    if (tie) value = std::fmod(f, 2.0) == 0.0 ? f : std::ceil(value);
    return std::round(value);
  }
  if (value < 0 && tie) return std::ceil(value);
  return std::round(value);
}

// Saturation first, then the rounding rule, then (integer T) a saturating conversion and a
// last clamp in T, so that bounds a double cannot hold exactly (the 64-bit extremes) still hold. NaN
// gives 0 (moved into the bounds when 0 lies outside them).
template <typename T, typename Rule>
T clamp_then_round(double value, T min, T max, Rule rule) {
  if (value > static_cast<double>(max)) return max;
  if (value < static_cast<double>(min)) return min;
  if (std::isnan(value)) return T(0) < min ? min : (T(0) > max ? max : T(0));
  // Float and double results: rounded in double, narrowed at the end.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(rule(value));
  } else {
    const T rounded = saturate_trunc<T>(rule(value));
    return rounded > max ? max : (rounded < min ? min : rounded);
  }
}

}  // namespace detail

template <typename T>
T std_round_clamp(double value, T min, T max) {
  return detail::clamp_then_round(value, min, max, detail::std_round_integral);
}
inline std::int32_t std_round_clamp(double value, std::int32_t min, std::int32_t max) {
  return std_round_clamp<std::int32_t>(value, min, max);
}

template <typename T>
T kvu_round_clamp(double value, T min, T max) {
  return detail::clamp_then_round(value, min, max, detail::kvu_round_integral);
}
inline std::int32_t kvu_round_clamp(double value, std::int32_t min, std::int32_t max) {
  return kvu_round_clamp<std::int32_t>(value, min, max);
}

// Saturates to [min, max] and rounds by the named mode: "STD_ROUND" ties to even,
// "KVU_ROUND" by the rule the environment chose, "PY3_ROUND" ties to even under
// round-to-nearest. Another name (exact, case-sensitive) aborts.
template <typename T>
T round_clamp(const std::string& round_mode, double value, T min, T max) {
  if (round_mode == RoundMode::STD_ROUND) return std_round_clamp<T>(value, min, max);
  if (round_mode == RoundMode::KVU_ROUND) return kvu_round_clamp<T>(value, min, max);
  if (round_mode == RoundMode::PY3_ROUND) return detail::clamp_then_round(value, min, max, py3_round_to_integral);
  unsupported_round_mode(round_mode);
}
inline std::int32_t round_clamp(const std::string& round_mode, double value, std::int32_t min, std::int32_t max) {
  return round_clamp<std::int32_t>(round_mode, value, min, max);
}
// The quantized kernels also use round_clamp<std::int64_t> (exact at the 64-bit extremes:
// 2^63 and above give INT64_MAX) and round_clamp<std::int16_t>.

// Saturating conversions with ties to even, the bounds tested before rounding (integral
// bounds, so a value within them never rounds outside): value > max gives max, value < min
// gives min, else the nearest integer with exact halves going to the even neighbour
// (2.5 -> 2, 3.5 -> 4, -2.5 -> -2). Callers pass either the output range shifted by the
// output zero point or the whole range of the result type.
//
// NaN gives 0, moved into the bounds when 0 lies outside them, as round_clamp does.
inline std::int32_t round_even_clamp(double value, std::int32_t min, std::int32_t max) {
  return detail::clamp_then_round(value, min, max, detail::round_even_integral);
}
// The same with double bounds and result: NaN stays NaN, -0.5 and -0.2 give -0.0.
inline double round_even_clamp_d(double value, double min, double max) {
  if (value > max) return max;
  if (value < min) return min;
  return detail::round_even_integral(value);
}
// The same with float bounds (widened to double for the tests) and the float nearest the
// rounded double (above 2^24 it may differ from the integer); NaN stays NaN.
inline float round_even_clamp_f(double value, float min, float max) {
  return static_cast<float>(round_even_clamp_d(value, min, max));
}

// The nearest bfloat16 value (ties to even) as a float with its low 16 bits clear. Zeros
// become +0, subnormals a zero of their sign, NaNs quiet NaNs; infinities stay.
BRELAN_EXPORT float round_to_bfloat16(float value);
// The larger value, +0 above -0; a NaN in `a` is returned, a NaN in `b` ignored.
BRELAN_EXPORT float float_max(float a, float b);
// Nearest integral value of a float, ties to the even neighbour.
BRELAN_EXPORT float round_half_even(float x);

// Truncation toward zero into a 32-bit integer, saturating outside its range; NaN gives 0.
inline std::int32_t trunc_to_int32(double value) { return saturate_trunc<std::int32_t>(value); }
// The same into a 64-bit integer: 2^63 and above give INT64_MAX, below -2^63 INT64_MIN.
inline std::int64_t trunc_to_int64(double value) { return saturate_trunc<std::int64_t>(value); }

// ---------------------------------------------------------------------------------------
// Fix-point helpers

BRELAN_EXPORT float py3_round(float x);
// The integer part of |x|.
BRELAN_EXPORT float abs_trunc(float x);
// The bit pattern of |x| (the sign bit cleared), the argument float_to_shift takes.
inline std::int32_t abs_bits(float x) {
  return static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu);
}
// Mantissa of x with its hidden bit, shifted to bit 29 and signed: x equals
// float_to_multiplier(x) * 2^-float_to_shift(bits of x).
BRELAN_EXPORT std::int32_t float_to_multiplier(float x);
BRELAN_EXPORT std::int32_t float_to_shift(std::uint32_t bits);

// ---------------------------------------------------------------------------------------
// Files and time

// Writes `size` bytes to `path` (binary; appended or truncated). ':' and "::" in the path
// become '.', and a path whose part from the first '/' exceeds 255 characters keeps its
// first and last 125 characters around "...".
BRELAN_EXPORT void write_bin_file(const std::string& path, const void* data, std::uint64_t size, bool append);
// Logs a path that is no regular file; aborts when the stream failed to open.
BRELAN_EXPORT void check_file_stream(const std::ofstream& stream, const std::string& path);
// Makes sure the directory exists, emptying an existing one first when `clear` is true.
// Returns whether the path existed before.
BRELAN_EXPORT bool create_dir(const std::string& path, bool clear);
BRELAN_EXPORT void remove_path(const std::string& path);
// File-name form of a subgraph or tensor name: '/' becomes '_' and parenthesised groups
// are dropped, except one at the start (or right after "subgraph_"), which loses only
// its parentheses.
BRELAN_EXPORT std::string to_dump_name(const std::string& name);
// Letters and digits kept, everything else '_': the name of a tensor's dump files.
BRELAN_EXPORT std::string to_dump_file_name(const std::string& tensor_name);
// Writes `text` into the compare script "diff.sh" of the dump folder `dir` (ending in '/'),
// afresh or appended. Every dumping job of the process writes there, at once, so the write
// takes a process-wide lock for its own length: a script started afresh never cuts into a
// line, nor a line into another. The lock is held by the forking thread across a fork.
BRELAN_EXPORT void write_compare_script(const std::string& dir, const std::string& text, bool append);

BRELAN_EXPORT std::int64_t steady_now_ns();
// Time since `start_ns` (steady clock) in seconds (0), milliseconds (1) or microseconds (2).
BRELAN_EXPORT std::int64_t elapsed_since(std::int64_t start_ns, int unit);

// ---------------------------------------------------------------------------------------
// Settings of the CPU runner, one object per process.
class BRELAN_EXPORT CpuRunnerSettings {
 public:
  // The first call creates the object with `path`; later calls ignore it. The file is
  // never read.
  static CpuRunnerSettings& instance(const std::string& path = "./config/config.txt");

  explicit CpuRunnerSettings(const std::string& path);

  const std::string& get_config_path() const { return config_path_; }
  // A host may change every setting below at any time, from any thread, while jobs run. On
  // a thread working for a CPU runner's job (JobSettingsScope) each getter gives what the
  // job took at its start.
  // 0 direct, 1 direct on tasks, 2 GEMM, 3 GEMM on tasks; 10 to 14 select the runner's
  // other passes.
  int get_run_mode() const;
  void set_run_mode(int run_mode) { run_mode_ = run_mode; }
  bool get_dump_bin() const;
  void set_dump_bin(bool on) { dump_bin_ = on; }
  bool get_dump_txt() const;
  void set_dump_txt(bool on) { dump_txt_ = on; }
  // The order of the dumps of a "fix" op's constant weights: 0 "ohwi", 1 "hwio". Another
  // value throws std::invalid_argument and leaves the setting as it was.
  int get_weight_layout() const;
  void set_weight_layout(int layout);
  bool get_dump_op_output() const;
  // Switches dumping on for the rest of the process.
  void set_dump_op_output() { dump_op_output_ = true; }
  // Prefix of every dump file, ending in '/'; "./log/" (under the working directory).
  std::string get_dump_dir() const;
  void set_dump_dir(const std::string& dir);

 private:
  std::string config_path_;
  std::atomic<int> run_mode_{3};
  std::atomic<bool> dump_bin_{true};
  std::atomic<bool> dump_txt_{false};
  std::atomic<int> weight_layout_{0};
  std::atomic<bool> dump_op_output_{false};
  // Under a process-wide lock.
  std::string dump_dir_ = "./log/";
};

// The settings a CPU runner's job works in from its start to its end: a host may change
// the process-wide ones at any time, from any thread, while other runners' jobs run, and
// every kernel of a job must see the same ones (a kernel prepares in read() for the path
// calculate() takes, and a job's dumps go into one folder).
struct BRELAN_EXPORT JobSettings {
  // The process-wide settings as they are now (the dump folder only while dumping is on).
  static JobSettings current();

  int run_mode = 3;
  bool dump_op_output = false;
  bool dump_bin = true;
  bool dump_txt = false;
  // 0 or 1 (the setter takes no other); another, in settings made by hand, fails the dump
  // of a weight with std::runtime_error.
  int weight_layout = 0;
  std::string dump_dir;
};

// While it lives, the calling thread works in `settings` (which must outlive it); the
// split pool hands them on to the tasks the thread splits into.
class BRELAN_EXPORT JobSettingsScope {
 public:
  explicit JobSettingsScope(const JobSettings* settings);
  ~JobSettingsScope();
  JobSettingsScope(const JobSettingsScope&) = delete;
  JobSettingsScope& operator=(const JobSettingsScope&) = delete;

  // The settings the calling thread works in, or null outside a job.
  static const JobSettings* here();

 private:
  const JobSettings* saved_;
};

}  // namespace wesk::cpu
