// Writing the trace and the plot to the end of the run, or removing them.
#include "run_outputs.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "inputs.h"

namespace vboard::cli {
namespace {

// What the signal handler needs, prepared beforehand: it may only call async-signal-safe
// functions (unlink, write, raise).
char g_remove[2][4096];
char g_message[8400];

extern "C" void on_signal_remove(int sig) {
  for (const char *p : g_remove) {
    if (p[0]) unlink(p);
  }
  const ssize_t n = write(STDERR_FILENO, g_message, std::strlen(g_message));
  (void)n;
  signal(sig, SIG_DFL);
  raise(sig);
}

void copy_path(char *to, const std::string &from) {
  std::snprintf(to, sizeof g_remove[0], "%s", from.size() < sizeof g_remove[0] ? from.c_str() : "");
}

void remove_on_signal(const std::string &vcd, const std::string &plot) {
  if (vcd.empty() && plot.empty()) {
    std::snprintf(g_message, sizeof g_message, "vboard: stopped by a signal before the end\n");
  } else {
    std::snprintf(g_message, sizeof g_message,
                  "vboard: stopped by a signal before the end: %s%s%s removed\n", vcd.c_str(),
                  !vcd.empty() && !plot.empty() ? " and " : "", plot.c_str());
  }
  copy_path(g_remove[0], vcd);
  copy_path(g_remove[1], plot);
  struct sigaction sa {};
  sa.sa_handler = on_signal_remove;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

RunOutputs::RunOutputs(Board &board, const std::string &vcd, const std::string &plot, bool can_bits)
    : board_(board), vcd_(vcd), plot_(plot), can_bits_(can_bits) {
  remove_on_signal(vcd, plot);
  open_ = true;
  if (!vcd_.empty()) {
    try {
      board_.start_vcd(vcd_, can_bits);
    } catch (const std::runtime_error &e) {
      vcd_.clear();
      throw ParseError(e.what());
    }
  }
  if (!plot_.empty()) {
    plot_out_.open(plot_);
    if (!plot_out_) {
      const std::string path = plot_;
      plot_.clear();
      discard();
      throw ParseError(path + ": cannot write the plot");
    }
    recorder_ = std::make_unique<MotionRecorder>(board_);
  }
}

void RunOutputs::rebind() {
  if (!open_) return;
  if (!vcd_.empty()) board_.start_vcd(vcd_, can_bits_);
  if (recorder_) recorder_ = std::make_unique<MotionRecorder>(board_);
}

RunOutputs::~RunOutputs() {
  if (open_) discard();
}

void RunOutputs::finish(const std::string &title, const std::string &inputs) {
  board_.stop_vcd();
  if (recorder_) {
    plot_out_ << motion_svg(recorder_->trace(), title, inputs);
    if (!plot_out_.flush()) {
      const std::string path = plot_;
      discard();
      throw std::runtime_error(path + ": cannot write the plot");
    }
    plot_out_.close();
  }
  open_ = false;
  g_remove[0][0] = g_remove[1][0] = g_message[0] = '\0';
}

std::string RunOutputs::discard() {
  g_remove[0][0] = g_remove[1][0] = g_message[0] = '\0';
  open_ = false;
  board_.stop_vcd();
  plot_out_.close();
  std::string removed;
  for (const std::string *p : {&vcd_, &plot_}) {
    if (p->empty()) continue;
    std::remove(p->c_str());
    removed += (removed.empty() ? "" : " and ") + *p;
  }
  return removed;
}

}  // namespace vboard::cli
