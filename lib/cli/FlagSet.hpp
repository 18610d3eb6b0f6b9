// Command-line flags: -name or --name, -name=value, boolean flags that need no value, parsing
// that stops at the first non-flag argument or after "--", one-line messages for what is wrong
// and a usage text listing every flag. Parse never prints or exits; the caller writes
// DiagnosticText() to standard error and ends with ExitStatus().
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class Outcome {
  Ok,     // every flag parsed; Args() holds the rest
  Help,   // -h, -help or --help without such a flag defined
  Error,  // Message says what was wrong
};

struct ParseResult {
  Outcome Status = Outcome::Ok;
  std::string Message;  // "flag provided but not defined: -x" and the like; empty unless Error
};

// Exit statuses of the usual command-line convention: 0 for help, 2 for a usage error.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsageError = 2;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the returned reference stays valid for the life of the set. A back-quoted
  // word in usage names the flag's value in the usage text ("a `file` to read").
  // Defining a name twice, or a name that starts with '-' or holds '=', is a programming
  // fault: the first definition stays and Parse reports the fault as an error.
  bool& Bool(const std::string& name, bool value, const std::string& usage);
  std::string& String(const std::string& name, const std::string& value, const std::string& usage);

  // Parses the arguments that follow the program's name.
  ParseResult Parse(std::span<const std::string> args);
  // The same for main's argc and argv (argv[0] is the program and is skipped).
  ParseResult Parse(int argc, const char* const* argv);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <program>:\n" then every flag sorted by name: "  -name value" (the value's name
  // from a back-quoted word of the usage, "string" otherwise, none for a boolean), then the usage
  // on the next line indented by four blanks and a tab (on the same line after a tab for a
  // one-letter boolean), and " (default ...)" for a non-empty default (a boolean's only when true).
  std::string Usage() const;
  // What belongs on standard error for a result: the message line and the usage for an error,
  // the usage for help, nothing for success.
  std::string DiagnosticText(const ParseResult& result) const;
  static int ExitStatus(const ParseResult& result);

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // as text, for the usage line
    std::variant<bool, std::string> value;
    bool set = false;
  };

  Flag* define(const std::string& name, const std::string& usage, std::variant<bool, std::string> value,
               std::string defValue);
  ParseResult parseOne(std::span<const std::string>& args, bool& done);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted by name, as the usage wants
  std::vector<std::string> rest_;
  std::vector<std::unique_ptr<Flag>> rejected_;  // storage behind faulty definitions
  std::string defineFault_;
};

}  // namespace cli
