#pragma once

// What a nimort_buffer_handle points to: a runtime buffer the host allocated, held
// shared so that a runner it is bound to keeps it alive.

#include <memory>

#include "backend/interfaces.h"
#include "nimort/nimort.h"

struct nimort_buffer {
  std::shared_ptr<nimort::IBuffer> buffer;
};
