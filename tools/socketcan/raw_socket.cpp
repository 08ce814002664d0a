// SocketCAN raw sockets: the kernel's CAN_RAW protocol on one interface.
#include "raw_socket.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace socketcan {
namespace {

std::string Errno() {
  return std::strerror(errno);
}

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

int OpenRaw(const std::string &iface, bool nonblocking, std::string *error) {
  const std::string name = "interface '" + iface + "'";
  if (iface.empty() || iface.size() >= IFNAMSIZ) {
    *error = name + ": name is empty or longer than the kernel allows";
    return -1;
  }
  const unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) {
    *error = name + " does not exist (set one up with: ip link set " + iface +
             " up type can bitrate 500000, or for a virtual bus: ip link add dev " + iface +
             " type vcan && ip link set " + iface + " up)";
    return -1;
  }
  // Tell "wrong interface" from "no SocketCAN in this kernel" before opening the socket.
  const int link_type = LinkType(iface);
  if (link_type >= 0 && link_type != kLinkTypeCan) {
    *error = name + " is not a CAN interface (link type " + std::to_string(link_type) + ")";
    return -1;
  }
  const int fd =
      socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), CAN_RAW);
  if (fd < 0) {
    *error = name + ": cannot open a SocketCAN raw socket: " + Errno() +
             " (is the kernel's can_raw support loaded?)";
    return -1;
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // The kernel answers ENODEV for a network interface that is not a CAN device.
    *error =
        errno == ENODEV ? name + " is not a CAN interface" : name + ": cannot bind: " + Errno();
    close(fd);
    return -1;
  }
  return fd;
}

std::string WriteFrame(int fd, const std::string &iface, const RawFrame &f) {
  can_frame frame{};
  frame.can_id = f.extended ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
  if (f.remote) frame.can_id |= CAN_RTR_FLAG;
  frame.can_dlc = f.len > 8 ? 8 : f.len;
  std::memcpy(frame.data, f.data, frame.can_dlc);
  const ssize_t sent = write(fd, &frame, sizeof frame);
  if (sent != static_cast<ssize_t>(sizeof frame)) {
    // ENETDOWN: interface down; ENOBUFS: transmit queue full, typically nobody acknowledges.
    return "interface '" + iface +
           "': sending failed: " + (sent < 0 ? Errno() : std::string("short write"));
  }
  return "";
}

int ReadFrame(int fd, RawFrame *f) {
  can_frame frame{};
  const ssize_t n = read(fd, &frame, sizeof frame);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (n != static_cast<ssize_t>(sizeof frame)) return 0;  // a CAN FD frame: not for this bus
  if (frame.can_id & CAN_ERR_FLAG) return 0;
  f->extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  f->remote = (frame.can_id & CAN_RTR_FLAG) != 0;
  f->id = frame.can_id & (f->extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  f->len = frame.can_dlc > 8 ? 8 : frame.can_dlc;
  std::memcpy(f->data, frame.data, f->len);
  return 1;
}

}  // namespace socketcan
