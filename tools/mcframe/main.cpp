// mcframe: the integrator's command-line encoder for the motion controller's command frame.
#include <cstdio>
#include <string>
#include <vector>

#include "mcframe/command_frame.h"
#include "mcframe/command_line.h"
#include "mcframe/output.h"

namespace {

constexpr int kExitRefused = 2;
constexpr int kExitOutputFailed = 1;
// The bus name written into log lines; the virtual board takes any name.
constexpr char kLogIface[] = "can0";

int fail(int status, const std::string &message) {
  std::fprintf(stderr, "mcframe: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const mcframe::ParseResult parsed = mcframe::parse_command_line(args);
  if (!parsed.ok()) return fail(kExitRefused, parsed.error);
  const mcframe::Request &request = parsed.request;
  if (request.help) {
    std::fputs(mcframe::usage_text(), stdout);
    return 0;
  }
  for (const std::string &note : request.notes) {
    std::fprintf(stderr, "mcframe: note: %s\n", note.c_str());
  }

  // A malformed server address is a refused command line, like a bad field.
  if (mcframe::is_socketcand_target(request.send_iface)) {
    const std::string error = mcframe::socketcand_target_error(request.send_iface);
    if (!error.empty()) return fail(kExitRefused, error);
  }
  const mcframe::Frame frame = mcframe::encode_command(request.fields);
  if (!request.send_iface.empty()) {
    const std::string error =
        mcframe::is_socketcand_target(request.send_iface)
            ? mcframe::send_on_socketcand(request.send_iface, mcframe::kCommandId, frame)
            : mcframe::send_on_socketcan(request.send_iface, mcframe::kCommandId, frame);
    if (!error.empty()) return fail(kExitOutputFailed, error);
  }
  if (!request.log_path.empty()) {
    const std::string line =
        mcframe::format_candump_line(request.at_us, kLogIface, mcframe::kCommandId, frame);
    const std::string error = mcframe::append_line(request.log_path, line);
    if (!error.empty()) return fail(kExitOutputFailed, error);
  }
  if (request.send_iface.empty() && request.log_path.empty()) {
    std::printf("%s\n", mcframe::format_cansend(mcframe::kCommandId, frame).c_str());
  }
  return 0;
}
