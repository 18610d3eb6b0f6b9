// Files of the real server as a web server sends them: validators and conditional answers, one
// byte range, files changed on disk served new by the very next request, and a large file to many
// clients at once, whole and in parts. Each test runs in a working directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "api/ApiFixture.hpp"

namespace {

using namespace apitest;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kCacheHeader = "public, max-age=2592000";
constexpr std::string_view kShell = "<!doctype html><title>app shell</title>";

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Replaces the file the way a deployment does: a new file renamed over the old one.
void replaceFile(const fs::path& p, const std::string& content) {
  fs::path next = p;
  next += ".next";
  writeFile(next, content);
  fs::rename(next, p);
}

// Bytes that differ from their neighbours, so that a shifted or repeated block shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

class StaticFiles : public Api {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tm-static-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    writeFile(dir_ / "assets/public/dist/index.html", std::string(kShell));
    writeFile(dir_ / "assets/public/dist/assets/app.js", "bundle();");
    std::string digits;
    for (int i = 0; i < 10; ++i) digits += "0123456789";
    writeFile(dir_ / "assets/public/notes.txt", digits);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  fs::path before_, dir_;
};

TEST_F(StaticFiles, ConditionalAndRangeAnswers) {
  Reply first = get("/notes.txt");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  const std::string modified = first.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(etag.front(), '"') << "a strong tag: " << etag;
  EXPECT_EQ(first.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(first.Header("Content-Length"), "100");
  const std::string whole = first.body;

  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"cached copy by tag", {{"If-None-Match", etag}}, 304, "", ""},
      {"cached copy among tags", {{"If-None-Match", "\"a\", W/" + etag}}, 304, "", ""},
      {"another tag", {{"If-None-Match", "\"other\""}}, 200, whole, ""},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, whole, ""},
      {"tag decides over date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200, whole, ""},
      {"a range", {{"Range", "bytes=10-19"}}, 206, "0123456789", "bytes 10-19/100"},
      {"last bytes", {{"Range", "bytes=-5"}}, 206, "56789", "bytes 95-99/100"},
      {"open end", {{"Range", "bytes=97-"}}, 206, "789", "bytes 97-99/100"},
      {"end past the file", {{"Range", "bytes=98-1000"}}, 206, "89", "bytes 98-99/100"},
      {"past the end", {{"Range", "bytes=100-"}}, 416, "", "bytes */100"},
      {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 200, whole, ""},
      {"malformed range", {{"Range", "bytes=x-"}}, 200, whole, ""},
      {"range of this version", {{"Range", "bytes=0-4"}, {"If-Range", etag}}, 206, "01234", "bytes 0-4/100"},
      {"range of this date", {{"Range", "bytes=0-4"}, {"If-Range", modified}}, 206, "01234", "bytes 0-4/100"},
      {"range of an old version", {{"Range", "bytes=0-4"}, {"If-Range", "\"old\""}}, 200, whole, ""},
      {"cached copy wins over range", {{"Range", "bytes=0-4"}, {"If-None-Match", etag}}, 304, "", ""},
      {"edit of an old version", {{"If-Match", "\"old\""}}, 412, "", ""},
      {"edit of this version", {{"If-Match", etag}}, 200, whole, ""},
  };
  // One kept connection for all: an answer framed wrongly (a body after a 304, a length that does
  // not match) breaks the answers after it.
  for (const Case& c : cases) {
    Reply r = get("/notes.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.name;
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(r.Header("ETag"), etag) << c.name;
      EXPECT_EQ(r.Header("Cache-Control"), kCacheHeader) << c.name;
    }
    if (c.status == 206) EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.name;
    if (c.status == 304) EXPECT_EQ(r.Header("Content-Length"), "") << c.name;
    expectCors(r);
  }

  // HEAD: the length of the whole file, no body, and ranges are for GET only.
  Reply head = client().Do("HEAD", "/notes.txt", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "100");
  EXPECT_EQ(head.Header("ETag"), etag);
  EXPECT_EQ(get("/notes.txt", {{"Range", "bytes=0-1"}}).body, "01") << "nothing of a body followed the HEAD answer";

  // The front end's entry page answers as a file too, still without a cache header.
  Reply page = get("/settings/profile");
  ASSERT_EQ(page.status, 200);
  ASSERT_FALSE(page.Header("ETag").empty());
  Reply again = get("/settings/profile", {{"If-None-Match", page.Header("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("Cache-Control"), "");
}

TEST_F(StaticFiles, ChangedFilesAreServedNewByTheNextRequest) {
  Reply before = get("/notes.txt");
  ASSERT_EQ(before.status, 200);

  // Another file renamed over it, of the same size.
  const std::string letters(100, 'x');
  replaceFile(dir_ / "assets/public/notes.txt", letters);
  Reply replaced = get("/notes.txt", {{"If-None-Match", before.Header("ETag")}});
  EXPECT_EQ(replaced.status, 200) << "the old version's tag is no longer current";
  EXPECT_EQ(replaced.body, letters);
  EXPECT_NE(replaced.Header("ETag"), before.Header("ETag"));

  // Rewritten in place, shorter.
  writeFile(dir_ / "assets/public/notes.txt", "short");
  Reply rewritten = get("/notes.txt");
  EXPECT_EQ(rewritten.body, "short");
  EXPECT_EQ(rewritten.Header("Content-Length"), "5");
  // A range is taken from the new contents.
  EXPECT_EQ(get("/notes.txt", {{"Range", "bytes=-2"}}).body, "rt");

  // Rewritten in place with the same size and a modification time of its own.
  writeFile(dir_ / "assets/public/notes.txt", "SHORT");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "assets/public/notes.txt", times, 0), 0);
  Reply touched = get("/notes.txt");
  EXPECT_EQ(touched.body, "SHORT");
  EXPECT_EQ(touched.Header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
  EXPECT_NE(touched.Header("ETag"), rewritten.Header("ETag"));

  // Removed: the request goes on to the front end's entry page.
  fs::remove(dir_ / "assets/public/notes.txt");
  Reply removed = get("/notes.txt");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, kShell);

  // A public file put beside the front end's own takes its place at once.
  EXPECT_EQ(get("/assets/app.js").body, "bundle();");
  writeFile(dir_ / "assets/public/assets/app.js", "public();");
  EXPECT_EQ(get("/assets/app.js").body, "public();");
  fs::remove(dir_ / "assets/public/assets/app.js");
  EXPECT_EQ(get("/assets/app.js").body, "bundle();");

  // The entry page itself, replaced.
  replaceFile(dir_ / "assets/public/dist/index.html", "new shell");
  EXPECT_EQ(get("/settings/profile").body, "new shell");
}

TEST_F(StaticFiles, ReleaseSwitchedByALinkIsServedAtOnce) {
  // The front end's folder is a link to a release, switched to the next one as deployments do.
  writeFile(dir_ / "releases/1/index.html", "shell 1");
  writeFile(dir_ / "releases/1/assets/app.js", "one();");
  writeFile(dir_ / "releases/2/index.html", "shell 2");
  writeFile(dir_ / "releases/2/assets/app.js", "two();");
  fs::remove_all(dir_ / "assets/public/dist");
  fs::create_directory_symlink(dir_ / "releases/1", dir_ / "assets/public/dist");
  EXPECT_EQ(get("/assets/app.js").body, "one();");
  EXPECT_EQ(get("/settings/profile").body, "shell 1");
  fs::create_directory_symlink(dir_ / "releases/2", dir_ / "assets/public/dist.next");
  fs::rename(dir_ / "assets/public/dist.next", dir_ / "assets/public/dist");
  EXPECT_EQ(get("/assets/app.js").body, "two();");
  EXPECT_EQ(get("/settings/profile").body, "shell 2");
  EXPECT_EQ(get("/").body, "shell 2");
}

TEST_F(StaticFiles, LargeFileWholeAndInPartsToManyClientsAtOnce) {
  constexpr size_t kSize = 24 * 1024 * 1024 + 13;  // larger than any socket buffer, not a round number
  const std::string big = pattern(kSize);
  writeFile(dir_ / "assets/public/big.bin", big);

  Reply head = client().Do("HEAD", "/big.bin");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kSize));

  constexpr int kClients = 6;
  auto replies = testhttp::AllAtOnce(port_, kClients, [](Client& c, int i) {
    if (i % 2 == 0) return c.Get("/big.bin");
    // Odd clients: a part that starts and ends inside the file, at offsets of their own.
    size_t from = 1000003 * static_cast<size_t>(i);
    return c.Get("/big.bin", {{"Range", fmt::format("bytes={}-{}", from, from + 5 * 1024 * 1024)}});
  });
  for (int i = 0; i < kClients; ++i) {
    const Reply& r = replies[static_cast<size_t>(i)];
    if (i % 2 == 0) {
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body.size(), kSize) << i;
      EXPECT_TRUE(r.body == big) << "client " << i << " got other bytes";
    } else {
      size_t from = 1000003 * static_cast<size_t>(i);
      EXPECT_EQ(r.status, 206) << i;
      EXPECT_EQ(r.Header("Content-Range"), fmt::format("bytes {}-{}/{}", from, from + 5 * 1024 * 1024, kSize)) << i;
      EXPECT_TRUE(r.body == big.substr(from, 5 * 1024 * 1024 + 1)) << "client " << i << " got other bytes";
    }
  }
  // The end of the file, on the connection that sent the HEAD.
  EXPECT_EQ(get("/big.bin", {{"Range", "bytes=-13"}}).body, big.substr(kSize - 13));
}

}  // namespace
