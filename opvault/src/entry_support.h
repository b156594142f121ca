#pragma once

// What the generated accessors are written in: each generated file holds the constant
// data of its entries, their slots and one plain accessor function per entry.

#include "entry.h"

// All compressed streams, back to back (vault_data.S brings them in with .incbin).
extern "C" __attribute__((visibility("hidden"))) const unsigned char opvault_pack[];

#define OPVAULT_ACCESSOR(name, index) \
  const std::string& name() { return ::opvault::entry_string(slots[index], data[index], opvault_pack); }
