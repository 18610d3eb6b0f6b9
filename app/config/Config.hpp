// The process's settings: one record of groups, filled once at start from the environment (and
// the .env file of the working directory) and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/config/Env.hpp"

namespace config {

struct ServerConfig {
  int64_t Port = 0;
  std::string Host;
  int64_t IOThreads = 0;  // 0 or less: one per core the process may use
  // Addresses and CIDR ranges of proxies whose X-Forwarded-For names the client; none by default.
  std::vector<std::string> TrustedProxies;
  // host:port of the operators' listener (metrics and readiness), apart from the public one;
  // empty: none.
  std::string MetricsAddr;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;  // kept for deployments that set it; the connection does not use it
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};
  // Longest time one database statement may take, waits for a connection included; 0 or less: no
  // limit but the client's own. Read after the group's original fields, so that a bad value costs
  // none of them.
  std::chrono::nanoseconds Timeout{0};
  // wsrep_sync_wait of every session (Galera: 1 makes reads causal); 0 or less: not set.
  int64_t SyncWait = 0;

  // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local", every part
  // inserted unescaped. It carries the password: never log it.
  std::string GetDSN() const;
};

struct AuthConfig {
  std::string JWTSecret;
  int64_t JWTExpiration = 0;      // seconds
  int64_t RefreshExpiration = 0;  // seconds
};

struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Google's endpoints; settable so that tests and staging can point at their own peers.
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
};

struct AppConfig {
  std::string Name;
  std::string Version;
  std::string Environment;
  std::string BaseURL;
};

struct EmailConfig {
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromEmail;
  std::string FromName;
  std::string AdminEmail;
  bool Enabled = false;
  // Longest time one mail's whole SMTP exchange may take; 0 or less: each step's own limits only.
  // Last in the group, so that a bad value costs no other field.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(60)};
  // How often at least each instance's outbox sender looks for mail it was not woken for (mail
  // other instances queued); 0 or less: the default.
  std::chrono::nanoseconds OutboxPoll{std::chrono::seconds(5)};
};

struct I18n {
  std::vector<std::string> Langs;
  // How often each instance looks whether the translation tables changed and reloads its store
  // when they did; 0 or less: never (a reload is asked for through the API).
  std::chrono::nanoseconds TranslationsRefresh{0};
  // Longest time the request-language lookups of one request may take together; past it the
  // request goes on without the language it waits for. 0 or less: no limit of their own.
  std::chrono::nanoseconds LookupTimeout{std::chrono::milliseconds(300)};
};

struct PdfPrinter {
  std::string ServerUrl;
};

// The language model's API.
struct OpenAIConfig {
  std::string APIKey;
  std::string BaseURL;
  // How long one attempt of a call may go without receiving anything before it is given up and
  // tried again on a new connection (within the call's 300 s); 0 or less: no such limit.
  std::chrono::nanoseconds AttemptTimeout{std::chrono::seconds(120)};
  // Translation jobs: model calls one instance has in flight at most (0 or less: this instance
  // takes no items), how long a taken item stays this instance's, and how often an idle instance
  // looks for items that it was not woken for.
  int64_t JobsInFlight = 4;
  std::chrono::nanoseconds JobsLease{std::chrono::seconds(330)};
  std::chrono::nanoseconds JobsPoll{std::chrono::seconds(2)};
};

// Outgoing TLS connections.
struct TLSConfig {
  std::string CertFile;  // CA bundle; empty means the system store
};

// The form of every log line: "text" (the default) or "json", one object per line.
struct LogConfig {
  std::string Format;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  OAuthConfig OAuth;
  AppConfig App;
  EmailConfig Email;
  // The member shares its type's name; the qualified type keeps the declaration well-formed.
  config::I18n I18n;
  PdfPrinter Pdf;
  OpenAIConfig OpenAI;
  TLSConfig TLS;
  LogConfig Log;
};

// Reads .env of the working directory (the environment wins over it), then every group from the
// environment. Never fails: each problem is logged at error level and the affected fields stay
// at zero. The log group comes first and sets the log format, so that every line of the process
// (this loader's own included) has it; an unknown format is warned of and text is kept.
std::shared_ptr<const Config> load();

// Field tables of the groups (tags "KEY" or "KEY,default").
template <>
struct EnvFields<ServerConfig> {
  static std::span<const FieldDesc<ServerConfig>> Get();
};
template <>
struct EnvFields<DatabaseConfig> {
  static std::span<const FieldDesc<DatabaseConfig>> Get();
};
template <>
struct EnvFields<AuthConfig> {
  static std::span<const FieldDesc<AuthConfig>> Get();
};
template <>
struct EnvFields<GoogleOAuthConfig> {
  static std::span<const FieldDesc<GoogleOAuthConfig>> Get();
};
template <>
struct EnvFields<OAuthConfig> {
  static std::span<const FieldDesc<OAuthConfig>> Get();
};
template <>
struct EnvFields<AppConfig> {
  static std::span<const FieldDesc<AppConfig>> Get();
};
template <>
struct EnvFields<EmailConfig> {
  static std::span<const FieldDesc<EmailConfig>> Get();
};
template <>
struct EnvFields<I18n> {
  static std::span<const FieldDesc<I18n>> Get();
};
template <>
struct EnvFields<PdfPrinter> {
  static std::span<const FieldDesc<PdfPrinter>> Get();
};
template <>
struct EnvFields<OpenAIConfig> {
  static std::span<const FieldDesc<OpenAIConfig>> Get();
};
template <>
struct EnvFields<TLSConfig> {
  static std::span<const FieldDesc<TLSConfig>> Get();
};
template <>
struct EnvFields<LogConfig> {
  static std::span<const FieldDesc<LogConfig>> Get();
};

}  // namespace config
