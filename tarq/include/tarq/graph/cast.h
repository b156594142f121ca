/*
 * Copies pointer containers to change the constness of their elements, because std::set<T*> and
 * std::set<const T*> are unrelated types; the objects pointed to are shared.
 */
#pragma once

#include <set>
#include <vector>

namespace tarq::internal {

// Pointer container conversions between const and non-const element types; order kept.
template <typename T>
std::set<T*> cast_from_const_set(const std::set<const T*>& in) {
  std::set<T*> out;
  // Input arrives in ascending order, so the end() hint makes each insertion amortized constant
  // time.
  for (const T* p : in) out.insert(out.end(), const_cast<T*>(p));
  return out;
}

template <typename T>
std::set<const T*> cast_to_const_set(const std::set<T*>& in) {
  return std::set<const T*>(in.begin(), in.end());
}

template <typename T>
std::vector<T*> cast_from_const_vector(const std::vector<const T*>& in) {
  std::vector<T*> out;
  out.reserve(in.size());
  for (const T* p : in) out.push_back(const_cast<T*>(p));
  return out;
}

template <typename T>
std::vector<const T*> cast_to_const_vector(const std::vector<T*>& in) {
  return std::vector<const T*>(in.begin(), in.end());
}

}  // namespace tarq::internal
