// Request context: target and query decoding, headers, cookies, locals, answer helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestCtx.hpp"
#include "http/Ctx.hpp"

namespace {

using http::Ctx;
using testhttp::Fill;

// A '+' is an ordinary character in a path and a blank only in a query, so "/a%20b/%41+c" reads as
// "/a b/A+c". The raw query and the original URL keep their escapes: "%2F" is still "%2F" in both.
TEST(CtxRequest, TargetSplitsIntoDecodedPathAndRawQuery) {
  Ctx c;
  Fill(c, "GET", "/a%20b/%41+c?x=1&y=%2F");
  EXPECT_EQ(c.Path(), "/a b/A+c");
  EXPECT_EQ(c.RawQuery(), "x=1&y=%2F");
  EXPECT_EQ(c.OriginalURL(), "/a%20b/%41+c?x=1&y=%2F");
  EXPECT_EQ(c.Method(), "GET");
  EXPECT_EQ(c.IP(), "192.0.2.7");
}

TEST(CtxRequest, AbsoluteFormTargetKeepsOnlyThePath) {
  Ctx c;
  // Scheme, host and port are dropped and what follows is split like any other target, so the path
  // is "/p/q" and z can still be read from the query.
  Fill(c, "GET", "http://example.test:8080/p/q?z=1");
  EXPECT_EQ(c.Path(), "/p/q");
  EXPECT_EQ(c.Query("z"), "1");
}

// Presence and value are checked apart because Query gives the default for an absent key and also
// for a key whose value is empty, so the value alone cannot tell the two cases from each other.
struct QueryCase {
  std::string key;
  bool has;
  std::string value;  // with default "def"
};

// A query is never refused: a value with a malformed escape is given as received (so that an
// identifier with a '%' reads as malformed), and a name with one matches no name.
TEST(CtxRequest, MalformedEscapesInTheQueryAndThePath) {
  Ctx c;
  // One bad escape leaves the whole path undecoded, so the valid "%20" stays as well. In the query
  // the damage ends at the value that holds it: "id" keeps "%zz" while "ok" still decodes to "a+b
  // c". Within one value it is again all or nothing, so "%41%4" does not become "A%4".
  Fill(c, "GET", "/a%20b%zz?id=%zz&n=100%&ok=a%2Bb+c&bad%zz=1&x=%41%4");
  EXPECT_EQ(c.Path(), "/a%20b%zz");
  const QueryCase cases[] = {
      {"id", true, "%zz"}, {"n", true, "100%"}, {"ok", true, "a+b c"}, {"x", true, "%41%4"},
      {"bad%zz", false, "def"}, {"bad", false, "def"},
  };
  for (const QueryCase& q : cases) {
    EXPECT_EQ(c.HasQuery(q.key), q.has) << q.key;
    EXPECT_EQ(c.Query(q.key, "def"), q.value) << q.key;
  }
  // The pair whose name has the bad escape is left out of the list altogether, so three pairs in
  // the text give two in the result.
  EXPECT_EQ(http::ParseQuery("a=%zz&%zz=b&c=%63"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "%zz"}, {"c", "c"}}));
}

TEST(CtxRequest, QueryValuesAreDecoded) {
  Ctx c;
  // "empty=" and the bare "flag" both count as present but read as the default. Of the two "dup"
  // pairs the first wins, and the blank element in "&&" does no harm. Splitting comes before
  // decoding, which is why "%3D%26" can yield "=&" without ending its value.
  Fill(c, "GET", "/?name=J%C3%BCrgen+M&plus=a%2Bb&empty=&flag&dup=1&dup=2&sp%20ace=k&&x=%3D%26");
  const QueryCase cases[] = {
      {"name", true, "J\xC3\xBCrgen M"}, {"plus", true, "a+b"}, {"empty", true, "def"}, {"flag", true, "def"},
      {"dup", true, "1"},                {"sp ace", true, "k"}, {"x", true, "=&"},      {"missing", false, "def"},
  };
  for (const QueryCase& q : cases) {
    EXPECT_EQ(c.HasQuery(q.key), q.has) << q.key;
    EXPECT_EQ(c.Query(q.key, "def"), q.value) << q.key;
  }
  auto pairs = http::ParseQuery("a=1&b=x+y");
  // The size has to be asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y"}));
}

TEST(CtxRequest, HeadersAreCaseInsensitive) {
  Ctx c;
  // The two spellings of X-Two are one header sent twice, and Get answers with the first value
  // received.
  Fill(c, "POST", "/", {{"Content-Type", "Application/JSON; charset=UTF-8"}, {"X-Two", "first"}, {"x-two", "second"}});
  EXPECT_EQ(c.Get("content-type"), "Application/JSON; charset=UTF-8");
  EXPECT_EQ(c.Get("X-TWO"), "first");
  EXPECT_EQ(c.Get("Absent"), "");
  // Get returns the value as it came, whereas ContentType cuts the parameters off and lowers the
  // case, so callers can compare it with a plain media type.
  EXPECT_EQ(c.ContentType(), "application/json");
}

TEST(CtxRequest, CookiesAreParsed) {
  Ctx c;
  // The cookies are spread over two headers whose names differ in case, and both are searched.
  // Surrounding quotes are removed, and so are the blanks around a name and its value, so " spaced
  // = 7 " is found as "spaced" with the value "7".
  Fill(c, "GET", "/",
       {{"Cookie", "access_token=abc.def.ghi; quoted=\"q v\";  spaced = 7 ;novalue; empty="},
        {"cookie", "second=header"}});
  EXPECT_EQ(c.Cookies("access_token"), "abc.def.ghi");
  EXPECT_EQ(c.Cookies("quoted"), "q v");
  EXPECT_EQ(c.Cookies("spaced"), "7");
  EXPECT_EQ(c.Cookies("empty"), "");
  // An element without '=' reads the same as an absent cookie, and so does one with an empty
  // value: all three give an empty string.
  EXPECT_EQ(c.Cookies("novalue"), "");
  EXPECT_EQ(c.Cookies("second"), "header");
  // Names are compared whole, so "access" must not match the start of "access_token".
  EXPECT_EQ(c.Cookies("access"), "");
}

TEST(CtxLocals, StoreReplaceAndTypedRead) {
  Ctx c;
  EXPECT_EQ(c.Local("langID"), nullptr);
  // The braces fix the stored type. A plain 3 would be stored as an int, and the typed read below
  // would then find nothing.
  c.Locals("langID", uint64_t{3});
  c.Locals("langID", uint64_t{5});
  ASSERT_NE(c.LocalAs<uint64_t>("langID"), nullptr);
  EXPECT_EQ(*c.LocalAs<uint64_t>("langID"), 5u);
  // A typed read needs the very type that was stored. Asking for int gives null although 5 would
  // fit, so there is no conversion between number types.
  EXPECT_EQ(c.LocalAs<int>("langID"), nullptr);
  c.Reset();
  EXPECT_EQ(c.Local("langID"), nullptr);
}

TEST(CtxAnswer, SetReplacesAppendAdds) {
  Ctx c;
  c.Append("Vary", "Origin");
  c.Append("vary", "Accept");
  // Set removes both earlier values whatever the case of their names, so two headers become one.
  // Append never replaces, which brings the count back to two below.
  c.Set("VARY", "Cookie");
  EXPECT_EQ(c.ResponseHeaders().size(), 1u);
  EXPECT_EQ(c.ResponseHeader("Vary"), "Cookie");
  c.Append("Vary", "Origin");
  EXPECT_EQ(c.ResponseHeaders().size(), 2u);
}

TEST(CtxAnswer, SendHelpersSetTypeAndBody) {
  Ctx c;
  // The send helpers return an http::Error that converts to true on failure, so a false result
  // means the answer was set.
  EXPECT_FALSE(c.SendString("plain"));
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.ResponseBody(), "plain");

  c.Reset();
  // The same type is set before SendString and before SendJSON to show the difference: SendString
  // fills in a type only when there is none, while SendJSON replaces the one it finds.
  c.Set("Content-Type", "text/html");
  EXPECT_FALSE(c.SendString("<p>"));
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "text/html") << "an explicit type stays";

  c.Reset();
  c.Set("Content-Type", "text/html");
  EXPECT_FALSE(c.SendJSON("{}"));
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "application/json; charset=utf-8");

  c.Reset();
  // A body is left here on purpose, so that the empty body checked below shows that Redirect
  // clears what was written before it.
  EXPECT_FALSE(c.SendString("stale"));
  EXPECT_FALSE(c.Redirect("/swagger/index.html"));
  EXPECT_EQ(c.StatusCode(), 302);
  EXPECT_EQ(c.ResponseHeader("Location"), "/swagger/index.html");
  EXPECT_EQ(c.ResponseBody(), "");
  // A second redirect on the same context replaces the status of the first, so 302 is only the
  // default.
  EXPECT_FALSE(c.Redirect("/moved", 301));
  EXPECT_EQ(c.StatusCode(), 301);
}

// The system clock counts from the start of 1970 in UTC, so the seconds can be used as its
// duration directly and the results do not depend on the local time zone.
std::chrono::system_clock::time_point at(int64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

TEST(CtxAnswer, HttpDateIsImfFixdate) {
  EXPECT_EQ(http::FormatHTTPDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::FormatHTTPDate(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

struct CookieCase {
  http::Cookie cookie;
  std::string header;  // empty: no header expected
};

TEST(CtxAnswer, SetCookieWritesAttributes) {
  http::Cookie full{.Name = "access_token",
                    .Value = "abc.def",
                    .Path = "/",
                    .Domain = "example.test",
                    .MaxAge = 900,
                    .Expires = at(784111777),
                    .Secure = true,
                    .HTTPOnly = true,
                    .SameSite = "lax"};
  // Attributes come in a fixed order, since whole header texts are compared. A negative MaxAge is
  // written as "Max-Age=0", which makes a browser drop the cookie. In "odd" the semicolon, quote
  // and backslash are taken out and the blank forces quotes, so the value becomes "a bcde" in
  // quotes, and the unknown SameSite is left out. An empty name or one with a blank yields no
  // header at all.
  const CookieCase cases[] = {
      {full,
       "access_token=abc.def; Path=/; Domain=example.test; Max-Age=900; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
       "Secure; HttpOnly; SameSite=Lax"},
      {{.Name = "gone", .Value = "", .Path = "/", .MaxAge = -1}, "gone=; Path=/; Max-Age=0"},
      {{.Name = "s", .Value = "v", .SameSite = "Strict"}, "s=v; SameSite=Strict"},
      {{.Name = "n", .Value = "v", .Secure = true, .SameSite = "NONE"}, "n=v; Secure; SameSite=None"},
      {{.Name = "odd", .Value = "a b;c\"d\\e", .SameSite = "sideways"}, "odd=\"a bcde\""},
      {{.Name = "bad name", .Value = "v"}, ""},
      {{.Name = "", .Value = "v"}, ""},
  };
  for (const CookieCase& cc : cases) {
    // Every row needs a fresh context because cookies add up, and a header from an earlier row
    // would hide that a bad name wrote none.
    Ctx c;
    c.SetCookie(cc.cookie);
    EXPECT_EQ(c.ResponseHeader("Set-Cookie"), cc.header) << cc.cookie.Name;
  }
  Ctx c;
  c.SetCookie({.Name = "a", .Value = "1"});
  c.SetCookie({.Name = "b", .Value = "2"});
  EXPECT_EQ(c.ResponseHeaders().size(), 2u) << "every cookie is a header of its own";
}

TEST(CtxAnswer, MimeTypesByExtension) {
  // Only the text after the last dot of the last path segment counts, without regard to case.
  // "x.js.map" is therefore typed by "map" and not by "js", and the dot in "dir.d/noext" gives no
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/STYLE.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.js.map", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"m.wasm", "application/wasm"},
      {"d.xml", "application/xml"},
      {"d.pdf", "application/pdf"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(http::MimeType(name), type) << name;
}

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from deleting each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("tm_http_sendfile_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "sub");
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before a test opens the file.
    std::ofstream(dir_ / "page.html") << "<h1>hi</h1>";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SendFileTest, SendsFileWithItsType) {
  Ctx c;
  EXPECT_FALSE(c.SendFile((dir_ / "page.html").string()));
  EXPECT_EQ(testhttp::BodyOf(c), "<h1>hi</h1>");
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(SendFileTest, MissingFileOrFolderIs404NamingIt) {
  // The three paths fail for different reasons: no such file, a file used as if it were a folder,
  // and a folder that does exist. A caller must see 404 for each of them.
  for (std::string path : {(dir_ / "absent.html").string(), (dir_ / "page.html" / "x").string(),
                           (dir_ / "sub").string()}) {
    Ctx c;
    http::Error err = c.SendFile(path);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(http::StatusOf(err), 404) << path;
    EXPECT_NE(err.Message().find(path), std::string::npos) << err.Message();
    EXPECT_EQ(c.ResponseBody(), "");
  }
  Ctx c;
  // The path appears in the message just as it was passed in, relative and with its leading "./".
  EXPECT_EQ(c.SendFile("./assets/none/index.html").Message(),
            "open ./assets/none/index.html: no such file or directory");
}

}  // namespace
