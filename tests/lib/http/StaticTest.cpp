// Static-file entries: serving, folder index, passing on, containment in the folder, cache
// header, exact entries and folders relative to the working directory of each request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestCtx.hpp"
#include "http/App.hpp"

namespace {

namespace fs = std::filesystem;
using http::Ctx;
using testhttp::BodyOf;
using testhttp::Fill;

// Parent folders are made first because an ofstream does not create them. Binary mode keeps the
// bytes as given, and the temporary stream closes at the end of the statement, so the content is
// written out before a request reads it.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A folder tree:
//   base/www/             the served folder
//     index.html app.js  style.css  data.bin  img/logo.png
//     docs/index.html     empty/ (no index)
//     inner-link -> app.js           (a link that stays inside)
//     out-link -> ../outside/secret.txt, out-dir -> ../outside
//   base/outside/secret.txt
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree. Tests
    // within one process reuse the path, so leftovers are removed before the tree is built.
    base_ = fs::temp_directory_path() / ("tm_http_static_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "www";
    writeFile(root_ / "index.html", "root index");
    writeFile(root_ / "app.js", "console.log(1)");
    writeFile(root_ / "style.css", "body{}");
    // The explicit length is needed because the data starts with a NUL; without it the string
    // would be empty.
    writeFile(root_ / "data.bin", std::string("\0\1\2", 3));
    writeFile(root_ / "img" / "logo.png", "PNG");
    writeFile(root_ / "docs" / "index.html", "docs index");
    fs::create_directories(root_ / "empty");
    writeFile(base_ / "outside" / "secret.txt", "secret");
    // A relative link target is resolved from the folder holding the link, so this one means
    // www/app.js, while "../outside" below leads from www to base/outside.
    fs::create_symlink("app.js", root_ / "inner-link");
    fs::create_symlink("../outside/secret.txt", root_ / "out-link");
    fs::create_directory_symlink("../outside", root_ / "out-dir");
  }
  void TearDown() override { fs::remove_all(base_); }

  // An app with the static entry and a fallback that shows the request passed on.
  void build(std::string prefix, http::StaticOptions opts = {}) {
    // The static entry is registered before the catch-all, so the fallback answers just what the
    // entry passes on. Its status 299 tells such an answer apart from a served file's 200.
    app_.Static(prefix, root_.string(), std::move(opts));
    app_.Get("/*", [](Ctx& c) { return c.Status(299).SendString("fallback"); });
  }

  // Every call refills the one shared c_ and returns a reference to it, so a result must be read
  // or copied before the next get. BodyOf returns its own string, which stays valid.
  Ctx& get(std::string target, std::string method = "GET") {
    Fill(c_, std::move(method), std::move(target));
    app_.Handle(c_);
    return c_;
  }

  fs::path base_, root_;
  http::App app_;
  Ctx c_;
};

TEST_F(StaticTest, ServesFilesWithTheirTypes) {
  build("/");
  // The body is a std::string so that the NUL bytes of data.bin take part in the comparison. The
  // inner-link row expects the type to follow the requested name, which has no extension, and not
  // the linked app.js.
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/img/logo.png", "image/png", "PNG"},
      {"/data.bin", "application/octet-stream", std::string("\0\1\2", 3)},
      {"/inner-link", "application/octet-stream", "console.log(1)"},
  };
  for (const auto& [target, type, body] : cases) {
    Ctx& c = get(target);
    EXPECT_EQ(c.StatusCode(), 200) << target;
    EXPECT_EQ(BodyOf(c), body) << target;
    EXPECT_EQ(c.ResponseHeader("Content-Type"), type) << target;
    EXPECT_EQ(c.ResponseHeader("Cache-Control"), "") << target;
  }
}

TEST_F(StaticTest, FolderServesItsIndexNeverAListing) {
  build("/");
  EXPECT_EQ(BodyOf(get("/")), "root index");
  EXPECT_EQ(BodyOf(get("/docs")), "docs index");
  EXPECT_EQ(BodyOf(get("/docs/")), "docs index");
  EXPECT_EQ(get("/docs").ResponseHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(BodyOf(get("/empty")), "fallback") << "a folder without index passes on";
}

TEST_F(StaticTest, MissingFilePassesOn) {
  build("/");
  Ctx& c = get("/nope.js");
  EXPECT_EQ(c.StatusCode(), 299);
  EXPECT_EQ(BodyOf(c), "fallback");
}

TEST_F(StaticTest, NothingOutsideTheFolderIsServed) {
  build("/");
  // The targets cover plain dot-dot, its percent-encoded forms (%2e is a dot, %2f a slash), links
  // leading out of the folder, and an encoded NUL that would cut the name down to the existing
  // app.js.
  for (std::string target : {"/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/%2E%2E%2Foutside%2Fsecret.txt",
                             "/img/../../outside/secret.txt", "/out-link", "/out-dir/secret.txt", "/app.js%00.png",
                             "/..", "/docs/..%2f..%2foutside/secret.txt"}) {
    Ctx& c = get(target);
    EXPECT_EQ(BodyOf(c), "fallback") << target;
  }
}

TEST_F(StaticTest, RefusesDotDotEvenWhenItWouldStayInside) {
  build("/");
  // The path would resolve to www/app.js, which exists, so the fallback body shows that the
  // dot-dot itself is refused.
  EXPECT_EQ(BodyOf(get("/img/../app.js")), "fallback");
}

TEST_F(StaticTest, CacheHeaderWhenConfigured) {
  // 2592000 seconds are 30 days; the number is expected unchanged in max-age.
  build("/", {.maxAgeSeconds = 2592000});
  EXPECT_EQ(get("/app.js").ResponseHeader("Cache-Control"), "public, max-age=2592000");
  EXPECT_EQ(get("/missing").ResponseHeader("Cache-Control"), "") << "a passed-on request gets none";
}

TEST_F(StaticTest, PrefixIsRemovedCaseInsensitively) {
  build("/static");
  EXPECT_EQ(BodyOf(get("/static/app.js")), "console.log(1)");
  EXPECT_EQ(BodyOf(get("/STATIC/app.js")), "console.log(1)");
  EXPECT_EQ(BodyOf(get("/static")), "root index");
  EXPECT_EQ(BodyOf(get("/static/APP.JS")), "fallback") << "file names keep their case";
  // The prefix has to end at a segment border: "/staticx" merely begins with the same letters.
  EXPECT_EQ(BodyOf(get("/staticx/app.js")), "fallback");
  EXPECT_EQ(BodyOf(get("/app.js")), "fallback");
}

TEST_F(StaticTest, ExactEntryServesOnlyItsOwnPath) {
  // An exact entry answers its own path with the folder's index, ignoring case and a trailing
  // slash. The index.html below it exists in docs, yet asking for it by name falls through.
  app_.Static("/swagger/assets", (root_ / "docs").string(), {.exact = true});
  app_.Get("/*", [](Ctx& c) { return c.SendString("fallback"); });
  EXPECT_EQ(BodyOf(get("/swagger/assets")), "docs index");
  EXPECT_EQ(BodyOf(get("/Swagger/Assets/")), "docs index");
  EXPECT_EQ(BodyOf(get("/swagger/assets/index.html")), "fallback");
}

TEST_F(StaticTest, HeadIsServedOtherMethodsAre405) {
  build("/");
  EXPECT_EQ(BodyOf(get("/app.js", "HEAD")), "console.log(1)");
  // This app has no GET fallback, so the 405 and its Allow list come from the static entry alone.
  http::App app;
  app.Static("/", root_.string());
  Ctx c;
  Fill(c, "POST", "/app.js");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 405);
  EXPECT_EQ(c.ResponseHeader("Allow"), "GET, HEAD");
}

TEST_F(StaticTest, EntriesChainLikeAFrontEnd) {
  writeFile(base_ / "dist" / "index.html", "app shell");
  writeFile(base_ / "dist" / "assets" / "app.js", "bundle");
  // Requests try www, then dist, then the catch-all. "/assets/app.js" is absent from www and found
  // in dist; "/settings/profile" is in neither, so it gets the shell, without the max-age that
  // belongs to the static entries.
  app_.Static("/", root_.string(), {.maxAgeSeconds = 60});
  app_.Static("/", (base_ / "dist").string(), {.maxAgeSeconds = 60});
  app_.Get("/*", [this](Ctx& c) { return c.SendFile((base_ / "dist" / "index.html").string()); });
  EXPECT_EQ(BodyOf(get("/assets/app.js")), "bundle");
  EXPECT_EQ(get("/assets/app.js").ResponseHeader("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(BodyOf(get("/settings/profile")), "app shell");
  EXPECT_EQ(get("/settings/profile").ResponseHeader("Cache-Control"), "");
}

TEST_F(StaticTest, RelativeRootFollowsTheWorkingDirectoryOfEachRequest) {
  writeFile(base_ / "a" / "pub" / "f.txt", "from a");
  writeFile(base_ / "b" / "pub" / "f.txt", "from b");
  // The working directory belongs to the whole process, so it is restored before the checks and
  // before TearDown deletes the folders it pointed into.
  fs::path before = fs::current_path();
  // Registered before either change of directory, so "pub" can lead to a and then to b only if it
  // is resolved per request.
  app_.Static("/", "pub");
  fs::current_path(base_ / "a");
  std::string first = BodyOf(get("/f.txt"));
  fs::current_path(base_ / "b");
  std::string second = BodyOf(get("/f.txt"));
  writeFile(base_ / "b" / "pub" / "f.txt", "changed");
  std::string third = BodyOf(get("/f.txt"));
  fs::current_path(before);
  EXPECT_EQ(first, "from a");
  EXPECT_EQ(second, "from b");
  EXPECT_EQ(third, "changed") << "no content is cached";
}

TEST_F(StaticTest, MissingRootPassesOn) {
  // Registering a folder that does not exist must succeed; its requests simply go on to the next
  // entry.
  app_.Static("/", (base_ / "no-such-folder").string());
  app_.Get("/*", [](Ctx& c) { return c.SendString("fallback"); });
  EXPECT_EQ(BodyOf(get("/x")), "fallback");
}

}  // namespace
