// The Responses API client against a scripted local peer: the request it sends, the answer text
// it reads, which failures it tries again and how long it waits, its time limit, and error texts
// without the key.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fetch/Fetch.hpp"
#include "openai/Responses.hpp"
#include "support/HttpPeer.hpp"
#include "support/LoopThread.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;

// Runs the client against a peer that answers from a script and checks what each side saw: the
// requests at the peer, the waits the client asked for and the reports its observer received.
// Fixture gathers these records and replaces sleeping with note-taking, so back-off tests finish
// quickly. Where a call has to run on a coroutine, createOnLoop starts it on a loop and blocks
// until it is done. Tests of body shapes skip the network and call ParseResponse directly.
constexpr const char* kKey = "sk-test-secret-key";
// The shared successful answer; tests that retry recognise it by its text, "done".
const std::string kCompleted =
    R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"done"}]}]})";

// The error body is the same for every code, so differences between cases come from the code and
// the added headers alone.
PeerAnswer status(int code, testsupport::HeaderList headers = {}) {
  PeerAnswer a = JsonAnswer(code, R"({"error":{"message":"try later","type":"server_error"}})");
  a.headers.insert(a.headers.end(), headers.begin(), headers.end());
  return a;
}

// A client of the peer whose waits are recorded instead of slept.
struct Fixture {
  explicit Fixture(HttpPeer::Script script) : peer(std::move(script)) {}
  openai::Client client(std::chrono::milliseconds timeout = openai::kTimeout,
                        std::chrono::milliseconds attemptTimeout = openai::kAttemptTimeout) {
    // The callbacks capture this, so the fixture must stay alive and in place for as long as the
    // client is used. The base URL ends in a slash, which must not be doubled: the peer is
    // expected to see /v1/responses.
    return openai::Client({.apiKey = kKey,
                           .baseURL = peer.URL() + "/v1/",
                           .timeout = timeout,
                           .attemptTimeout = attemptTimeout,
                           .sleep = [this](openai::Clock::duration d) {
                             // The empty Error returned after this tells the client that the wait
                             // ran its full course. A sleep that returns a real error ends the
                             // call instead, as StaysWithinItsTimeLimit shows.
                             waits.push_back(d);
                             return errors::Error{};
                           },
                           .observe = [this](const openai::CallReport& r) { reports.push_back(r); }});
  }
  HttpPeer peer;
  std::vector<openai::Clock::duration> waits;
  std::vector<openai::CallReport> reports;
};

// CreateResponse on a coroutine of a loop of its own.
errors::Result<openai::Response> createOnLoop(const openai::Client& client) {
  // Starting as a failure makes a call that never ran show up as an error.
  errors::Result<openai::Response> r = errors::Fail(errors::New("not run"));
  async::Event done;
  testsupport::LoopThread lt;
  // The work uses client, r and done by reference, so this function must not return before done is
  // set. The loop is declared last and is therefore destroyed before r and done.
  lt.spawn([&] { r = client.CreateResponse("m", "i"); }, [&] { done.Set(); });
  done.WaitUncancellable();
  return r;
}

TEST(Responses, SendsModelAndInputWithTheKeyAndReadsEveryOutputText) {
  // Only output_text parts that have a text count. The reasoning item, the refusal and the part
  // without text are passed over, and "<a>Hal", "lo</a>" and " & more" are joined with nothing
  // between them, even across messages.
  const std::string answer = R"({"id":"resp_9","status":"completed","output":[
      {"type":"reasoning","summary":[]},
      {"type":"message","content":[{"type":"output_text","text":"<a>Hal"},{"type":"refusal","refusal":"no"},
                                   {"type":"output_text","text":"lo</a>"}]},
      {"type":"message","content":[{"type":"output_text","text":" & more"},{"type":"output_text"}]}]})";
  Fixture f(testsupport::Sequence({JsonAnswer(200, answer)}));
  const std::string input = "Translate \"this\"\n\n<p>x & y</p> \xC5\xBC\n";
  auto r = f.client().CreateResponse("gpt-4.1-mini", input);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->id, "resp_9");
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->outputText, "<a>Hallo</a> & more");

  auto seen = f.peer.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  bj::value body = bj::parse(seen[0].body);
  // The body is parsed before comparing, so the way it escapes characters does not matter, but an
  // additional member would fail the test. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(body, (bj::object{{"model", "gpt-4.1-mini"}, {"input", input}}));
  EXPECT_TRUE(f.waits.empty());
}

TEST(Responses, AnswerBodies) {
  struct {
    const char* body;
    bool ok;
    const char* status;
    const char* text;
  } cases[] = {
      {R"({"status":"incomplete","output":[{"content":[{"type":"output_text","text":"part"}]}]})", true, "incomplete", "part"},
      {R"({"status":"failed","output":[]})", true, "failed", ""},
      {R"({"output":[{"content":[{"type":"output_text","text":"x"}]}]})", true, "", "x"},
      {R"({"status":"completed"})", true, "completed", ""},
      {R"({"status":"completed","output":null})", true, "completed", ""},
      {R"({"status":"completed","output":{"content":[]}})", false, "", ""},
      {R"({"status":"completed","output":[{"content":[{"type":"output_text","text":5}]}]})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {R"({"status":)", false, "", ""},
      {"", false, "", ""},
  };
  // A missing or null output reads as empty text, while an output of the wrong type is malformed.
  // The statuses "incomplete" and "failed" are no parse errors: they are handed to the caller,
  // with whatever text came along. A missing status reads as empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = openai::ParseResponse(c.body);
    // The two sides can differ either way, so the message asks for an error only when r holds one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(r.error(), openai::ErrMalformed));
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->outputText, c.text);
  }
}

TEST(Responses, UsageTokensAreReadWhenTheAnswerGivesThem) {
  struct {
    const char* usage;
    uint64_t input, output;
  } cases[] = {
      {R"("usage":{"input_tokens":120,"output_tokens":45,"total_tokens":165})", 120, 45},
      {R"("usage":{"input_tokens":7})", 7, 0},
      {R"("usage":{"input_tokens":-3,"output_tokens":"9"})", 0, 0},
      {R"("usage":null)", 0, 0},
      {R"("other":1)", 0, 0},
  };
  // Token counts are read leniently: a negative number, a string or a missing field gives 0, and
  // the answer itself still parses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    auto r = openai::ParseResponse(std::string(R"({"status":"completed","output":[],)") + c.usage + "}");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->inputTokens, c.input);
    EXPECT_EQ(r->outputTokens, c.output);
  }
}

// A caller with many calls in flight hears of refusals for load and of every asked wait, with the
// wait before the next attempt; other failures say nothing.
TEST(Responses, RefusalsForLoadAreToldWithTheirWait) {
  using ms = std::chrono::milliseconds;
  struct {
    const char* what;
    PeerAnswer first;
    std::vector<ms> told;  // exact when the answer asks; else a back-off, at most 500 ms
    bool exact;
  } cases[] = {
      {"429 asking a wait", status(429, {{"retry-after-ms", "700"}}), {ms(700)}, true},
      {"429 without an ask", status(429), {ms(500)}, false},
      {"503 asking a wait", status(503, {{"Retry-After", "2"}}), {ms(2000)}, true},
      {"503 without an ask", status(503), {}, true},
      {"400", status(400), {}, true},
  };
  // A 429 is told even when it asks for no wait, a 503 only when it names one, and a 400 not at
  // all. The success queued second serves the cases that are tried again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<openai::Clock::duration> told;
    HttpPeer peer(testsupport::Sequence({c.first, JsonAnswer(200, kCompleted)}));
    openai::Client client({.apiKey = kKey,
                           .baseURL = peer.URL() + "/v1",
                           .sleep = [](openai::Clock::duration) { return errors::Error{}; },
                           .refused = [&](openai::Clock::duration d) { told.push_back(d); }});
    (void)client.CreateResponse("m", "i");
    ASSERT_EQ(told.size(), c.told.size());
    for (size_t i = 0; i < told.size(); ++i) {
      if (c.exact) EXPECT_EQ(told[i], c.told[i]);
      else EXPECT_LE(told[i], c.told[i]);
    }
  }
}

// Two retries make three requests at most. Failing cases keep a 200 in reserve behind the last
// expected request: after 502, 500 and 599, a fourth attempt would reach it and turn the expected
// failure into a success.
TEST(Responses, RetriesConnectionFailuresAndPassingStatusesAtMostTwice) {
  struct {
    const char* what;
    std::vector<int> statuses;  // 0: the peer hangs up
    size_t requests;
    bool ok;
  } cases[] = {
      {"429 then success", {429, 200}, 2, true},
      {"408 then success", {408, 200}, 2, true},
      {"409 then success", {409, 200}, 2, true},
      {"500, 503, then success", {500, 503, 200}, 3, true},
      {"5xx three times", {502, 500, 599, 200}, 3, false},
      {"hang-up then success", {0, 200}, 2, true},
      {"hang-up three times", {0, 0, 0, 200}, 3, false},
      {"400 is final", {400, 200}, 1, false},
      {"401 is final", {401, 200}, 1, false},
      {"404 is final", {404, 200}, 1, false},
      {"422 is final", {422, 200}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PeerAnswer> answers;
    for (int s : c.statuses) answers.push_back(s == 0 ? PeerAnswer{.hangUp = true} : s == 200 ? JsonAnswer(200, kCompleted) : status(s));
    Fixture f(testsupport::Sequence(answers));
    auto r = f.client().CreateResponse("m", "i");
    EXPECT_EQ(f.peer.Count(), c.requests);
    // One wait comes before each retry and none after the final attempt, so three requests go with
    // two waits.
    EXPECT_EQ(f.waits.size(), c.requests - 1);
    // The observer hears of the call once, with its retries and its outcome.
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0].retries, static_cast<int>(c.requests) - 1);
    EXPECT_EQ(static_cast<bool>(f.reports[0].error), !c.ok);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->outputText, "done");
    } else if (c.statuses[0] == 0) {
      // Looking at the first status is enough, because no failing case mixes hang-ups with error
      // statuses.
      EXPECT_TRUE(errors::Is(r.error(), fetch::ErrConnection)) << r.error().Message();
    } else {
      EXPECT_TRUE(errors::Is(r.error(), openai::ErrStatus)) << r.error().Message();
      // The text must name the status of the last attempt made, which is 599 when 502, 500 and 599
      // came in turn.
      EXPECT_NE(r.error().Message().find(std::to_string(c.statuses[c.requests - 1])), std::string::npos);
    }
  }
}

TEST(Responses, WaitsBackOffOrAsTheAnswerAsks) {
  // An HTTP date has whole seconds and time passes before the client reads it, so a date 30
  // seconds ahead gives a somewhat shorter wait. The range of 20 to 31 seconds in the table allows
  // for that.
  auto future = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 30s);
  std::tm tm{};
  gmtime_r(&future, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  using ms = std::chrono::milliseconds;
  struct {
    const char* what;
    testsupport::HeaderList headers;
    ms low, high;  // the two waits, each within [low, high] and [2 low, 2 high] for the back-off
    bool backoff;
  } cases[] = {
      {"no header: back-off", {}, ms(375), ms(500), true},
      {"retry-after-ms", {{"retry-after-ms", "1500"}}, ms(1500), ms(1500), false},
      {"retry-after in seconds", {{"Retry-After", "2"}}, ms(2000), ms(2000), false},
      {"retry-after-ms wins", {{"retry-after-ms", "10"}, {"Retry-After", "9"}}, ms(10), ms(10), false},
      {"retry-after as a date", {{"Retry-After", date}}, ms(20000), ms(31000), false},
      {"too long an ask: back-off", {{"Retry-After", "61"}}, ms(375), ms(500), true},
      {"unreadable ask: back-off", {{"Retry-After", "soon"}}, ms(375), ms(500), true},
      {"zero ask: back-off", {{"retry-after-ms", "0"}}, ms(375), ms(500), true},
  };
  // Two 503 answers force two waits. An ask of about 30 seconds is followed, while 61 seconds,
  // zero or unreadable text falls back to the client's own back-off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(testsupport::Sequence({status(503, c.headers), status(503, c.headers), JsonAnswer(200, kCompleted)}));
    auto r = f.client().CreateResponse("m", "i");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(f.waits.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The back-off doubles: 375 to 500 ms for the first wait, 750 to 1000 ms for the second. A
      // wait the answer asked for does not grow, so its factor stays 1.
      int factor = c.backoff ? 1 << i : 1;
      EXPECT_GE(f.waits[i], c.low * factor) << i;
      EXPECT_LE(f.waits[i], c.high * factor) << i;
    }
  }
}

TEST(Responses, StaysWithinItsTimeLimit) {
  // A wait that would end past the limit is not begun.
  Fixture asksTooLong(testsupport::Sequence({status(429, {{"Retry-After", "5"}}), JsonAnswer(200, kCompleted)}));
  // The answer asks for 5 seconds but the whole call has only 1. It fails at once with the 429 as
  // its error, not with a timeout.
  auto r = asksTooLong.client(1s).CreateResponse("m", "i");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), openai::ErrStatus));
  EXPECT_EQ(asksTooLong.peer.Count(), 1u);
  EXPECT_TRUE(asksTooLong.waits.empty());

  // A peer that never answers ends the call at the limit, without another attempt.
  Fixture never([](const PeerRequest&) { return PeerAnswer{.hold = true}; });
  // The limit of 150 ms covers the call as a whole, so once it has passed no time is left for a
  // retry. The result is ErrTimeout, unlike the ErrStalled of an attempt that goes silent.
  r = never.client(150ms).CreateResponse("m", "i");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), fetch::ErrTimeout)) << r.error().Message();
  EXPECT_EQ(never.peer.Count(), 1u);

  // A wait cut short ends the call.
  HttpPeer busy(testsupport::Sequence({status(503), JsonAnswer(200, kCompleted)}));
  // This sleep reports a failure, as when the caller's deadline passes during the wait. Its text
  // must turn up in the final error, and the 200 behind the 503 must never be fetched.
  openai::Client cut({.apiKey = kKey, .baseURL = busy.URL(), .sleep = [](openai::Clock::duration) {
                        return errors::New("context deadline exceeded");
                      }});
  r = cut.CreateResponse("m", "i");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("retry given up: context deadline exceeded"), std::string::npos) << r.error().Message();
  EXPECT_EQ(busy.Count(), 1u);
}

// libcurl's low-speed limit averages over its last five seconds, so a silent attempt is given up
// some seconds after the limit; each case here takes that long.
TEST(Responses, AnAttemptThatGoesSilentIsGivenUpAndTriedAgainOnANewConnection) {
  Fixture f(testsupport::Sequence({PeerAnswer{.hold = true}, JsonAnswer(200, kCompleted)}));
  // Only the attempt gets the 1 second limit; the call keeps its default, which leaves time for a
  // second attempt.
  auto r = createOnLoop(f.client(openai::kTimeout, 1s));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->outputText, "done");
  EXPECT_EQ(f.peer.Count(), 2u);
  EXPECT_EQ(f.peer.Connections(), 2u) << "not again on the connection that went silent";
  EXPECT_EQ(f.waits.size(), 1u);
  f.peer.Release();

  // Out of attempts, the failure says what happened.
  Fixture silent([](const PeerRequest&) { return PeerAnswer{.hold = true}; });
  // With no retries allowed, the stall itself becomes the result of the call instead of leading to
  // another attempt.
  openai::Client once({.apiKey = kKey, .baseURL = silent.peer.URL(), .attemptTimeout = 1s, .maxRetries = 0});
  r = once.CreateResponse("m", "i");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), fetch::ErrStalled)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("stalled: nothing received for 1s"), std::string::npos) << r.error().Message();
  silent.peer.Release();
}

TEST(Responses, ErrorTextsNameTheCodeButNeverTheKey) {
  // The peer repeats the key in its message, as a service may do when it rejects one, so copying
  // that message into the error would give the key away.
  PeerAnswer refused = JsonAnswer(
      401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
               R"(","type":"invalid_request_error","code":"invalid_api_key"}})");
  Fixture f(testsupport::Sequence({refused}));
  auto r = f.client().CreateResponse("m", "i");
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Message();
  // The full text is compared: method, URL, status and the code field from the body, with nothing
  // from the body's message.
  EXPECT_EQ(text, "POST " + f.peer.URL() + "/v1/responses: error status 401 (invalid_api_key)");
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST(Responses, RetriesOnACoroutineSleepOnItsLoop) {
  HttpPeer peer(testsupport::Sequence({status(429, {{"retry-after-ms", "1"}}), JsonAnswer(200, kCompleted)}));
  // No sleep is passed in, so the client's own waiting is used here. The ask of 1 ms keeps it
  // short.
  auto r = createOnLoop(openai::Client({.apiKey = kKey, .baseURL = peer.URL()}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->outputText, "done");
  EXPECT_EQ(peer.Count(), 2u);
}

}  // namespace
