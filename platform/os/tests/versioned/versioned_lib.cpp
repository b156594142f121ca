// A library with a versioned file name and soname (libbrelan_os_versioned.so.7), kept
// off every search path of the tests: only a path loads it.
extern "C" __attribute__((visibility("default"))) int brelan_os_versioned_answer() { return 7; }

// A symbol the loader finds and whose address is null, with no error of the loader's.
extern "C" {
using NullFunction = void (*)();
NullFunction brelan_os_versioned_resolve_to_null() { return nullptr; }
__attribute__((visibility("default"), ifunc("brelan_os_versioned_resolve_to_null"))) void brelan_os_versioned_null();
}
