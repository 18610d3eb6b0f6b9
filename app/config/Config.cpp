// Field tables of the settings groups, the connection string and the start-up load.
#include "app/config/Config.hpp"

#include <fmt/format.h>

#include "app/config/DotEnv.hpp"
#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace config {

// Binds each settings group to its environment variables and builds the process's configuration
// from them. Every table row pairs a field's name and a tag with a pointer to the member it fills,
// and the generic loader works from these rows. load() first brings .env into the environment,
// then reads the log group so that the log format is set before anything is reported, and then
// fills the other groups one by one through loadGroup(). A group that fails is logged and does not
// stop the ones after it.
std::span<const FieldDesc<ServerConfig>> EnvFields<ServerConfig>::Get() {
  using S = ServerConfig;
  // Static because the returned span only points at the array; a plain local would be gone by the
  // time the caller reads it. The same holds for every table below.
  static const FieldDesc<S> fields[] = {
      {"Port", "SERVER_PORT,3000", &S::Port},
      {"Host", "SERVER_HOST,0.0.0.0", &S::Host},
      {"IOThreads", "SERVER_IO_THREADS,0", &S::IOThreads},
      {"TrustedProxies", "TRUSTED_PROXIES", &S::TrustedProxies},
      {"MetricsAddr", "METRICS_ADDR,127.0.0.1:9464", &S::MetricsAddr},
  };
  return fields;
}

std::span<const FieldDesc<DatabaseConfig>> EnvFields<DatabaseConfig>::Get() {
  using S = DatabaseConfig;
  // A tag splits at its first comma. "DB_PORT" has none and so carries no default at all, while
  // ",10" has an empty variable name and the default 10.
  static const FieldDesc<S> fields[] = {
      {"Host", "DB_HOST,localhost", &S::Host},
      {"Port", "DB_PORT", &S::Port},
      {"User", "DB_USER", &S::User},
      {"Password", "DB_PASSWORD", &S::Password},
      {"Name", "DB_NAME", &S::Name},
      {"SSLMode", ",disable", &S::SSLMode},
      {"MaxIdleConns", ",10", &S::MaxIdleConns},
      {"MaxOpenConns", ",100", &S::MaxOpenConns},
      {"ConnMaxLifetime", ",1h", &S::ConnMaxLifetime},
      {"Timeout", "DB_TIMEOUT,30s", &S::Timeout},
      {"SyncWait", "DB_SYNC_WAIT,0", &S::SyncWait},
  };
  return fields;
}

std::span<const FieldDesc<AuthConfig>> EnvFields<AuthConfig>::Get() {
  using S = AuthConfig;
  static const FieldDesc<S> fields[] = {
      {"JWTSecret", "AUTH_JWT_SECRET", &S::JWTSecret},
      {"JWTExpiration", "AUTH_JWT_EXPIRATION", &S::JWTExpiration},
      {"RefreshExpiration", "AUTH_REFRESH_EXPIRATION", &S::RefreshExpiration},
  };
  return fields;
}

std::span<const FieldDesc<GoogleOAuthConfig>> EnvFields<GoogleOAuthConfig>::Get() {
  using S = GoogleOAuthConfig;
  static const FieldDesc<S> fields[] = {
      {"ClientID", "OAUTH_GOOGLE_CLIENT_ID", &S::ClientID},
      {"ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET", &S::ClientSecret},
      {"RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL", &S::RedirectURL},
      {"Scopes", "", &S::Scopes},
      {"AuthURL", "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", &S::AuthURL},
      {"TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", &S::TokenURL},
      {"UserInfoURL", "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo", &S::UserInfoURL},
  };
  return fields;
}

std::span<const FieldDesc<OAuthConfig>> EnvFields<OAuthConfig>::Get() {
  using S = OAuthConfig;
  static const FieldDesc<S> fields[] = {
      {"Google", "", Nested<&S::Google>()},
  };
  return fields;
}

std::span<const FieldDesc<AppConfig>> EnvFields<AppConfig>::Get() {
  using S = AppConfig;
  static const FieldDesc<S> fields[] = {
      {"Name", "APP_NAME,Trellan Manager", &S::Name},
      {"Version", "APP_VERSION,1.0.0", &S::Version},
      {"Environment", "APP_ENVIRONMENT,development", &S::Environment},
      {"BaseURL", "APP_BASE_URL,http://localhost:5173", &S::BaseURL},
  };
  return fields;
}

std::span<const FieldDesc<EmailConfig>> EnvFields<EmailConfig>::Get() {
  using S = EmailConfig;
  // Defaults are texts and must suit the member's type: 587 has to parse as an integer, false as
  // one of the boolean spellings and 60s as a duration with its unit.
  static const FieldDesc<S> fields[] = {
      {"SMTPHost", "EMAIL_SMTP_HOST,localhost", &S::SMTPHost},
      {"SMTPPort", "EMAIL_SMTP_PORT,587", &S::SMTPPort},
      {"SMTPUser", "EMAIL_SMTP_USER", &S::SMTPUser},
      {"SMTPPassword", "EMAIL_SMTP_PASSWORD", &S::SMTPPassword},
      {"FromEmail", "EMAIL_FROM,noreply@localhost", &S::FromEmail},
      {"FromName", "EMAIL_FROM_NAME,Trellan Manager", &S::FromName},
      {"AdminEmail", "EMAIL_ADMIN,admin@localhost", &S::AdminEmail},
      {"Enabled", "EMAIL_ENABLED,false", &S::Enabled},
      {"Timeout", "EMAIL_SMTP_TIMEOUT,60s", &S::Timeout},
      {"OutboxPoll", "EMAIL_OUTBOX_POLL,5s", &S::OutboxPoll},
  };
  return fields;
}

std::span<const FieldDesc<I18n>> EnvFields<I18n>::Get() {
  using S = I18n;
  // Only the first comma separates name from default, so I18N_LANGS gets the default "en,pl",
  // which the list conversion then cuts into en and pl. The 0 of TRANSLATIONS_REFRESH is the one
  // duration that needs no unit.
  static const FieldDesc<S> fields[] = {
      {"Langs", "I18N_LANGS,en,pl", &S::Langs},
      {"TranslationsRefresh", "TRANSLATIONS_REFRESH,0", &S::TranslationsRefresh},
      {"LookupTimeout", "LANG_LOOKUP_TIMEOUT,300ms", &S::LookupTimeout},
  };
  return fields;
}

std::span<const FieldDesc<PdfPrinter>> EnvFields<PdfPrinter>::Get() {
  using S = PdfPrinter;
  static const FieldDesc<S> fields[] = {
      {"ServerUrl", "PDF_SERVER_URL,http://localhost:8000", &S::ServerUrl},
  };
  return fields;
}

std::span<const FieldDesc<OpenAIConfig>> EnvFields<OpenAIConfig>::Get() {
  using S = OpenAIConfig;
  // The default lease of 330s is longer than the 300 s a model call may take, so an item stays
  // with its instance until the call has ended. Keep that order when changing either.
  static const FieldDesc<S> fields[] = {
      {"APIKey", "OPENAI_API_KEY", &S::APIKey},
      {"BaseURL", "OPENAI_BASE_URL,https://api.openai.com/v1", &S::BaseURL},
      {"AttemptTimeout", "OPENAI_ATTEMPT_TIMEOUT,120s", &S::AttemptTimeout},
      {"JobsInFlight", "TRANSLATION_JOBS_IN_FLIGHT,4", &S::JobsInFlight},
      {"JobsLease", "TRANSLATION_JOBS_LEASE,330s", &S::JobsLease},
      {"JobsPoll", "TRANSLATION_JOBS_POLL,2s", &S::JobsPoll},
  };
  return fields;
}

std::span<const FieldDesc<TLSConfig>> EnvFields<TLSConfig>::Get() {
  using S = TLSConfig;
  static const FieldDesc<S> fields[] = {
      {"CertFile", "SSL_CERT_FILE", &S::CertFile},
  };
  return fields;
}

std::span<const FieldDesc<LogConfig>> EnvFields<LogConfig>::Get() {
  using S = LogConfig;
  static const FieldDesc<S> fields[] = {
      {"Format", "LOG_FORMAT,text", &S::Format},
  };
  return fields;
}

std::string DatabaseConfig::GetDSN() const {
  // The arguments fill the placeholders by position, so their order must follow the text: user,
  // password, host, port, name.
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port, Name);
}

namespace {

// A group's failure is logged and the rest of the start-up goes on with what could be read.
template <class S>
void loadGroup(S& group, std::string_view name) {
  // The error ends here: nothing is returned, so load() cannot tell a failed group from a complete
  // one.
  if (errors::Error err = loadEnv(group))
    logger::Error(fmt::format("not possible to load env variables for {} : {}", name, err.Message()));
}

// Chosen before anything is logged; an unknown name keeps text.
void applyLogFormat(const LogConfig& log) {
  std::optional<logger::Format> format = logger::ParseFormat(log.Format);
  // Set before the warning below, so that the warning itself already comes out in the fallback
  // format.
  logger::SetFormat(format.value_or(logger::Format::Text));
  if (!format)
    logger::Print(fmt::format("Warning: LOG_FORMAT {} is neither \"text\" nor \"json\": writing text", text::Quote(log.Format)));
}

}  // namespace

std::shared_ptr<const Config> load() {
  // Fields that no group manages to set keep the member initialisers of this fresh record.
  auto cfg = std::make_shared<Config>();
  // Must run before the first group, since it puts the file's variables where the groups look for
  // them. Its error is only kept for now: the log format is not known yet, and LOG_FORMAT may
  // itself come from .env.
  errors::Error dotEnvErr = loadDotEnv(".env");
  loadGroup(cfg->Log, "log");
  applyLogFormat(cfg->Log);
  // The format is in force now, so the held error can be written. A missing .env ends up here too,
  // and the start-up goes on with the environment alone.
  if (dotEnvErr) logger::Error(fmt::format("not possible to load env: {}", dotEnvErr.Message()));
  loadGroup(cfg->Database, "database");
  loadGroup(cfg->Server, "server");
  loadGroup(cfg->Auth, "auth");
  // The groups below hold texts, lists and durations (each last in its group).
  loadGroup(cfg->OAuth.Google, "google");
  loadGroup(cfg->App, "app");
  loadGroup(cfg->Email, "email");
  loadGroup(cfg->I18n, "i18n");
  loadGroup(cfg->Pdf, "pdf");
  loadGroup(cfg->OpenAI, "openai");
  loadGroup(cfg->TLS, "tls");
  // The conversion to a pointer to const is what makes the settings read-only for everyone who
  // shares them.
  return cfg;
}

}  // namespace config
