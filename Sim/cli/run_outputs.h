// The files a `vboard` run writes beside its summary, the VCD trace and the motion plot: each
// complete at the run's end, or not there at all with a message, never a header without a run.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "plot.h"
#include "vboard/board.h"

namespace vboard::cli {

class RunOutputs {
 public:
  // Starts the trace and opens the plot (either path may be empty), so that a path that cannot
  // be written fails before the run; throws ParseError naming it, leaving no file behind.
  // From here until finish() or discard(), SIGINT and SIGTERM remove the files, say so on
  // stderr and end the process as the signal would: a run of fixed length stopped half-way
  // leaves nothing that looks like a finished one. A live run installs its own handlers over
  // these and ends its run cleanly instead.
  // With can_bits, the VCD has CANRX and CANTX bit by bit too.
  RunOutputs(Board &board, const std::string &vcd, const std::string &plot, bool can_bits = false);
  // The board was powered on afresh (the debugger's history replays the run): the trace
  // starts over and the plot follows the new board.
  void rebind();
  // Whatever was not finished is removed.
  ~RunOutputs();
  RunOutputs(const RunOutputs &) = delete;
  RunOutputs &operator=(const RunOutputs &) = delete;

  // Ends the trace at the board's time and writes the plot up to there; throws
  // std::runtime_error when a file cannot be written (and removes both).
  void finish(const std::string &title, const std::string &inputs);
  // Removes the files; returns what was removed ("t.vcd and t.svg"), empty for none.
  std::string discard();

 private:
  Board &board_;
  std::string vcd_, plot_;
  std::ofstream plot_out_;
  std::unique_ptr<MotionRecorder> recorder_;
  bool open_ = false;
  bool can_bits_ = false;
};

}  // namespace vboard::cli
