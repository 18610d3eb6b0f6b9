// The non-API content of the real server: the API document and its page, the favicon, and the
// front end with its fallback page, read from folders below a temporary working directory.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/ApiFixture.hpp"

namespace {

using namespace apitest;
namespace fs = std::filesystem;

constexpr std::string_view kCacheHeader = "public, max-age=2592000";

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string sourceFile(const std::string& relativePath) {
  auto text = testsupport::ReadSourceFile(relativePath);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : std::string();
}

// What a browser needs to hold the pages to our origin: every answer of the front end's entries
// and the documentation page.
void expectPageHeaders(const Reply& r, const std::string& what, bool production) {
  std::string policy = r.Header("Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with("script-src 'self'")) << what << ": " << policy;
  std::string scripts = policy.substr(0, policy.find(';'));
  EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << what << ": " << policy;
  EXPECT_NE(policy.find("; style-src 'self'"), std::string::npos) << what << ": " << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << what << ": " << policy;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin") << what;
  EXPECT_EQ(r.Header("Strict-Transport-Security"), production ? "max-age=31536000" : "") << what;
}

// Each test runs in a working directory of its own; the server resolves its folders against the
// working directory at each request.
class Content : public Api {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tm-content-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  // A deployed front end, public files beside it, and a file outside both.
  void deployFrontEnd() {
    writeFile(dir_ / "assets/public/dist/index.html", "<!doctype html><title>app shell</title>");
    writeFile(dir_ / "assets/public/dist/assets/app.js", "bundle();");
    writeFile(dir_ / "assets/public/robots.txt", "User-agent: *");
    writeFile(dir_ / "assets/public/img/favicon.ico", std::string("\0\0\1\0", 4));
    writeFile(dir_ / "assets/public/swagger-ui/5.11.0/swagger-ui.css", ".swagger-ui{}");
    writeFile(dir_ / "secret.txt", "secret");
  }

  void expectPagesCarryTheirHeaders(bool production) {
    for (std::string target : {"/", "/settings/profile", "/assets/app.js", "/robots.txt", "/swagger-ui/5.11.0/swagger-ui.css",
                               "/swagger/index.html"}) {
      Reply r = get(target);
      EXPECT_EQ(r.status, 200) << target;
      expectPageHeaders(r, target, production);
    }
    // The documentation page's inline script is allowed by its hash alone.
    std::string policy = get("/swagger/index.html").Header("Content-Security-Policy");
    std::string scripts = policy.substr(0, policy.find(';'));
    EXPECT_TRUE(scripts.starts_with("script-src 'self' 'sha256-")) << policy;
    EXPECT_EQ(scripts.find(' ', std::string("script-src 'self' 'sha256-").size()), std::string::npos) << policy;
    // The API keeps its answers as they were.
    EXPECT_EQ(get("/api/v1/langs").Header("Content-Security-Policy"), "");
    EXPECT_EQ(get("/openapi.json").Header("Content-Security-Policy"), "");
  }

  fs::path before_, dir_;
};

TEST_F(Content, OpenApiDocumentIsServedUnchanged) {
  Reply r = get("/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, sourceFile("app/api/openapi.json"));
  expectCors(r);
}

TEST_F(Content, DocumentationPageAndItsRedirect) {
  for (std::string path : {"/swagger", "/swagger/", "/SWAGGER"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.Header("Location"), "/swagger/index.html") << path;
  }
  Reply page = get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  EXPECT_EQ(page.Header("Cache-Control"), "");
  EXPECT_EQ(page.body, sourceFile("app/delivery/web/general/swagger.html"));
}

TEST_F(Content, DocumentationAssetsServeOnlyTheirExactPath) {
  deployFrontEnd();
  writeFile(dir_ / "app/api/swagger/assets/index.html", "assets index");
  writeFile(dir_ / "app/api/swagger/assets/x.css", "from the documentation folder");
  Reply index = get("/swagger/assets");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "assets index");
  EXPECT_EQ(index.Header("Cache-Control"), "");
  Reply below = get("/swagger/assets/x.css");
  EXPECT_EQ(below.status, 200);
  EXPECT_EQ(below.body, "<!doctype html><title>app shell</title>") << "it ends at the front end";
}

TEST_F(Content, FrontEndEntriesInTheirOrder) {
  deployFrontEnd();
  struct Case {
    std::string target;
    std::string body;
    std::string type;
    std::string cache;
  } cases[] = {
      // A file of the built front end, with the cache header.
      {"/assets/app.js", "bundle();", "text/javascript; charset=utf-8", std::string(kCacheHeader)},
      // A public file, and Swagger UI among the public files.
      {"/robots.txt", "User-agent: *", "text/plain; charset=utf-8", std::string(kCacheHeader)},
      {"/swagger-ui/5.11.0/swagger-ui.css", ".swagger-ui{}", "text/css; charset=utf-8", std::string(kCacheHeader)},
      // The root: the built front end's index through its static entry.
      {"/", "<!doctype html><title>app shell</title>", "text/html; charset=utf-8", std::string(kCacheHeader)},
      // Paths the browser application resolves itself: its entry page, never cached.
      {"/settings/profile", "<!doctype html><title>app shell</title>", "text/html; charset=utf-8", ""},
      {"/does-not-exist", "<!doctype html><title>app shell</title>", "text/html; charset=utf-8", ""},
      // The icon, without a cache header.
      {"/favicon.ico", std::string("\0\0\1\0", 4), "image/x-icon", ""},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache) << c.target;
    expectCors(r);
  }

  // A path under /api/v1/restricted meets the access guard first (with a token it goes on to the
  // front end: tests/api/GuardTest.cpp).
  EXPECT_EQ(get("/api/v1/restricted/repo/get-repos").status, 401);

  // A public index comes before the front end's own.
  writeFile(dir_ / "assets/public/index.html", "public index");
  EXPECT_EQ(get("/").body, "public index");
  // Files replaced on disk are delivered at once.
  writeFile(dir_ / "assets/public/dist/index.html", "new shell");
  EXPECT_EQ(get("/settings/profile").body, "new shell");
  // The API keeps its own answers.
  EXPECT_EQ(get("/health").Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Content, PagesCarryTheirSecurityHeaders) {
  deployFrontEnd();
  expectPagesCarryTheirHeaders(false);
  // The entry page that is missing still answers with them.
  fs::remove(dir_ / "assets/public/dist/index.html");
  Reply missing = get("/settings/profile");
  EXPECT_EQ(missing.status, 404);
  expectPageHeaders(missing, "missing entry page", false);
}

// In production browsers are also told to keep to HTTPS.
class ContentInProduction : public Content {
 protected:
  static void SetUpTestSuite() {
    auto cfg = testConfig();
    cfg->App.Environment = "production";
    setUpSuite(/*loadTranslations=*/true, cfg);
  }
};

TEST_F(ContentInProduction, PagesAlsoAskForHttpsOnly) {
  deployFrontEnd();
  expectPagesCarryTheirHeaders(true);
}

TEST_F(Content, NothingOutsideTheFoldersIsDelivered) {
  deployFrontEnd();
  fs::create_symlink(dir_ / "secret.txt", dir_ / "assets/public/link-out.txt");
  fs::create_directory_symlink(dir_, dir_ / "assets/public/dist/dir-out");
  Client raw("127.0.0.1", port_);
  for (std::string target :
       {"/../secret.txt", "/../../secret.txt", "/%2e%2e/%2e%2e/secret.txt", "/%2E%2E%2F%2E%2E%2Fsecret.txt",
        "/img/..%2f..%2f..%2fsecret.txt", "/link-out.txt", "/dir-out/secret.txt", "/robots.txt%00.png",
        "/swagger/assets/../../../secret.txt"}) {
    Reply r = raw.Raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Refused by both folders, so the request ends at the entry page.
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "<!doctype html><title>app shell</title>") << target;
  }
}

TEST_F(Content, MissingFilesAreNotFoundNamingThem) {
  // No front end at all, then a front-end folder without its entry page.
  for (bool withFolder : {false, true}) {
    if (withFolder) writeFile(dir_ / "assets/public/dist/assets/app.js", "bundle();");
    for (std::string path : {"/", "/settings/profile", "/index.html"}) {
      Reply r = get(path);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(r.body, R"({"error":"open ./assets/public/dist/index.html: no such file or directory"})") << path;
      expectCors(r);
    }
  }
  Reply icon = get("/favicon.ico");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(icon.body, R"({"error":"open assets/public/img/favicon.ico: no such file or directory"})");
  // The documents in memory do not depend on the working directory.
  EXPECT_EQ(get("/openapi.json").status, 200);
  EXPECT_EQ(get("/swagger/index.html").status, 200);
}

}  // namespace
