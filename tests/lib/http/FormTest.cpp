// Multipart form bodies: fields in order, file parts and nameless parts left out, quoted
// parameters, bare line feeds, and the malformed bodies that must fail.
#include <gtest/gtest.h>

#include "http/Form.hpp"
#include "http/Ctx.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(MultipartForm, FieldsInOrderWithoutFilesOrNamelessParts) {
  // The line break before a delimiter belongs to the delimiter and not to the value. The third
  // part therefore loses its last line break but keeps the inner ones, and its line starting with
  // "--" stays text because the boundary does not follow.
  const std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n"
      "\r\n"
      "Mug & <b>cup</b>\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"with \\\"quotes\\\"; and semicolon\"\r\n"
      "\r\n"
      "line one\r\nline two\r\n--not the boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=empty\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"other\"\r\n"
      "\r\n"
      "skipped\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data\r\n"
      "\r\n"
      "no name\r\n"
      "--XyZ--\r\n"
      "epilogue\r\n";
  auto fields = http::ParseMultipartForm(body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(fields.has_value()) << fields.error().Message();
  // Three of the six parts remain: the one with a file name, the attachment and the one without a
  // name are skipped without making the body fail. An empty value is still a field.
  EXPECT_EQ(*fields, (Fields{{"name", "Mug & <b>cup</b>"},
                             {"with \"quotes\"; and semicolon", "line one\r\nline two\r\n--not the boundary"},
                             {"empty", ""}}));
}

TEST(MultipartForm, QuotedBoundaryBareLineFeedsAndNoParts) {
  // A boundary with a blank can only be given in quotes. The media type and the parameter names
  // are matched without regard to case, the charset before the boundary is passed over, and the
  // closing delimiter needs no line break after it.
  auto lf = http::ParseMultipartForm("--a b\nContent-Disposition: form-data; name=k\n\nv\n--a b--",
                                     "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\"");
  ASSERT_TRUE(lf.has_value()) << lf.error().Message();
  EXPECT_EQ(*lf, (Fields{{"k", "v"}}));

  // A closing delimiter alone is a valid form with no fields, so the result is an empty list and
  // not an error.
  auto none = http::ParseMultipartForm("--b--\r\n", "multipart/form-data; boundary=b");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(MultipartForm, MalformedBodiesFail) {
  // This is one complete field without the closing delimiter. Alone it must fail as cut short, and
  // must not return the field read so far; with "--b--" added it is a whole body for the boundary
  // "b".
  const std::string part = "--b\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n";
  struct {
    const char* what;
    std::string body;
    // The 71 characters in the table are one more than the 70 that the multipart format allows for
    // a boundary.
    std::string contentType;
  } cases[] = {
      {"no boundary parameter", part + "--b--", "multipart/form-data"},
      {"empty boundary", part + "--b--", "multipart/form-data; boundary="},
      {"boundary too long", part + "--b--", "multipart/form-data; boundary=" + std::string(71, 'b')},
      {"another media type", part + "--b--", "multipart/mixed; boundary=b"},
      {"no delimiter at all", "just text", "multipart/form-data; boundary=b"},
      {"empty body", "", "multipart/form-data; boundary=b"},
      {"no closing delimiter", part, "multipart/form-data; boundary=b"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=k\r\n", "multipart/form-data; boundary=b"},
      {"header without a colon", "--b\r\nnonsense\r\n\r\nv\r\n--b--", "multipart/form-data; boundary=b"},
      {"text after a delimiter", "--bjunk\r\n\r\nv\r\n--b--", "multipart/form-data; boundary=b"},
  };
  for (const auto& c : cases) {
    auto r = http::ParseMultipartForm(c.body, c.contentType);
    EXPECT_FALSE(r.has_value()) << c.what;
  }
}

}  // namespace
