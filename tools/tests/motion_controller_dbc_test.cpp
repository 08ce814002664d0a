// The shipped CAN database against the encoder: same bytes, same meaning, same mode values.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mcframe/command_frame.h"
#include "mcframe/command_line.h"
#include "row_name.h"

namespace mcframe {
namespace {

// Just the parts of a DBC that a bus monitor needs to decode the command frame.
struct DbcSignal {
  // Both count bits. In Intel order bit 0 is the lowest bit of byte 0, so a signal filling byte 3
  // starts at 24.
  unsigned start = 0, length = 0;
  bool intel = false, is_signed = false;
  // The physical value is raw * factor + offset; min and max are physical values too.
  double factor = 1, offset = 0, min = 0, max = 0;
  std::string unit, comment;
};

// Signals are keyed by name, so a second declaration of a name overwrites the first instead of
// adding an entry.
struct DbcMessage {
  std::string name, sender;
  unsigned dlc = 0;
  std::map<std::string, DbcSignal> signals;
};

// The three flags record only that a section's line was seen. Messages are keyed by the decimal id
// of their BO_ line.
struct Dbc {
  bool has_version = false, has_ns = false, has_bs = false;
  std::vector<std::string> nodes;
  std::map<unsigned, DbcMessage> messages;
  std::map<std::string, std::map<unsigned, std::string>> values;  // "id signal" -> table
};

// A line-based reader: this database keeps every statement on one line.
Dbc ParseDbc(const std::string &path) {
  // Static, because every test parses the database again in SetUp and building a std::regex is
  // costly.
  static const std::regex kBu(R"re(^BU_:\s*(.*)$)re");
  static const std::regex kBo(R"re(^BO_\s+(\d+)\s+(\w+)\s*:\s*(\d+)\s+(\w+)\s*$)re");
  // For "0|8@1+ (0.05,0) [0|12.75]" groups 2 to 9 are start 0, length 8, byte order 1 (Intel),
  // sign + (unsigned), factor 0.05, offset 0, minimum 0 and maximum 12.75. Group 1 is the name and
  // group 10 the unit, and a receiver must follow.
  static const std::regex kSg(
      R"re(^\s+SG_\s+(\w+)\s*:\s*(\d+)\|(\d+)@([01])([+-])\s*\(([^,]+),([^)]+)\)\s*)re"
      R"re(\[([^|]+)\|([^\]]+)\]\s*"([^"]*)"\s+\S.*$)re");
  static const std::regex kCmSg(R"re(^CM_\s+SG_\s+(\d+)\s+(\w+)\s+"([^"]*)"\s*;\s*$)re");
  // Captures the whole list of value and text pairs as one group; kValPair then takes it apart.
  static const std::regex kVal(R"re(^VAL_\s+(\d+)\s+(\w+)\s+(.*);\s*$)re");
  static const std::regex kValPair(R"re((\d+)\s+"([^"]*)")re");
  static const std::regex kNs(R"re(^NS_\s*:\s*$)re");
  Dbc dbc;
  std::ifstream in(path);
  std::string line;
  // SG_ lines belong to the BO_ line before them. The pointer survives later insertions because
  // std::map does not move its elements.
  DbcMessage *current = nullptr;
  std::smatch m;
  // A file that cannot be opened gives no lines and so an empty Dbc, which the message count check
  // in SetUp then reports.
  while (std::getline(in, line)) {
    if (line.rfind("VERSION ", 0) == 0) dbc.has_version = true;
    if (std::regex_match(line, kNs)) dbc.has_ns = true;
    if (line.rfind("BS_:", 0) == 0) dbc.has_bs = true;
    if (std::regex_match(line, m, kBu)) {
      std::istringstream names(m[1].str());
      for (std::string n; names >> n;) dbc.nodes.push_back(n);
    } else if (std::regex_match(line, m, kBo)) {
      current = &dbc.messages[std::stoul(m[1])];
      current->name = m[2];
      current->dlc = static_cast<unsigned>(std::stoul(m[3]));
      current->sender = m[4];
    } else if (std::regex_match(line, m, kSg) && current != nullptr) {
      DbcSignal &s = current->signals[m[1]];
      s.start = static_cast<unsigned>(std::stoul(m[2]));
      s.length = static_cast<unsigned>(std::stoul(m[3]));
      s.intel = m[4] == "1";
      s.is_signed = m[5] == "-";
      s.factor = std::stod(m[6]);
      s.offset = std::stod(m[7]);
      s.min = std::stod(m[8]);
      s.max = std::stod(m[9]);
      s.unit = m[10];
    } else if (std::regex_match(line, m, kCmSg)) {
      // operator[] creates what it does not find, so a comment with a misspelled signal name adds
      // a signal without a layout, and the signal count check fails.
      dbc.messages[std::stoul(m[1])].signals[m[2]].comment = m[3];
    } else if (std::regex_match(line, m, kVal)) {
      // The iterator below points into this string, so it needs a named copy that outlives the
      // loop.
      const std::string pairs = m[3];
      auto &table = dbc.values[m[1].str() + " " + m[2].str()];
      for (std::sregex_iterator it(pairs.begin(), pairs.end(), kValPair), end; it != end; ++it) {
        table[static_cast<unsigned>(std::stoul((*it)[1]))] = (*it)[2];
      }
    } else if (line.rfind(" SG_", 0) == 0) {
      // Reached when a signal line does not fit the pattern or comes before any message. The test
      // is marked as failed, but parsing goes on, so one run lists every such line.
      ADD_FAILURE() << "unreadable signal line: " << line;
    }
  }
  return dbc;
}

// Raw value of an Intel-order unsigned signal.
uint64_t RawValue(const DbcSignal &s, const Frame &frame) {
  // Byte i lands at bit 8 * i, which makes bit numbers in the word equal to Intel start bits. With
  // 32 01 (hex) as the first two bytes, start 8 and length 8 give 1. The length must stay below
  // 64, as a shift by the full width is undefined.
  uint64_t word = 0;
  for (size_t i = 0; i < frame.size(); ++i) word |= uint64_t{frame[i]} << (8 * i);
  return (word >> s.start) & ((uint64_t{1} << s.length) - 1);
}

// A leg byte of 50 with factor 0.05 gives 2.5.
double Physical(const DbcSignal &s, const Frame &frame) {
  return static_cast<double>(RawValue(s, frame)) * s.factor + s.offset;
}

// Each command field, the database signal(s) that carry it and a non-zero value to probe with.
struct FieldProbe {
  const char *signal;
  CommandFields fields;
};

// One field is set per row, and the sign of a demand selects which of its two signals is expected.
// The Reserved signal has no row because no command field feeds it.
static const FieldProbe kFieldProbes[] = {
    {"Leg_Length", {7, 0, 0, 0, 0}},  {"Mode", {0, 7, 0, 0, 0}},   {"X_Forward", {0, 0, 7, 0, 0}},
    {"X_Backward", {0, 0, -7, 0, 0}}, {"Y_Left", {0, 0, 0, 7, 0}}, {"Y_Right", {0, 0, 0, -7, 0}},
    {"Hz_Adjust", {0, 0, 0, 0, 7}},
};

class MotionControllerDbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbc_ = ParseDbc(MOTION_CONTROLLER_DBC);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use command_
    // without checking it.
    ASSERT_EQ(dbc_.messages.count(kCommandId), 1u) << "no BO_ 16 in " << MOTION_CONTROLLER_DBC;
    command_ = &dbc_.messages.at(kCommandId);
  }
  Dbc dbc_;
  // Points into dbc_, so it is valid only as long as the fixture and only while that message stays
  // in the map.
  const DbcMessage *command_ = nullptr;
};

TEST_F(MotionControllerDbcTest, DeclaresNodesAndEightByteCommandFromPc) {
  EXPECT_TRUE(dbc_.has_version && dbc_.has_ns && dbc_.has_bs);
  EXPECT_EQ(dbc_.nodes, (std::vector<std::string>{"PC", "MotionController"}));
  EXPECT_EQ(dbc_.messages.size(), 1u);
  EXPECT_EQ(command_->dlc, kCommandLength);
  EXPECT_EQ(command_->sender, "PC");
}

TEST_F(MotionControllerDbcTest, EveryByteIsOneUnsignedIntelSignalWithUnitAndComment) {
  std::set<unsigned> starts;
  for (const auto &[name, s] : command_->signals) {
    EXPECT_EQ(s.length, 8u) << name;
    EXPECT_EQ(s.start % 8, 0u) << name;
    EXPECT_TRUE(s.intel) << name;
    EXPECT_FALSE(s.is_signed) << name;
    // Together with the next check this ties the declared range to what one byte can hold: raw 0
    // is the offset and raw 255 the maximum, 12.75 for a factor of 0.05. The maximum gets a
    // tolerance because such factors are not exact in binary.
    EXPECT_DOUBLE_EQ(s.min, s.offset) << name;
    EXPECT_NEAR(s.max, s.offset + 255 * s.factor, 1e-9) << name;
    EXPECT_FALSE(s.unit.empty()) << name;
    EXPECT_FALSE(s.comment.empty()) << name;
    starts.insert(s.start);
  }
  // Eight different byte-aligned starts, each with a length of 8, cover all 64 bits without gap or
  // overlap. The count below rules out a ninth signal sharing a start.
  EXPECT_EQ(starts, (std::set<unsigned>{0, 8, 16, 24, 32, 40, 48, 56}));
  EXPECT_EQ(command_->signals.size(), kCommandLength);
}

TEST_F(MotionControllerDbcTest, EachFieldLandsInItsSignal) {
  for (const FieldProbe &probe : kFieldProbes) {
    const Frame frame = encode_command(probe.fields);
    for (size_t byte = 0; byte < frame.size(); ++byte) {
      // Only the byte holding the probe value is of interest. For X at -7 that is byte 3, so
      // X_Backward must start at bit 24. A value that also leaked into another byte would fail
      // there, since a signal has one start.
      if (frame[byte] == 0) continue;
      const auto signal = command_->signals.find(probe.signal);
      ASSERT_NE(signal, command_->signals.end()) << probe.signal;
      EXPECT_EQ(signal->second.start, 8 * byte) << probe.signal;
      EXPECT_EQ(signal->second.length, 8u) << probe.signal;
    }
  }
}

struct RoundTripCase {
  const char *name;
  std::vector<std::string> args;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) {
  *os << c.name;
}

// The rows take both signs of each axis, the longest leg and values that leave no field of the raw
// command at zero.
static const RoundTripCase kRoundTripCases[] = {
    {"jog_forward_left", {"jog", "--x", "120", "--y", "51"}},
    {"jog_backward_right", {"jog", "--x", "-255", "--y", "-50"}},
    {"scan_horizontal", {"scan", "horizontal", "--leg", "2.5s"}},
    {"scan_vertical_longest", {"scan", "vertical", "--leg", "12.75s"}},
    {"stop", {"stop"}},
    {"raw", {"raw", "--mode", "9", "--leg", "3", "--hz", "200", "--x", "-1", "--y", "255"}},
};

// Adds the parameter through WithParamInterface because the base fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class DbcRoundTripTest : public MotionControllerDbcTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

// Decodes through the database as a bus monitor would and rebuilds the signed demands with the
// controller's rule: the positive byte if it is non-zero, else minus the negative byte.
TEST_P(DbcRoundTripTest, DecodesBackToTheFields) {
  const ParseResult parsed = parse_command_line(GetParam().args);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  const CommandFields &f = parsed.request.fields;
  const Frame frame = encode_command(f);
  const auto value = [&](const char *name) { return Physical(command_->signals.at(name), frame); };
  // Relies on the encoder leaving at least one byte of each pair at zero. For -255 the positive
  // byte is 0, so the result is minus the negative byte.
  const auto demand = [&](const char *positive, const char *negative) {
    return value(positive) != 0 ? value(positive) : -value(negative);
  };
  // The leg alone is compared with a tolerance, as 0.05 has no exact binary form. The exact
  // comparisons below require the other signals to decode to the very integers that were encoded.
  EXPECT_NEAR(value("Leg_Length"), f.leg_steps * 0.05, 1e-9);
  EXPECT_EQ(value("Mode"), f.mode);
  EXPECT_EQ(demand("X_Forward", "X_Backward"), f.x_demand);
  EXPECT_EQ(demand("Y_Left", "Y_Right"), f.y_demand);
  EXPECT_EQ(value("Hz_Adjust"), f.hz_adjust);
  EXPECT_EQ(value("Reserved"), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, DbcRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         test_support::RowName());

TEST_F(MotionControllerDbcTest, ModeTableNamesTheModesTheCommandsSend) {
  const auto table = dbc_.values.find("16 Mode");
  ASSERT_NE(table, dbc_.values.end());
  const std::map<unsigned, std::string> &names = table->second;
  const std::map<unsigned, std::string> expected = {{kModeManual, "manual"},
                                                    {kModeHorizontalScan, "horizontal scan"},
                                                    {kModeVerticalScan, "vertical scan"},
                                                    {kModeStop, "stop"}};
  // Equal sizes, plus finding each expected mode below, mean that the database has no additional
  // mode either.
  ASSERT_EQ(names.size(), expected.size());
  for (const auto &[mode, word] : expected) {
    ASSERT_EQ(names.count(mode), 1u) << "mode " << mode;
    // Only the beginning has to match, so the database text may go on to explain the mode.
    EXPECT_EQ(names.at(mode).rfind(word, 0), 0u) << names.at(mode);
  }
  // Goes through the real command words, so a command switched to another mode fails here even if
  // the table above still agrees with the constants.
  const std::vector<std::pair<std::vector<std::string>, unsigned>> commands = {
      {{"jog"}, kModeManual},
      {{"scan", "horizontal", "--leg", "1s"}, kModeHorizontalScan},
      {{"scan", "vertical", "--leg", "1s"}, kModeVerticalScan},
      {{"stop"}, kModeStop},
  };
  for (const auto &[args, mode] : commands) {
    const ParseResult parsed = parse_command_line(args);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    // Byte 1 of the frame carries the mode.
    EXPECT_EQ(encode_command(parsed.request.fields)[1], mode) << args[0];
  }
}

}  // namespace
}  // namespace mcframe
