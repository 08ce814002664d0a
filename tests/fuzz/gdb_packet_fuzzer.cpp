// The GDB stub's packet framing and request decoding under libFuzzer: any byte stream a
// debugger (or anything else on the port) sends. Checks that every packet the reader accepts
// decodes without fault, that its lengths stay within what the stub will act on, and that
// framing a payload and reading it back gives the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rsp/rsp_packet.h"
#include "rsp_request.h"

namespace {

constexpr std::size_t kLimit = 0x1000;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_request(const rsp::Request &r) {
  switch (r.op) {
    case rsp::Op::kReadMem:
      check(r.len <= rsp::kMaxRead);
      break;
    case rsp::Op::kWriteMem:
      check(r.len <= rsp::kMaxTransfer && r.data.size() == r.len);
      break;
    case rsp::Op::kInsertPoint:
    case rsp::Op::kRemovePoint:
      check(r.value <= 4);
      break;
    case rsp::Op::kWriteReg:
      check(r.data.size() == 4);
      break;
    case rsp::Op::kMalformed:
      check(!r.error.empty());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  rsp::PacketReader reader(kLimit);
  for (std::size_t i = 0; i < size; ++i) {
    if (reader.feed(data[i]) != rsp::PacketReader::Event::kPacket) continue;
    const std::string payload = reader.payload();
    check(payload.size() <= kLimit);
    check_request(rsp::parse_request(payload));
    // The stub's own framing of the payload reads back as exactly that payload.
    rsp::PacketReader back(kLimit);
    const std::string framed = rsp::frame(payload);
    rsp::PacketReader::Event last = rsp::PacketReader::Event::kNone;
    for (char ch : framed) last = back.feed(static_cast<uint8_t>(ch));
    check(last == rsp::PacketReader::Event::kPacket && back.payload() == payload);
  }
  return 0;
}
