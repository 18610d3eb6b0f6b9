// Error values: identity through wrapping, formatting, codes.
#include <gtest/gtest.h>

#include "errors/Error.hpp"

namespace {

using errors::Errorf;
using errors::Is;
using errors::New;

// A null error matches another null error but no real one, and its message can be read without a
// check.
TEST(Error, NullIsSuccess) {
  errors::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(Is(ok, errors::Error{}));
  EXPECT_FALSE(Is(ok, New("x")));
}

// Errors match by identity, not by text, so code that tests for a certain error must share one
// object and not call New again.
TEST(Error, SameTextIsNotSameError) {
  auto a = New("token has expired");
  auto b = New("token has expired");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
}

// Errorf puts an error argument's message into the text and also keeps the error itself, which
// lets Is find base two levels down. Other arguments, such as 42, are only formatted.
TEST(Error, WrappingKeepsIdentityAtAnyDepth) {
  auto base = New("token has expired");
  auto other = New("other");
  auto once = Errorf("failed to refresh: {}", base);
  auto twice = Errorf("request: {} ({})", once, 42);
  EXPECT_EQ(twice.Message(), "request: failed to refresh: token has expired (42)");
  EXPECT_TRUE(Is(twice, base));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(twice, other));
  EXPECT_FALSE(Is(base, twice));  // wrapping is one-way
}

// Each error argument is kept, so Is has to search a tree and not a single chain.
TEST(Error, WrapperOfSeveralMatchesEach) {
  auto a = New("a");
  auto b = New("b");
  auto both = Errorf("{} and {}", a, b);
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

// Code() does not look into wrapped errors: adding context with Errorf gives a default code even
// though the coded error is still inside.
TEST(Error, CodeBelongsToTheOutermostErrorOnly) {
  auto coded = errors::WithCode(errors::Domain::Smtp, 550, "mailbox unavailable");
  EXPECT_EQ(coded.Code(), (errors::Code{errors::Domain::Smtp, 550}));
  EXPECT_EQ(coded.Message(), "mailbox unavailable");
  EXPECT_EQ(Errorf("wrapped: {}", coded).Code(), errors::Code{});
  EXPECT_EQ(New("plain").Code(), errors::Code{});
  EXPECT_EQ(errors::Error{}.Code(), errors::Code{});
}

// For 4 the lambda returns the plain value 2, for 3 it returns Fail. The ASSERT stops the test
// before error() is read from a result that holds a value.
TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> errors::Result<int> {
    if (v % 2) return errors::Fail(New("odd"));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd");
}

}  // namespace
