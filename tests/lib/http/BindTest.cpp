// Body binding by content type: JSON objects, URL-encoded and multipart forms, the key matching
// rule and the refusals.
#include <gtest/gtest.h>

#include "http/Bind.hpp"
#include "TestCtx.hpp"

namespace {

struct Login {
  std::string Email;
  std::string Password;
};

errors::Result<Login> bindLogin(std::string contentType, std::string body) {
  http::Ctx c;
  testhttp::Headers h;
  if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
  testhttp::Fill(c, "POST", "/login", h, std::move(body));
  Login l;
  if (errors::Error err = http::Bind(c, l, {{"email", &Login::Email}, {"password", &Login::Password}}))
    return errors::Fail(err);
  return l;
}

TEST(Bind, JsonKeysAndValues) {
  struct Case {
    std::string body;
    std::string email;
    std::string password;
  } cases[] = {
      {R"({"email":"a@b.test","password":"pw"})", "a@b.test", "pw"},
      {R"({"EMAIL":"a@b.test","Password":"pw"})", "a@b.test", "pw"},          // case-insensitive fallback
      {R"({"Email":"first","email":"exact"})", "exact", ""},                 // later occurrence wins
      {R"({"email":"exact","EMAIL":"later"})", "later", ""},
      {R"({"email":null,"other":[1,{"x":2}]})", "", ""},                      // unknown keys ignored
      {R"({"email":"\u003cb\u003e \u00e9 \ud83d\ude00"})", "<b> é 😀", ""},
      {"null", "", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    auto l = bindLogin("application/json; charset=utf-8", c.body);
    ASSERT_TRUE(l.has_value()) << c.body << ": " << l.error().Message();
    EXPECT_EQ(l->Email, c.email) << c.body;
    EXPECT_EQ(l->Password, c.password) << c.body;
  }
  auto vendor = bindLogin("application/vnd.api+json", R"({"email":"v"})");
  ASSERT_TRUE(vendor.has_value());
  EXPECT_EQ(vendor->Email, "v");
}

TEST(Bind, Refusals) {
  struct Case {
    std::string type;
    std::string body;
  } cases[] = {
      {"application/json", ""},
      {"application/json", "{"},
      {"application/json", "[]"},
      {"application/json", R"("text")"},
      {"application/json", R"({"email":5})"},
      {"application/json", R"({"password":true})"},
      {"application/json", R"({"email":{"a":1}})"},
      {"application/json", "{\"email\":\"\xff\"}"},        // invalid UTF-8
      {"application/json", "{\"email\":\"a\"} trailing"},
      {"text/plain", R"({"email":"a"})"},
      {"", R"({"email":"a"})"},
      {"application/x-www-form-urlencoded", "email=%zz"},
      {"application/x-www-form-urlencoded", "email=%4"},
      {"application/x-www-form-urlencoded", "email=%ff"},  // decodes to invalid UTF-8
      {"multipart/form-data", "--x\r\n\r\nv\r\n--x--"},     // no boundary parameter
      {"multipart/form-data; boundary=x", "no delimiter at all"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nunterminated"},
  };
  for (const Case& c : cases) EXPECT_FALSE(bindLogin(c.type, c.body).has_value()) << c.type << " | " << c.body;
}

TEST(Bind, UrlEncodedForm) {
  auto l = bindLogin("application/x-www-form-urlencoded", "password=a%2Bb+c&&EMAIL=x%40y.test&unknown=1&flag");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->Email, "x@y.test");
  EXPECT_EQ(l->Password, "a+b c");
}

TEST(Bind, MultipartForm) {
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"email\"\r\n"
      "\r\n"
      "m@example.test\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"; filename=\"pw.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "from a file, not a value\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"Password\"\r\n"
      "\r\n"
      "line one\r\nline two\r\n"
      "--XyZ--\r\n";
  auto l = bindLogin("multipart/form-data; boundary=\"XyZ\"", body);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->Email, "m@example.test");
  EXPECT_EQ(l->Password, "line one\r\nline two");
}

}  // namespace
