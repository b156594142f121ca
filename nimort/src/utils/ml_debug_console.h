#pragma once

#include <iosfwd>
#include <string>

// The console of the debugger hooks: notices for the user and the prompt that waits for
// Enter. Standard output and input unless a test installs streams of its own.
namespace nimort::ml_debug {

// Writes the text and a line end, then flushes; lines of several threads do not mix.
void console_print_line(const std::string& text);

// Reads one character (blocking); false at the end of the input.
bool console_read_char();

// Installs streams for the scope's life (not owned) and restores the previous ones.
class ScopedConsole {
 public:
  ScopedConsole(std::ostream& out, std::istream& in);
  ~ScopedConsole();
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;

 private:
  std::ostream* saved_out_;
  std::istream* saved_in_;
};

}  // namespace nimort::ml_debug
