#pragma once

// Collects the messages logged through glog while it lives.

#include <string>
#include <vector>

#include "brelan_test/glog_capture.h"

namespace graph_engine_test {

class LogCapture : public brelan_test::GlogCapture {
 public:
  // The INFO messages so far, in order.
  std::vector<std::string> info() const { return at(google::GLOG_INFO); }
};

}  // namespace graph_engine_test
