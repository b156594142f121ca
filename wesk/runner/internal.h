#pragma once

// Helpers shared by the sources of the runner framework; not part of the library's interface.

#include <sstream>
#include <stdexcept>
#include <string>

namespace wesk::internal {

// DEBUG_RUNNER: not 0 logs runner creation and buffer copies; 2 or more also dumps
// converted buffers to files.
extern const int DEBUG_RUNNER;

template <typename Error>
[[noreturn]] void throw_at(const char* file, int line, const std::string& message) {
  std::ostringstream text;
  text << "[" << file << ":" << line << "] " << message;
  throw Error(text.str());
}

}  // namespace wesk::internal

// Throws `Error` with the text "[file:line] " followed by the streamed message.
#define WESK_THROW(Error, message)                                                  \
  do {                                                                              \
    std::ostringstream wesk_throw_text_;                                            \
    wesk_throw_text_ << message;                                                    \
    ::wesk::internal::throw_at<Error>(__FILE_NAME__, __LINE__, wesk_throw_text_.str()); \
  } while (0)
