/*
 * Keeps transform factories in a table keyed by tag and hands out creators, small closures that
 * build a transform when called. A lookup tries the tag as a whole, then splits it at "+" and
 * wraps the pieces in a composite. Creating and initializing the composite's parts is put off
 * until its init, which must come before run. Registration and lookup share one lock; the returned
 * creators run without it.
 */
#include "transform/transform_ops_registry.h"

#include <set>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/fork_locks.h"

namespace nimort {

namespace {

TransformCreator bind_factory(const TransformFactory& factory, concurrency::IExecutor* executor) {
  // The executor is captured as a bare pointer, so it must stay valid for as long as the creator
  // may be called.
  return [factory, executor]() { return factory(executor); };
}

// Runs its parts in tag order, each writing into a scratch tensor that the next one
// reads; the last part writes the caller's output.
class CompositeTensorTransform final : public ITensorTransform {
 public:
  // Holds creators only; the parts themselves are made in init, and a repeated init builds them
  // anew.
  explicit CompositeTensorTransform(std::vector<TransformCreator> creators) : creators_(std::move(creators)) {}

  bool init(const zav::ITensorTransformationInfoView* info) override {
    parts_.clear();
    for (const TransformCreator& create : creators_) {
      std::unique_ptr<ITensorTransform> part = create();
      if (!part) NIMORT_THROW("Failed to create composite sub-op");
      // Every part sees the whole record, the whole "+"-joined tag included.
      if (!part->init(info)) NIMORT_THROW("Failed to init composite sub-op");
      parts_.push_back(std::move(part));
    }
    // Three parts need two intermediates. The zero case is split off because size_t would wrap on
    // 0 - 1.
    const size_t scratch = parts_.empty() ? 0 : parts_.size() - 1;
    storages_.resize(scratch);
    scratch_.resize(scratch);
    return true;
  }

  bool run(const Tensor* input, Tensor* output) override {
    if (input == nullptr || output == nullptr) NIMORT_THROW("Null tensor pointer");
    if (parts_.empty()) NIMORT_THROW("Composite transform has no initialized ops");
    if (parts_.size() == 1) return parts_[0]->run(input, output);
    if (scratch_.size() + 1 != parts_.size()) NIMORT_THROW("Composite transform scratch storage is inconsistent");
    const Tensor* current = input;
    for (size_t i = 0; i < parts_.size(); ++i) {
      Tensor* destination = output;
      // With parts A, B and C: A writes scratch 0, B reads it and writes scratch 1, C reads that
      // and writes the output. The scratch tensors are members reused by each run, so runs of one
      // instance must not overlap.
      if (i + 1 < parts_.size()) {
        // Prepared on every run: the intermediate follows this run's input.
        parts_[i]->prepare_output(*current, scratch_[i], storages_[i]);
        destination = &scratch_[i];
      }
      if (!parts_[i]->run(current, destination)) NIMORT_THROW("Composite sub-op run failed");
      current = destination;
    }
    return true;
  }

  TensorDesc output_desc(const TensorDesc& input) const override { return input; }

 private:
  std::vector<TransformCreator> creators_;
  std::vector<std::unique_ptr<ITensorTransform>> parts_;
  std::vector<std::vector<uint8_t>> storages_;
  std::vector<Tensor> scratch_;
};

}  // namespace

TransformOpsRegistry& TransformOpsRegistry::instance() {
  // Never destroyed: transforms may be made while statics go. Made at load
  // (register_builtin_transforms).
  static TransformOpsRegistry* registry = new TransformOpsRegistry();
  return *registry;
}

std::mutex& TransformOpsRegistry::mutex() const { return platform::os::object_lock_of(this); }

void TransformOpsRegistry::register_op(const std::string& tag, TransformFactory factory) {
  if (tag.empty()) NIMORT_THROW("Cannot register operation with empty tag");
  if (!factory) NIMORT_THROW("Cannot register null function for tag: " + tag);
  // Held over both the check and the insert, so that two threads registering one tag cannot both
  // pass the check.
  std::lock_guard<std::mutex> lock(mutex());
  if (ops_.count(tag) != 0) NIMORT_THROW("Op already registered with tag: " + tag);
  ops_.emplace(tag, std::move(factory));
}

TransformCreator TransformOpsRegistry::get_op(const std::string& tag, concurrency::IExecutor* executor) const {
  std::lock_guard<std::mutex> lock(mutex());
  // The whole tag goes first, so a tag registered with a "+" in its name wins over its pieces.
  if (const auto whole = ops_.find(tag); whole != ops_.end()) return bind_factory(whole->second, executor);

  std::vector<std::string> components;
  for (size_t start = 0; start <= tag.size();) {
    size_t plus = tag.find('+', start);
    if (plus == std::string::npos) plus = tag.size();
    // Empty pieces are skipped: "a++b" gives a and b, while "a+" gives only a and fails below as
    // not found.
    if (plus > start) components.push_back(tag.substr(start, plus - start));
    start = plus + 1;
  }
  if (components.size() < 2) NIMORT_THROW("Transform operation not found: " + tag);

  std::set<std::string> seen;
  std::vector<TransformCreator> parts;
  for (const std::string& component : components) {
    if (!seen.insert(component).second) {
      NIMORT_THROW("Composite transform with repeated op tag is not supported: " + tag +
                   " (repeated part: " + component + ")");
    }
    const auto found = ops_.find(component);
    if (found == ops_.end())
      NIMORT_THROW("Composite transform part not found: " + component + " (from tag: " + tag + ")");
    parts.push_back(bind_factory(found->second, executor));
  }
  // Each call builds a separate composite with its own copy of the part creators, so instances
  // share no scratch.
  return [parts]() -> std::unique_ptr<ITensorTransform> { return std::make_unique<CompositeTensorTransform>(parts); };
}

}  // namespace nimort
