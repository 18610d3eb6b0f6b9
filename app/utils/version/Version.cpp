// Build information: fixed build values, or HEAD and tags of the working directory's repository.
#include "app/utils/version/Version.hpp"

#include <git2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "json/Writer.hpp"

#ifndef TM_BUILD_VERSION
#define TM_BUILD_VERSION ""
#endif
#ifndef TM_BUILD_COMMIT
#define TM_BUILD_COMMIT ""
#endif
#ifndef TM_BUILD_DATE
#define TM_BUILD_DATE ""
#endif

namespace version {

const std::string_view Version = TM_BUILD_VERSION;
const std::string_view Commit = TM_BUILD_COMMIT;
const std::string_view BuildDate = TM_BUILD_DATE;

namespace {

constexpr size_t kShortHashLength = 7;
constexpr std::string_view kTagPrefix = "refs/tags/";

// libgit2 is set up once per process. Owner validation is lifted because this is a read-only look
// at a checkout that a deployment user other than the server's may own.
bool libraryReady() {
  static const bool ready = [] {
    if (git_libgit2_init() < 0) return false;
    return git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0) >= 0;
  }();
  return ready;
}

struct RepoFree {
  void operator()(git_repository* p) const { git_repository_free(p); }
};
struct CommitFree {
  void operator()(git_commit* p) const { git_commit_free(p); }
};
struct RefFree {
  void operator()(git_reference* p) const { git_reference_free(p); }
};
struct RefIterFree {
  void operator()(git_reference_iterator* p) const { git_reference_iterator_free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, RepoFree>;
using CommitPtr = std::unique_ptr<git_commit, CommitFree>;
using RefPtr = std::unique_ptr<git_reference, RefFree>;
using RefIterPtr = std::unique_ptr<git_reference_iterator, RefIterFree>;

using OidSet = std::unordered_set<std::string>;

std::string oidKey(const git_oid* oid) { return std::string(reinterpret_cast<const char*>(oid->id), GIT_OID_RAWSZ); }

CommitPtr lookupCommit(git_repository* repo, const git_oid* oid) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, oid) < 0) return nullptr;
  return CommitPtr(c);
}

// The commit's first parent, or null at a root (or when the parent cannot be read).
CommitPtr firstParent(const git_commit* c) {
  if (git_commit_parentcount(c) == 0) return nullptr;
  git_commit* p = nullptr;
  if (git_commit_parent(&p, c, 0) < 0) return nullptr;
  return CommitPtr(p);
}

// Whether the first-parent line from start reaches a commit of headLine. Commits whose line was
// found not to reach it are remembered in dead, so that tags sharing history are walked once.
bool meetsLine(CommitPtr start, const OidSet& headLine, OidSet& dead) {
  std::vector<std::string> walked;
  for (CommitPtr c = std::move(start); c; c = firstParent(c.get())) {
    std::string key = oidKey(git_commit_id(c.get()));
    if (headLine.contains(key)) return true;
    if (dead.contains(key)) break;
    walked.push_back(std::move(key));
  }
  dead.insert(walked.begin(), walked.end());
  return false;
}

std::string nowRfc3339() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return json::FormatTime(now);
}

bool needsGit(const std::string& v) { return v.empty() || v == "unknown" || v == "(devel)"; }

}  // namespace

BuildValues Build() { return {std::string(Version), std::string(Commit), std::string(BuildDate)}; }

std::pair<std::string, std::string> getGitInfoAt(const std::string& dir) {
  if (!libraryReady()) return {};
  git_repository* rawRepo = nullptr;
  if (git_repository_open_ext(&rawRepo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return {};
  RepoPtr repo(rawRepo);

  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") < 0) return {};
  char hex[kShortHashLength + 1];
  git_oid_tostr(hex, sizeof hex, &head);
  std::string shortHash(hex);

  git_reference_iterator* rawIter = nullptr;
  if (git_reference_iterator_new(&rawIter, repo.get()) < 0) return {shortHash, shortHash};
  RefIterPtr refs(rawIter);

  CommitPtr headCommit = lookupCommit(repo.get(), &head);
  if (!headCommit) return {shortHash, shortHash};
  OidSet headLine;
  for (CommitPtr c = std::move(headCommit); c; c = firstParent(c.get())) headLine.insert(oidKey(git_commit_id(c.get())));

  OidSet dead;
  std::string choice;
  bool chosen = false;
  while (true) {
    git_reference* rawRef = nullptr;
    int rc = git_reference_next(&rawRef, refs.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return {shortHash, shortHash};
    RefPtr ref(rawRef);
    std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with(kTagPrefix)) continue;
    // Only a tag naming a commit directly counts; annotated tag objects and symbolic
    // references are passed over.
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;
    CommitPtr tagged = lookupCommit(repo.get(), target);
    if (!tagged) continue;
    if (!meetsLine(std::move(tagged), headLine, dead)) continue;
    name.remove_prefix(kTagPrefix.size());
    if (!chosen || name > choice) {
      choice.assign(name);
      chosen = true;
    }
  }
  if (chosen) return {choice, shortHash};
  return {shortHash, shortHash};
}

std::pair<std::string, std::string> getGitInfo() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return getGitInfoAt(cwd.string());
}

namespace {

// Build values first; the repository only when the build fixed no real version.
template <class GitLookup>
Info resolve(const BuildValues& build, GitLookup git) {
  Info info{build.Version, build.Commit, build.BuildDate};
  if (needsGit(info.Version)) {
    auto [v, c] = git();
    if (!v.empty()) {
      info.Version = std::move(v);
      info.Commit = std::move(c);
    }
  }
  if (info.BuildDate.empty()) info.BuildDate = nowRfc3339();
  return info;
}

}  // namespace

Info GetInfoWith(const BuildValues& build, const std::string& dir) {
  return resolve(build, [&] { return getGitInfoAt(dir); });
}

Info GetInfo() {
  return resolve(Build(), [] { return getGitInfo(); });
}

std::string String(const Info& info) {
  return fmt::format("Version: {}\nCommit: {}\nBuild Date: {}\n", info.Version, info.Commit, info.BuildDate);
}

std::string String() { return String(GetInfo()); }

void ToJson(json::Writer& w, const Info& info) {
  w.BeginObject();
  w.Field("version", info.Version);
  w.Field("commit", info.Commit);
  w.Field("build_date", info.BuildDate);
  w.EndObject();
}

}  // namespace version
