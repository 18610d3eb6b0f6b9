// Route stack: registration order, prefix filters, path normalisation, 404/405, error handling.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestCtx.hpp"
#include "http/App.hpp"

namespace {

using http::Ctx;
using http::Error;
using testhttp::Fill;

// Answers with its name as the body, so a test sees which entry served.
http::Handler answer(std::string name) {
  // The name is captured by copy because the handler is called long after answer has returned.
  return [name](Ctx& c) { return c.SendString(name); };
}

// Runs one request through the whole stack without a socket and returns only the body. A request
// that no entry serves yields the error JSON here, which is why tests of paths that must not match
// compare with EXPECT_NE.
std::string serve(http::App& app, std::string method, std::string target) {
  Ctx c;
  Fill(c, std::move(method), std::move(target));
  app.Handle(c);
  return c.ResponseBody();
}

TEST(RouterOrder, FirstMatchingEntryServesAndFiltersRunBefore) {
  http::App app;
  std::vector<std::string> seen;
  app.Use([&](Ctx& c) {
    seen.push_back("filter");
    return c.Next();
  });
  app.Get("/x", answer("first"));
  app.Get("/x", answer("second"));
  EXPECT_EQ(serve(app, "GET", "/x"), "first");
  // A single element shows that the filter ran once. The second route for the same path is not
  // reached, since the first one answers without calling Next.
  EXPECT_EQ(seen, std::vector<std::string>{"filter"});
}

// Position in the stack decides, not the kind of entry: the handler of /open answers before the
// guard is reached, while /closed lies behind the guard, which answers 401 and does not call Next.
TEST(RouterOrder, RouteRegisteredBeforeFilterIsNotFiltered) {
  http::App app;
  app.Get("/open", answer("open"));
  app.Use("/", [](Ctx& c) { return c.Status(401).SendString("guard"); });
  app.Get("/closed", answer("closed"));
  EXPECT_EQ(serve(app, "GET", "/open"), "open");
  EXPECT_EQ(serve(app, "GET", "/closed"), "guard");
}

TEST(RouterOrder, NextPassesOnToTheFollowingMatch) {
  http::App app;
  app.Get("/x", [](Ctx& c) {
    // A header set before Next stays on the answer that a later entry writes.
    c.Set("X-First", "1");
    return c.Next();
  });
  app.Get("/*", answer("catch-all"));
  Ctx c;
  Fill(c, "GET", "/x");
  app.Handle(c);
  EXPECT_EQ(c.ResponseBody(), "catch-all");
  EXPECT_EQ(c.ResponseHeader("X-First"), "1");
}

TEST(RouterOrder, FilterSeesTheErrorOfLaterEntries) {
  http::App app;
  Error seen;
  app.Use([&](Ctx& c) {
    // Next returns the error of whatever ran behind the filter. The filter hands the same error
    // on, so the error answer is still produced, with the status 409 the error carries.
    seen = c.Next();
    return seen;
  });
  app.Get("/x", [](Ctx&) { return http::NewError(409, "taken"); });
  Ctx c;
  Fill(c, "GET", "/x");
  app.Handle(c);
  EXPECT_EQ(seen.Message(), "taken");
  EXPECT_EQ(c.StatusCode(), 409);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"taken"})");
}

struct PrefixCase {
  std::string prefix;
  std::string path;
  bool covered;
};

class PrefixFilter : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixFilter, CoversItsSegmentsOnly) {
  const PrefixCase& pc = GetParam();
  http::App app;
  app.Use(pc.prefix, answer("filter"));
  // Catch-all routes for both methods stand behind the filter, so a path outside the prefix gives
  // the body "route" instead of an error and the two outcomes cannot be confused.
  app.Add("GET", "/*", answer("route"));
  app.Add("POST", "/*", answer("route"));
  EXPECT_EQ(serve(app, "GET", pc.path), pc.covered ? "filter" : "route") << pc.prefix << " vs " << pc.path;
  EXPECT_EQ(serve(app, "POST", pc.path), pc.covered ? "filter" : "route") << "filters cover every method";
}

// A prefix has to end at a segment boundary: "/api" covers "/api/v1/x" but not "/apix". Case and a
// trailing slash in the prefix make no difference, and both "/" and the empty prefix cover every
// path.
INSTANTIATE_TEST_SUITE_P(Table, PrefixFilter,
                         ::testing::Values(PrefixCase{"/api", "/api", true}, PrefixCase{"/api", "/api/", true},
                                           PrefixCase{"/api", "/api/v1/x", true}, PrefixCase{"/api", "/API/V1", true},
                                           PrefixCase{"/API/", "/api/x", true}, PrefixCase{"/api", "/apix", false},
                                           PrefixCase{"/api", "/ap", false}, PrefixCase{"/api", "/", false},
                                           PrefixCase{"/api/v1", "/api", false}, PrefixCase{"/", "/anything", true},
                                           PrefixCase{"", "/anything", true}));

TEST(RouterPaths, CaseAndTrailingSlashAreIgnored) {
  http::App app;
  app.Get("/health", answer("health"));
  app.Get("/Mixed/Case/", answer("mixed"));
  // The query is cut off before the path is compared, also when it follows a trailing slash, as in
  // "/health/?x=1".
  for (std::string p : {"/health", "/health/", "/HEALTH", "/Health/", "/health?x=1", "/health/?x=1"})
    EXPECT_EQ(serve(app, "GET", p), "health") << p;
  EXPECT_EQ(serve(app, "GET", "/mixed/case"), "mixed");
  EXPECT_NE(serve(app, "GET", "/healthz"), "health");
  EXPECT_NE(serve(app, "GET", "/health/x"), "health");
}

TEST(RouterPaths, WildcardCoversBaseAndBelow) {
  http::App app;
  app.Get("/files/*", answer("files"));
  EXPECT_EQ(serve(app, "GET", "/files"), "files");
  EXPECT_EQ(serve(app, "GET", "/files/"), "files");
  EXPECT_EQ(serve(app, "GET", "/files/a/b.txt"), "files");
  EXPECT_NE(serve(app, "GET", "/filesx"), "files");
}

TEST(RouterPaths, PercentEncodedPathMatchesDecoded) {
  http::App app;
  // Patterns are registered in decoded form. The request path has its percent escapes resolved
  // before the comparison, so "%20" meets the blank here.
  app.Get("/a b", answer("space"));
  EXPECT_EQ(serve(app, "GET", "/a%20b"), "space");
}

TEST(RouterPaths, GroupsJoinPrefixes) {
  http::App app;
  http::Group api = app.MakeGroup("/api/v1");
  http::Group pub = api.MakeGroup("/public");
  // Use without a path takes the prefix of its group, so the filter sits in front of the routes
  // below /api/v1/public.
  pub.Use([](Ctx& c) {
    c.Set("X-Public", "yes");
    return c.Next();
  });
  pub.Get("/ping", answer("ping"));
  // "/" inside a group stands for the group's prefix itself, so POST /api/v1 reaches this handler
  // without a trailing slash.
  api.Post("/", answer("api-root"));
  EXPECT_EQ(api.Prefix(), "/api/v1");
  EXPECT_EQ(pub.Prefix(), "/api/v1/public");

  Ctx c;
  Fill(c, "GET", "/api/v1/public/ping");
  app.Handle(c);
  EXPECT_EQ(c.ResponseBody(), "ping");
  EXPECT_EQ(c.ResponseHeader("X-Public"), "yes");
  EXPECT_EQ(serve(app, "POST", "/api/v1"), "api-root");
}

TEST(RouterMethods, HeadIsServedByGetRoutes) {
  http::App app;
  app.Get("/x", answer("get"));
  // The context still holds the body of the GET handler for a HEAD request. That the body stays
  // off the wire is checked over a socket in ServerTest.cpp.
  EXPECT_EQ(serve(app, "HEAD", "/x"), "get");
}

TEST(RouterMethods, NoRouteIs404) {
  http::App app;
  app.Get("/x", answer("x"));
  Ctx c;
  Fill(c, "GET", "/y");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 404);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"Not Found"})");
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  // ResponseHeader gives an empty string for a header that was not set. No method has a route for
  // /y, so there is nothing to list in Allow.
  EXPECT_EQ(c.ResponseHeader("Allow"), "");
}

TEST(RouterMethods, OtherMethodsRouteIs405WithAllowInRegistrationOrder) {
  http::App app;
  app.Post("/x", answer("post"));
  app.Use("/x", [](Ctx& c) { return c.Next(); });  // filters do not count for Allow
  app.Get("/x", answer("get"));
  app.Put("/x", answer("put"));
  app.Post("/x", answer("post again"));
  app.Get("/other", answer("other"));
  Ctx c;
  Fill(c, "DELETE", "/X/");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 405);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"Method Not Allowed"})");
  // Collected from the entries that match /x in their order: Post gives POST, Get gives GET and
  // HEAD, Put gives PUT. The second Post adds no duplicate, and /other does not match the path.
  EXPECT_EQ(c.ResponseHeader("Allow"), "POST, GET, HEAD, PUT");
}

TEST(RouterMethods, CatchAllGetMakesEveryOtherMethod405) {
  http::App app;
  app.Get("/health", answer("health"));
  app.Get("/*", answer("front end"));
  Ctx c;
  Fill(c, "POST", "/does-not-exist");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 405);
  EXPECT_EQ(c.ResponseHeader("Allow"), "GET, HEAD");
}

TEST(RouterMethods, MethodNamesAreCaseSensitiveOnTheWire) {
  http::App app;
  // Add takes the method name in lower case and still serves PATCH, while the method of a request
  // is compared as it was sent: "patch" on the wire is a different method and gets 405.
  app.Add("patch", "/x", answer("patch"));
  EXPECT_EQ(serve(app, "PATCH", "/x"), "patch");
  Ctx c;
  Fill(c, "patch", "/x");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 405);
}

TEST(RouterErrors, CustomErrorHandlerGetsTheError) {
  Error got;
  http::App app([&](Ctx& c, const Error& err) {
    got = err;
    // SendString returns an error value, which is false on success. The custom handler writes the
    // whole answer, so the default JSON body must not appear.
    EXPECT_FALSE(c.Status(599).SendString("custom"));
  });
  app.Get("/x", [](Ctx&) { return errors::New("plain failure"); });
  Ctx c;
  Fill(c, "GET", "/x");
  app.Handle(c);
  EXPECT_EQ(got.Message(), "plain failure");
  EXPECT_EQ(c.StatusCode(), 599);
  EXPECT_EQ(c.ResponseBody(), "custom");
}

TEST(RouterErrors, DefaultHandlerUsesOwnStatusOnlyOrElse500) {
  http::App app;
  app.Get("/framework", [](Ctx&) { return http::NewError(418, "short and stout"); });
  app.Get("/plain", [](Ctx&) { return errors::New("db <down> & \"out\""); });
  // Errorf puts the inner message into its own text, but the 404 stays with the inner error, so
  // the answer is a 500 with the text "context: inner".
  app.Get("/wrapped", [](Ctx&) { return errors::Errorf("context: {}", http::NewError(404, "inner")); });
  app.Get("/smtp", [](Ctx&) { return errors::WithCode(errors::Domain::Smtp, 550, "mailbox unavailable"); });
  // One context serves all four requests in turn, so Fill has to set up the next request before
  // each call of Handle.
  Ctx c;
  Fill(c, "GET", "/framework");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 418);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"short and stout"})");

  Fill(c, "GET", "/plain");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"db \u003cdown\u003e \u0026 \"out\""})");

  Fill(c, "GET", "/wrapped");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 500) << "the status is tested on the error itself, not on what it wraps";
  EXPECT_EQ(c.ResponseBody(), R"({"error":"context: inner"})");

  Fill(c, "GET", "/smtp");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 500) << "a mail server's reply code is not an HTTP status";
  EXPECT_EQ(c.ResponseBody(), R"({"error":"mailbox unavailable"})");
}

TEST(RouterErrors, ThrowingErrorHandlerFallsBackToDefault) {
  // The answer must come from the original error, the 404 of the unmatched path, and not from the
  // exception that the handler throws while reporting it.
  http::App app([](Ctx&, const Error&) { throw std::runtime_error("handler broke"); });
  Ctx c;
  Fill(c, "GET", "/nothing");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 404);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"Not Found"})");
}

TEST(RouterErrors, ThrowInHandlerBecomes500) {
  http::App app;
  // Three kinds of throw are told apart: a standard exception gives its what() text with 500, a
  // value of another type gives a fixed text with 500, and a thrown Error keeps its own status,
  // here 503.
  app.Get("/std", [](Ctx&) -> Error { throw std::runtime_error("boom"); });
  app.Get("/int", [](Ctx&) -> Error { throw 42; });
  app.Get("/error", [](Ctx&) -> Error { throw http::NewError(503, "thrown error value"); });
  Ctx c;
  Fill(c, "GET", "/std");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"boom"})");

  Fill(c, "GET", "/int");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"unknown exception"})");

  Fill(c, "GET", "/error");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 503);
}

TEST(RouterErrors, ThrowPropagatesThroughNextToARecoveryFilter) {
  http::App app;
  std::string recovered;
  app.Use([&](Ctx& c) -> Error {
    try {
      return c.Next();
    } catch (...) {
      // Takes no argument because it works on the exception being handled, so it has to be called
      // inside the catch block.
      Error e = http::CurrentExceptionError();
      recovered = e.Message();
      // Returning the error puts the request back on the ordinary error path, which turns it into
      // the 500 answer.
      return e;
    }
  });
  // Stands between the recovery filter and the route so that the exception has to unwind through
  // more than one call of Next.
  app.Use([](Ctx& c) { return c.Next(); });
  app.Get("/x", [](Ctx&) -> Error { throw std::logic_error("deep crash"); });
  Ctx c;
  Fill(c, "GET", "/x");
  app.Handle(c);
  EXPECT_EQ(recovered, "deep crash");
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"deep crash"})");
}

TEST(RouterErrors, ErrorAnswerKeepsHeadersSetBefore) {
  http::App app;
  // The error answer must add its status and body without clearing the headers. Browsers withhold
  // a cross-origin answer from scripts when this header is missing, error answers included.
  app.Use([](Ctx& c) {
    c.Set("Access-Control-Allow-Origin", "*");
    return c.Next();
  });
  Ctx c;
  Fill(c, "GET", "/missing");
  app.Handle(c);
  EXPECT_EQ(c.StatusCode(), 404);
  EXPECT_EQ(c.ResponseHeader("Access-Control-Allow-Origin"), "*");
}

TEST(RouterErrors, StatusOfIgnoresCodesOutsideHttpRange) {
  EXPECT_EQ(http::StatusOf(http::NewError(404, "x")), 404);
  // Codes such as 7 and 600 lie outside the HTTP range and give 0, the same result as an error
  // without a code or no error at all.
  EXPECT_EQ(http::StatusOf(http::NewError(7, "x")), 0);
  EXPECT_EQ(http::StatusOf(http::NewError(600, "x")), 0);
  EXPECT_EQ(http::StatusOf(errors::New("x")), 0);
  EXPECT_EQ(http::StatusOf(Error{}), 0);
}

}  // namespace

namespace {

// The entry a request ended at, as Route() names it after the whole stack ran.
std::string routeOf(http::App& app, std::string method, std::string target) {
  Ctx c;
  Fill(c, std::move(method), std::move(target));
  app.Handle(c);
  // The name is copied into a string while the context still exists, so the result does not depend
  // on its lifetime.
  return std::string(c.Route());
}

TEST(RouterRoute, NamesTheRegisteredPatternOfTheEntryThatAnswered) {
  http::App app;
  app.Use([](Ctx& c) { return c.Next(); });  // passes on: never named
  // Names are reported in normalised form: this pattern appears as "/health", whatever spelling
  // the request used.
  app.Get("/Health/", answer("health"));
  app.Use("/guarded", [](Ctx& c) { return c.Query("token") == "ok" ? c.Next() : c.Status(401).SendString("no"); });
  app.Get("/guarded/items", answer("items"));
  app.Get("/", answer("root"));
  http::Group api = app.MakeGroup("/api");
  api.Get("/things", answer("things"));
  api.Post("/things/*", answer("any thing"));
  // A folder without files passes on to the catch-all below it.
  app.Static("/files", "/nonexistent-folder-of-the-test");
  app.Get("/*", answer("front end"));
  struct Case {
    const char* method;
    const char* target;
    const char* route;
  } cases[] = {
      {"GET", "/health", "/health"},
      {"HEAD", "/HEALTH/?x=1", "/health"},
      {"GET", "/guarded/items?token=ok", "/guarded/items"},
      {"GET", "/guarded/items", "/guarded/*"},  // the filter answered
      {"GET", "/guarded/other?token=ok", "/*"},  // through the filter to the catch-all
      {"GET", "/", "/"},
      {"GET", "/api/things", "/api/things"},
      {"POST", "/api/things/7/parts", "/api/things/*"},
      {"GET", "/files/a.txt", "/*"},
      {"GET", "/no/such/page", "/*"},
      {"POST", "/no/such/page", ""},  // 405 at the end of the stack
      {"DELETE", "/api/things", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(routeOf(app, c.method, c.target), c.route) << c.method << " " << c.target;
}

TEST(RouterRoute, AFilterAnsweringAfterTheStackRanOutIsNotNamed) {
  http::App app;
  // Next returns an error when nothing behind the filter serves the path. The filter then replaces
  // that error with a page of its own, so the request ends without an error although no route
  // matched.
  app.Use([](Ctx& c) {
    Error err = c.Next();
    return err ? c.Status(404).SendString("own page") : err;
  });
  app.Get("/x", answer("x"));
  EXPECT_EQ(routeOf(app, "GET", "/x"), "/x");
  // The answer is the filter's, but no entry served the path: a raw path never becomes a name.
  EXPECT_EQ(routeOf(app, "GET", "/typo-4711"), "");
}

}  // namespace
