/*
 * Matches event providers to recording sessions by GUID and copies a written event into each
 * session that wants it. One registry holds pointers to both sides, and its mutex guards the two
 * lists and every change to a provider's summary atomics. Registering a provider, or starting or
 * ending a session, recomputes that summary. The write path uses it as a lock-free first filter,
 * then takes the mutex and asks each session itself. Locks are taken in one order: the registry's,
 * then a session's own.
 */
#include "platform/tracelogging/tracelogging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::tracelogging {

namespace {

// Serves a single session's level and a provider's summary level alike: 4 turns an event of level
// 5 away, 0 lets even 255 through.
bool level_passes(std::uint8_t session_level, std::uint8_t level) {
  return session_level == 0 || level <= session_level;
}

bool keyword_passes(std::uint64_t mask, std::uint64_t keyword) {
  return keyword == 0 || mask == 0 || (keyword & mask) != 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The process-wide meeting point of providers and sessions. Never destroyed, so that a
// provider or session that goes away during process exit still finds it.
struct RegistryAccess {
  std::mutex mutex;
  std::vector<Provider*> providers;
  std::vector<RecordingSession*> sessions;

  static RegistryAccess& get() {
    static RegistryAccess* registry = new RegistryAccess;
    return *registry;
  }

  // Recomputes the summary of one provider from the sessions; under the mutex.
  void refresh(Provider* provider) {
    bool any = false;
    // Starts at 1 because a stored 0 means every level. Sessions of levels 2 and 5 give 5; if one
    // of level 0 joins them, all_levels makes the stored value 0.
    std::uint8_t level = 1;
    std::uint64_t keywords = 0;
    bool all_levels = false;
    bool all_keywords = false;
    for (const RecordingSession* session : sessions) {
      if (!(session->provider_id_ == provider->id_)) continue;
      any = true;
      if (session->level_ == 0) all_levels = true;
      level = std::max(level, session->level_);
      if (session->keyword_mask_ == 0) all_keywords = true;
      keywords |= session->keyword_mask_;
    }
    provider->level_.store(all_levels ? 0 : level, std::memory_order_relaxed);
    provider->keywords_.store(all_keywords ? 0 : keywords, std::memory_order_relaxed);
    // Stored last, with release, so that a reader whose acquire load sees this true also sees the
    // level and keywords stored above.
    provider->enabled_.store(any, std::memory_order_release);
  }

  void refresh_all(const Guid& id) {
    for (Provider* provider : providers) {
      if (provider->id_ == id) refresh(provider);
    }
  }

  static void deliver(RecordingSession* session, Event event) {
    // The caller, write, already holds the registry mutex; this one guards events_ against
    // events() and clear(), which take no other lock.
    std::lock_guard<std::mutex> lock(session->mutex_);
    session->events_.push_back(std::move(event));
  }
};

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

std::string to_string(const Guid& id) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2,
                id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5],
                id.data4[6], id.data4[7]);
  return text;
}

std::optional<Guid> parse_guid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  // From here the text has exactly 36 characters, so the reads at index at and at + 1 below stay
  // inside it.
  if (text.size() != 36) return std::nullopt;
  std::uint8_t bytes[16];
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  Guid id;
  // Built by shifts, so the host's byte order does not matter: the bytes e0 0d b7 4d give
  // 0xe00db74d.
  id.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
             bytes[3];
  id.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  id.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(id.data4, bytes + 8, 8);
  return id;
}

Provider::Provider(std::string name, const Guid& id) : name_(std::move(name)), id_(id) {}

Provider::~Provider() { unregister_provider(); }

bool Provider::register_provider() {
  RegistryAccess& registry = RegistryAccess::get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registered_.load(std::memory_order_relaxed)) return false;
  registry.providers.push_back(this);
  // Picks up sessions that started before this provider registered; until now refresh_all could
  // not reach it.
  registry.refresh(this);
  registered_.store(true, std::memory_order_release);
  return true;
}

void Provider::unregister_provider() {
  RegistryAccess& registry = RegistryAccess::get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!registered_.load(std::memory_order_relaxed)) return;
  auto& list = registry.providers;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  registered_.store(false, std::memory_order_release);
  // Cleared here because refresh_all no longer reaches a provider outside the list. The old level
  // and keywords may stay: is_enabled returns before reading them.
  enabled_.store(false, std::memory_order_release);
}

bool Provider::is_enabled(std::uint8_t level, std::uint64_t keyword) const {
  if (!enabled_.load(std::memory_order_acquire) || !registered_.load(std::memory_order_acquire)) return false;
  return level_passes(level_.load(std::memory_order_relaxed), level) &&
         keyword_passes(keywords_.load(std::memory_order_relaxed), keyword);
}

void Provider::write(std::string_view event_name, std::uint8_t level, std::uint64_t keyword,
                     std::initializer_list<FieldView> fields) const {
  if (!is_enabled(level, keyword)) return;
  RegistryAccess& registry = RegistryAccess::get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Asked again under the mutex, since unregister_provider may have run between the check above
  // and the lock.
  if (!registered_.load(std::memory_order_relaxed)) return;
  for (RecordingSession* session : registry.sessions) {
    // The summary is coarser than the sessions behind it. With one session of level 5 and mask 0x2
    // and another of level 2 and mask 0x4, an event of level 5 and keyword 0x4 passes is_enabled,
    // yet neither session wants it, so each is asked here.
    if (!(session->provider_id() == id_) || !session->wants(level, keyword)) continue;
    Event event;
    event.provider_name = name_;
    event.provider_id = id_;
    event.name = std::string(event_name);
    event.level = level;
    event.keyword = keyword;
    event.fields.reserve(fields.size());
    for (const FieldView& field : fields) event.fields.push_back({std::string(field.name), std::string(field.value)});
    RegistryAccess::deliver(session, std::move(event));
  }
}

RecordingSession::RecordingSession(const Guid& provider_id, std::uint8_t level, std::uint64_t keyword_mask)
    : provider_id_(provider_id), level_(level), keyword_mask_(keyword_mask) {
  RegistryAccess& registry = RegistryAccess::get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sessions.push_back(this);
  registry.refresh_all(provider_id_);
}

RecordingSession::~RecordingSession() {
  RegistryAccess& registry = RegistryAccess::get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& list = registry.sessions;
  // Needs the registry mutex: write delivers while holding it, so once this block is done no
  // writer can reach the session.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  registry.refresh_all(provider_id_);
}

std::vector<Event> RecordingSession::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void RecordingSession::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

bool RecordingSession::wants(std::uint8_t level, std::uint64_t keyword) const {
  return level_passes(level_, level) && keyword_passes(keyword_mask_, keyword);
}

}  // namespace platform::tracelogging
