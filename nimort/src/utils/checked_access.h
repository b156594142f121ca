#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <vector>

namespace nimort {

// Element look-ups that fail as the standard containers of the runtime's reference
// platform do: std::out_of_range "invalid vector subscript" for an index at or past the
// end, "invalid map<K, T> key" for a missing key.
template <typename T, typename A>
T& vec_at(std::vector<T, A>& v, size_t index) {
  if (index >= v.size()) throw std::out_of_range("invalid vector subscript");
  return v[index];
}

template <typename T, typename A>
const T& vec_at(const std::vector<T, A>& v, size_t index) {
  if (index >= v.size()) throw std::out_of_range("invalid vector subscript");
  return v[index];
}

template <typename K, typename T, typename C, typename A, typename Key>
T& map_at(std::map<K, T, C, A>& m, const Key& key) {
  auto it = m.find(key);
  if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

template <typename K, typename T, typename C, typename A, typename Key>
const T& map_at(const std::map<K, T, C, A>& m, const Key& key) {
  auto it = m.find(key);
  if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

}  // namespace nimort
