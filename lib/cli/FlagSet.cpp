// Flag definitions, parsing and the usage text.
#include "cli/FlagSet.hpp"

#include "text/Utf8.hpp"

#include <cstdint>

namespace cli {

namespace {

std::string quote(std::string_view s) { return text::Quote(s); }

// The boolean spellings that flags accept.
bool parseBool(std::string_view s, bool& out) {
  // out is written only for a listed spelling, so a flag keeps its earlier value when this returns
  // false. Other mixes of case, such as "tRUE", are refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

ParseResult failure(std::string message) { return {Outcome::Error, std::move(message)}; }

}  // namespace

// Stores a good definition in flags_ and a faulty one in rejected_, where parsing and the usage
// text never see it. The alternative held by value fixes the flag's kind: Bool and String rely on
// it in std::get, and parseOne and Usage branch on it.
FlagSet::Flag* FlagSet::define(const std::string& name, const std::string& usage,
                               std::variant<bool, std::string> value, std::string defValue) {
  // Allocated on its own, so the address behind the caller's reference does not move when
  // rejected_ grows.
  auto flag = std::make_unique<Flag>(Flag{name, usage, std::move(defValue), std::move(value)});
  std::string fault;
  if (!name.empty() && name[0] == '-')
    fault = "flag " + quote(name) + " begins with -";
  else if (name.find('=') != std::string::npos)
    fault = "flag " + quote(name) + " contains =";
  else if (flags_.contains(name))
    fault = program_ + " flag redefined: " + name;
  if (fault.empty()) {
    Flag* raw = flag.get();
    flags_.emplace(name, std::move(flag));
    return raw;
  }
  // The faulty definition still gets storage of its own, so the caller's reference is valid.
  if (defineFault_.empty()) defineFault_ = std::move(fault);
  rejected_.push_back(std::move(flag));
  return rejected_.back().get();
}

bool& FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  return std::get<bool>(define(name, usage, value, value ? "true" : "false")->value);
}

std::string& FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  return std::get<std::string>(define(name, usage, value, value)->value);
}

// Values and set marks from an earlier call are not reset; only rest_ is. On an error or help,
// rest_ stays empty, while flags parsed before that point keep their new values.
ParseResult FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  // A faulty definition is reported before any argument is looked at, so it wins even over -help.
  if (!defineFault_.empty()) return failure(defineFault_);
  while (true) {
    bool done = false;
    ParseResult r = parseOne(args, done);
    if (r.Status != Outcome::Ok) return r;
    if (done) break;
  }
  // parseOne has narrowed args to what follows the flags: with a boolean v, "-v in -x" leaves "in"
  // and "-x", the latter not parsed.
  rest_.assign(args.begin(), args.end());
  return {};
}

ParseResult FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(std::span<const std::string>(args));
}

// Takes at most one flag, with its value, off the front of args. done is true on every return but
// the last one, so a caller must check the status before it trusts done.
ParseResult FlagSet::parseOne(std::span<const std::string>& args, bool& done) {
  done = true;
  if (args.empty()) return {};
  const std::string& s = args.front();
  if (s.size() < 2 || s[0] != '-') return {};  // a non-flag, "-" included, ends the flags
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      args = args.subspan(1);
      return {};
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x", "-=x" and "--=x". It runs before args is advanced and before any
  // lookup.
  if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + s);

  args = args.subspan(1);
  bool hasValue = false;
  std::string value;
  // The first '=' splits, so "-o=a=b" gives the name "o" and the value "a=b". "-o=" gives an empty
  // value that still counts as given, so the next argument is not taken.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup failed, so a program that defines its own "h" or "help" gets
    // that flag instead.
    if (name == "help" || name == "h") return {Outcome::Help, {}};
    return failure("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // first non-flag. A value has to be joined on, as in "-v=false".
  if (auto* b = std::get_if<bool>(&flag.value)) {
    if (hasValue && !parseBool(value, *b))
      return failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
    if (!hasValue) *b = true;
  } else {
    // The next argument is taken whatever it looks like: "-o -v" gives o the value "-v", and "-o
    // --" gives it "--".
    if (!hasValue && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
      hasValue = true;
    }
    if (!hasValue) return failure("flag needs an argument: -" + name);
    // Assigned inside the existing string, so the reference that String returned sees the new
    // value.
    std::get<std::string>(flag.value) = value;
  }
  // Reached only once a value was accepted, so IsSet stays false for a flag whose first value was
  // refused.
  flag.set = true;
  done = false;
  return {};
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

// Shows defValue rather than the current value, so the text is the same before and after parsing.
std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    bool isBool = std::holds_alternative<bool>(flag->value);
    // A back-quoted word in the usage names the value; otherwise the kind does (none for bool).
    std::string usage = flag->usage;
    std::string valueName = isBool ? "" : "string";
    // Only the first pair of back quotes counts, and a lone one is left in the text. "a `file` to
    // read" gives the value name "file" and the usage "a file to read".
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    // Two blanks, the dash and a one-letter name make four characters, the length tested below; "
    // -o string" is longer and so breaks the line.
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    if (isBool && flag->defValue == "true") line += " (default true)";
    if (!isBool && !flag->defValue.empty()) line += " (default " + quote(flag->defValue) + ")";
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::DiagnosticText(const ParseResult& result) const {
  switch (result.Status) {
    case Outcome::Ok: return {};
    case Outcome::Help: return Usage();
    case Outcome::Error: return result.Message + "\n" + Usage();
  }
  return {};
}

int FlagSet::ExitStatus(const ParseResult& result) {
  switch (result.Status) {
    case Outcome::Ok: return 0;
    case Outcome::Help: return kExitHelp;
    case Outcome::Error: return kExitUsageError;
  }
  // Only a value outside the enum gets here; it counts as a usage error, not as success.
  return kExitUsageError;
}

}  // namespace cli
