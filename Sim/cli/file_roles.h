// The files a run reads and writes, checked against each other before anything is written: an
// output that is also an input (by any name: a link, a relative path) would destroy what the
// run reads, and two outputs on one file would leave only the last.
#pragma once

#include <string>
#include <vector>

namespace vboard::cli {

struct FileRole {
  std::string role;  // as a refusal names it: "--can", "the firmware image"
  std::string path;  // "" when the option was not given
};

// The refusal for the first output on an input or on another output; "" when none.
std::string clashing_files(const std::vector<FileRole> &inputs,
                           const std::vector<FileRole> &outputs);

}  // namespace vboard::cli
