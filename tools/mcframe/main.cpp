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

int Fail(int status, const std::string &message) {
  std::fprintf(stderr, "mcframe: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const mcframe::ParseResult parsed = mcframe::ParseCommandLine(args);
  if (!parsed.ok()) return Fail(kExitRefused, parsed.error);
  const mcframe::Request &request = parsed.request;
  if (request.help) {
    std::fputs(mcframe::UsageText(), stdout);
    return 0;
  }
  for (const std::string &note : request.notes) {
    std::fprintf(stderr, "mcframe: note: %s\n", note.c_str());
  }

  // A malformed server address is a refused command line, like a bad field.
  if (mcframe::IsSocketcandTarget(request.send_iface)) {
    const std::string error = mcframe::SocketcandTargetError(request.send_iface);
    if (!error.empty()) return Fail(kExitRefused, error);
  }
  const mcframe::Frame frame = mcframe::EncodeCommand(request.fields);
  if (!request.send_iface.empty()) {
    const std::string error =
        mcframe::IsSocketcandTarget(request.send_iface)
            ? mcframe::SendOnSocketcand(request.send_iface, mcframe::kCommandId, frame)
            : mcframe::SendOnSocketCan(request.send_iface, mcframe::kCommandId, frame);
    if (!error.empty()) return Fail(kExitOutputFailed, error);
  }
  if (!request.log_path.empty()) {
    const std::string line =
        mcframe::FormatCandumpLine(request.at_us, kLogIface, mcframe::kCommandId, frame);
    const std::string error = mcframe::AppendLine(request.log_path, line);
    if (!error.empty()) return Fail(kExitOutputFailed, error);
  }
  if (request.send_iface.empty() && request.log_path.empty()) {
    std::printf("%s\n", mcframe::FormatCansend(mcframe::kCommandId, frame).c_str());
  }
  return 0;
}
