#pragma once

// Event provider layer. A provider registers with a name and a GUID and writes events
// of a name, a level, a keyword and string fields. Nothing is written unless an event
// session has enabled the provider: with no session, is_enabled answers false and write
// does nothing.
//
// Sessions and providers meet by GUID in one process-wide registry. Several providers
// may register the same GUID (both runtimes register the same one), and a session
// receives the events of every one of them. The layer's functions are exported so that
// the runtimes that carry it, when loaded together, share one registry.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define PLATFORM_TL_EXPORT __attribute__((visibility("default")))

namespace platform::tracelogging {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

PLATFORM_TL_EXPORT bool operator==(const Guid& a, const Guid& b);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
PLATFORM_TL_EXPORT std::string to_string(const Guid& id);
// Reads the text form, braces optional, digits in either case; nothing on malformed text.
PLATFORM_TL_EXPORT std::optional<Guid> parse_guid(std::string_view text);

// Level 0 of a session enables every level; an event of level L passes a session of
// level S when S is 0 or L <= S.
inline constexpr std::uint8_t kLevelVerbose = 5;

// One string field of an event, as the provider hands it over.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

// An event as a session receives it.
struct Event {
  std::string provider_name;
  Guid provider_id;
  std::string name;
  std::uint8_t level = 0;
  std::uint64_t keyword = 0;
  std::vector<Field> fields;
};

class PLATFORM_TL_EXPORT Provider {
 public:
  Provider(std::string name, const Guid& id);
  // Unregisters.
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // False when it is registered already.
  bool register_provider();
  void unregister_provider();
  bool is_registered() const { return registered_.load(std::memory_order_acquire); }

  // Whether some session wants an event of this level and keyword. Keyword 0 passes
  // every session; otherwise it must share a bit with the session's keyword mask (a mask
  // of 0 takes every keyword). Reads the state the sessions left without a lock.
  bool is_enabled(std::uint8_t level, std::uint64_t keyword) const;

  // Hands the event to every session that wants it; nothing when none does.
  void write(std::string_view event_name, std::uint8_t level, std::uint64_t keyword,
             std::initializer_list<FieldView> fields) const;

  const std::string& name() const { return name_; }
  const Guid& id() const { return id_; }

 private:
  friend struct RegistryAccess;
  std::string name_;
  Guid id_;
  std::atomic<bool> registered_{false};
  // Summary of the sessions enabling this GUID: any at all, the highest level (0 for
  // every level) and the union of their keyword masks (0 for every keyword).
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint8_t> level_{0};
  std::atomic<std::uint64_t> keywords_{0};
};

// An event session that enables one provider GUID while it lives and keeps every event
// it receives in memory.
class PLATFORM_TL_EXPORT RecordingSession {
 public:
  RecordingSession(const Guid& provider_id, std::uint8_t level, std::uint64_t keyword_mask = 0);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  std::vector<Event> events() const;
  void clear();

  const Guid& provider_id() const { return provider_id_; }
  std::uint8_t level() const { return level_; }
  std::uint64_t keyword_mask() const { return keyword_mask_; }
  bool wants(std::uint8_t level, std::uint64_t keyword) const;

 private:
  friend struct RegistryAccess;
  Guid provider_id_;
  std::uint8_t level_;
  std::uint64_t keyword_mask_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace platform::tracelogging
