#include "common/port.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sablenote {
namespace {

TEST(Port, OnlyDecimalTextAboveTheLargestPortOverflows) {
  const struct {
    std::string_view text;
    bool overflows;
  } cases[] = {
      {"65535", false},
      {"65536", true},
      {"70000", true},  // the resolver would take it as 4464
      {"000065535", false},
      {"0065536", true},
      {"99999999999999999999999", true},  // beyond any integer type
      {"0", false},
      {"", false},      // the resolver's choice: any free port
      {"http", false},  // a service name, for the resolver to judge
      {"70000a", false},
      {"+70000", false},
      {"-1", false},
      {" 70000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDecimalPortOverflow(c.text), c.overflows) << c.text;
}

}  // namespace
}  // namespace sablenote
