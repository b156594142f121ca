// Loads the runtime named by the first argument, splits on its task pool, unloads it and
// ends. Exit status 0 when every split was right and the runtime stayed loaded after the
// unload (its pool's workers may still run its code); 1 when it was unloaded; 10 and up
// when a step failed.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <functional>

using RunTasks = void (*)(std::int64_t, int, const std::function<void(std::int64_t, std::int64_t)>&);

int main(int argc, char** argv) {
  if (argc != 2) return 10;
  void* runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (runtime == nullptr) return 11;
  // wesk::cpu::run_tasks(std::int64_t, int, const TaskBody&)
  auto run_tasks = reinterpret_cast<RunTasks>(dlsym(runtime, "_ZN4wesk3cpu9run_tasksEliRKSt8functionIFvllEE"));
  if (run_tasks == nullptr) return 12;
  std::atomic<std::int64_t> sum{0};
  for (int round = 0; round < 10; ++round)
    run_tasks(1000, 4, [&sum](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) sum += i;
    });
  if (sum.load() != 10 * 999 * 1000 / 2) return 13;
  if (dlclose(runtime) != 0) return 14;
  return dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr ? 0 : 1;
}
