#pragma once

#include <glog/logging.h>

// Fatal checks of the graph IR. A failed check logs "Check failed: <condition> <message>"
// at fatal severity and aborts.
//
// Plain CHECK(cond) already writes the stringified condition. Use TARQ_CHECK_TEXT where
// the condition printed must differ from the expression evaluated (for example when the
// code reads a member through another name than the one the log shows). `text` must be
// a string literal.
#define TARQ_CHECK_TEXT(cond, text) LOG_IF(FATAL, !(cond)) << "Check failed: " text " "

// A fatal error that has no condition text, only a message.
#define TARQ_FATAL() LOG(FATAL)
