/*
 * Holds the runner's settings and the helpers that name and write dump files, turn floats into a
 * multiplier and shift, and measure time. A getter looks first at the snapshot installed on the
 * calling thread and falls back to the shared values when there is none. JobSettings::current
 * takes such a snapshot and JobSettingsScope installs it, so a job keeps its settings while the
 * shared ones change.
 */
#include "cpu_util.h"

#include <glog/logging.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "cpu_fork.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

namespace fs = std::filesystem;

// The path counts only in the call that constructs the object; later calls ignore their argument.
CpuRunnerSettings& CpuRunnerSettings::instance(const std::string& path) {
  static CpuRunnerSettings settings(path);
  return settings;
}

CpuRunnerSettings::CpuRunnerSettings(const std::string& path) : config_path_(path) {}

namespace {
// The dump folders of every settings object (a host may make its own and let it go):
// short-held, and held by the forking thread across a fork.
constinit std::mutex g_dump_dir_mutex;
[[maybe_unused]] const bool g_held_across_fork =
    (platform::os::hold_across_fork(g_dump_dir_mutex, kRunnerForkLockOrder), true);

// The compare scripts of the dump folders, one write at a time: held for a write alone (no
// other lock of the runner is taken under it), and by the forking thread across a fork.
constinit std::mutex g_compare_script_mutex;
[[maybe_unused]] const bool g_script_held_across_fork =
    (platform::os::hold_across_fork(g_compare_script_mutex, kRunnerForkLockOrder), true);

// Trivially destructible: a thread may look at it until it is gone.
thread_local const JobSettings* t_job_settings = nullptr;
}  // namespace

// The snapshot pointer is thread-local, so no lock is needed; the relaxed load promises no order
// between this setting and the others.
int CpuRunnerSettings::get_run_mode() const {
  const JobSettings* job = t_job_settings;
  return job != nullptr ? job->run_mode : run_mode_.load(std::memory_order_relaxed);
}

bool CpuRunnerSettings::get_dump_op_output() const {
  const JobSettings* job = t_job_settings;
  return job != nullptr ? job->dump_op_output : dump_op_output_.load(std::memory_order_relaxed);
}

bool CpuRunnerSettings::get_dump_bin() const {
  const JobSettings* job = t_job_settings;
  return job != nullptr ? job->dump_bin : dump_bin_.load(std::memory_order_relaxed);
}

bool CpuRunnerSettings::get_dump_txt() const {
  const JobSettings* job = t_job_settings;
  return job != nullptr ? job->dump_txt : dump_txt_.load(std::memory_order_relaxed);
}

int CpuRunnerSettings::get_weight_layout() const {
  const JobSettings* job = t_job_settings;
  return job != nullptr ? job->weight_layout : weight_layout_.load(std::memory_order_relaxed);
}

void CpuRunnerSettings::set_weight_layout(int layout) {
  // Checked before the store, so a refused value leaves the current layout in place.
  if (layout != 0 && layout != 1)
    throw std::invalid_argument("CpuRunnerSettings::set_weight_layout: " + std::to_string(layout) +
                                " is no weight layout (0 \"ohwi\" or 1 \"hwio\")");
  weight_layout_ = layout;
}

std::string CpuRunnerSettings::get_dump_dir() const {
  // The snapshot's folder is used only if its job dumps, since current() fills it only then.
  // Otherwise the shared string is copied under the lock, as set_dump_dir may be changing it.
  if (const JobSettings* job = t_job_settings; job != nullptr && job->dump_op_output) return job->dump_dir;
  std::lock_guard<std::mutex> lock(g_dump_dir_mutex);
  return dump_dir_;
}

void CpuRunnerSettings::set_dump_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_dump_dir_mutex);
  dump_dir_ = dir;
}

// Reads through the getters, so inside a JobSettingsScope it copies that scope's snapshot, not the
// shared values.
JobSettings JobSettings::current() {
  const CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  JobSettings job;
  job.run_mode = settings.get_run_mode();
  job.dump_op_output = settings.get_dump_op_output();
  job.dump_bin = settings.get_dump_bin();
  job.dump_txt = settings.get_dump_txt();
  job.weight_layout = settings.get_weight_layout();
  if (job.dump_op_output) job.dump_dir = settings.get_dump_dir();
  return job;
}

// Keeps only the pointer, so the settings must outlive the scope. Scopes nest on one thread and
// must end there in reverse order, as each puts back the pointer it found; null brings back the
// shared values meanwhile.
JobSettingsScope::JobSettingsScope(const JobSettings* settings) : saved_(t_job_settings) {
  t_job_settings = settings;
}

JobSettingsScope::~JobSettingsScope() { t_job_settings = saved_; }

const JobSettings* JobSettingsScope::here() { return t_job_settings; }

float abs_trunc(float x) { return std::trunc(std::fabs(x)); }

// For a normal float, x equals the result divided by 2^float_to_shift(bits). Example: 0.75 has
// significand 0xC00000, which shifted left by 6 is 805306368; its shift is 156 - 126 = 30, and
// 805306368 / 2^30 = 0.75.
std::int32_t float_to_multiplier(float x) {
  const std::uint32_t bits = tarq::bit_cast<std::uint32_t>(x);
  // The mask drops the sign, so -0.0 gives 0 as well.
  if ((bits & 0x7FFFFFFFu) == 0) return 0;
  // Adding 0x00800000 restores the implicit leading one. The magnitude then lies in [2^29, 2^30),
  // so negating it cannot overflow.
  std::int32_t multiplier = static_cast<std::int32_t>(((bits & 0x007FFFFFu) + 0x00800000u) << 6);
  if (x < 0) multiplier = -multiplier;
  return multiplier | static_cast<std::int32_t>((bits >> 1) & 0x40000000u);
}

// 156 is the exponent bias 127 plus 23 fraction bits plus the multiplier's shift of 6; change it
// together with that shift.
std::int32_t float_to_shift(std::uint32_t bits) { return 156 - static_cast<std::int32_t>((bits >> 23) & 0xFFu); }

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement is not matched again; `from`
  // must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// A failed stat or an unusual file type is only logged, while a failed stream ends the process, so
// write_bin_file goes on without a check of its own.
void check_file_stream(const std::ofstream& stream, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) LOG(ERROR) << path << " stat error: " << ec.message();
  if (!fs::is_regular_file(status)) LOG(ERROR) << "Not a normal file: " << path;
  if (stream.fail()) {
    LOG(ERROR) << "open file fail(): " << path;
    std::abort();
  }
  if (stream.eof()) {
    LOG(ERROR) << "open file eof(): " << path;
    std::abort();
  }
}

void write_bin_file(const std::string& path, const void* data, std::uint64_t size, bool append) {
  std::string name = path;
  // Double colons go first: "a::b" becomes "a.b", where the other order would give "a..b".
  replace_all(name, "::", ".");
  replace_all(name, ":", ".");
  const size_t slash = name.find('/');
  const std::int64_t from = slash == std::string::npos ? -1 : static_cast<std::int64_t>(slash);
  if (static_cast<std::int64_t>(name.size()) - from > 255)
    name = name.substr(0, 125) + "..." + name.substr(name.size() - 125);
  std::ofstream out(name, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  check_file_stream(out, name);
  // With size 0 the data is not touched, but opening has already created the file, or emptied it
  // unless appending.
  if (size) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
}

// The folder is joined as it stands, so it must end with a slash.
void write_compare_script(const std::string& dir, const std::string& text, bool append) {
  // Made before the lock, which is held for the write alone.
  const std::string path = dir + "diff.sh";
  std::lock_guard<std::mutex> lock(g_compare_script_mutex);
  write_bin_file(path, text.data(), text.size(), append);
}

void remove_path(const std::string& path) {
  std::error_code ec;
  // Looks at a link itself rather than its target, as fs::remove does below.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::unknown)
    LOG(ERROR) << path << " stat error: " << ec.message();
  fs::remove(path);
}

// Returns whether the path existed on entry, not whether it was made here. Only the last folder is
// created, so the parent must exist.
bool create_dir(const std::string& path, bool clear) {
  const bool existed = fs::exists(path);
  if (existed && !clear) return true;
  if (existed) {
    if (fs::is_directory(path))
      fs::remove_all(path);
    else
      LOG(ERROR) << "No privilege to delete " << path;
  }
  // Another thread (a dumping job started at the same moment) may have made it meanwhile.
  if (!fs::create_directory(path) && !fs::is_directory(path)) LOG(ERROR) << "mkdir error: " << path;
  return existed;
}

// Groups in parentheses are dropped, "conv(1)/x" giving "conv_x", but one that opens the name or
// follows "subgraph_" loses only its parentheses: "(conv)" gives "conv".
std::string to_dump_name(const std::string& name) {
  std::string text = name;
  for (char& c : text)
    if (c == '/') c = '_';
  struct Group {
    size_t open;
    size_t close;
    bool closed;
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "(" inside an open group starts no new one, and a further ")" moves the last group's end
    // outward: "f(a(b)c)" is one group from 1 to 7.
    if (text[i] == '(' && (groups.empty() || groups.back().closed)) {
      groups.push_back({i, 0, false});
    } else if (text[i] == ')' && !groups.empty()) {
      groups.back().close = i;
      groups.back().closed = true;
    }
  }
  constexpr std::string_view subgraph_prefix = "subgraph_";
  const bool has_prefix = text.compare(0, subgraph_prefix.size(), subgraph_prefix) == 0;
  // Last group first, so erasing leaves the positions of earlier groups valid.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (!it->closed) continue;  // an unclosed "(" is kept as it is
    if (it->open == 0 || (has_prefix && it->open == subgraph_prefix.size())) {
      // The later position goes first, or the other erase would shift it.
      text.erase(it->close, 1);
      text.erase(it->open, 1);
    } else {
      text.erase(it->open, it->close - it->open + 1);
    }
  }
  return text;
}

std::string to_dump_file_name(const std::string& tensor_name) {
  std::string name = tensor_name;
  // The cast matters because isalnum is undefined for negative char values.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Steady time is meaningful only as a difference, not as a date.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Units 0, 1 and 2 are seconds, milliseconds and microseconds, cut toward zero: 1999 ms in unit 0
// gives 1. The start must come from steady_now_ns.
std::int64_t elapsed_since(std::int64_t start_ns, int unit) {
  const std::int64_t elapsed = steady_now_ns() - start_ns;
  switch (unit) {
    case 0:
      return elapsed / 1000000000;
    case 1:
      return elapsed / 1000000;
    case 2:
      return elapsed / 1000;
    default:
      LOG(ERROR) << "unknown value of time unit(" << unit << ")";
      return 0;
  }
}

}  // namespace wesk::cpu
