// Binding a body into the text fields of a record: the key matching rule, JSON nulls and values
// that are not texts; the body rules themselves are BodyTest's.
#include <gtest/gtest.h>

#include "TestCtx.hpp"
#include "http/Bind.hpp"
#include "http/Body.hpp"

namespace {

struct Login {
  std::string Email;
  std::string Password;
};

errors::Result<Login> bindLogin(std::string contentType, std::string body) {
  http::Ctx c;
  testhttp::Fill(c, "POST", "/login", {{"Content-Type", contentType}}, std::move(body));
  Login l{"unset", "unset"};
  if (errors::Error err = http::Bind(c, l, {{"email", &Login::Email}, {"password", &Login::Password}}))
    return errors::Fail(err);
  return l;
}

TEST(Bind, KeysMatchExactlyFirstThenWithoutCaseAndTheLaterWins) {
  struct Case {
    std::string type, body, email, password;
  } cases[] = {
      {"application/json", R"({"email":"a@b.test","password":"pw"})", "a@b.test", "pw"},
      {"application/json", R"({"EMAIL":"a@b.test","Password":"pw"})", "a@b.test", "pw"},
      {"application/json", R"({"Email":"first","email":"exact"})", "exact", ""},
      {"application/json", R"({"email":"exact","EMAIL":"later"})", "later", ""},
      {"application/json", R"({"email":null,"other":[1,{"x":2}],"more":5})", "", ""},  // null leaves it empty
      {"application/json", R"({"email":"x","email":null})", "x", ""},
      {"application/json", "null", "", ""},
      {"application/x-www-form-urlencoded", "password=a%2Bb+c&&EMAIL=x%40y.test&unknown=1&flag", "x@y.test", "a+b c"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=Email\r\n\r\nm@x.test\r\n--b\r\n"
       "Content-Disposition: form-data; name=password; filename=pw.txt\r\n\r\nfrom a file\r\n--b--",
       "m@x.test", ""},
  };
  for (const Case& c : cases) {
    auto l = bindLogin(c.type, c.body);
    ASSERT_TRUE(l.has_value()) << c.body << ": " << l.error().Message();
    EXPECT_EQ(l->Email, c.email) << c.body;
    EXPECT_EQ(l->Password, c.password) << c.body;
  }
}

TEST(Bind, AValueOfAKnownKeyThatIsNoTextFails) {
  for (const std::string body : {R"({"email":5})", R"({"password":true})", R"({"EMAIL":{"a":1}})", R"({"email":["x"]})"}) {
    auto l = bindLogin("application/json", body);
    ASSERT_FALSE(l.has_value()) << body;
    EXPECT_TRUE(errors::Is(l.error(), http::ErrInvalidBody)) << body;
  }
  // A body that cannot be read binds nothing, not even the fields before the fault.
  EXPECT_FALSE(bindLogin("application/x-www-form-urlencoded", "email=a&password=%zz").has_value());
}

}  // namespace
