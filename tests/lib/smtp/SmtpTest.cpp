// The SMTP client against real servers (the aiosmtpd peers): plain and STARTTLS sessions, PLAIN
// credentials and where they may go, servers without AUTH, refused input and time limits; on a
// coroutine, exchanges that wait hold no thread, and a shutdown's drain cuts them short.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "async/Async.hpp"
#include "smtp/Client.hpp"
#include "smtp/Mime.hpp"
#include "support/LoopThread.hpp"
#include "support/Mailbox.hpp"
#include "support/SilentServer.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopThread;
using testsupport::SmtpPeers;
using testsupport::UniqueAddress;

// Sends mail through smtp::SendMail to the peers described by the environment, then asks those
// peers what arrived, so a test can check both the returned error and the server's own record of
// mails and login attempts. The helpers build Options for one peer; a test changes the field it is
// about and sends. Recipients that are looked up afterwards come from UniqueAddress, so mail of
// another test is not counted. Tests about waiting send from coroutines through sendOn and read
// the result only after its Event is set. The address and text tests call their functions directly
// and need no server.
class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = SmtpPeers::FromEnv();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test sees an unset
    // peers_.
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    peers_ = *p;
  }
  // The session has no TLS; credentials may still go out because the host is a loopback address.
  // CredentialsNeverTravelInClearToAnotherHost covers the opposite case.
  smtp::Options authPeer(std::string user, std::string password) const {
    smtp::Options o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(peers_.AuthPort);
    o.auth = smtp::PlainAuth{"", std::move(user), std::move(password)};
    return o;
  }
  smtp::Options tlsPeer() const {
    smtp::Options o;
    o.host = "localhost";
    o.port = static_cast<uint16_t>(peers_.TLSPort);
    o.auth = smtp::PlainAuth{"", peers_.User, peers_.Password};
    o.caFile = peers_.CAFile;
    return o;
  }
  SmtpPeers peers_;
};

// Mixes a bare LF with CR LF, has lines that start with one and with two dots, and ends without a
// line break, so one delivery exercises both line-end repair and dot stuffing.
const std::string kMessage = "Subject: test\r\n\r\nfirst line\n.starts with a dot\r\n..two dots\nlast";

TEST_F(Smtp, PlainSessionWithCredentialsDeliversTheMessage) {
  std::string to = UniqueAddress("plain");
  // SendMail returns an error that tests true on failure, so false here means the server took the
  // message.
  ASSERT_FALSE(smtp::SendMail(authPeer(peers_.User, peers_.Password), "sender@example.test", {to}, kMessage));
  auto mails = peers_.MailsTo("auth", to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].From, "sender@example.test");
  EXPECT_EQ(mails[0].To, std::vector<std::string>{to});
  EXPECT_EQ(mails[0].Login, peers_.User);
  EXPECT_FALSE(mails[0].TLS);
  // Dots unstuffed again by the server, every line ending in CR LF.
  EXPECT_EQ(mails[0].Data, "Subject: test\r\n\r\nfirst line\r\n.starts with a dot\r\n..two dots\r\nlast\r\n");
  // kMessage is pure ASCII, so the parameter is sent whatever the content.
  EXPECT_EQ(mails[0].MailOptions, (std::vector<std::string>{"BODY=8BITMIME"}));
}

TEST_F(Smtp, RefusedLoginCarriesTheReplyCode) {
  std::string to = UniqueAddress("refused");
  // A user name of its own makes the attempt count below belong to this test alone.
  std::string user = UniqueAddress("user");
  errors::Error err = smtp::SendMail(authPeer(user, "wrong"), "sender@example.test", {to}, kMessage);
  ASSERT_TRUE(err);
  EXPECT_EQ(smtp::ReplyCode(err), 535) << err.Message();
  EXPECT_TRUE(peers_.MailsTo("auth", to).empty());
  auto attempts = peers_.AuthAttempts("auth", user);
  // Exactly one attempt: a refused login is not tried again.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].Mechanism, "PLAIN");
  EXPECT_FALSE(attempts[0].Ok);
}

TEST_F(Smtp, EmptyUserNameStillAuthenticates) {
  std::string to = UniqueAddress("empty-user");
  // An empty name cannot be made unique, so the peer's count is compared before and after.
  size_t before = peers_.AuthAttempts("auth", "").size();
  // auth is set here although both strings are empty, which differs from leaving it out: the 535
  // shows that the login was really sent.
  errors::Error err = smtp::SendMail(authPeer("", ""), "sender@example.test", {to}, kMessage);
  EXPECT_EQ(smtp::ReplyCode(err), 535) << err.Message();
  EXPECT_EQ(peers_.AuthAttempts("auth", "").size(), before + 1);
}

TEST_F(Smtp, StartTlsWhenOfferedAndCertificateChecked) {
  std::string to = UniqueAddress("tls");
  ASSERT_FALSE(smtp::SendMail(tlsPeer(), "sender@example.test", {to}, kMessage));
  auto mails = peers_.MailsTo("tls", to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].TLS);
  EXPECT_EQ(mails[0].Login, peers_.User);

  // A certificate nobody vouches for, or one for another name, ends the exchange in the handshake.
  struct Case {
    const char* what;
    std::string host;
    std::string caFile;
  } failing[] = {{"untrusted", "localhost", ""}, {"other name", "127.0.0.1", peers_.CAFile}};
  // Without a CA file the default paths apply, which must not hold the peer's certificate.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // Each case departs from the options that worked above in one respect: the first drops the CA
  // file and keeps the name, the second keeps the CA file and changes the name.
  for (const Case& c : failing) {
    smtp::Options o = tlsPeer();
    o.host = c.host;
    o.caFile = c.caFile;
    std::string rcpt = UniqueAddress("tls-refused");
    errors::Error err = smtp::SendMail(o, "sender@example.test", {rcpt}, kMessage);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Message().find("tls: failed to verify certificate"), std::string::npos) << c.what << ": " << err.Message();
    EXPECT_TRUE(peers_.MailsTo("tls", rcpt).empty()) << c.what;
  }
}

TEST_F(Smtp, ExtensionsWithoutAuthFailWhenCredentialsAreGiven) {
  smtp::Options o = authPeer(peers_.User, peers_.Password);
  // Only the port changes, so credentials are still set when the peer turns out to offer no AUTH.
  o.port = static_cast<uint16_t>(peers_.NoAuthPort);
  std::string to = UniqueAddress("noauth");
  errors::Error err = smtp::SendMail(o, "sender@example.test", {to}, kMessage);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "smtp: server doesn't support AUTH");
  EXPECT_TRUE(peers_.MailsTo("noauth", to).empty());

  // The same peer accepts the mail once no credentials are asked for, so the failure came from
  // them. The final count of 1 also confirms that the first call delivered nothing.
  o.auth.reset();
  EXPECT_FALSE(smtp::SendMail(o, "sender@example.test", {to}, kMessage));
  EXPECT_EQ(peers_.MailsTo("noauth", to).size(), 1u);
}

// A local IPv4 address that is not a loopback one, or empty.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free, so returning early leaks nothing.
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  // The loop ends at the first address found instead of returning, so that freeifaddrs below is
  // reached on every path.
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is tested before its family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(Smtp, CredentialsNeverTravelInClearToAnotherHost) {
  std::string address = nonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  // Relays to the same AUTH peer from a non-loopback address. The server is unchanged; only the
  // host the client sees differs.
  testsupport::TcpForwarder forwarder(peers_.AuthPort, address.c_str());
  forwarder.Listen();
  // The user name is unique, so an empty list of attempts below proves that this login never
  // reached the server.
  smtp::Options o = authPeer(UniqueAddress("clear"), peers_.Password);
  o.host = address;
  o.port = static_cast<uint16_t>(forwarder.Port());
  std::string to = UniqueAddress("clear-to");
  errors::Error err = smtp::SendMail(o, "sender@example.test", {to}, kMessage);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unencrypted connection");
  EXPECT_TRUE(peers_.AuthAttempts("auth", o.auth->username).empty());
  EXPECT_TRUE(peers_.MailsTo("auth", to).empty());
}

TEST_F(Smtp, LineBreaksInTheEnvelopeAreRefusedBeforeConnecting) {
  // Nothing listens on the port of a closed socket: a connection attempt would fail differently.
  smtp::Options o = authPeer(peers_.User, peers_.Password);
  o.port = 1;
  // Covers CR LF followed by a further command, a bare LF, and a bare CR in the sender: either
  // character alone is enough for refusal, in either address.
  for (auto [from, to] : {std::pair<std::string, std::string>{"a@b.test", "x@y.test\r\nRCPT TO:<z@y.test>"},
                          {"a@b.test", "x@y.test\nDATA"}, {"a@b.test\r", "x@y.test"}}) {
    EXPECT_EQ(smtp::SendMail(o, from, {to}, kMessage), smtp::ErrLineBreak) << to;
  }
}

// An address that would put an SMTP parameter (or more) after itself in MAIL FROM or RCPT TO is
// refused before any connection is made (port 1 listens nowhere).
TEST_F(Smtp, AnAddressCarryingMoreThanItselfIsNeverSent) {
  smtp::Options o = authPeer(peers_.User, peers_.Password);
  o.port = 1;
  // Tab, control bytes, DEL and a UTF-8 no-break space (C2 A0) count as well as blanks and angle
  // brackets, and so does an empty address. These give ErrBadAddress, while CR and LF in the test
  // above give ErrLineBreak.
  for (const char* to : {"x@y.test> NOTIFY=NEVER", "x@y.test NOTIFY=NEVER", "<x@y.test>", "x@y.test\t", "x@y\x01.test",
                         "x@y.test\x7f", "x@y.test\xc2\xa0", ""}) {
    EXPECT_EQ(smtp::SendMail(o, "a@b.test", {to}, kMessage), smtp::ErrBadAddress) << to;
  }
  // The sender is held to the same rule as the recipients.
  EXPECT_EQ(smtp::SendMail(o, "a@b.test> RET=FULL", {"x@y.test"}, kMessage), smtp::ErrBadAddress);
}

TEST(SmtpAddress, ValidAddress) {
  // Letters outside ASCII are allowed (C5 82 is one), but not control characters or blanks there.
  // The last three rows mark the border: U+0080 and U+00A0 are refused, U+00A1 is accepted.
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {{"ann@example.test", true}, {"ann+tag@example.test", true}, {"zofia.\xc5\x82@example.test", true},
               {"\"q\"@example.test", true}, {"", false}, {"a b@example.test", false}, {"ann@example.test ", false},
               {"ann@example.test>", false}, {"<ann@example.test", false}, {"ann@exa\nmple.test", false},
               {"ann@example.test\x1b", false}, {"ann@example.test\x7f", false}, {"ann\xc2\x80@example.test", false},
               {"ann\xc2\xa0@example.test", false}, {"ann\xc2\xa1@example.test", true}};
  for (const Case& k : cases) EXPECT_EQ(smtp::ValidAddress(k.address), k.valid) << k.address;
}

TEST_F(Smtp, ASilentServerRunsIntoTheReplyLimit) {
  // Listening, so the connection is made, but nothing ever accepts or answers.
  testsupport::SilentServer silent;
  smtp::Options o = authPeer(peers_.User, peers_.Password);
  o.port = static_cast<uint16_t>(silent.Port());
  o.replyTimeout = std::chrono::milliseconds(200);
  errors::Error err = smtp::SendMail(o, "a@b.test", {"x@y.test"}, kMessage);
  ASSERT_TRUE(err);
  // The text has no mention of the exchange's limit, so it was the limit on a single reply that
  // ran out. This call is made from the test's own thread, not from a coroutine.
  EXPECT_EQ(err.Message(), "smtp: reply timed out");
}

TEST_F(Smtp, ConnectionRefused) {
  // Holding the port bound keeps another process from taking it, while connections to it are still
  // refused.
  testsupport::TcpForwarder closed(peers_.AuthPort);  // bound, not listening
  smtp::Options o = authPeer(peers_.User, peers_.Password);
  o.port = static_cast<uint16_t>(closed.Port());
  errors::Error err = smtp::SendMail(o, "a@b.test", {"x@y.test"}, kMessage);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("dial tcp 127.0.0.1:"), std::string::npos) << err.Message();
  // Zero stands for an error with no server reply behind it.
  EXPECT_EQ(smtp::ReplyCode(err), 0);
}

size_t threadCount() {
  size_t n = 0;
  // On Linux this directory has one subdirectory for each thread of the process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// auth stays unset, so peers that offer no AUTH can be used.
smtp::Options noAuthPeer(int port) {
  smtp::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(port);
  return o;
}

// SendMail on a coroutine of lt; done is set once it returned.
void sendOn(LoopThread& lt, smtp::Options o, std::string to, errors::Error& result, async::Event& done) {
  // The options and the address move into the coroutine, but result and done are only referenced:
  // the caller must keep both in place until done is set. The second callable runs after the
  // first, so result is written before a waiter wakes.
  lt.spawn([o = std::move(o), to = std::move(to), &result] { result = smtp::SendMail(o, "a@b.test", {to}, kMessage); },
           [&done] { done.Set(); });
}

TEST_F(Smtp, OnACoroutineWaitingExchangesHoldNoThreadAndLeaveTheLoopToOthers) {
  constexpr int kSilent = 20;
  LoopThread lt;
  // Sized once and never grown, since the coroutines hold references to the elements of both
  // vectors.
  std::vector<errors::Error> silentResults(kSilent);
  std::vector<async::Event> silentDone(kSilent);
  // Taken after lt exists, so threads it has started by then belong to the baseline.
  size_t before = threadCount();
  for (int i = 0; i < kSilent; ++i) {
    smtp::Options o = noAuthPeer(peers_.SilentPort);
    // Far longer than the test should take, so these waits end through CancelWaits and not through
    // their own limit.
    o.replyTimeout = 60s;
    sendOn(lt, o, UniqueAddress("silent"), silentResults[i], silentDone[i]);
  }
  // Meanwhile the same loop delivers over STARTTLS, the host name looked up on the way.
  std::string to = UniqueAddress("tls-on-loop");
  // Starts as an error so that a send that never ran cannot pass for a success.
  errors::Error tlsResult = errors::New("not run");
  async::Event tlsDone;
  sendOn(lt, tlsPeer(), to, tlsResult, tlsDone);
  tlsDone.WaitUncancellable();
  EXPECT_FALSE(tlsResult) << tlsResult.Message();
  ASSERT_EQ(peers_.MailsTo("tls", to).size(), 1u);
  EXPECT_TRUE(peers_.MailsTo("tls", to)[0].TLS);
  // All twenty are still waiting after the TLS delivery has finished, so the exchanges did overlap
  // on one loop.
  for (auto& d : silentDone) EXPECT_FALSE(d.IsSet());
  // The C library's resolver may keep a thread of its own for a while; the exchanges add none.
  EXPECT_LE(threadCount(), before + 2) << "no thread per waiting exchange";
  lt.loop.CancelWaits();
  // Each Event must be set before the results are read and before the vectors go out of scope.
  for (auto& d : silentDone) d.WaitUncancellable();
  for (const auto& e : silentResults) EXPECT_TRUE(errors::Is(e, async::ErrDeadlineExceeded)) << e.Message();
}

TEST_F(Smtp, EachReplyAndTheWholeExchangeHaveTheirLimits) {
  // Two limits apply, and the one reached first ends the exchange. The text tells which: 300ms per
  // reply under 60s overall gives the plain message, the same values swapped add the part about
  // the exchange.
  struct Case {
    const char* what;
    int port;
    std::chrono::milliseconds reply, exchange;
    const char* error;
  } cases[] = {
      {"no greeting", peers_.SilentPort, 300ms, 60s, "smtp: reply timed out"},
      {"no answer to the data", peers_.StallPort, 300ms, 60s, "smtp: reply timed out"},
      {"the exchange's limit comes first", peers_.SilentPort, 60s, 300ms,
       "smtp: reply timed out: the exchange ran past its limit of 300ms"},
      // Every reply comes in time, yet all of them take longer than the exchange may.
      {"each reply late", peers_.SlowPort, 2s, 2s, "smtp: reply timed out: the exchange ran past its limit of 2s"},
  };
  LoopThread lt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    smtp::Options o = noAuthPeer(c.port);
    o.replyTimeout = c.reply;
    o.exchangeTimeout = c.exchange;
    errors::Error result;
    async::Event done;
    auto start = std::chrono::steady_clock::now();
    sendOn(lt, o, UniqueAddress("limits"), result, done);
    done.WaitUncancellable();
    ASSERT_TRUE(result);
    EXPECT_EQ(result.Message(), c.error);
    // For the first rows the bound is 300ms + 5s = 5.3s, far below the other limit of 60s, so
    // stopping at the wrong one would show. For the slow peer it is 2s + 5s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::min(c.reply, c.exchange) + 5s);
  }
  // The slow peer delivers when the exchange may take long enough.
  smtp::Options o = noAuthPeer(peers_.SlowPort);
  std::string to = UniqueAddress("slow");
  errors::Error result = errors::New("not run");
  async::Event done;
  sendOn(lt, o, to, result, done);
  done.WaitUncancellable();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(peers_.MailsTo("slow", to).size(), 1u);
}

TEST_F(Smtp, ADrainingLoopCutsTheExchangeShortBeforeTheShutdownsDeadline) {
  LoopThread lt;
  smtp::Options o = noAuthPeer(peers_.SilentPort);
  // Half of the 600ms the drain allows, so that an exchange ended by the margin can be told from
  // one that lasts until the deadline.
  o.drainMargin = 300ms;
  errors::Error result;
  async::Event done;
  sendOn(lt, o, UniqueAddress("drained"), result, done);
  auto by = std::chrono::steady_clock::now() + 600ms;
  lt.loop.Drain(by);
  done.WaitUncancellable();
  EXPECT_LT(std::chrono::steady_clock::now(), by) << "over before the deadline";
  // A drain is reported as ErrShuttingDown, whereas CancelWaits above yields ErrDeadlineExceeded.
  // The full text below adds that it was the wait for a reply that was cut.
  EXPECT_TRUE(errors::Is(result, async::ErrShuttingDown)) << result.Message();
  EXPECT_EQ(result.Message(), "smtp: reply: shutting down");
}

TEST(SmtpText, DotStuffing) {
  // Each line ends in CR LF, a leading dot is doubled, and a line with a single dot closes the
  // text. So ".a\n..b\r\n." becomes "..a", "...b", ".." and the closing ".". A lone dot inside the
  // text is doubled too, or it would end the message early. A bare CR is no line break and stays,
  // and empty input gives the closing line alone.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {".a\n..b\r\n.", "..a\r\n...b\r\n..\r\n.\r\n"},
      {"x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"bare\rcr", "bare\rcr\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(smtp::DotStuff(c.in), c.out) << c.in;
}

TEST(SmtpText, QuotedPrintable) {
  // Blanks and tabs are escaped only before a line break or at the end. A line holds 76 characters
  // including the "=" of a soft break: 80 letters split into 75 plus "=" and 5. After 74 letters
  // "=3D" would reach 77, so the break comes first and the escape moves down whole.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"zażółć", "za=C5=BC=C3=B3=C5=82=C4=87"},
      {"end \r\nnext\t\nlast ", "end=20\r\nnext=09\r\nlast=20"},
      {"bare\rcr", "bare=0Dcr"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape is never split by a soft break.
      {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
  };
  for (const Case& c : cases) EXPECT_EQ(smtp::EncodeQuotedPrintable(c.in), c.out) << c.in;
  // The input has no line break of its own, so every break found below is a soft one.
  std::string html(5000, 'h');
  for (const std::string& line : {std::string(smtp::EncodeQuotedPrintable(html))}) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find("\r\n", start);
      // The last line has no CR LF after it; start then lands past the end and the loop stops.
      if (end == std::string::npos) end = line.size();
      EXPECT_LE(end - start, smtp::kQuotedPrintableLine);
      start = end + 2;
    }
  }
  // 998 characters are still allowed and 999 are not. The line end is not counted, and each line
  // is measured by itself, or the two here would add up to far more.
  EXPECT_FALSE(smtp::HasLongLine(std::string(998, 'a') + "\r\n" + std::string(998, 'b')));
  EXPECT_TRUE(smtp::HasLongLine("short\n" + std::string(999, 'a')));
  EXPECT_FALSE(smtp::HasLongLine(""));
}

TEST(SmtpText, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(smtp::IsLoopbackHost(h)) << h;
  // The name has to match as a whole, not just at its start; the unspecified address "::" and an
  // empty host are not loopback.
  for (const char* h : {"localhost.example.test", "10.0.0.1", "192.0.2.2", "mail.example.test", "", "::"})
    EXPECT_FALSE(smtp::IsLoopbackHost(h)) << h;
}

}  // namespace
