/*
 * Hands out the build's version text and git commit hash as pointers to constants that live for
 * the whole program.
 */
#include "tarq/util/version.h"

#include "tarq/util/git_revision.h"

namespace {
constexpr const char kRuntimeVersion[] = TARQ_RUNTIME_VERSION;
constexpr const char kGitRevision[] = TARQ_GIT_REVISION;
// Forty digits plus the terminating NUL make 41 bytes.
static_assert(sizeof(kGitRevision) == 41, "the revision id is forty hex digits");
}  // namespace

const char* brelan_ai_runtime_get_version() { return kRuntimeVersion; }

const char* brelan_ai_runtime_get_git_commit_hash() { return kGitRevision; }
