// The session request scope of the C interface.

#include <cstdio>
#include <exception>

#include "capi/guard.h"
#include "nimort/nimort.h"
#include "runner/session_slot_router.h"

struct nimort_session_request {
  nimort::RequestKey previous = nullptr;  // the thread's current request key at begin
  nimort::RequestKey key = nullptr;       // never null: the host's key or the thread's default
  int exceptions = 0;                     // exceptions in flight on the thread at begin
};

int32_t nimort_session_request_begin(void* request_key, nimort_session_request_handle* out) {
  return nimort::capi::guarded([&]() -> int32_t {
    if (out == nullptr) return nimort::capi::fail("nimort_session_request_begin: out is required");
    auto* scope = new nimort_session_request();
    scope->previous = nimort::current_request_key();
    scope->key = request_key != nullptr ? request_key : nimort::default_request_key();
    scope->exceptions = std::uncaught_exceptions();
    // A null key stays null, so the router keeps using the thread's default key.
    nimort::exchange_current_request_key(request_key);
    *out = scope;
    return 0;
  });
}

void nimort_session_request_end(nimort_session_request_handle scope) {
  if (scope == nullptr) return;
  if (std::uncaught_exceptions() > scope->exceptions) {
    // Ends while an exception raised inside the scope propagates: the request failed.
    try {
      nimort::drop_request(scope->key);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nimort_session_request_end: dropping the failed request failed: %s\n", e.what());
      std::terminate();
    } catch (...) {
      std::fprintf(stderr, "nimort_session_request_end: dropping the failed request failed\n");
      std::terminate();
    }
  }
  nimort::exchange_current_request_key(scope->previous);
  delete scope;
}
