// Whether two of a run's files are one file, as the file system sees it.
#include "file_roles.h"

#include <filesystem>
#include <system_error>

namespace vboard::cli {

namespace {

namespace fs = std::filesystem;

// The same file: one inode when both exist (hard links too), else the same path once made
// absolute and resolved as far as it exists.
bool same_file(const std::string &a, const std::string &b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ec && pa == pb;
}

}  // namespace

std::string clashing_files(const std::vector<FileRole> &inputs,
                           const std::vector<FileRole> &outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const FileRole &out = outputs[i];
    if (out.path.empty()) continue;
    for (const FileRole &in : inputs) {
      if (!in.path.empty() && same_file(out.path, in.path)) {
        return out.role + ": '" + out.path + "' is " + in.role +
               ", which the run reads: writing it would destroy it; give another file";
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (!outputs[j].path.empty() && same_file(out.path, outputs[j].path)) {
        return out.role + ": '" + out.path + "' is also " + outputs[j].role +
               "'s file; give each output its own";
      }
    }
  }
  return "";
}

}  // namespace vboard::cli
