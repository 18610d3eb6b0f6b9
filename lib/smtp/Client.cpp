// The SMTP exchange over Boost.Asio and OpenSSL. Each step runs on a private io_context for at
// most its time limit; a step that overruns closes the socket, which ends the exchange.
#include "smtp/Client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "crypto/Crypto.hpp"

namespace smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error ErrLineBreak = errors::New("smtp: A line must not contain CR or LF");

namespace {

// The one place that turns a server reply into an error with its code.
errors::Error replyError(int code, const std::string& text) {
  return errors::WithCode(errors::Domain::Smtp, code, fmt::format("{:03} {}", code, text));
}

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

class Session {
 public:
  explicit Session(const Options& opts) : opts_(opts), tlsCtx_(makeContext(opts, ctxErr_)), stream_(io_, tlsCtx_) {}

  errors::Error Connect() {
    tcp::resolver resolver(io_);
    error_code result;
    bool done = false;
    auto deadline = std::chrono::steady_clock::now() + opts_.connectTimeout;
    resolver.async_resolve(opts_.host, std::to_string(opts_.port), [&](error_code ec, tcp::resolver::results_type r) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      asio::async_connect(socket(), r, [&](error_code ec2, const tcp::endpoint&) {
        result = ec2;
        done = true;
      });
    });
    if (!runUntil(deadline, done, [&] { resolver.cancel(); })) return timeout("connect");
    if (result) return errors::Errorf("dial tcp {}:{}: {}", opts_.host, opts_.port, result.message());
    return {};
  }

  errors::Result<Reply> Read() {
    auto deadline = std::chrono::steady_clock::now() + opts_.replyTimeout;
    Reply reply;
    size_t total = 0;
    while (true) {
      size_t lineEnd = buf_.find("\r\n");
      while (lineEnd == std::string::npos) {
        if (total + buf_.size() > kMaxReplyBytes) return errors::Fail(errors::New("smtp: reply too long"));
        if (errors::Error err = readSome(deadline)) return errors::Fail(err);
        lineEnd = buf_.find("\r\n");
      }
      total += lineEnd + 2;
      if (total > kMaxReplyBytes) return errors::Fail(errors::New("smtp: reply too long"));
      std::string line = buf_.substr(0, lineEnd);
      buf_.erase(0, lineEnd + 2);
      if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return errors::Fail(errors::New("smtp: malformed reply line"));
      int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      if (reply.lines.empty()) reply.code = code;
      if (code != reply.code) return errors::Fail(errors::New("smtp: reply lines with different codes"));
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() <= 3 || line[3] == ' ') return reply;
    }
  }

  // Writes a command line and reads its reply, which must have the expected code (a single digit
  // means any code of that class, two digits any of that group).
  errors::Result<Reply> Cmd(int expect, std::string_view line) {
    std::string text(line);
    text += "\r\n";
    if (errors::Error err = Write(text)) return errors::Fail(err);
    return Expect(expect);
  }

  errors::Result<Reply> Expect(int expect) {
    auto reply = Read();
    if (!reply) return reply;
    if (!matches(reply->code, expect)) return errors::Fail(replyError(reply->code, reply->Text()));
    return reply;
  }

  errors::Error Write(std::string_view data) {
    bool done = false;
    error_code result;
    auto handler = [&](error_code ec, size_t) {
      result = ec;
      done = true;
    };
    if (tls_)
      asio::async_write(stream_, asio::buffer(data), handler);
    else
      asio::async_write(socket(), asio::buffer(data), handler);
    if (!runUntil(std::chrono::steady_clock::now() + opts_.replyTimeout, done)) return timeout("write");
    if (result) return errors::Errorf("smtp: write: {}", result.message());
    return {};
  }

  errors::Error StartTLS() {
    if (!buf_.empty()) return errors::New("smtp: server sent data before the TLS handshake");
    if (ctxErr_) return errors::Errorf("smtp: TLS set-up: {}", ctxErr_.message());
    SSL* ssl = stream_.native_handle();
    error_code addrErr;
    asio::ip::make_address(opts_.host, addrErr);
    if (addrErr) {
      if (SSL_set_tlsext_host_name(ssl, opts_.host.c_str()) != 1 || SSL_set1_host(ssl, opts_.host.c_str()) != 1)
        return errors::New("smtp: TLS set-up: cannot set the host name");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts_.host.c_str()) != 1) {
      return errors::New("smtp: TLS set-up: cannot set the host address");
    }

    bool done = false;
    error_code result;
    stream_.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      result = e;
      done = true;
    });
    if (!runUntil(std::chrono::steady_clock::now() + opts_.replyTimeout, done)) return timeout("TLS handshake");
    if (result) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return errors::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
      return errors::Errorf("tls: handshake: {}", result.message());
    }
    tls_ = true;
    return {};
  }

  bool TLS() const { return tls_; }

  void Close() {
    error_code ec;
    socket().close(ec);
  }

 private:
  // Peer verification, TLS 1.2 or later, the CA bundle. A failure is reported when TLS is needed.
  static asio::ssl::context makeContext(const Options& opts, error_code& ec) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) ctx.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1, ec);
    if (!ec) {
      if (opts.caFile.empty())
        ctx.set_default_verify_paths(ec);
      else
        ctx.load_verify_file(opts.caFile, ec);
    }
    return ctx;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool matches(int code, int expect) {
    if (expect < 10) return code / 100 == expect;
    if (expect < 100) return code / 10 == expect;
    return code == expect;
  }

  tcp::socket& socket() { return stream_.next_layer(); }

  errors::Error timeout(std::string_view step) { return errors::Errorf("smtp: {} timed out", step); }

  errors::Error readSome(std::chrono::steady_clock::time_point deadline) {
    char chunk[4096];
    bool done = false;
    error_code result;
    size_t got = 0;
    auto handler = [&](error_code ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    };
    if (tls_)
      stream_.async_read_some(asio::buffer(chunk), handler);
    else
      socket().async_read_some(asio::buffer(chunk), handler);
    if (!runUntil(deadline, done)) return timeout("reply");
    buf_.append(chunk, got);
    if (result == asio::error::eof) return errors::New("smtp: connection closed by the server");
    if (result) return errors::Errorf("smtp: read: {}", result.message());
    return {};
  }

  // Runs the io_context until done or the deadline; on the deadline the socket is closed (and
  // cancel called) and the aborted handlers are run to their end. False on the deadline.
  template <class Cancel = void (*)()>
  bool runUntil(std::chrono::steady_clock::time_point deadline, const bool& done, Cancel cancel = [] {}) {
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) break;
    }
    if (done) return true;
    cancel();
    Close();
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    return false;
  }

  const Options& opts_;
  error_code ctxErr_;
  asio::io_context io_;
  asio::ssl::context tlsCtx_;
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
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
  if (ReplyCode(ehlo.error()) == 0) return errors::Fail(ehlo.error());
  auto helo = s.Cmd(250, "HELO " + opts.helloName);
  if (!helo) return errors::Fail(helo.error());
  return Ext();
}

errors::Error authenticate(Session& s, const Options& opts) {
  // PLAIN carries the password as it is: only inside TLS or to this machine.
  if (!s.TLS() && !IsLoopbackHost(opts.host)) return errors::New("unencrypted connection");
  const PlainAuth& a = *opts.auth;
  std::string token;
  token.reserve(a.identity.size() + a.username.size() + a.password.size() + 2);
  token.append(a.identity).push_back('\0');
  token.append(a.username).push_back('\0');
  token.append(a.password);
  std::string line = "AUTH PLAIN " + crypto::Base64Encode(token);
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

errors::Error exchange(Session& s, const Options& opts, std::string_view from, const std::vector<std::string>& to,
                       std::string_view msg) {
  if (errors::Error err = s.Connect()) return err;
  if (auto greeting = s.Expect(220); !greeting) return greeting.error();
  auto ext = hello(s, opts);
  if (!ext) return ext.error();
  if (*ext && has(**ext, "STARTTLS")) {
    if (auto r = s.Cmd(220, "STARTTLS"); !r) return r.error();
    if (errors::Error err = s.StartTLS()) return err;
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
  for (const std::string& rcpt : to)
    if (auto r = s.Cmd(25, fmt::format("RCPT TO:<{}>", rcpt)); !r) return r.error();
  if (auto r = s.Cmd(354, "DATA"); !r) return r.error();
  if (errors::Error err = s.Write(DotStuff(msg))) return err;
  if (auto r = s.Expect(250); !r) return r.error();
  if (auto r = s.Cmd(221, "QUIT"); !r) return r.error();
  return {};
}

}  // namespace

int ReplyCode(const errors::Error& err) {
  if (!err || err.Code().domain != errors::Domain::Smtp) return 0;
  return err.Code().value;
}

bool IsLoopbackHost(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    if (c == '\n') {
      if (i == 0 || msg[i - 1] != '\r') out.push_back('\r');
      lineStart = true;
    }
    out.push_back(c);
  }
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

errors::Error SendMail(const Options& opts, std::string_view from, const std::vector<std::string>& to,
                       std::string_view msg) {
  if (hasLineBreak(from)) return ErrLineBreak;
  for (const std::string& rcpt : to)
    if (hasLineBreak(rcpt)) return ErrLineBreak;
  Session s(opts);
  errors::Error err = exchange(s, opts, from, to, msg);
  s.Close();
  return err;
}

}  // namespace smtp
