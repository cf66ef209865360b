#pragma once

#include <optional>
#include <string>

#include "platform/ClipboardSharing.hpp"

namespace kestrune::test {

// A clipboard in memory that counts how often it was touched.
class FakeClipboard final : public ClipboardSharing {
 public:
  std::optional<std::string> content;
  bool refuseWrites = false;
  int reads = 0;
  int writes = 0;

  std::optional<std::string> readText(std::size_t maximumBytes) override {
    ++reads;
    if (!content || content->size() > maximumBytes) return std::nullopt;
    return content;
  }
  bool writeText(const std::string& text) override {
    ++writes;
    if (refuseWrites) return false;
    content = text;
    return true;
  }
};

}  // namespace kestrune::test
