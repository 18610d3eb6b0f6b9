// Reading the SMTP peers' spool.
#include "support/Mailbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "crypto/Crypto.hpp"

namespace testsupport {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// When there is no empty line, find gives npos and substr returns the whole message, so a mail
// with headers only still yields them.
std::string headerBlock(const std::string& data) { return data.substr(0, data.find("\r\n\r\n")); }

// Splits at LF and drops the CR, then cuts each line at its first ": ". A line without that pair,
// such as a folded continuation, is skipped, so a folded value gives only its first line. Repeated
// names stay as separate entries in message order.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(headerBlock(data));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// A file that can't be opened reads as an empty string, which the JSON parser in MailsTo then
// rejects by throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string Mail::Header(const std::string& name) const {
  for (const auto& [k, v] : headerLines(Data))
    if (k == name) return v;
  return {};
}

std::vector<std::string> Mail::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& kv : headerLines(Data)) names.push_back(kv.first);
  return names;
}

std::string Mail::RawBody() const {
  size_t end = Data.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : Data.substr(end + 4);
}

// Only the exact header value "quoted-printable" turns decoding on; any other encoding comes back
// as received. For example "token=3Dab=\r\ncd" becomes "token=abcd": =3D is hexadecimal 61, the
// equals sign, and the "=" before CR LF vanishes together with the line break.
std::string Mail::Body() const {
  std::string raw = RawBody();
  if (Header("Content-Transfer-Encoding") != "quoted-printable") return raw;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '=') {
      out.push_back(raw[i]);
    } else if (raw.compare(i + 1, 2, "\r\n") == 0) {
      // Together with the loop's own ++i this passes over "=", CR and LF.
      i += 2;  // soft line break
    } else if (i + 2 < raw.size()) {
      // The bounds check above guarantees two characters after the "="; an "=" too near the end of
      // the text is dropped.
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Searches the decoded body, because quoted-printable writes "=" as =3D and may break a long token
// across lines. Only lowercase digits match, and no match gives an empty string.
std::string Mail::Token() const {
  static const std::regex re("token=([0-9a-f]{64})");
  std::smatch m;
  // Kept in a variable because the match holds iterators into this string, which must outlive the
  // read of m[1].
  std::string body = Body();
  if (!std::regex_search(body, m, re)) return {};
  return m[1];
}

errors::Result<SmtpPeers> SmtpPeers::FromEnv() {
  SmtpPeers p;
  // An unset variable becomes "" and atoi turns that, or text without a leading number, into 0,
  // which the check below takes as missing.
  p.AuthPort = std::atoi(env("TM_TEST_SMTP_PORT").c_str());
  p.TLSPort = std::atoi(env("TM_TEST_SMTP_TLS_PORT").c_str());
  p.NoAuthPort = std::atoi(env("TM_TEST_SMTP_NOAUTH_PORT").c_str());
  p.SilentPort = std::atoi(env("TM_TEST_SMTP_SILENT_PORT").c_str());
  p.StallPort = std::atoi(env("TM_TEST_SMTP_STALL_PORT").c_str());
  p.SlowPort = std::atoi(env("TM_TEST_SMTP_SLOW_PORT").c_str());
  p.User = env("TM_TEST_SMTP_USER");
  p.Password = env("TM_TEST_SMTP_PASSWORD");
  p.CAFile = env("TM_TEST_SMTP_CA");
  p.Spool = env("TM_TEST_SMTP_SPOOL");
  // User and Password are not part of this check, so they may come back empty.
  if (p.AuthPort == 0 || p.TLSPort == 0 || p.NoAuthPort == 0 || p.SilentPort == 0 || p.StallPort == 0 ||
      p.SlowPort == 0 || p.Spool.empty() || p.CAFile.empty())
    return errors::Fail(errors::New(
        "the SMTP test peers are not running: run the tests through scripts/test.sh, which starts "
        "scripts/smtp_peer.py and sets TM_TEST_SMTP_*"));
  return p;
}

// Polls the spool by reading it afresh each round, and filters before counting, so n refers to
// mails that passed the filter. The deadline is tested after a read, so even a zero timeout looks
// once. After a timeout the result may hold fewer than n mails, so callers must check its size.
std::vector<Mail> SmtpPeers::AwaitMailsTo(const std::string& peer, const std::string& recipient, size_t n,
                                          const std::function<bool(const Mail&)>& which,
                                          std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<Mail> mails = MailsTo(peer, recipient);
    if (which) std::erase_if(mails, [&](const Mail& m) { return !which(m); });
    if (mails.size() >= n || std::chrono::steady_clock::now() >= until) return mails;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Mail> SmtpPeers::MailsTo(const std::string& peer, const std::string& recipient) const {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code given, a peer folder that doesn't exist yet yields no entries instead of
  // an exception. Names starting with a dot are left out.
  for (const auto& e : fs::directory_iterator(fs::path(Spool) / peer, ec))
    if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.') files.push_back(e.path());
  // Directory order is unspecified, so the order of the result rests on the file names sorting by
  // arrival.
  std::sort(files.begin(), files.end());
  std::vector<Mail> out;
  for (const auto& f : files) {
    bj::value v = bj::parse(readFile(f));
    const bj::object& o = v.as_object();
    Mail m;
    for (const auto& r : o.at("rcpt_tos").as_array()) m.To.emplace_back(r.as_string());
    // The recipient must equal one of the envelope addresses exactly; the To header inside the
    // data plays no part.
    if (std::find(m.To.begin(), m.To.end(), recipient) == m.To.end()) continue;
    m.From = std::string(o.at("mail_from").as_string());
    for (const auto& opt : o.at("mail_options").as_array()) m.MailOptions.emplace_back(opt.as_string());
    // Data that fails to decode is replaced by a visible marker, so the mail still counts as
    // arrived.
    m.Data = crypto::Base64Decode(o.at("data").as_string()).value_or("<undecodable>");
    m.TLS = o.at("tls").as_bool();
    // A login that is not a string leaves Login empty, which means no authentication.
    if (o.at("login").is_string()) m.Login = std::string(o.at("login").as_string());
    out.push_back(std::move(m));
  }
  return out;
}

// Reads one JSON object per line, so the order is that of the file. A missing file gives an empty
// list, while a line that isn't valid JSON throws.
std::vector<AuthAttempt> SmtpPeers::AuthAttempts(const std::string& peer, const std::string& login) const {
  std::vector<AuthAttempt> out;
  std::ifstream in(fs::path(Spool) / peer / "auth.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    bj::object o = bj::parse(line).as_object();
    if (o.at("login").as_string() != login) continue;
    out.push_back({std::string(o.at("mechanism").as_string()), std::string(o.at("login").as_string()),
                   o.at("ok").as_bool(), o.at("tls").as_bool()});
  }
  return out;
}

std::string UniqueAddress(const std::string& tag) {
  static std::atomic<int> counter{0};
  return tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "@example.test";
}

}  // namespace testsupport
