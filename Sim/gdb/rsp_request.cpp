// Decoding of the remote serial protocol's requests.
#include "rsp_request.h"

#include "rsp/rsp_packet.h"

namespace rsp {

namespace {

Request malformed(const char *why) {
  Request r;
  r.op = Op::kMalformed;
  r.error = why;
  return r;
}

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "addr,len" into two numbers.
bool addr_len(std::string_view s, uint32_t *addr, uint32_t *len) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  const auto a = parse_hex(s.substr(0, comma));
  const auto l = parse_hex(s.substr(comma + 1));
  if (!a || !l) return false;
  *addr = *a;
  *len = *l;
  return true;
}

Request resume(Op op, std::string_view arg) {
  Request r;
  r.op = op;
  if (!arg.empty()) {
    const auto a = parse_hex(arg);
    if (!a) return malformed("bad resume address");
    r.addr = *a;
    r.has_addr = true;
  }
  return r;
}

Request memory_write(std::string_view body, bool binary) {
  const size_t colon = body.find(':');
  if (colon == std::string_view::npos) return malformed("memory write without ':'");
  Request r;
  r.op = Op::kWriteMem;
  if (!addr_len(body.substr(0, colon), &r.addr, &r.len)) return malformed("bad address or length");
  if (r.len > kMaxTransfer) return malformed("write longer than the packet size allows");
  const std::string_view data = body.substr(colon + 1);
  if (binary) {
    r.data.assign(data.data(), data.size());
  } else if (!from_hex(data, &r.data)) {
    return malformed("bad hex data");
  }
  if (r.data.size() != r.len) return malformed("data length does not match");
  return r;
}

Request point(Op op, std::string_view body) {
  // type,addr,kind (conditions after ';' are not supported and refused)
  if (body.find(';') != std::string_view::npos) return malformed("breakpoint conditions");
  const size_t c1 = body.find(',');
  if (c1 == std::string_view::npos) return malformed("bad breakpoint");
  const auto type = parse_hex(body.substr(0, c1));
  Request r;
  r.op = op;
  if (!type || *type > 4 || !addr_len(body.substr(c1 + 1), &r.addr, &r.len)) {
    return malformed("bad breakpoint");
  }
  r.value = *type;
  return r;
}

Request xfer(std::string_view s) {
  // qXfer:OBJECT:read:ANNEX:offset,length
  Request r;
  r.op = Op::kXfer;
  std::string_view rest;
  if (starts(s, "qXfer:features:read:")) {
    rest = s.substr(20);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return malformed("bad qXfer");
    r.annex = "features:" + std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  } else if (starts(s, "qXfer:memory-map:read::")) {
    r.annex = "memory-map";
    rest = s.substr(23);
  } else {
    Request u;
    return u;  // another object: not supported
  }
  if (!addr_len(rest, &r.addr, &r.len)) return malformed("bad qXfer offset or length");
  return r;
}

}  // namespace

Request parse_request(std::string_view p) {
  Request r;
  if (p.empty()) return r;
  const std::string_view rest = p.substr(1);
  switch (p[0]) {
    case '?':
      r.op = Op::kHaltReason;
      return r;
    case 'g':
      r.op = Op::kReadRegs;
      return p.size() == 1 ? r : malformed("bad g");
    case 'G':
      r.op = Op::kWriteRegs;
      if (!from_hex(rest, &r.data)) return malformed("bad register data");
      return r;
    case 'p': {
      const auto n = parse_hex(rest);
      if (!n) return malformed("bad register number");
      r.op = Op::kReadReg;
      r.value = *n;
      return r;
    }
    case 'P': {
      const size_t eq = rest.find('=');
      if (eq == std::string_view::npos) return malformed("bad P");
      const auto n = parse_hex(rest.substr(0, eq));
      if (!n || !from_hex(rest.substr(eq + 1), &r.data) || r.data.size() != 4) {
        return malformed("bad P");
      }
      r.op = Op::kWriteReg;
      r.value = *n;
      return r;
    }
    case 'm':
      r.op = Op::kReadMem;
      if (!addr_len(rest, &r.addr, &r.len)) return malformed("bad address or length");
      if (r.len > kMaxRead) r.len = kMaxRead;  // a short read: the debugger asks again
      return r;
    case 'M':
      return memory_write(rest, false);
    case 'X':
      return memory_write(rest, true);
    case 'c':
      return resume(Op::kContinue, rest);
    case 's':
      return resume(Op::kStep, rest);
    case 'Z':
      return point(Op::kInsertPoint, rest);
    case 'z':
      return point(Op::kRemovePoint, rest);
    case 'D':
      r.op = Op::kDetach;
      return r;
    case 'k':
      r.op = Op::kKill;
      return r;
    case 'H':
      r.op = Op::kSetThread;
      return r;
    case 'T':
      r.op = Op::kThreadAlive;
      return r;
    default:
      break;
  }
  if (starts(p, "qSupported")) {
    r.op = Op::kSupported;
  } else if (p == "qfThreadInfo") {
    r.op = Op::kThreadFirst;
  } else if (p == "qsThreadInfo") {
    r.op = Op::kThreadNext;
  } else if (p == "qC") {
    r.op = Op::kCurrentThread;
  } else if (starts(p, "qAttached")) {
    r.op = Op::kAttached;
  } else if (p == "qSymbol::") {
    r.op = Op::kOk;
  } else if (starts(p, "qXfer:")) {
    return xfer(p);
  } else if (starts(p, "qRcmd,")) {
    if (!from_hex(p.substr(6), &r.data)) return malformed("bad monitor command");
    r.op = Op::kMonitor;
  } else if (p == "vCont?") {
    r.op = Op::kVContQuery;
  } else if (starts(p, "vCont;")) {
    // One action for the one thread: c, s (with an optional :thread), or t (stop).
    const char a = p.size() > 6 ? p[6] : '\0';
    if (a == 'c' || a == 'C') {
      r.op = Op::kContinue;
    } else if (a == 's' || a == 'S') {
      r.op = Op::kStep;
    } else {
      return malformed("unsupported vCont action");
    }
  } else if (p == "vKill" || starts(p, "vKill;")) {
    r.op = Op::kKill;
  } else if (starts(p, "vFlashErase:")) {
    r.op = Op::kFlashErase;
    if (!addr_len(p.substr(12), &r.addr, &r.len)) return malformed("bad flash erase");
  } else if (starts(p, "vFlashWrite:")) {
    const std::string_view body = p.substr(12);
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos) return malformed("bad flash write");
    const auto a = parse_hex(body.substr(0, colon));
    if (!a) return malformed("bad flash write address");
    r.op = Op::kFlashWrite;
    r.addr = *a;
    r.data.assign(body.substr(colon + 1));
    r.len = static_cast<uint32_t>(r.data.size());
  } else if (p == "vFlashDone") {
    r.op = Op::kFlashDone;
  }
  return r;
}

}  // namespace rsp
