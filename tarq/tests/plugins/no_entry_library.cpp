// A library without the entries that op and attribute-expansion libraries export.
extern "C" __attribute__((visibility("default"))) int some_other_function() { return 1; }
