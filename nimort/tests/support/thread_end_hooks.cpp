#include "thread_end_hooks.h"

namespace nimort::testing {

pthread_key_t g_key_made_before;

namespace {

void make_the_key_before(int, char**, char**) { g_key_made_before = make_work_key(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const g_make_the_key_before)(int, char**, char**) =
    make_the_key_before;

}  // namespace

}  // namespace nimort::testing
