// A library with a versioned file name and soname (libbrelan_os_versioned.so.7), kept
// off every search path of the tests: only a path loads it.
extern "C" __attribute__((visibility("default"))) int brelan_os_versioned_answer() { return 7; }
