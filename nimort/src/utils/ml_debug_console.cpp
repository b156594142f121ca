#include "utils/ml_debug_console.h"

#include <iostream>
#include <mutex>

#include "utils/fork_locks.h"

namespace nimort::ml_debug {

namespace {

std::ostream* g_out = nullptr;  // null: std::cout; guarded by console_mutex()
std::istream* g_in = nullptr;   // null: std::cin

// Short-held: one of the library's object locks.
std::mutex& console_mutex() { return platform::os::object_lock_of(&g_out); }

}  // namespace

void console_print_line(const std::string& text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  std::ostream& out = g_out ? *g_out : std::cout;
  out << text << std::endl;
}

bool console_read_char() {
  std::istream* in = nullptr;
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    in = g_in ? g_in : &std::cin;
  }
  // Read outside the lock: the wait for the user must not hold up notices of other threads.
  return in->get() != std::char_traits<char>::eof();
}

ScopedConsole::ScopedConsole(std::ostream& out, std::istream& in) {
  std::lock_guard<std::mutex> lock(console_mutex());
  saved_out_ = g_out;
  saved_in_ = g_in;
  g_out = &out;
  g_in = &in;
}

ScopedConsole::~ScopedConsole() {
  std::lock_guard<std::mutex> lock(console_mutex());
  g_out = saved_out_;
  g_in = saved_in_;
}

}  // namespace nimort::ml_debug
