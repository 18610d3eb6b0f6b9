// The .env file: variables for the environment, which the real environment always overrides.
//
// Syntax, one assignment per line:
//   KEY=VALUE            key of letters, digits, '_' and '.'; blanks around key and value ignored
//   export KEY=VALUE     the shell prefix is accepted and ignored
//   # comment            whole-line comments and blank lines are skipped
//   KEY=value # note     an unquoted value ends at a '#' that follows white space
//   KEY='literal'        single quotes: taken as written, may span lines
//   KEY="a\nb"           double quotes: \n \r \t \\ \" \$ are escapes, may span lines
// Values are never expanded ("$OTHER" stays as written).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/Error.hpp"

namespace config {

// Largest .env file read; anything bigger is refused rather than read into memory.
inline constexpr size_t kMaxDotEnvBytes = 1 << 20;

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses the file's content; name is used in error texts ("<name>:<line>: ..."). A key that
// appears twice keeps its last value, at the place of its first appearance. Error texts never
// contain values, which may be secrets.
errors::Result<EnvAssignments> parseDotEnv(std::string_view content, std::string_view name);

// Reads and parses the file, then sets each of its variables that the environment lacks (a
// variable present with an empty value counts as present). When the file cannot be opened, read
// or parsed, nothing is set. Errors read like "open .env: no such file or directory".
errors::Error loadDotEnv(const std::string& path);

}  // namespace config
