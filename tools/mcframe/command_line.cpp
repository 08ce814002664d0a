// Parsing of mcframe's commands and values into a command frame, with errors that name the field.
#include "mcframe/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>

namespace mcframe {
namespace {

// A non-negative decimal number held exactly: whole + frac / 10^scale.
struct Decimal {
  uint64_t whole = 0;
  uint64_t frac = 0;
  unsigned scale = 0;  // count of significant fraction digits
};

// Digit limits keep every later product inside 64 bits: whole * 10^6 for microseconds and
// whole * 1000 for a leg in ms, whatever the integrator types.
constexpr size_t kMaxWholeDigits = 12;
constexpr size_t kMaxFracDigits = 9;

bool is_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t power_of_ten(unsigned n) {
  uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Reads "12", "12.5", "0.050"; no sign, no exponent. False when malformed or too long.
bool parse_decimal(const std::string &text, Decimal *out) {
  const size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (!is_digits(whole) || (dot != std::string::npos && !is_digits(frac))) return false;
  whole.erase(0, whole.find_first_not_of('0'));
  frac.erase(frac.find_last_not_of('0') + 1);
  if (whole.size() > kMaxWholeDigits || frac.size() > kMaxFracDigits) return false;
  out->whole = whole.empty() ? 0 : std::strtoull(whole.c_str(), nullptr, 10);
  out->frac = frac.empty() ? 0 : std::strtoull(frac.c_str(), nullptr, 10);
  out->scale = static_cast<unsigned>(frac.size());
  return true;
}

std::string in_quotes(const std::string &text) {
  return "'" + text + "'";
}

template <typename T>
Parsed<T> refuse(const std::string &option, const std::string &why) {
  return Parsed<T>{std::nullopt, option + ": " + why};
}

// The options each command takes, besides the output options every command takes.
const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"jog", {"x", "y"}},
    {"scan", {"leg"}},
    {"stop", {}},
    {"raw", {"mode", "leg", "hz", "x", "y"}},
};
const std::set<std::string> kOutputOptions = {"log", "at", "send"};

// Command line split into options ("--name value" or "--name=value") and bare words.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> positionals;
};

// Whether any command takes --name (to tell a misplaced option from an unknown one).
bool some_command_takes(const std::string &name) {
  return std::any_of(kCommandOptions.begin(), kCommandOptions.end(),
                     [&](const auto &entry) { return entry.second.count(name) != 0; });
}

// CLI11's refusal of the words after `command` in this tool's words.
std::string refusal(const std::string &command, const CLI::ParseError &e, const CLI::App &app) {
  for (const std::string &word : app.remaining(true)) {
    if (word.rfind("--", 0) != 0) continue;
    const std::string name = word.substr(2, word.find('=') - 2);
    return some_command_takes(name) ? command + " does not take --" + name
                                    : "unknown option --" + name + " (see mcframe --help)";
  }
  return e.what();
}

// What CLI11 records for an option that came without a value (at the end, or before another
// option): no word of a C command line can hold a NUL.
const std::string kNoValue(1, '\0');

// Parses the words after `command` with CLI11: the command's own options and the output
// options, each at most once, and the bare words; returns the error text, empty when fine.
std::string split_words(const std::string &command, const std::vector<std::string> &args,
                        Words *words) {
  CLI::App app("mcframe");
  app.set_help_flag();  // --help is answered before parsing, wherever it stands
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::App *sub = app.add_subcommand(command);
  std::vector<std::pair<std::string, CLI::Option *>> declared;
  for (const std::set<std::string> *names : {&kCommandOptions.at(command), &kOutputOptions}) {
    for (const std::string &name : *names)
      declared.emplace_back(name,
                            sub->add_option("--" + name)->expected(0, 1)->default_str(kNoValue));
  }
  sub->add_option("WORD", words->positionals);
  // CLI11 reads "--name=" as a name still waiting for its value; here it is an empty value,
  // which the option's own check then refuses by name (the web bench sends --name=TEXT).
  std::vector<std::string> line;
  for (const std::string &arg : args) {
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos && eq + 1 == arg.size()) {
      line.push_back(arg.substr(0, eq));
      line.emplace_back();
    } else {
      line.push_back(arg);
    }
  }
  // CLI11 takes the words last first.
  std::reverse(line.begin(), line.end());
  try {
    app.parse(line);
  } catch (const CLI::ParseError &e) {
    return refusal(command, e, app);
  }
  for (const auto &[name, option] : declared) {
    const std::vector<std::string> &given = option->results();
    if (given.size() > 1) return "--" + name + " is given twice";
    if (given.size() == 1 && given.front() == kNoValue) return "--" + name + " needs a value";
    if (given.size() == 1) words->options.emplace(name, given.front());
  }
  return "";
}

// Reads an optional integer option into *out; returns the error text, empty when fine.
std::string take_integer(const Words &words, const std::string &name, int min, int max,
                         const std::string &meaning, bool required, int *out) {
  const auto it = words.options.find(name);
  if (it == words.options.end()) {
    return required ? "missing --" + name + " (" + meaning + ", " + std::to_string(min) + ".." +
                          std::to_string(max) + ")"
                    : "";
  }
  const Parsed<int> parsed = parse_integer("--" + name, it->second, min, max, meaning);
  if (!parsed.value) return parsed.error;
  *out = *parsed.value;
  return "";
}

const char kXMeaning[] = "X demand, + forward / - backward";
const char kYMeaning[] = "Y demand, + left / - right";

std::string parse_jog(const Words &words, Request *request) {
  CommandFields &f = request->fields;
  f.mode = kModeManual;
  std::string error =
      take_integer(words, "x", kDemandMin, kDemandMax, kXMeaning, false, &f.x_demand);
  if (error.empty()) {
    error = take_integer(words, "y", kDemandMin, kDemandMax, kYMeaning, false, &f.y_demand);
  }
  if (error.empty()) request->notes = jog_notes(f.x_demand, f.y_demand);
  return error;
}

std::string parse_scan(const Words &words, Request *request) {
  if (words.positionals.empty()) return "scan needs a direction: horizontal or vertical";
  const std::string &direction = words.positionals[0];
  if (direction == "horizontal") {
    request->fields.mode = kModeHorizontalScan;
  } else if (direction == "vertical") {
    request->fields.mode = kModeVerticalScan;
  } else {
    return "unknown scan direction " + in_quotes(direction) + "; use horizontal or vertical";
  }
  const auto leg = words.options.find("leg");
  if (leg == words.options.end()) return "missing --leg (scan leg, 0..12.75 s, e.g. 2.5s)";
  const Parsed<uint8_t> steps = parse_leg("--leg", leg->second);
  if (!steps.value) return steps.error;
  request->fields.leg_steps = *steps.value;
  if (*steps.value == 0) {
    request->notes.push_back("a leg of 0 reverses on every pass: the axis is not driven");
  }
  return "";
}

std::string parse_raw(const Words &words, Request *request) {
  int mode = 0, leg = 0, hz = 0;
  CommandFields &f = request->fields;
  for (const std::string &error : {
           take_integer(words, "mode", 0, 255,
                        "mode byte: 0 manual, 1 horizontal scan, "
                        "2 vertical scan, above 2 stop",
                        true, &mode),
           take_integer(words, "leg", 0, 255, "scan leg in 50 ms steps", true, &leg),
           take_integer(words, "hz", 0, 255, "Hz_Adjust byte", true, &hz),
           take_integer(words, "x", kDemandMin, kDemandMax, kXMeaning, false, &f.x_demand),
           take_integer(words, "y", kDemandMin, kDemandMax, kYMeaning, false, &f.y_demand),
       }) {
    if (!error.empty()) return error;
  }
  f.mode = static_cast<uint8_t>(mode);
  f.leg_steps = static_cast<uint8_t>(leg);
  f.hz_adjust = static_cast<uint8_t>(hz);
  return "";
}

std::string parse_output(const Words &words, Request *request) {
  const auto log = words.options.find("log");
  const auto at = words.options.find("at");
  const auto send = words.options.find("send");
  if (log != words.options.end()) {
    if (log->second.empty()) return "--log needs a file name";
    if (at == words.options.end()) return "--log needs --at SECONDS for the line's time stamp";
    const Parsed<uint64_t> stamp = parse_seconds("--at", at->second);
    if (!stamp.value) return stamp.error;
    request->log_path = log->second;
    request->at_us = *stamp.value;
  } else if (at != words.options.end()) {
    return "--at is the time stamp of a log line and needs --log FILE";
  }
  if (send != words.options.end()) {
    if (send->second.empty()) return "--send needs a CAN interface name, e.g. can0";
    request->send_iface = send->second;
  }
  return "";
}

// Splits a leading sign off *digits; true when it was a minus.
bool take_sign(std::string *digits) {
  if (digits->empty() || ((*digits)[0] != '-' && (*digits)[0] != '+')) return false;
  const bool negative = (*digits)[0] == '-';
  digits->erase(0, 1);
  return negative;
}

}  // namespace

Parsed<int> parse_integer(const std::string &option, const std::string &text, int min, int max,
                          const std::string &meaning) {
  const std::string range = meaning + ", " + std::to_string(min) + ".." + std::to_string(max);
  std::string digits = text;
  const bool negative = take_sign(&digits);
  if (!is_digits(digits)) {
    return refuse<int>(option, in_quotes(text) + " is not a whole number (" + range + ")");
  }
  // Past nine digits it is out of every range here; stop before the conversion could overflow.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  long long value = digits.size() > 9 ? 1000000000LL : std::atoll(digits.c_str());
  if (negative) value = -value;
  if (value < min || value > max) {
    return refuse<int>(option, text + " is out of range (" + range + ")");
  }
  return Parsed<int>{static_cast<int>(value), ""};
}

Parsed<uint8_t> parse_leg(const std::string &option, const std::string &text) {
  const std::string range = "a scan leg is 0..12.75 s in steps of 50 ms";
  const size_t unit_at = text.find_first_not_of("+-0123456789.");
  std::string number = text.substr(0, unit_at);
  const std::string unit = unit_at == std::string::npos ? "" : text.substr(unit_at);
  const bool negative = take_sign(&number);
  Decimal d;
  if (!parse_decimal(number, &d)) {
    return refuse<uint8_t>(option, in_quotes(text) + " is not a duration; " + range);
  }
  if (unit.empty()) {
    return refuse<uint8_t>(option, in_quotes(text) +
                                       " has no unit; write seconds or milliseconds, " +
                                       "e.g. 2.5s or 500ms; " + range);
  }
  if (unit != "s" && unit != "ms") {
    return refuse<uint8_t>(option, in_quotes(text) + " has unknown unit " + in_quotes(unit) +
                                       "; use s or ms; " + range);
  }
  const uint64_t unit_ms = unit == "s" ? 1000 : 1;
  const uint64_t max_ms = uint64_t{255} * kLegStepMs;
  const uint64_t step = power_of_ten(d.scale);
  // The leg in ms times 10^scale, a whole number; the whole part is tested first so that the
  // product cannot overflow.
  const uint64_t scaled_ms =
      d.whole * unit_ms > max_ms ? UINT64_MAX : (d.whole * step + d.frac) * unit_ms;
  if ((negative && scaled_ms != 0) || scaled_ms > max_ms * step) {
    return refuse<uint8_t>(option, text + " is out of range; " + range);
  }
  if (scaled_ms % (kLegStepMs * step) != 0) {
    return refuse<uint8_t>(option, text + " is not a multiple of 50 ms; " + range);
  }
  return Parsed<uint8_t>{static_cast<uint8_t>(scaled_ms / (kLegStepMs * step)), ""};
}

Parsed<uint64_t> parse_seconds(const std::string &option, const std::string &text) {
  Decimal d;
  if (!parse_decimal(text, &d)) {
    return refuse<uint64_t>(option, in_quotes(text) + " is not a time in seconds (0 or more, " +
                                        "up to 6 decimals, e.g. 12.5)");
  }
  if (d.scale > 6) {
    return refuse<uint64_t>(option, text + " has more than 6 decimals; a log time stamp " +
                                        "counts whole microseconds");
  }
  return Parsed<uint64_t>{d.whole * 1000000u + d.frac * power_of_ten(6 - d.scale), ""};
}

const char *usage_text() {
  return R"(mcframe - builds the motion controller's CAN command frame (standard id 0x10, 8 bytes)

Usage:
  mcframe jog [--x DEMAND] [--y DEMAND]        manual jog (mode 0)
  mcframe scan horizontal --leg DURATION       sweep the Y axis right and left (mode 1)
  mcframe scan vertical --leg DURATION         sweep the X axis backward and forward (mode 2)
  mcframe stop                                 stop both axes (mode 255)
  mcframe raw --mode M --leg N --hz H [--x DEMAND] [--y DEMAND]
                                               every byte given by hand
  Each command takes the output options below. Options may also be written --name=value.

Values:
  --x DEMAND     X axis demand -255..255: > 0 forward, < 0 backward (default 0)
  --y DEMAND     Y axis demand -255..255: > 0 left, < 0 right (default 0)
                 The controller jogs only the axis with the larger magnitude, at 10 pulses/s
                 per unit, only beyond the dead band (|demand| <= 50 does not move) and only
                 while the end switch ahead is free; otherwise, and for equal magnitudes, it
                 stops both axes. The axis that does not win keeps the output it had: send
                 stop first to halt it.
  --leg DURATION (scan) time of one leg, 0..12.75 s in steps of 50 ms, with its unit:
                 2.5s, 500ms, 12.75s. A leg that is not a multiple of 50 ms is refused, not
                 rounded. Scans run at 1000 pulses/s and reverse early at an end switch;
                 a leg of 0 never drives the axis.
  --mode M       (raw) mode byte 0..255: 0 manual, 1 horizontal scan, 2 vertical scan; any
                 value above 2 stops both axes (stop sends 255)
  --leg N        (raw) leg byte 0..255, in units of 50 ms
  --hz H         (raw) Hz_Adjust byte 0..255; the controller stores it and drives nothing
                 with it
  Byte 7 is always 0. Scan and stop frames carry zero demands; jog and stop frames a zero leg.

Output (default: the frame in cansend syntax on stdout, e.g. 010#0000000078000000):
  --log FILE     append the frame to FILE as a candump -l line instead:
                 (12.500000) can0 010#0000000078000000
  --at SECONDS   time stamp of that line, 0 or more with up to 6 decimals (needed by --log)
  --send IFACE   send the frame on SocketCAN interface IFACE (e.g. can0) instead of printing;
                 with --log too, the line is appended only once the frame was sent
  --send socketcand:HOST:PORT
                 send it to a socketcand server instead, e.g. the virtual board's
                 `vboard firmware.elf --live --socketcand 29536`: socketcand:127.0.0.1:29536

  Hints on what the controller will make of a frame (dead band, ties, a leg of 0) go to
  stderr as "mcframe: note: ..."; stdout only ever carries the frame.

Exit status: 0 done; 2 command refused (the message names the field and its range; nothing is
printed, appended or sent); 1 the log, the CAN interface or the socketcand server failed.
)";
}

std::vector<std::string> jog_notes(int x_demand, int y_demand) {
  std::vector<std::string> notes;
  const int ax = std::abs(x_demand), ay = std::abs(y_demand);
  const bool x_moves = ax > kDeadBand, y_moves = ay > kDeadBand;
  if (x_demand != 0 && !x_moves) {
    notes.push_back("x " + std::to_string(x_demand) + " is inside the dead band (|x| <= 50): X " +
                    "does not move");
  }
  if (y_demand != 0 && !y_moves) {
    notes.push_back("y " + std::to_string(y_demand) + " is inside the dead band (|y| <= 50): Y " +
                    "does not move");
  }
  if (!x_moves && !y_moves && (x_demand != 0 || y_demand != 0)) {
    notes.push_back("neither demand is beyond the dead band: both axes stop");
  } else if (ax == ay && x_moves) {
    notes.push_back("x and y have the same magnitude: neither axis wins and both stop");
  } else if (x_moves && y_moves) {
    const bool x_wins = ax > ay;
    notes.push_back(std::string("only the larger demand acts: ") + (x_wins ? "X" : "Y") +
                    " runs at " + std::to_string((x_wins ? ax : ay) * kPulsesPerDemandUnit) +
                    " pulses/s, " + (x_wins ? "Y" : "X") + " keeps the output it had");
  }
  return notes;
}

ParseResult parse_command_line(const std::vector<std::string> &args) {
  ParseResult result;
  for (const std::string &arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "help") {
      result.request.help = true;
      return result;
    }
  }
  if (args.empty()) {
    result.error = "no command given; use jog, scan, stop or raw (see mcframe --help)";
    return result;
  }
  const std::string &command = args[0];
  if (kCommandOptions.count(command) == 0) {
    result.error = "unknown command " + in_quotes(command) + "; use jog, scan, stop or raw " +
                   "(see mcframe --help)";
    return result;
  }
  Words words;
  result.error = split_words(command, args, &words);
  if (!result.ok()) return result;
  const size_t allowed_positionals = command == "scan" ? 1 : 0;
  if (words.positionals.size() > allowed_positionals) {
    result.error = "unexpected argument " + in_quotes(words.positionals[allowed_positionals]);
    return result;
  }
  Request &request = result.request;
  if (command == "jog") {
    result.error = parse_jog(words, &request);
  } else if (command == "scan") {
    result.error = parse_scan(words, &request);
  } else if (command == "stop") {
    request.fields.mode = kModeStop;
  } else {
    result.error = parse_raw(words, &request);
  }
  if (result.ok()) result.error = parse_output(words, &request);
  return result;
}

}  // namespace mcframe
