// The runner's reading of a scenario's expectations, on the shared grammar.
#include "expect.h"

namespace vboard::cli {

Expectation parse_expectation(const std::string &line) {
  try {
    return ::expect::parse_expectation(line);
  } catch (const ::expect::ParseError &e) {
    throw ParseError(e.what());
  }
}

std::vector<Expectation> read_expectations(std::istream &in, const std::string &name) {
  try {
    return ::expect::read_expectations(in, name);
  } catch (const ::expect::ParseError &e) {
    throw ParseError(e.what());
  }
}

}  // namespace vboard::cli
