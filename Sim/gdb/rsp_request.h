// A packet's payload decoded into what the debugger asks for, with every number and length
// checked: the server acts only on requests this parser accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rsp {

enum class Op {
  kUnsupported,    // a packet this server does not implement: answered with the empty reply
  kMalformed,      // a known packet with bad arguments: answered with an error
  kSupported,      // qSupported
  kHaltReason,     // ?
  kReadRegs,       // g
  kWriteRegs,      // G
  kReadReg,        // p n
  kWriteReg,       // P n=v
  kReadMem,        // m addr,len
  kWriteMem,       // M addr,len:hex and X addr,len:binary
  kContinue,       // c [addr], vCont;c
  kStep,           // s [addr], vCont;s
  kVContQuery,     // vCont?
  kInsertPoint,    // Z type,addr,kind
  kRemovePoint,    // z type,addr,kind
  kDetach,         // D
  kKill,           // k, vKill
  kXfer,           // qXfer:features:read / qXfer:memory-map:read
  kMonitor,        // qRcmd,hex
  kFlashErase,     // vFlashErase:addr,len
  kFlashWrite,     // vFlashWrite:addr:binary
  kFlashDone,      // vFlashDone
  kThreadFirst,    // qfThreadInfo
  kThreadNext,     // qsThreadInfo
  kCurrentThread,  // qC
  kSetThread,      // H...
  kThreadAlive,    // T...
  kAttached,       // qAttached
  kOk,             // packets answered with OK and nothing else (qSymbol::, QStartNoAckMode off)
};

struct Request {
  Op op = Op::kUnsupported;
  uint32_t addr = 0;
  uint32_t len = 0;
  uint32_t value = 0;     // register number for p/P, point type for Z/z
  bool has_addr = false;  // c/s with a resume address
  std::string data;       // bytes to write, decoded; the monitor command's text
  std::string annex;      // qXfer object ("features:target.xml", "memory-map")
  std::string error;      // why it is malformed
};

// Lengths the server accepts in one request; a debugger sizes its requests by PacketSize.
constexpr uint32_t kMaxTransfer = 0x1000;
// The most a memory read answers at once: its hex fits the advertised PacketSize.
constexpr uint32_t kMaxRead = 0x7F0;

Request parse_request(std::string_view payload);

}  // namespace rsp
