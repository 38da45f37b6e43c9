// How a table of test cases names its rows, for every end-to-end test file,
// Linux's and Windows's alike.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace inset_test {

// Names a parameterised case after its table row.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    return row.param.name;
  }
};

// A table row shows as its name where a test reports its parameter (a test
// file declares it with `using` beside its rows, where GoogleTest looks).
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace inset_test
