// The target description and memory map documents the server hands out through qXfer.
#include "target_xml.h"

namespace rsp {

const std::string &target_xml() {
  static const std::string kXml = [] {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i) {
      x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
           "\" type=\"uint32\" group=\"general\"/>\n";
    }
    x += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\" group=\"general\"/>\n"
         "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\" group=\"general\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\" group=\"general\"/>\n"
         "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\" group=\"general\"/>\n"
         "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
         "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" type=\"uint32\" group=\"system\"/>\n"
         "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" type=\"uint32\" group=\"system\"/>\n"
         "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" type=\"uint32\" group=\"system\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" type=\"uint32\" group=\"system\"/>\n"
         "</feature>\n</target>\n";
    return x;
  }();
  return kXml;
}

const std::string &memory_map_xml() {
  static const std::string kXml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n"
      "<memory type=\"rom\" start=\"0x0\" length=\"0x10000\"/>\n"
      "<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">\n"
      "<property name=\"blocksize\">0x400</property>\n</memory>\n"
      // System memory: the bootloader, the flash size and unique id, the option bytes.
      "<memory type=\"rom\" start=\"0x1ffff000\" length=\"0x810\"/>\n"
      "<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/>\n"
      "<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>\n"
      "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x20000000\"/>\n"
      "</memory-map>\n";
  return kXml;
}

}  // namespace rsp
