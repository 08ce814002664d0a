// Request bodies to actions. The command fields go through mcframe's command-line parser as
// "--name=value" words built here from a fixed list of names: a request can neither name an
// output option (--log, --send) nor smuggle one in through a value.
#include "request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mcframe/command_line.h"

namespace vboard::http {

namespace {

using nlohmann::json;

Decoded refuse(const std::string &why, int status = 400) {
  return Decoded{std::nullopt, status, why};
}

// The body as a JSON object, or the reason it is not one.
std::optional<json> parse_object(const std::string &body, std::string *error,
                                 bool empty_is_object = false) {
  if (body.size() > kMaxBody) {
    *error = "request body too large (at most " + std::to_string(kMaxBody) + " bytes)";
    return std::nullopt;
  }
  if (empty_is_object && body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return json::object();
  }
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    *error = "malformed JSON: the body must be one JSON object";
    return std::nullopt;
  }
  if (!j.is_object()) {
    *error = "the body must be a JSON object, not " + std::string(j.type_name());
    return std::nullopt;
  }
  return j;
}

// Every field a command may carry, and the mcframe option each one is.
const char *const kValueFields[] = {"x", "y", "leg", "mode", "hz"};

bool is_value_field(const std::string &k) {
  return std::any_of(std::begin(kValueFields), std::end(kValueFields),
                     [&k](const char *f) { return k == f; });
}

// A field's value as the text mcframe reads: strings as given, numbers as JSON writes them
// (so 100.5 is refused as mcframe refuses "100.5").
std::optional<std::string> value_text(const json &v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

}  // namespace

Decoded decode_command(const std::string &body) {
  std::string error;
  const std::optional<json> j = parse_object(body, &error);
  if (!j) return refuse(error);
  const auto command = j->find("command");
  if (command == j->end()) {
    return refuse("missing field 'command' (jog, scan, stop or raw)");
  }
  if (!command->is_string()) return refuse("'command' must be a string: jog, scan, stop or raw");
  const std::string name = command->get<std::string>();
  if (name != "jog" && name != "scan" && name != "stop" && name != "raw") {
    return refuse("unknown command '" + name + "'; use jog, scan, stop or raw");
  }
  std::vector<std::string> args{name};
  for (const auto &item : j->items()) {
    const std::string &key = item.key();
    if (key == "command") continue;
    if (key == "direction") {
      if (name != "scan") return refuse(name + " does not take 'direction'");
      const std::optional<std::string> text =
          item.value().is_string() ? std::optional<std::string>(item.value().get<std::string>())
                                   : std::nullopt;
      // Only the two words: anything else would be read by mcframe as a word or an option.
      if (!text || (*text != "horizontal" && *text != "vertical")) {
        return refuse("unknown scan direction '" + (text ? *text : item.value().dump()) +
                      "'; use horizontal or vertical");
      }
      args.insert(args.begin() + 1, *text);
      continue;
    }
    if (!is_value_field(key)) return refuse("unknown field '" + key + "'");
    const std::optional<std::string> text = value_text(item.value());
    if (!text) return refuse("'" + key + "' must be a number or a string");
    args.push_back("--" + key + "=" + *text);
  }
  if (name == "scan" && j->find("direction") == j->end()) {
    return refuse("scan needs a direction: horizontal or vertical");
  }
  const mcframe::ParseResult parsed = mcframe::parse_command_line(args);
  if (!parsed.ok()) return refuse(parsed.error);
  const mcframe::Request &r = parsed.request;
  // The words built above never ask for these; refuse rather than trust that.
  if (r.help || !r.log_path.empty() || !r.send_iface.empty()) {
    return refuse("the bench only puts frames on its own bus");
  }
  Action a;
  a.kind = Action::Kind::kFrame;
  a.frame = mcframe::encode_command(r.fields);
  a.notes = r.notes;
  return Decoded{a, 200, ""};
}

Decoded decode_switch(const std::string &body) {
  std::string error;
  const std::optional<json> j = parse_object(body, &error);
  if (!j) return refuse(error);
  for (const auto &item : j->items()) {
    if (item.key() != "pin" && item.key() != "engaged") {
      return refuse("unknown field '" + item.key() + "'");
    }
  }
  const auto pin = j->find("pin");
  const auto engaged = j->find("engaged");
  if (pin == j->end()) return refuse("missing field 'pin' (PB0, PB1, PB8 or PB9)");
  if (engaged == j->end()) return refuse("missing field 'engaged' (true or false)");
  if (!engaged->is_boolean()) return refuse("'engaged' must be true or false");
  const std::string text = pin->is_string() ? pin->get<std::string>() : pin->dump();
  static const struct {
    const char *name;
    int pin;
  } kPins[] = {{"PB0", 0}, {"PB1", 1}, {"PB8", 8}, {"PB9", 9}};
  for (const auto &p : kPins) {
    if (text == p.name) {
      Action a;
      a.kind = Action::Kind::kSwitch;
      a.pin = p.pin;
      a.engaged = engaged->get<bool>();
      return Decoded{a, 200, ""};
    }
  }
  return refuse(text + " is not an end switch input (PB0, PB1, PB8, PB9)");
}

Decoded decode_reset(const std::string &body) {
  std::string error;
  const std::optional<json> j = parse_object(body, &error, true);
  if (!j) return refuse(error);
  if (!j->empty()) return refuse("unknown field '" + j->begin().key() + "'; reset takes none");
  Action a;
  a.kind = Action::Kind::kReset;
  return Decoded{a, 200, ""};
}

}  // namespace vboard::http
