// Names the rows of a parameterised test after their `name` member, so that a failure says
// which row of the table broke: INSTANTIATE_TEST_SUITE_P(..., ValuesIn(kCases), RowName()).
// Rows of a Combine() are named by their parts joined with '_'; a row that is itself a string
// is its own name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>

namespace test_support {

struct RowName {
  template <class Row>
  static std::string name_of(const Row &row) {
    if constexpr (std::is_convertible_v<const Row &, std::string>) {
      return std::string(row);
    } else {
      return std::string(row.name);
    }
  }

  template <class... Parts>
  static std::string name_of(const std::tuple<Parts...> &row) {
    std::string out;
    std::apply(
        [&out](const auto &...part) { ((out += (out.empty() ? "" : "_") + name_of(part)), ...); },
        row);
    return out;
  }

  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
    return name_of(info.param);
  }
};

}  // namespace test_support
