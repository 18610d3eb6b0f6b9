// The SMTP exchange over a non-blocking socket, with OpenSSL on the same socket after STARTTLS.
// Every wait goes through async::WaitFd (async::Dial for connecting) until the step's deadline or
// the exchange's, whichever comes first; the exchange runs inside a DrainScope, so a shutdown cuts
// it short before its own deadline.
#include "smtp/Client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "async/Async.hpp"
#include "async/Dial.hpp"
#include "crypto/Crypto.hpp"

namespace smtp {

using Clock = std::chrono::steady_clock;

const errors::Error ErrLineBreak = errors::New("smtp: A line must not contain CR or LF");
const errors::Error ErrBadAddress = errors::New("smtp: invalid address");

// Refuses the bytes that would end or split the "<...>" of MAIL FROM and RCPT TO. It does not
// check address syntax: a text without "@" passes.
bool ValidAddress(std::string_view address) {
  if (address.empty()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    auto b = static_cast<unsigned char>(address[i]);
    if (b <= 0x20 || b == 0x7F || b == '<' || b == '>') return false;
    // U+0080..U+009F (C1 controls) and U+00A0 (no-break space) are C2 80..C2 A0 in UTF-8.
    if (b == 0xC2 && i + 1 < address.size() && static_cast<unsigned char>(address[i + 1]) <= 0xA0) return false;
  }
  return true;
}

namespace {

// The one place that turns a server reply into an error with its code.
errors::Error replyError(int code, const std::string& text) {
  // The code travels in the error itself, where ReplyCode finds it again; failures of the
  // connection carry no Smtp code.
  return errors::WithCode(errors::Domain::Smtp, code, fmt::format("{:03} {}", code, text));
}

// Whole seconds are shown as such: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string formatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The text of OpenSSL's latest error on this thread, or fallback.
std::string tlsErrorText(const char* fallback) {
  // ERR_get_error takes the earliest entry off the thread's queue. The handshake, read and write
  // loops clear the queue before each SSL call, so leftovers of older calls are not reported as
  // theirs.
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// ---- the socket as OpenSSL's transport ----
// Writes go out with MSG_NOSIGNAL: a server that closed its side must not end the process.

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE, which the callers wait on.
  // Without it a full socket buffer would look like a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), out, static_cast<size_t>(len), 0);
  // A return of 0, the peer's close, sets no retry flag, so it ends the read instead of starting
  // another wait.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO while it sends handshake messages and treats a failed flush as an error,
// so this must report success. There is nothing to flush, as bioWrite hands its bytes straight to
// the socket.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // Until a BIO is marked as initialised, OpenSSL refuses to read or write through it.
  BIO_set_init(b, 1);
  return 1;
}

// Built once for the process on first use and kept until it ends. It is null when OpenSSL could
// not allocate it, which StartTLS checks.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

// One server reply: "250-A" then "250 B" gives code 250 and the lines "A" and "B", which Text
// joins with a line feed.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code and separator
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out.push_back('\n');
      out += lines[i];
    }
    return out;
  }
};

// A step's deadline: its own limit or the exchange's, whichever comes first.
struct Until {
  Clock::time_point at;
  bool exchange = false;  // the exchange's limit comes first
};

// One connection, from Connect to Close. Read, Write and StartTLS share fd_, ssl_ and buf_: once
// ssl_ is set, both directions go through OpenSSL, and bytes received beyond one reply stay in
// buf_ for the next Read. The caller keeps the protocol's order; after an error the session is
// only good for closing.
class Session {
 public:
  // The exchange's clock starts here, so the time spent connecting counts against it too.
  explicit Session(const Options& opts) : opts_(opts), end_(Clock::now() + opts.exchangeTimeout) {}
  ~Session() { Close(); }
  // A copy would free the same TLS objects and close the same descriptor a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  errors::Error Connect() {
    Until until = stepUntil(opts_.connectTimeout);
    auto fd = async::Dial(opts_.host, opts_.port, until.at);
    if (fd) {
      fd_ = *fd;
      return {};
    }
    if (errors::Is(fd.error(), async::ErrTimedOut)) return timeout("connect", until);
    // A cancelled wait is reported without the address, since it says nothing about the server.
    if (async::Cancelled()) return errors::Errorf("smtp: connect: {}", fd.error());
    return errors::Errorf("dial tcp {}:{}: {}", opts_.host, opts_.port, fd.error());
  }

  errors::Result<Reply> Read() {
    // One deadline covers the whole reply, however many lines it has; a server that trickles bytes
    // cannot stretch it.
    Until until = stepUntil(opts_.replyTimeout);
    Reply reply;
    size_t total = 0;
    while (true) {
      size_t lineEnd = buf_.find("\r\n");
      while (lineEnd == std::string::npos) {
        // Checked before more is read, so a line that never ends cannot make the buffer grow
        // without bound.
        if (total + buf_.size() > kMaxReplyBytes) return errors::Fail(errors::New("smtp: reply too long"));
        if (errors::Error err = readSome(until)) return errors::Fail(err);
        lineEnd = buf_.find("\r\n");
      }
      total += lineEnd + 2;
      if (total > kMaxReplyBytes) return errors::Fail(errors::New("smtp: reply too long"));
      std::string line = buf_.substr(0, lineEnd);
      // What follows the line stays buffered: it may be the next line of this reply or the start
      // of another one.
      buf_.erase(0, lineEnd + 2);
      // A line is either the bare three digits or the digits followed by a space or a hyphen.
      if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return errors::Fail(errors::New("smtp: malformed reply line"));
      int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      // The first line sets the code; later lines must repeat it.
      if (reply.lines.empty()) reply.code = code;
      if (code != reply.code) return errors::Fail(errors::New("smtp: reply lines with different codes"));
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      // A hyphen after the code announces another line; a space or a bare code ends the reply.
      if (line.size() <= 3 || line[3] == ' ') return reply;
    }
  }

  // Writes a command line and reads its reply, which must have the expected code (a single digit
  // means any code of that class, two digits any of that group).
  errors::Result<Reply> Cmd(int expect, std::string_view line) {
    // The line goes out as given, so a CR or LF inside it would start a second command; SendMail
    // refuses addresses that hold one.
    std::string text(line);
    text += "\r\n";
    if (errors::Error err = Write(text)) return errors::Fail(err);
    return Expect(expect);
  }

  // Separate from Cmd because the greeting and the reply to the message text follow no command
  // line.
  errors::Result<Reply> Expect(int expect) {
    auto reply = Read();
    if (!reply) return reply;
    // An unwanted reply becomes an error with its code, while a failed read has none; hello and
    // authenticate tell the two apart by that.
    if (!matches(reply->code, expect)) return errors::Fail(replyError(reply->code, reply->Text()));
    return reply;
  }

  errors::Error Write(std::string_view data) {
    Until until = stepUntil(opts_.replyTimeout);
    while (!data.empty()) {
      if (ssl_) {
        ERR_clear_error();
        size_t written = 0;
        // Partial writes are enabled, so one call may take only part of the data; the loop sends
        // the rest.
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
        if (r == 1) {
          data.remove_prefix(written);
          continue;
        }
        // After the wait the same data is offered again, as OpenSSL requires for a write it could
        // not finish.
        if (errors::Error err = tlsWait(r, until, "write", "smtp: write")) return err;
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errors::Errorf("smtp: write: {}", std::strerror(errno));
      if (errors::Error err = wait(async::kWritable, until, "write")) return err;
    }
    return {};
  }

  errors::Error StartTLS() {
    // Bytes sent in the clear after the 220 reply would otherwise be read later as if they had
    // come through TLS.
    if (!buf_.empty()) return errors::New("smtp: server sent data before the TLS handshake");
    if (errors::Error err = makeContext()) return err;
    ssl_ = SSL_new(ctx_);
    BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
    if (!ssl_ || !bio) {
      // The BIO has no owner until SSL_set_bio, so it is freed here; ssl_ and ctx_ are left to
      // Close.
      if (bio) BIO_free(bio);
      return errors::Errorf("smtp: TLS set-up: {}", tlsErrorText("out of memory"));
    }
    // The descriptor itself is stored in the data pointer, and bioFd casts it back. The BIO does
    // not own the socket, which Close closes.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // One BIO serves both directions, and ssl_ owns it from here on.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    in_addr v4;
    in6_addr v6;
    // An IP address needs its own branch: the server name extension does not allow one, and
    // certificates list addresses apart from DNS names.
    bool literal = inet_pton(AF_INET, opts_.host.c_str(), &v4) == 1 || inet_pton(AF_INET6, opts_.host.c_str(), &v6) == 1;
    if (!literal) {
      // The first call tells the server which host is meant; the second makes the certificate
      // check demand that name. Without the second, a valid certificate for another host would
      // pass.
      if (SSL_set_tlsext_host_name(ssl_, opts_.host.c_str()) != 1 || SSL_set1_host(ssl_, opts_.host.c_str()) != 1)
        return errors::New("smtp: TLS set-up: cannot set the host name");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), opts_.host.c_str()) != 1) {
      return errors::New("smtp: TLS set-up: cannot set the host address");
    }

    // The limit spans all round trips of the handshake, not each wait.
    Until until = stepUntil(opts_.replyTimeout);
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) break;
      int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (errors::Error err = wait(code == SSL_ERROR_WANT_READ ? async::kReadable : async::kWritable, until,
                                     "TLS handshake"))
          return err;
        continue;
      }
      // A refused certificate is looked for first, as its reason says more than the general
      // handshake error.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return errors::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
      return errors::Errorf("tls: handshake: {}", tlsErrorText("connection closed"));
    }
    return {};
  }

  bool TLS() const { return ssl_ != nullptr; }

  // Resetting the handles makes a second call harmless: SendMail closes the session and the
  // destructor does so again.
  void Close() {
    if (ssl_) SSL_free(ssl_);  // frees the BIO too
    ssl_ = nullptr;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Peer verification, TLS 1.2 or later, the CA bundle (OpenSSL's default paths without one).
  errors::Error makeContext() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return errors::Errorf("smtp: TLS set-up: {}", tlsErrorText("out of memory"));
    // With no callback, OpenSSL's own verdict stands and a certificate that fails verification
    // aborts the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A server that closes without close_notify ends the stream like any other close.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Write advance after part of the data is sent; the moving-buffer mode lets
    // a repeated write come from a different address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int ok = opts_.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                  : SSL_CTX_load_verify_locations(ctx_, opts_.caFile.c_str(), nullptr);
    if (ok != 1) return errors::Errorf("smtp: TLS set-up: {}", tlsErrorText("cannot load the CA bundle"));
    return {};
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Integer division drops the last digits: 251 / 10 is 25, so RCPT's 25 takes 250 and 251, and
  // 235 / 100 is 2, which AUTH expects.
  static bool matches(int code, int expect) {
    if (expect < 10) return code / 100 == expect;
    if (expect < 100) return code / 10 == expect;
    return code == expect;
  }

  // With a step limit of 30 s and 10 s left of the exchange, this gives end_ and exchange = true,
  // so timeout can name the limit that ran out.
  Until stepUntil(std::chrono::milliseconds limit) const {
    auto own = Clock::now() + limit;
    return own < end_ ? Until{own, false} : Until{end_, true};
  }

  errors::Error timeout(std::string_view step, const Until& until) const {
    if (until.exchange)
      return errors::Errorf("smtp: {} timed out: the exchange ran past its limit of {}", step,
                            formatLimit(opts_.exchangeTimeout));
    return errors::Errorf("smtp: {} timed out", step);
  }

  // Waits for the socket until the deadline; a cancelled or cut wait ends the exchange too.
  errors::Error wait(unsigned events, const Until& until, std::string_view step) {
    for (;;) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until.at - Clock::now());
      if (left.count() <= 0) return timeout(step, until);
      auto ready = async::WaitFd(fd_, events, left);
      if (!ready) return errors::Errorf("smtp: {}: {}", step, ready.error());
      // A wait that ends with no event goes round again, where the clock decides whether time is
      // up.
      if (*ready != 0) return {};
    }
  }

  // After an SSL call that returned r: waits for what it wants, or gives its failure.
  errors::Error tlsWait(int r, const Until& until, std::string_view step, std::string_view failure) {
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) return wait(async::kReadable, until, step);
    if (code == SSL_ERROR_WANT_WRITE) return wait(async::kWritable, until, step);
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0))
      return errors::New("smtp: connection closed by the server");
    if (code == SSL_ERROR_SYSCALL) return errors::Errorf("{}: {}", failure, std::strerror(errno));
    return errors::Errorf("{}: {}", failure, tlsErrorText("TLS failure"));
  }

  // Appends one chunk of at least one byte to buf_, or fails; Read calls it until a line end turns
  // up.
  errors::Error readSome(const Until& until) {
    char chunk[4096];
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        // tlsWait takes a system-call failure with errno 0 for a closed connection, so a value
        // left by an earlier call must not remain.
        errno = 0;
        size_t got = 0;
        int r = SSL_read_ex(ssl_, chunk, sizeof chunk, &got);
        if (r == 1) {
          buf_.append(chunk, got);
          return {};
        }
        if (errors::Error err = tlsWait(r, until, "reply", "smtp: read")) return err;
        continue;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return errors::New("smtp: connection closed by the server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errors::Errorf("smtp: read: {}", std::strerror(errno));
      if (errors::Error err = wait(async::kReadable, until, "reply")) return err;
    }
  }

  // Held by reference, so the options must outlive the session.
  const Options& opts_;
  const Clock::time_point end_;  // the exchange's deadline
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet taken by Read.
  std::string buf_;
};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// EHLO's extension lines (after the greeting line), keyed by their first word in upper case.
std::vector<std::pair<std::string, std::string>> extensions(const Reply& r) {
  std::vector<std::pair<std::string, std::string>> ext;
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string_view line = r.lines[i];
    size_t sp = line.find(' ');
    std::string key(line.substr(0, sp));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext.emplace_back(std::move(key), sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1)));
  }
  return ext;
}

// The comparison is exact, so key must be in upper case as extensions stores it.
bool has(const std::vector<std::pair<std::string, std::string>>& ext, std::string_view key) {
  for (const auto& [k, v] : ext)
    if (k == key) return true;
  return false;
}

// Greets with EHLO, falling back to HELO; gives the extensions, or nullopt after HELO.
errors::Result<std::optional<std::vector<std::pair<std::string, std::string>>>> hello(Session& s,
                                                                                       const Options& opts) {
  using Ext = std::optional<std::vector<std::pair<std::string, std::string>>>;
  auto ehlo = s.Cmd(250, "EHLO " + opts.helloName);
  if (ehlo) return Ext(extensions(*ehlo));
  // Code 0 means there was no reply but a failure of the connection, so trying HELO on it is
  // pointless.
  if (ReplyCode(ehlo.error()) == 0) return errors::Fail(ehlo.error());
  auto helo = s.Cmd(250, "HELO " + opts.helloName);
  if (!helo) return errors::Fail(helo.error());
  // Unlike an empty list, an empty optional says the server did not accept EHLO; exchange then
  // skips its extension steps.
  return Ext();
}

errors::Error authenticate(Session& s, const Options& opts) {
  // PLAIN carries the password as it is: only inside TLS or to this machine.
  if (!s.TLS() && !IsLoopbackHost(opts.host)) return errors::New("unencrypted connection");
  const PlainAuth& a = *opts.auth;
  std::string token;
  // The extra 2 are the NUL separators of identity NUL username NUL password. An empty identity
  // leaves the token starting with a NUL.
  token.reserve(a.identity.size() + a.username.size() + a.password.size() + 2);
  token.append(a.identity).push_back('\0');
  token.append(a.username).push_back('\0');
  token.append(a.password);
  std::string line = "AUTH PLAIN " + crypto::Base64Encode(token);
  // Any 2xx reply counts as accepted.
  auto reply = s.Cmd(2, line);
  if (reply) return {};
  if (ReplyCode(reply.error()) == 334) {
    // PLAIN sends everything in its first line; a challenge is cancelled.
    auto cancelled = s.Cmd(5, "*");
    (void)cancelled;  // the exchange fails either way
    return errors::New("unexpected server challenge");
  }
  return reply.error();
}

// Runs the conversation in the order SMTP demands and stops at the first failure, leaving the
// closing of the socket to SendMail: greeting, EHLO, TLS when offered, authentication, sender,
// recipients, text, QUIT.
errors::Error exchange(Session& s, const Options& opts, std::string_view from, const std::vector<std::string>& to,
                       std::string_view msg) {
  if (errors::Error err = s.Connect()) return err;
  if (auto greeting = s.Expect(220); !greeting) return greeting.error();
  auto ext = hello(s, opts);
  if (!ext) return ext.error();
  if (*ext && has(**ext, "STARTTLS")) {
    if (auto r = s.Cmd(220, "STARTTLS"); !r) return r.error();
    if (errors::Error err = s.StartTLS()) return err;
    // What the server announced before TLS no longer counts, so it is asked again; many servers
    // offer AUTH only inside TLS.
    ext = hello(s, opts);
    if (!ext) return ext.error();
  }
  if (opts.auth && *ext) {
    if (!has(**ext, "AUTH")) return errors::New("smtp: server doesn't support AUTH");
    if (errors::Error err = authenticate(s, opts)) return err;
  }
  std::string mail = fmt::format("MAIL FROM:<{}>", from);
  if (*ext && has(**ext, "8BITMIME")) mail += " BODY=8BITMIME";
  if (auto r = s.Cmd(250, mail); !r) return r.error();
  // One refused recipient ends the exchange before DATA, so the message then goes to none of them.
  for (const std::string& rcpt : to)
    if (auto r = s.Cmd(25, fmt::format("RCPT TO:<{}>", rcpt)); !r) return r.error();
  if (auto r = s.Cmd(354, "DATA"); !r) return r.error();
  // DotStuff also adds the closing dot line; until the server has seen it, no reply comes and
  // Expect would run into its timeout.
  if (errors::Error err = s.Write(DotStuff(msg))) return err;
  if (auto r = s.Expect(250); !r) return r.error();
  if (auto r = s.Cmd(221, "QUIT"); !r) return r.error();
  return {};
}

}  // namespace

// Gives 0 for a null error and for errors of other domains, so 0 reads as "the server did not
// answer with a code".
int ReplyCode(const errors::Error& err) {
  if (!err || err.Code().domain != errors::Domain::Smtp) return 0;
  return err.Code().value;
}

// Judges the text alone, with no name lookup: another name that resolves to this machine gives
// false.
bool IsLoopbackHost(std::string_view host) {
  std::string text(host);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Prepares the text for DATA, where a line holding a single dot ends the message: ".a\nb" becomes
// "..a\r\nb\r\n.\r\n". The receiving server removes the added dot again.
std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    if (c == '\n') {
      // A bare LF gains its CR; one that already follows a CR is left, so CRLF is not doubled.
      if (i == 0 || msg[i - 1] != '\r') out.push_back('\r');
      lineStart = true;
    }
    out.push_back(c);
  }
  // The closing dot must stand on a line of its own. An empty message counts as being at a line
  // start and gives just ".\r\n".
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

errors::Error SendMail(const Options& opts, std::string_view from, const std::vector<std::string>& to,
                       std::string_view msg) {
  // All addresses are checked before anything is sent. Line breaks come first so that they get
  // their own error; ValidAddress would refuse them too.
  if (hasLineBreak(from)) return ErrLineBreak;
  for (const std::string& rcpt : to)
    if (hasLineBreak(rcpt)) return ErrLineBreak;
  // The null sender (empty) is an SMTP form of its own; a recipient never is.
  if (!from.empty() && !ValidAddress(from)) return ErrBadAddress;
  for (const std::string& rcpt : to)
    if (!ValidAddress(rcpt)) return ErrBadAddress;
  // Declared before the session, so it is still in force while the session is closed and
  // destroyed.
  async::DrainScope drain(opts.drainMargin);
  Session s(opts);
  errors::Error err = exchange(s, opts, from, to, msg);
  s.Close();
  return err;
}

}  // namespace smtp
