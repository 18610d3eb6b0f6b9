// One table of request bodies (content type and bytes) sent to every route that reads a body, on
// the real server and database: each case either binds the route's fields exactly as given, which
// the route's effect in the database shows, or is refused with the route's invalid-body answer and
// changes nothing. The verdict of a case is the same on every route.
#include <cctype>
#include <functional>

#include "api/AuthFixture.hpp"
#include "http/Body.hpp"
#include "text/Utf8.hpp"

namespace {

using namespace authtest;

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- writing fields in each body form ----

std::string jsonText(std::string_view s, bool asciiOnly) {
  // The view is consumed from the front, one byte per pass or one whole rune when non-ASCII text
  // is being escaped. With asciiOnly false, bytes from 0x80 up are copied as they are, so valid
  // UTF-8 stays valid UTF-8.
  std::string out = "\"";
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.front());
    // JSON does not allow a bare quote, backslash or control byte inside a string, so these are
    // escaped in both modes.
    if (b == '"' || b == '\\') {
      out += {'\\', static_cast<char>(b)};
    } else if (b < 0x20) {
      out += fmt::format("\\u{:04x}", b);
    } else if (b >= 0x80 && asciiOnly) {
      text::Rune r = text::DecodeRune(s);
      uint32_t cp = static_cast<uint32_t>(r.cp);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", cp);
      }
      // The whole rune is dropped here, and the continue skips the one-byte step below, which
      // would otherwise swallow the first byte of the next character.
      s.remove_prefix(r.width);
      continue;
    } else {
      out.push_back(static_cast<char>(b));
    }
    s.remove_prefix(1);
  }
  return out + "\"";
}

// Writes the pairs in the order given and keeps repeated names, which the duplicate-field case
// relies on. The text in more goes in raw before the closing brace, so it must bring its own
// leading comma, and it may be deliberately broken JSON.
std::string json(const Fields& fields, bool asciiOnly = false, const std::string& more = "") {
  std::string out = "{";
  // The opening brace already makes the size 1, so a comma is written from the second pair on.
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + jsonText(k, asciiOnly) + ":" + jsonText(v, asciiOnly);
  return out + more + "}";
}

// EveryByte turns even letters into %XX with capital hex digits. Browser keeps unreserved
// characters and the asterisk, writes a blank as + and uses small hex digits. OnlyWhatMust escapes
// just the four bytes that have a meaning in the format: %, &, = and +.
enum class Escaping { EveryByte, Browser, OnlyWhatMust };

std::string formText(std::string_view s, Escaping e) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which
  // the bytes of UTF-8 sequences would be where char is signed.
  for (unsigned char b : s) {
    bool unreserved = std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~';
    if (e == Escaping::Browser && b == ' ') {
      out.push_back('+');
    } else if ((e == Escaping::Browser && (unreserved || b == '*')) ||
               (e == Escaping::OnlyWhatMust && b != '%' && b != '&' && b != '=' && b != '+')) {
      out.push_back(static_cast<char>(b));
    } else {
      // The byte 0xC3 becomes %c3 in the Browser form and %C3 in the others, so the cases cover
      // both spellings of hex digits.
      out += e == Escaping::Browser ? fmt::format("%{:02x}", b) : fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// The joint goes between pairs only. Passing "&&" leaves an empty piece between each two fields,
// which the reader has to skip.
std::string form(const Fields& fields, Escaping e = Escaping::EveryByte, const std::string& joint = "&") {
  std::string out;
  // A written pair holds at least its equals sign, so an empty out reliably means that this is the
  // first pair.
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : joint) + formText(k, e) + "=" + formText(v, e);
  return out;
}

constexpr const char* kBoundary = "----trellanBoundary7MA4YWxk";

// The line break after the value belongs to the delimiter that follows, not to the value, so a
// reader must strip exactly that one. The name goes between the quotes unescaped and must
// therefore hold no quote or line break.
std::string part(const std::string& name, const std::string& value, const std::string& boundary = kBoundary) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The two extra dashes after the last boundary mark the end of the body. Refused cases are made by
// damaging this output, so they depend on its exact line breaks and delimiters.
std::string multipart(const Fields& fields, const std::string& boundary = kBoundary) {
  std::string out;
  for (const auto& [k, v] : fields) out += part(k, v, boundary);
  return out + "--" + boundary + "--\r\n";
}

// Replaces each occurrence, or just the first when all is false. The search resumes behind the
// inserted text, so a replacement that contains the searched text is not replaced again. The
// searched text must not be empty, as it would then match without end.
std::string replaced(std::string s, const std::string& from, const std::string& to, bool all = true) {
  for (size_t at = s.find(from); at != std::string::npos; at = all ? s.find(from, at + to.size()) : std::string::npos)
    s.replace(at, from.size(), to);
  return s;
}

// ---- the cases ----

struct BodyCase {
  std::string what;
  // Sent verbatim, with its capitals, quotes and parameters, as these are what some of the cases
  // are about.
  std::string type;  // empty: no Content-Type header
  // Builds the bytes from whatever fields the route's prepare returned, which is how one case
  // serves routes with different field names.
  std::function<std::string(const Fields&)> body;
  // True leads to the route's expectBound, false to a 400 with the route's refusal text and then
  // expectUntouched.
  bool binds;
};

const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJSON = "application/json";

std::vector<BodyCase> bodyCases() {
  // Holds characters that a boundary may contain but that a header parameter can carry only within
  // quotes, such as the blank, the slash and the equals sign. The blank is not last, because a
  // boundary may not end in one.
  const std::string specials = "b'()+_,-./:=? x";
  // Every name appears first with the value "decoy" and later with the real one, so a reader that
  // keeps the first value fails the route's check.
  auto decoyFirst = [](const Fields& f) {
    Fields out;
    for (const auto& [k, v] : f) out.emplace_back(k, "decoy");
    out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  // Goes exactly one over the limit: the loop includes http::kMaxBodyFields itself, so with two
  // route fields it adds the limit minus one notes, and the total is the limit plus one.
  auto many = [](const Fields& f) {
    std::string out = form(f);
    for (size_t i = f.size(); i <= http::kMaxBodyFields; ++i) out += "&note" + std::to_string(i) + "=x";
    return out;
  };
  return {
      // Bound as given.
      {"JSON", kJSON, [](const Fields& f) { return json(f); }, true},
      {"JSON with \\u escapes", "application/json; charset=utf-8", [](const Fields& f) { return json(f, true); }, true},
      {"JSON, type in capitals, quoted charset", "Application/JSON; Charset=\"UTF-8\"",
       [](const Fields& f) { return json(f); }, true},
      {"merge-patch+json", "application/merge-patch+json", [](const Fields& f) { return json(f); }, true},
      {"vendor +json with parameters", "application/vnd.trellan+json; version=2; charset=utf-8",
       [](const Fields& f) { return json(f); }, true},
      {"JSON, each field twice: the later wins", kJSON, [=](const Fields& f) { return json(decoyFirst(f)); }, true},
      {"URL-encoded, every byte escaped", kForm, [](const Fields& f) { return form(f); }, true},
      {"URL-encoded as browsers write it", "application/x-www-form-urlencoded; charset=UTF-8",
       [](const Fields& f) { return form(f, Escaping::Browser); }, true},
      {"URL-encoded, UTF-8 and blanks as they are, empty pieces", "Application/X-WWW-Form-Urlencoded",
       [](const Fields& f) { return "&&" + form(f, Escaping::OnlyWhatMust, "&&") + "&"; }, true},
      {"URL-encoded, each field twice: the later wins", kForm, [=](const Fields& f) { return form(decoyFirst(f)); }, true},
      {"multipart", kMultipart, [](const Fields& f) { return multipart(f); }, true},
      {"multipart: quoted boundary, preamble, padding, capitals, a file of the same name, epilogue",
       "Multipart/Form-Data; BOUNDARY=\"" + specials + "\"",
       [=](const Fields& f) {
         // Each field comes as two parts: a file part holding "decoy", then a plain part with the
         // real value, so taking a file's content for the field shows up as a wrong value. The
         // first delimiter carries trailing padding, and the second part's name is unquoted, which
         // works because the routes' field names are plain words.
         std::string out = "preamble\r\n";
         for (const auto& [k, v] : f)
           out += "--" + specials + " \t\r\nCONTENT-DISPOSITION: form-data; name=\"" + k + "\"; filename=\"" + k +
                  ".txt\"\r\nContent-Type: text/plain\r\n\r\ndecoy\r\n--" + specials +
                  "\r\ncontent-disposition: form-data; name=" + k + "\r\n\r\n" + v + "\r\n";
         return out + "--" + specials + "--\r\nepilogue";
       },
       true},

      // Refused, whatever else the body holds.
      {"URL-encoded, a malformed escape in another field", kForm, [](const Fields& f) { return form(f) + "&note=%zz"; }, false},
      {"URL-encoded, an escape cut short", kForm, [](const Fields& f) { return form(f) + "&note=%4"; }, false},
      {"URL-encoded, a bare percent", kForm, [](const Fields& f) { return form(f) + "&note=100%"; }, false},
      {"URL-encoded, an escape of invalid UTF-8", kForm, [](const Fields& f) { return form(f) + "&note=%ff"; }, false},
      {"URL-encoded, an overlong sequence", kForm, [](const Fields& f) { return form(f) + "&note=%C0%AF"; }, false},
      {"URL-encoded, invalid UTF-8 as it is", kForm, [](const Fields& f) { return form(f) + "&note=\xFF"; }, false},
      {"URL-encoded, a name of 257 bytes", kForm, [](const Fields& f) { return form(f) + "&" + std::string(257, 'n') + "=x"; }, false},
      {"URL-encoded, one field too many", kForm, many, false},
      {"multipart, line feeds only", kMultipart, [](const Fields& f) { return replaced(multipart(f), "\r\n", "\n"); }, false},
      {"multipart, headers ended by line feeds", kMultipart,
       [](const Fields& f) { return replaced(multipart(f), "\"\r\n\r\n", "\"\n\n", false); }, false},
      {"multipart, no closing delimiter", kMultipart,
       [](const Fields& f) { return replaced(multipart(f), std::string("--") + kBoundary + "--\r\n", ""); }, false},
      {"multipart, text after a delimiter", kMultipart,
       [](const Fields& f) { return replaced(multipart(f), std::string("--") + kBoundary + "\r\n", std::string("--") + kBoundary + "x\r\n", false); },
       false},
      {"multipart, invalid UTF-8 in another part", kMultipart,
       [](const Fields& f) { return part("note", "\xFF") + multipart(f); }, false},
      {"multipart, a part without a name", kMultipart,
       [](const Fields& f) { return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\nx\r\n" + multipart(f); },
       false},
      {"multipart without a boundary", "multipart/form-data", [](const Fields& f) { return multipart(f); }, false},
      {"multipart/mixed", std::string("multipart/mixed; boundary=") + kBoundary, [](const Fields& f) { return multipart(f); }, false},
      {"JSON, invalid UTF-8 in another member", kJSON, [](const Fields& f) { return json(f, false, ",\"note\":\"\xFF\""); }, false},
      {"JSON, a lone surrogate", kJSON, [](const Fields& f) { return json(f, false, ",\"note\":\"\\ud800\""); }, false},
      {"JSON, nested too deep", kJSON,
       [](const Fields& f) { return json(f, false, ",\"note\":" + std::string(40, '[') + std::string(40, ']')); }, false},
      {"JSON, a field of the route as a number", kJSON,
       [](const Fields& f) {
         // The first field becomes the number 5 and the others stay valid, so the wrong type is
         // the sole reason to refuse. For login this gives {"email":5,"password":...}; the substr
         // drops the opening brace of the second object. At least one field is needed.
         Fields rest(f.begin() + 1, f.end());
         return "{" + jsonText(f[0].first, false) + ":5" + (rest.empty() ? "}" : "," + json(rest).substr(1));
       },
       false},
      {"JSON, an array", kJSON, [](const Fields& f) { return "[" + json(f) + "]"; }, false},
      {"JSON, text after the object", kJSON, [](const Fields& f) { return json(f) + " x"; }, false},
      {"JSON, empty body", kJSON, [](const Fields&) { return std::string(); }, false},
      {"plain text", "text/plain", [](const Fields& f) { return json(f); }, false},
      {"no content type", "", [](const Fields& f) { return json(f); }, false},
      {"a type like JSON without +json", "application/jsonx", [](const Fields& f) { return json(f); }, false},
      {"JSON in another charset", "application/json; charset=iso-8859-1", [](const Fields& f) { return json(f); }, false},
      {"URL-encoded in another charset", "application/x-www-form-urlencoded; charset=iso-8859-1",
       [](const Fields& f) { return form(f); }, false},
      {"a parameter without a value", "application/json; charset", [](const Fields& f) { return json(f); }, false},
      {"a parameter given twice", "application/json; charset=utf-8; charset=utf-8", [](const Fields& f) { return json(f); }, false},
  };
}

// ---- the routes ----

class BodyBinding : public AuthApi {
 protected:
  struct Route {
    // Used in the trace of a failure to tell which route was being tested.
    std::string name;
    // Appended to kAuth. An empty path selects the product description route, for which send
    // builds the address with savePath and adds a token.
    std::string path;  // a form with {} for the case's number
    // Makes what a body binding the fields must find, and gives the fields.
    std::function<Fields(BodyBinding&, const std::string& value, int n)> prepare;
    // The answer and the database after a body that bound the fields as given.
    std::function<void(BodyBinding&, const Reply&, const std::string& value, int n)> expectBound;
    // The database as prepare left it.
    std::function<void(BodyBinding&, const std::string& value, int n)> expectUntouched;
    // A translation key, compared after tr. It stands last and has a default so that a route in
    // the table names it only when its answer differs, as refresh does.
    std::string refusal = "error.err_invalid_body";
  };

  // The text every route's field carries: what each body form must escape, and more.
  static std::string value(int n) {
    // The number makes the text unique to one case, which matters where it serves as a token and
    // is looked up by its digest. It mixes two-byte and four-byte UTF-8 with the separators and
    // escape characters of the body forms; for case 7 the middle reads "Co +7 = 100%".
    return "Zo\xC3\xAB & Co +" + std::to_string(n) + " = 100% \"q\" \\ \xF0\x9F\x98\x80 /?#;";
  }
  // An address made of the same characters, for the route that reads only an address.
  static std::string address(int n) { return "zo\xC3\xAB+" + std::to_string(n) + "&co=100%\"q\"#@body.test"; }

  // An active local customer without a password; token is the digest column to fill (with an
  // expiry in an hour) or empty.
  static uint64_t insertCustomer(const std::string& email, bool verified, const std::string& token = "",
                                 const std::string& raw = "") {
    // The column list, the value list and args grow together and must keep the same order, since
    // the placeholders are matched by position.
    std::string columns = "email, first_name, last_name, role, provider, is_active, email_verified, lang, created_at, updated_at";
    std::string values = "?, 'Ann', 'Lee', 'user', 'local', 1, ?, 'en', NOW(), NOW()";
    std::vector<sql::Value> args = {email, int64_t{verified}};
    if (!token.empty()) {
      // The name becomes part of the SQL text, so it must be a fixed prefix: "password_reset"
      // fills password_reset_token and password_reset_expires.
      columns += ", " + token + "_token, " + token + "_expires";
      values += ", ?, NOW() + INTERVAL 1 HOUR";
      // The table gets the digest, while the request carries the raw text. A body that changes
      // even one byte of the token therefore finds no row.
      args.emplace_back(authService::hashToken(raw));
    }
    auto r = db::DB->Exec("INSERT INTO kelmo_customers (" + columns + ") VALUES (" + values + ")", args);
    // The message is evaluated only if the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->lastInsertId : 0;
  }
  // A NULL column reads as the word null, which keeps it apart from an empty string. The column
  // name is pasted into the query and must be a literal from this test.
  static std::string field(const std::string& column, const std::string& email) {
    return text("SELECT IFNULL(" + column + ", 'null') AS v FROM kelmo_customers WHERE email = ?", {email});
  }
  static std::string email(const std::string& route, int n) { return route + "-" + std::to_string(n) + "@body.test"; }

  static std::string savePath(int n) {
    // Each case writes to a product of its own, 1000 plus its number, and savedName looks under
    // the same id.
    return fmt::format("/api/v1/restricted/product-description/save-product-description?productID={}&productShopID=1&productLangID=1",
                       1000 + n);
  }
  static std::string savedName(int n) {
    // MAX without grouping yields one row even when nothing matches, and its NULL then becomes "no
    // row". A missing product thus reads as plain text that no case sends as a name.
    return text("SELECT IFNULL(MAX(name), 'no row') AS v FROM ps_product_lang WHERE id_product = ?", {uint64_t(1000 + n)});
  }

  static std::vector<Route> routes() {
    // Shared by the routes that answer with a session. The lambdas that use it capture by value
    // because they outlive this function.
    auto signInAnswer = [](const Reply& r, int status) {
      EXPECT_EQ(r.status, status) << r.body;
      boost::system::error_code ec;
      // With an error code the parser does not throw, so a body that is not JSON becomes a failed
      // check that shows the body.
      bj::value v = bj::parse(r.body, ec);
      EXPECT_TRUE(!ec && v.is_object() && v.as_object().contains("access_token")) << r.body;
    };
    return {
        {"login", "/login",
         [](BodyBinding&, const std::string& v, int n) {
           // The case's text is the account's password, so a successful sign-in proves that it
           // arrived unchanged. The address is taken from the account that was made, not built
           // here.
           Account a = makeCustomer("login-" + std::to_string(n), true, true, "local", v);
           return Fields{{"email", a.email}, {"password", v}};
         },
         [=](BodyBinding&, const Reply& r, const std::string&, int) { signInAnswer(r, 200); },
         [](BodyBinding&, const std::string&, int n) {
           // The dash before the wildcard keeps case 1 from also matching the accounts of case 12.
           EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email LIKE ? AND last_login_at IS NOT NULL",
                           {"login-" + std::to_string(n) + "-%"}),
                     0);
         }},
        {"register", "/register",
         [](BodyBinding&, const std::string& v, int n) {
           // The awkward text goes into both names, which are stored readable and can be compared
           // directly. The passwords are plain and equal so that nothing but the body can cause a
           // refusal.
           return Fields{{"first_name", v}, {"last_name", v}, {"email", email("register", n)},
                         {"password", "Secret-Pass-1"}, {"confirm_password", "Secret-Pass-1"}};
         },
         [](BodyBinding&, const Reply& r, const std::string& v, int n) {
           EXPECT_EQ(r.status, 201) << r.body;
           EXPECT_EQ(field("first_name", email("register", n)), v);
           EXPECT_EQ(field("last_name", email("register", n)), v);
         },
         [](BodyBinding&, const std::string&, int n) {
           EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {email("register", n)}), 0);
         }},
        {"complete-registration", "/complete-registration",
         [](BodyBinding&, const std::string& v, int n) {
           // Starts unverified, so that email_verified going from 0 to 1 shows that the token was
           // bound.
           insertCustomer(email("complete", n), false, "email_verification", v);
           return Fields{{"token", v}};
         },
         [=](BodyBinding&, const Reply& r, const std::string&, int n) {
           signInAnswer(r, 201);
           EXPECT_EQ(field("email_verified", email("complete", n)), "1");
         },
         [](BodyBinding&, const std::string&, int n) { EXPECT_EQ(field("email_verified", email("complete", n)), "0"); }},
        {"forgot-password", "/forgot-password",
         [](BodyBinding&, const std::string&, int n) {
           // The account must exist beforehand, as the effect checked is a reset token appearing
           // on its row, found by the same address.
           insertCustomer(address(n), true);
           return Fields{{"email", address(n)}};
         },
         [](BodyBinding&, const Reply& r, const std::string&, int n) {
           EXPECT_EQ(r.status, 200) << r.body;
           EXPECT_NE(field("password_reset_token", address(n)), "");
         },
         [](BodyBinding&, const std::string&, int n) { EXPECT_EQ(field("password_reset_token", address(n)), ""); }},
        {"reset-password", "/reset-password",
         [](BodyBinding&, const std::string& v, int n) {
           insertCustomer(email("reset", n), true, "password_reset", v);
           return Fields{{"token", v}, {"password", "Secret-Pass-2"}};
         },
         [](BodyBinding&, const Reply& r, const std::string&, int n) {
           EXPECT_EQ(r.status, 200) << r.body;
           EXPECT_EQ(field("password_reset_token", email("reset", n)), "");
           // The second field is checked through the stored password hash, so both the token and
           // the new password must have been bound.
           EXPECT_TRUE(authService::checkPassword("Secret-Pass-2", field("password", email("reset", n))));
         },
         [](BodyBinding&, const std::string& v, int n) {
           // The digest must still be the one that prepare stored; a used token would have been
           // cleared.
           EXPECT_EQ(field("password_reset_token", email("reset", n)), authService::hashToken(v));
         }},
        {"refresh", "/refresh",
         [](BodyBinding&, const std::string& v, int n) {
           // The customer is inserted while the arguments are built, and its id ties the token row
           // to an existing account.
           auto r = db::DB->Exec("INSERT INTO kelmo_refresh_tokens (customer_id, token_hash, expires_at, created_at) "
                                 "VALUES (?, ?, NOW() + INTERVAL 1 HOUR, NOW())",
                                 {insertCustomer(email("refresh", n), true), authService::hashToken(v)});
           EXPECT_TRUE(r.has_value()) << r.error().Message();
           return Fields{{"refresh_token", v}};
         },
         [=](BodyBinding&, const Reply& r, const std::string& v, int) {
           signInAnswer(r, 200);
           // The row of the token that was sent must be gone after use, while a refused body must
           // leave it in place.
           EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?", {authService::hashToken(v)}), 0);
         },
         [](BodyBinding&, const std::string& v, int) {
           EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?", {authService::hashToken(v)}), 1);
         },
         "error.err_refresh_token_required"},
        {"save-product-description", "",
         [](BodyBinding&, const std::string& v, int) { return Fields{{"name", v}}; },
         [](BodyBinding&, const Reply& r, const std::string& v, int n) {
           EXPECT_EQ(r.status, 200) << r.body;
           EXPECT_EQ(savedName(n), v);
         },
         [](BodyBinding&, const std::string&, int n) { EXPECT_EQ(savedName(n), "no row"); }},
    };
  }

  Reply send(const Route& route, const BodyCase& c, const std::string& body, int n) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty type sends no header at all, which is a different case from sending an empty one.
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    if (route.path.empty()) {
      headers.emplace_back("Authorization", "Bearer " + editorToken());
      return client().Do("POST", savePath(n), headers, body);
    }
    return client().Do("POST", std::string(kAuth) + route.path, headers, body);
  }

  std::string editorToken() {
    // Signs in on first use and keeps the token, so the product cases share one editor account
    // instead of making one each.
    if (editor_.empty()) editor_ = signIn(makeCustomer("editor")).first;
    return editor_;
  }
  // Static because GoogleTest builds a new fixture object for each test, and a plain member would
  // lose the token between them.
  static inline std::string editor_;
};

TEST_F(BodyBinding, EveryBodyTakingRouteGivesEveryCaseTheSameVerdict) {
  // Runs on across routes and is never reset, so each pairing of route and case has its own rows,
  // and leftovers of one cannot satisfy or spoil the checks of another.
  int n = 0;
  for (const Route& route : routes()) {
    for (const BodyCase& c : bodyCases()) {
      SCOPED_TRACE(route.name + ": " + c.what);
      ++n;
      std::string v = value(n);
      // Must come before the body is built: it creates the rows the request needs, and some field
      // values, such as the login address, are known only afterwards.
      Fields fields = route.prepare(*this, v, n);
      Reply r = send(route, c, c.body(fields), n);
      if (c.binds) {
        route.expectBound(*this, r, v, n);
      } else {
        // The status and message alone would not show that nothing was written, so the database is
        // checked as well. These checks do not stop the loop, so one run reports every failing
        // pair.
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(errorOf(r), tr(route.refusal));
        route.expectUntouched(*this, v, n);
      }
    }
  }
}

}  // namespace
