// A code is read only by the library of its own domain: the HTTP status of an error and its
// MariaDB error number never come from a code of another domain, whatever its value.
#include <gtest/gtest.h>

#include <string>

#include "errors/Error.hpp"
#include "http/Ctx.hpp"
#include "sql/Pool.hpp"

namespace {

using errors::Domain;
using errors::Error;
using errors::WithCode;

struct DomainCase {
  const char* name;
  Error err;
  int status;       // http::StatusOf
  unsigned number;  // sql::ErrorNumber
};

class CodeDomain : public ::testing::TestWithParam<DomainCase> {};

TEST_P(CodeDomain, OnlyItsOwnDomainReadsACode) {
  const DomainCase& c = GetParam();
  EXPECT_EQ(http::StatusOf(c.err), c.status);
  EXPECT_EQ(sql::ErrorNumber(c.err), c.number);
}

const DomainCase kCases[] = {
    {"HttpStatus", http::NewError(404, "Not Found"), 404, 0},
    {"HttpCodeInMariaDbRange", WithCode(Domain::Http, 1062, "x"), 0, 0},
    {"MariaDbNumber", WithCode(Domain::MariaDb, 1062, "Error 1062 (23000): Duplicate entry"), 0, 1062},
    {"MariaDbNumberInHttpRange", WithCode(Domain::MariaDb, 404, "x"), 0, 404},
    {"SmtpReply", WithCode(Domain::Smtp, 550, "mailbox unavailable"), 0, 0},
    {"SmtpReplyInMariaDbRange", WithCode(Domain::Smtp, 2002, "x"), 0, 0},
    {"NoDomainInHttpRange", WithCode(Domain::None, 503, "x"), 0, 0},
    {"NoDomainInMariaDbRange", WithCode(Domain::None, 1062, "x"), 0, 0},
    {"WrappedMariaDbNumber", errors::Errorf("saving: {}", WithCode(Domain::MariaDb, 1062, "dup")), 0, 1062},
    {"WrappedSmtpReply", errors::Errorf("mail: {}", WithCode(Domain::Smtp, 550, "refused")), 0, 0},
    {"SmtpWrappingMariaDb",
     errors::Error::Make("mail", {WithCode(Domain::MariaDb, 1146, "no table")}, {Domain::Smtp, 451}), 0, 1146},
};

INSTANTIATE_TEST_SUITE_P(Codes, CodeDomain, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
