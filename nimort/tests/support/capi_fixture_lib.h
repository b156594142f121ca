/* Archives for hosts written in C, from a small C++ test library: the copy archive of the
 * super subgraph runner tests with its emulator kernel, and the add_bf16 archive of the
 * subgraph runner tests with its plain reference. */
#ifndef NIMORT_TEST_CAPI_FIXTURE_LIB_H
#define NIMORT_TEST_CAPI_FIXTURE_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the emulator kernel "emu.copy" and gives the bytes of the copy archive
 * (variant "seq_128_": 128 input bytes copied to the output with state table {3}). The
 * bytes stay valid until the process ends. */
__attribute__((visibility("default"))) int32_t nimort_test_copy_archive(const uint8_t** data, uint64_t* size);
/* The bytes of an archive of one subgraph "add" that adds two float32 [n] inputs in
 * bfloat16 on the CPU backend. */
__attribute__((visibility("default"))) int32_t nimort_test_add_archive(uint32_t n, const uint8_t** data,
                                                                       uint64_t* size);
/* The same subgraph whose count argument (argument 3) is made by two producers of the
 * stand-in formatter library, read from the file "fmt.so" under the runner's root folder
 * (with NIMORT_ALLOW_ARCHIVE_NATIVE_CODE=1): its buffers are made on the runtime's worker
 * pool. */
__attribute__((visibility("default"))) int32_t nimort_test_produced_add_archive(uint32_t n, const uint8_t** data,
                                                                                uint64_t* size);
/* Registers the emulator kernel "add_bf16" and gives an archive of one subgraph "add" of
 * the DORV backend (the same sums on the device, its control code the inline record "elf"). */
__attribute__((visibility("default"))) int32_t nimort_test_device_add_archive(uint32_t n, const uint8_t** data,
                                                                              uint64_t* size);
/* The plain reference of one sum of that subgraph. */
__attribute__((visibility("default"))) float nimort_test_add_reference(float a, float b);

#ifdef __cplusplus
}
#endif

#endif
