// Paged models: pages of external buffers, page runlists, the standby runlist update and
// the swap. Not written yet: until then a paged model initialises (its ELF configs are
// registered) but its runlists cannot be set up, updated or run.

#include <stdexcept>
#include <string>

#include "nimort/super_subgraph_runner.h"

namespace nimort {

namespace {

[[noreturn]] void paged_models_unsupported(const char* operation) {
  throw std::logic_error(std::string("[SuperSubgraphRunner] ") + operation +
                         ": models with paged ops are not supported yet");
}

}  // namespace

// The page runlists of the current variant (page_count + 1 pages).
void SuperSubgraphRunner::setup_paged_runlist(size_t) { paged_models_unsupported("setup_page_runlist"); }

// Rebinds the runs of a stage, or the stepped runs of the slot a run uses.
void SuperSubgraphRunner::update_paged_dorv_runlist(bool, size_t) { paged_models_unsupported("update_dorv_runlist"); }

// For a run of a prepared variant past its first (iter_num above 0): the page rebinds
// and the standby update; then the runlists of the active slot.
SuperSubgraphRunner::PreparedExecution SuperSubgraphRunner::prepare_paged_execution(const std::string&, bool) {
  paged_models_unsupported("setup_or_update_kernel_args");
}

// Joins the standby update and hands the active slot over.
void SuperSubgraphRunner::finish_paged_run(const PreparedExecution&) { paged_models_unsupported("run"); }

// The kernel arguments of the page runs around runlist `runlist_index`.
void SuperSubgraphRunner::dump_paged_runlist_args(const std::string&, size_t, const char*) {
  paged_models_unsupported("run");
}

}  // namespace nimort
