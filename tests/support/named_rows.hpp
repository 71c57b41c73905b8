// Table rows that carry a `name` show as it: in test names, in test lists
// and in failure messages. A test file brings the printer into the namespace
// of its rows, where GoogleTest looks for it:
//
//   using named_rows::PrintTo;
//   INSTANTIATE_TEST_SUITE_P(Group, Suite, testing::Values(...), named_rows::row_name);
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace named_rows {

template <typename Row>
concept Named = requires(const Row& row) {
  { std::string(row.name) } -> std::same_as<std::string>;
};

// Chosen over GoogleTest's own PrintTo, which takes any type, for being
// the more constrained.
template <Named Row> void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P.
inline constexpr auto row_name = []<Named Row>(const testing::TestParamInfo<Row>& info) {
  return std::string(info.param.name);
};

} // namespace named_rows
