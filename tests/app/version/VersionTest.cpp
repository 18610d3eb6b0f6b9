// Build information: build values against repositories made with the git command line in
// temporary directories (fixed identities and dates, no system or user configuration).
#include "app/utils/version/Version.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "json/Writer.hpp"

namespace version {
namespace {

namespace fs = std::filesystem;

// Inside single quotes the shell expands nothing, but a single quote cannot be escaped there
// either. So each one closes the quoted run, adds a backslashed quote and opens a new run: it's
// becomes 'it'\''s'. An empty text gives '', which still counts as one argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Owns a fresh directory and removes it with its contents at the end. Copying is deleted because
// two owners would both remove the same path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tm-version-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the path
    // may be taken from pattern only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload with an error code reports file system errors through it. A throw out of a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A repository in a temporary directory, driven by the git command line.
class Repo {
 public:
  // The branch name is given because tests check out main by name, and git's default name can
  // differ. dir_ is a member, so the directory exists before this body runs.
  Repo() { Git("init -q -b main"); }
  std::string Dir() const { return dir_.str(); }

  // Runs git in the repository and gives back its standard output, without the final line feed.
  std::string Git(const std::string& args) const {
    // With && git does not run at all if the cd fails. args goes in unquoted so that it can hold
    // several words, which means callers quote their own texts, as Commit does. Standard error
    // joins the output, so a failure's message carries git's explanation. With identity and dates
    // fixed, a commit's hash depends on its tree, parents and message.
    std::string cmd = "cd " + shellQuote(dir_.str()) +
                      " && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null"
                      " GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.test"
                      " GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=tester@example.test"
                      " GIT_AUTHOR_DATE=2024-01-02T03:04:05Z GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"
                      " git " +
                      args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    // The output is read to its end before pclose, so git cannot stall on a full pipe.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the shell and gives its exit state. Anything but zero throws, so a broken
    // setup stops the test here and not at a misleading expectation later.
    int status = ::pclose(p);
    if (status != 0) throw std::runtime_error("git " + args + " failed: " + out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A new commit on the current branch; its full hash.
  std::string Commit(const std::string& message) const {
    // --allow-empty lets a test build history without touching files.
    Git("commit -q --allow-empty -m " + shellQuote(message));
    return Git("rev-parse HEAD");
  }
  static std::string Short(const std::string& hash) { return hash.substr(0, 7); }

 private:
  TempDir dir_;
};

const BuildValues kNoBuildValues{};

// The tag sits on HEAD, so a lookup would show up as v9.9.9 or as a filled commit. With a real
// version given, the empty commit stays empty and just the missing date is filled in.
TEST(GetInfoTest, FixedVersionNeverOpensTheRepository) {
  Repo repo;
  repo.Commit("one");
  repo.Git("tag v9.9.9");
  Info info = GetInfoWith({"1.4.0", "", ""}, repo.Dir());
  EXPECT_EQ(info.Version, "1.4.0");
  EXPECT_EQ(info.Commit, "");
  EXPECT_FALSE(info.BuildDate.empty());

  info = GetInfoWith({"1.4.0", "abc1234", "2024-05-01T10:00:00Z"}, repo.Dir());
  EXPECT_EQ(info.Version, "1.4.0");
  EXPECT_EQ(info.Commit, "abc1234");
  EXPECT_EQ(info.BuildDate, "2024-05-01T10:00:00Z");
}

TEST(GetInfoTest, PlaceholderVersionsAskTheRepository) {
  Repo repo;
  std::string head = repo.Commit("one");
  repo.Git("tag v1.2.3");
  for (const char* placeholder : {"", "unknown", "(devel)"}) {
    // A commit is passed along with the placeholder to show that the repository's commit replaces
    // a given one and does not merely fill a gap.
    Info info = GetInfoWith({placeholder, "build-commit", ""}, repo.Dir());
    EXPECT_EQ(info.Version, "v1.2.3") << placeholder;
    EXPECT_EQ(info.Commit, Repo::Short(head)) << placeholder;
  }
  // Only the exact placeholders do.
  EXPECT_EQ(GetInfoWith({"Unknown", "", ""}, repo.Dir()).Version, "Unknown");
}

TEST(GetInfoTest, DevelWithoutRepositoryKeepsTheBuildValues) {
  TempDir plain;
  // The directory holds no repository, so the lookup the placeholder asks for finds nothing, and
  // the given values must survive it.
  Info info = GetInfoWith({"(devel)", "abc1234", ""}, plain.str());
  EXPECT_EQ(info.Version, "(devel)");
  EXPECT_EQ(info.Commit, "abc1234");
}

TEST(GetInfoTest, NothingAnywhereGivesEmptyTextsAndTheTimeOfTheCall) {
  TempDir plain;
  // Cut to whole seconds, because the build date carries no fraction and is compared with these
  // texts.
  auto now = [] { return json::FormatTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())); };
  std::string before = now();
  Info info = GetInfoWith(kNoBuildValues, plain.str());
  std::string after = now();
  std::string text = String(info);
  // regex_match has to cover the whole text, so this also pins the empty values and the final line
  // feed.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(Version: \nCommit: \nBuild Date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")))
      << text;
  // Comparing as text works because the fields have fixed widths and run from year to second, with
  // the same offset in all three. The bounds include equality since the calls usually fall within
  // one second.
  EXPECT_LE(before, info.BuildDate);
  EXPECT_LE(info.BuildDate, after);
}

TEST(GetInfoTest, ToJsonKeepsTheKeyOrder) {
  json::Writer w;
  // The expected order is that of the fields; sorted keys would put build_date first.
  ToJson(w, Info{"v1", "abc1234", "2024-01-02T03:04:05Z"});
  EXPECT_EQ(w.str(), R"({"version":"v1","commit":"abc1234","build_date":"2024-01-02T03:04:05Z"})");
}

TEST(GetGitInfoTest, NoRepositoryNoCommitsNoSearchUpwards) {
  TempDir plain;
  EXPECT_EQ(getGitInfoAt(plain.str()), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(getGitInfoAt((plain.path() / "missing").string()), (std::pair<std::string, std::string>{}));

  Repo empty;  // HEAD names a branch without commits
  EXPECT_EQ(getGitInfoAt(empty.Dir()), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(GetInfoWith({"(devel)", "c0ffee0", ""}, empty.Dir()).Commit, "c0ffee0");

  Repo repo;
  repo.Commit("one");
  // The git command would search upwards from here and find the repository. getGitInfoAt must look
  // in the given directory alone.
  fs::create_directory(fs::path(repo.Dir()) / "sub");
  EXPECT_EQ(getGitInfoAt(repo.Dir() + "/sub"), (std::pair<std::string, std::string>{}));
}

TEST(GetGitInfoTest, WithoutTagsTheShortHashIsBoth) {
  Repo repo;
  repo.Commit("one");
  std::string head = repo.Commit("two");
  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, Repo::Short(head));
  EXPECT_EQ(c, Repo::Short(head));
  EXPECT_EQ(c.size(), 7u);
}

// Names are compared byte by byte, not as versions and not by nearness to HEAD. v1.9.0 beats
// v1.10.0 at the fourth character, 9 against 1, though the latter is on HEAD itself; release/2
// loses at its first, r against v.
TEST(GetGitInfoTest, GreatestNameByBytesWins) {
  Repo repo;
  repo.Commit("one");
  repo.Git("tag v1.9.0");
  repo.Commit("two");
  repo.Git("tag release/2");
  std::string head = repo.Commit("three");
  repo.Git("tag v1.10.0");
  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, "v1.9.0");
  EXPECT_EQ(c, Repo::Short(head));
}

// HEAD goes back to the first commit while the tag stays on its child. A tag ahead of HEAD is thus
// a candidate too, but the commit reported is still HEAD's.
TEST(GetGitInfoTest, TagOnADescendantOfHeadCounts) {
  Repo repo;
  std::string first = repo.Commit("one");
  repo.Commit("two");
  repo.Git("tag v2.0.0");
  repo.Git("checkout -q --detach " + first);
  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, "v2.0.0");
  EXPECT_EQ(c, Repo::Short(first));
}

TEST(GetGitInfoTest, AnnotatedTagsArePassedOver) {
  Repo repo;
  std::string head = repo.Commit("one");
  // An annotated tag's ref names a tag object, while a lightweight tag's ref names the commit
  // directly. With no other tag the version falls back to the short hash.
  repo.Git("tag -a v3.0.0 -m annotated");
  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, Repo::Short(head));
  EXPECT_EQ(c, Repo::Short(head));

  repo.Git("tag a-light");  // a lesser name, but a lightweight tag
  EXPECT_EQ(getGitInfoAt(repo.Dir()).first, "a-light");
}

TEST(GetGitInfoTest, TagsOnNonCommitsArePassedOver) {
  Repo repo;
  std::string head = repo.Commit("one");
  // This tag is lightweight, yet it names a tree. Being lightweight is therefore not enough: the
  // object it names has to be a commit.
  repo.Git("tag tree-tag HEAD^{tree}");
  EXPECT_EQ(getGitInfoAt(repo.Dir()).first, Repo::Short(head));
}

TEST(GetGitInfoTest, DetachedHeadIsResolvedToItsCommit) {
  Repo repo;
  std::string first = repo.Commit("one");
  repo.Commit("two");
  // HEAD now holds a hash and not a branch name, while main still points at the second commit.
  // Reading the branch would give the wrong hash.
  repo.Git("checkout -q --detach " + first);
  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, Repo::Short(first));
  EXPECT_EQ(c, Repo::Short(first));
}

TEST(GetGitInfoTest, UnrelatedHistoryIsNoCandidate) {
  Repo repo;
  repo.Commit("main one");
  repo.Git("tag v1.0.0");
  std::string mainHead = repo.Commit("main two");
  // An orphan branch starts without a parent, so its commits share no ancestor with main.
  repo.Git("checkout -q --orphan other");
  std::string otherHead = repo.Commit("other one");
  repo.Git("tag zzz");

  auto [v, c] = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, "zzz");
  EXPECT_EQ(c, Repo::Short(otherHead));

  // This half proves the filter: zzz is greater than v1.0.0 by bytes and would win here if
  // unrelated tags counted.
  repo.Git("checkout -q main");
  std::tie(v, c) = getGitInfoAt(repo.Dir());
  EXPECT_EQ(v, "v1.0.0");
  EXPECT_EQ(c, Repo::Short(mainHead));
}

// The tagged commit is reached through the merge's second parent, so a walk along first parents
// alone would miss it.
TEST(GetGitInfoTest, MergedSideBranchTagMeetsHeadsLine) {
  Repo repo;
  repo.Commit("base");
  repo.Git("checkout -q -b side");
  repo.Commit("side work");
  repo.Git("tag side-1");
  repo.Git("checkout -q main");
  repo.Commit("main work");
  repo.Git("merge -q --no-ff -m merge side");
  EXPECT_EQ(getGitInfoAt(repo.Dir()).first, "side-1");
}

TEST(GetGitInfoTest, NothingIsCached) {
  Repo repo;
  std::string one = repo.Commit("one");
  EXPECT_EQ(getGitInfoAt(repo.Dir()).first, Repo::Short(one));
  repo.Git("tag v0.1.0");
  EXPECT_EQ(getGitInfoAt(repo.Dir()).first, "v0.1.0");
  std::string two = repo.Commit("two");
  EXPECT_EQ(getGitInfoAt(repo.Dir()).second, Repo::Short(two));
}

// The working-directory forms read the repository of exactly the current directory.
TEST(GetGitInfoTest, WorkingDirectoryForms) {
  Repo repo;
  std::string head = repo.Commit("one");
  repo.Git("tag v5.0.0");
  // The current directory belongs to the whole process. Results are collected first and the old
  // directory is restored before they are compared, and before repo removes the one in use.
  fs::path previous = fs::current_path();
  fs::current_path(repo.Dir());
  auto fromCwd = getGitInfo();
  Info info = GetInfo();
  std::string text = String();
  fs::current_path(previous);

  EXPECT_EQ(fromCwd, (std::pair<std::string, std::string>{"v5.0.0", Repo::Short(head)}));
  BuildValues build = Build();
  // What values this test program was built with is not known here, so the expected result follows
  // the same placeholder rule as GetInfo.
  bool placeholder = build.Version.empty() || build.Version == "unknown" || build.Version == "(devel)";
  std::string wantVersion = placeholder ? "v5.0.0" : build.Version;
  EXPECT_EQ(info.Version, wantVersion);
  // The text is cut before the build date, which can be the time of the call.
  EXPECT_EQ(text.substr(0, text.find("Build Date: ")),
            "Version: " + wantVersion + "\nCommit: " + (placeholder ? Repo::Short(head) : build.Commit) + "\n");
}

}  // namespace
}  // namespace version
