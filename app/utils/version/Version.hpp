// Which build is running: version, commit and build date. A packaging build fixes them; otherwise
// version and commit are read from the git repository of the working directory at each call
// (so a new commit or tag shows without a restart) and the build date is the time of the call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace json {
class Writer;
}

namespace version {

// The values the build fixed; empty when it fixed none.
extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view BuildDate;

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

struct BuildValues {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

// The values compiled into this build.
BuildValues Build();

// The running build's information; never fails.
Info GetInfo();
// The same for given build values and repository directory (GetInfo uses Build() and the
// working directory).
Info GetInfoWith(const BuildValues& build, const std::string& dir);

// "Version: %s\nCommit: %s\nBuild Date: %s\n" of GetInfo(), or of the given information.
std::string String();
std::string String(const Info& info);

// {"version":...,"commit":...,"build_date":...}
void ToJson(json::Writer& w, const Info& info);

// (version, commit) from the repository of the working directory: the greatest tag name whose
// commit's first-parent line meets HEAD's, or HEAD's short hash; both empty when the repository
// cannot be read.
std::pair<std::string, std::string> getGitInfo();
// The same for the repository of exactly dir (parent directories are not searched).
std::pair<std::string, std::string> getGitInfoAt(const std::string& dir);

}  // namespace version
