// SocketCAN sending and log appending for mcframe.
#include "mcframe/output.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace mcframe {
namespace {

std::string Errno() {
  return std::strerror(errno);
}

// Closes a descriptor on every way out of a function.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Link type of a network interface as sysfs reports it (ARPHRD_*), -1 when unknown.
int LinkType(const std::string &iface) {
  std::ifstream type_file("/sys/class/net/" + iface + "/type");
  int type = -1;
  if (!(type_file >> type)) return -1;
  return type;
}

// ARPHRD_CAN from <linux/if_arp.h>: what real CAN controllers and vcan report.
constexpr int kLinkTypeCan = 280;

}  // namespace

std::string SendOnSocketCan(const std::string &iface, uint32_t id, const Frame &data) {
  const std::string name = "interface '" + iface + "'";
  if (iface.size() >= IFNAMSIZ) return name + ": name is longer than the kernel allows";
  const unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) {
    return name + " does not exist (set one up with: ip link set " + iface +
           " up type can bitrate 500000)";
  }
  // Tell "wrong interface" from "no SocketCAN in this kernel" before opening the socket.
  const int link_type = LinkType(iface);
  if (link_type >= 0 && link_type != kLinkTypeCan) {
    return name + " is not a CAN interface (link type " + std::to_string(link_type) + ")";
  }
  Fd sock{socket(PF_CAN, SOCK_RAW, CAN_RAW)};
  if (sock.fd < 0) {
    return name + ": cannot open a SocketCAN raw socket: " + Errno() +
           " (is the kernel's can_raw support loaded?)";
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (bind(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // The kernel answers ENODEV for a network interface that is not a CAN device.
    return errno == ENODEV ? name + " is not a CAN interface" : name + ": cannot bind: " + Errno();
  }
  can_frame frame{};
  frame.can_id = id & CAN_SFF_MASK;
  frame.can_dlc = static_cast<uint8_t>(data.size());
  std::memcpy(frame.data, data.data(), data.size());
  const ssize_t sent = write(sock.fd, &frame, sizeof frame);
  if (sent != static_cast<ssize_t>(sizeof frame)) {
    // ENETDOWN: interface down; ENOBUFS: transmit queue full, typically nobody acknowledges.
    return name + ": sending failed: " + (sent < 0 ? Errno() : std::string("short write"));
  }
  return "";
}

std::string AppendLine(const std::string &path, const std::string &line) {
  Fd file{open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (file.fd < 0) return "log file '" + path + "': cannot open: " + Errno();
  const std::string text = line + "\n";
  const ssize_t written = write(file.fd, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    return "log file '" + path +
           "': cannot append: " + (written < 0 ? Errno() : std::string("short write"));
  }
  return "";
}

}  // namespace mcframe
