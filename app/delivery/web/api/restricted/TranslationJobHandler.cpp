// Translation-job handlers: check the signed-in user, bind the path, query and body, call one
// service operation, answer in the envelope {"items", "count"} or with the catalogue's error.
#include "app/delivery/web/api/restricted/TranslationJobHandler.hpp"

#include <optional>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "async/Async.hpp"
#include "http/ID.hpp"
#include "json/Writer.hpp"

namespace restricted {

namespace {

namespace bj = boost::json;
namespace tjs = translationJobService;
using responseErrors::ErrBadAttribute;
using responseErrors::ErrInvalidBody;

constexpr std::string_view kUserID = "userID";
constexpr uint64_t kDefaultPerPage = 50;
// Limits per_page and also the number of drafts that one bulk approval may name.
constexpr uint64_t kMostPerPage = 500;

// ---- input ----

std::optional<uint64_t> positive(std::string_view text) {
  http::ID id = http::ParseID(text);
  // Zero and negative numbers are refused here, which also makes the cast to unsigned lossless:
  // "7" gives 7, "0" and "-3" give nothing.
  if (!id.ok() || id.value <= 0) return std::nullopt;
  return static_cast<uint64_t>(id.value);
}

// page and per_page: absent means the default; anything else must be in range.
std::optional<std::pair<uint64_t, uint64_t>> paging(const http::Ctx& c) {
  uint64_t page = 1, perPage = kDefaultPerPage;
  // Presence is tested apart from the value, so "page=" is not taken as absent but goes through
  // the check like any other text.
  if (c.HasQuery("page")) {
    auto p = positive(c.Query("page"));
    if (!p) return std::nullopt;
    page = *p;
  }
  if (c.HasQuery("per_page")) {
    auto p = positive(c.Query("per_page"));
    // A size over the limit is refused, not cut down: per_page=500 passes and 501 is an error.
    if (!p || *p > kMostPerPage) return std::nullopt;
    perPage = *p;
  }
  return std::make_pair(page, perPage);
}

// An optional positive id of the query; nullopt inside when absent, an error when malformed.
errors::Result<std::optional<uint64_t>> optionalID(const http::Ctx& c, std::string_view name) {
  // Here an empty value counts as absent, unlike in paging, so a filter left blank in a form means
  // no filter.
  if (!c.HasQuery(name) || c.Query(name).empty()) return std::optional<uint64_t>();
  auto id = positive(c.Query(name));
  if (!id) return errors::Fail(ErrBadAttribute);
  return std::optional<uint64_t>(*id);
}

// What follows "/<collection>/" in the path, without a trailing slash, split at "/".
std::vector<std::string> below(const http::Ctx& c, std::string_view collection) {
  std::string path(c.Path());
  std::string lower = path;
  // The segments are cut from the lower-cased copy, so the collection name matches in any case and
  // callers can compare actions with lower-case words. The collection argument itself must be
  // lower-case. "/Translation-Jobs/12/Cancel/" gives "12" and "cancel".
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string marker = "/" + std::string(collection) + "/";
  size_t at = lower.find(marker);
  std::vector<std::string> out;
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(lower).substr(at + marker.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    // Empty segments are skipped: "12//cancel" yields "12", then the rest "/cancel" has its slash
    // at 0 and adds nothing, then "cancel" is added.
    if (slash != 0) out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// A member by its exact key, else by a key that differs only in case.
const bj::value* member(const bj::object& o, std::string_view key) {
  // The exact key is tried first, so in {"Shop_ID": 1, "shop_id": 2} the 2 wins whatever the
  // order. The pointer returned points into the object, which must outlive its use.
  if (const bj::value* v = o.if_contains(key)) return v;
  for (const auto& [k, v] : o)
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // The cast to unsigned char is needed because std::tolower is undefined for negative
          // values, which bytes of non-ASCII keys can be where char is signed.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &v;
  return nullptr;
}

// A JSON number that is a whole, positive id; nullopt otherwise.
std::optional<uint64_t> idOf(const bj::value& v) {
  // Boost.JSON parses an integer as int64 when it fits and as uint64 when it does not, so the
  // upper bound refuses 9223372036854775808 and keeps ids within the signed range.
  if (v.is_uint64() && v.as_uint64() > 0 && v.as_uint64() <= INT64_MAX) return v.as_uint64();
  if (v.is_int64() && v.as_int64() > 0) return static_cast<uint64_t>(v.as_int64());
  return std::nullopt;
}

// A list of ids; a wrong type is a body that cannot be bound, a zero or negative id a bad value.
errors::Result<std::vector<uint64_t>> idsOf(const bj::value* v) {
  std::vector<uint64_t> out;
  // A missing or null list is an empty one, not an error; whether empty is acceptable is left to
  // the caller.
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return errors::Fail(ErrInvalidBody);
  for (const bj::value& e : v->as_array()) {
    // The type is tested before idOf, whose empty result does not say why it failed. In a list,
    // "5" or 1.5 is ErrInvalidBody while 0 is ErrBadAttribute.
    if (!e.is_int64() && !e.is_uint64()) return errors::Fail(ErrInvalidBody);
    auto id = idOf(e);
    if (!id) return errors::Fail(ErrBadAttribute);
    out.push_back(*id);
  }
  return out;
}

errors::Result<bj::object> jsonBody(const http::Ctx& c, bool emptyIsObject) {
  // Tested before the content type, so that a POST with no body at all needs no Content-Type
  // header where an empty body is allowed.
  if (c.Body().empty() && emptyIsObject) return bj::object{};
  if (c.ContentType() != "application/json") return errors::Fail(ErrInvalidBody);
  boost::system::error_code ec;
  // This overload reports a syntax error through ec instead of throwing, so malformed JSON becomes
  // an ordinary error result.
  bj::value v = bj::parse(c.Body(), ec);
  if (ec) return errors::Fail(ErrInvalidBody);
  if (v.is_null() && emptyIsObject) return bj::object{};
  if (!v.is_object()) return errors::Fail(ErrInvalidBody);
  return std::move(v.as_object());
}

errors::Result<tjs::NewJob> bindJob(const http::Ctx& c) {
  auto body = jsonBody(c, /*emptyIsObject=*/false);
  if (!body) return errors::Fail(body.error());
  tjs::NewJob job;
  // Each name is paired with the field it fills, so both required ids go through the same checks.
  // A missing one is ErrBadAttribute, a null or a text is ErrInvalidBody.
  for (auto [key, into] : {std::pair{"shop_id", &job.ShopID}, std::pair{"from_lang_id", &job.FromLangID}}) {
    const bj::value* v = member(*body, key);
    if (!v) return errors::Fail(ErrBadAttribute);
    if (!v->is_int64() && !v->is_uint64()) return errors::Fail(ErrInvalidBody);
    auto id = idOf(*v);
    if (!id) return errors::Fail(ErrBadAttribute);
    *into = *id;
  }
  auto langs = idsOf(member(*body, "to_lang_ids"));
  if (!langs) return errors::Fail(langs.error());
  job.ToLangIDs = std::move(*langs);
  // An absent or null filter leaves job.Filter untouched, whereas an empty object sets it to a
  // filter without conditions. The service can therefore tell the two apart.
  if (const bj::value* filter = member(*body, "filter"); filter && !filter->is_null()) {
    if (!filter->is_object()) return errors::Fail(ErrInvalidBody);
    tjs::JobFilter f;
    const bj::object& o = filter->as_object();
    if (const bj::value* q = member(o, "q"); q && !q->is_null()) {
      if (!q->is_string()) return errors::Fail(ErrInvalidBody);
      f.Q = std::string(q->as_string());
    }
    for (auto [key, into] : {std::pair{"missing_in", &f.MissingIn}, std::pair{"outdated_in", &f.OutdatedIn}}) {
      const bj::value* v = member(o, key);
      // Null means not given for these optional ids, in contrast to shop_id and from_lang_id
      // above, where null is refused.
      if (!v || v->is_null()) continue;
      if (!v->is_int64() && !v->is_uint64()) return errors::Fail(ErrInvalidBody);
      auto id = idOf(*v);
      if (!id) return errors::Fail(ErrBadAttribute);
      *into = *id;
    }
    job.Filter = std::move(f);
  }
  auto products = idsOf(member(*body, "product_ids"));
  if (!products) return errors::Fail(products.error());
  job.ProductIDs = std::move(*products);
  return job;
}

// ---- output ----

std::string_view jobState(const model::TranslationJob& j) {
  // Cancellation is tested first, so a cancelled job reads "cancelled" even while some of its
  // items are still counted as running.
  if (j.CancelledAt) return "cancelled";
  if (j.Counts.Queued + j.Counts.Running == 0) return "finished";
  return "running";
}

void writeCounts(json::Writer& w, const model::JobCounts& c) {
  w.BeginObject()
      .Field("queued", c.Queued)
      .Field("running", c.Running)
      .Field("done", c.Done)
      .Field("failed", c.Failed)
      .Field("cancelled", c.Cancelled)
      .EndObject();
}

// A null items pointer leaves the key out, as for lists and events; an empty vector writes an
// empty array, as for a page with no items.
void writeJob(json::Writer& w, const model::TranslationJob& j, const std::vector<model::TranslationJobItem>* items) {
  w.BeginObject();
  w.Field("job_id", j.ID).Field("shop_id", j.ShopID).Field("from_lang_id", j.FromLangID);
  w.Key("to_lang_ids").BeginArray();
  for (uint64_t id : j.ToLangIDs) w.Uint(id);
  w.EndArray();
  w.Field("state", jobState(j)).Field("total", j.Counts.Total());
  w.Key("counts");
  writeCounts(w, j.Counts);
  w.Key("tokens")
      .BeginObject()
      .Field("input", j.Counts.InputTokens)
      .Field("output", j.Counts.OutputTokens)
      .Field("total", j.Counts.InputTokens + j.Counts.OutputTokens)
      .EndObject();
  w.Field("created_at", j.CreatedAt);
  if (j.CancelledAt) w.Field("cancelled_at", *j.CancelledAt);
  if (items) {
    w.Key("items").BeginArray();
    for (const auto& it : *items) {
      w.BeginObject()
          .Field("item_id", it.ID)
          .Field("product_id", it.ProductID)
          .Field("lang_id", it.ToLangID)
          .Field("state", it.State)
          .Field("attempts", it.Attempts);
      // Written as the bare key, not translated, unlike the error messages of sendFailure.
      if (!it.ErrorKey.empty()) w.Field("error", it.ErrorKey);
      w.Key("memory_fields").BeginArray();
      for (const auto& f : it.MemoryFields) w.String(f);
      w.EndArray().EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void writeDraft(json::Writer& w, const tjs::DraftView& v) {
  const model::TranslationDraft& d = v.Draft;
  w.BeginObject()
      .Field("draft_id", d.ID)
      .Field("job_id", d.JobID)
      .Field("product_id", d.ProductID)
      .Field("shop_id", d.ShopID)
      .Field("from_lang_id", d.FromLangID)
      .Field("lang_id", d.ToLangID)
      .Field("state", d.State)
      .Field("outdated", v.Outdated);
  w.Key("texts").BeginObject();
  for (const auto& [k, t] : d.Texts) w.Field(k, t);
  w.EndObject();
  w.Key("memory_fields").BeginArray();
  for (const auto& f : d.MemoryFields) w.String(f);
  w.EndArray();
  w.Field("created_at", d.CreatedAt);
  w.EndObject();
}

// The items callback must write exactly one JSON value, because the "items" key has just been
// opened. It runs before this function returns, so callers may capture their locals by reference.
errors::Error sendEnvelope(http::Ctx& c, int status, const std::function<void(json::Writer&)>& items,
                           std::optional<uint64_t> count) {
  json::Writer w(1024);
  w.BeginObject().Key("items");
  items(w);
  if (count) w.Field("count", *count);
  w.EndObject();
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

// The catalogue's answer, or the review's own refusals with their keys.
errors::Error sendFailure(http::Ctx& c, const errors::Error& err) {
  const char* key = nullptr;
  if (errors::Is(err, tjs::ErrDraftOutdated)) key = tjs::kDraftOutdatedKey;
  if (errors::Is(err, tjs::ErrDraftDecided)) key = tjs::kDraftDecidedKey;
  // With no review key the error is left to the general answer; the two review refusals share
  // status 409 and differ only in their message.
  if (!key) return responseErrors::SendError(c, err);
  json::Writer w(128);
  w.BeginObject().Field("error", i18n::T_(c, key)).EndObject();
  c.Status(409);
  return c.SendJSON(std::move(w).str());
}

const uint64_t* user(const http::Ctx& c) { return c.LocalAs<uint64_t>(kUserID); }

// Looks at the counts alone and ignores cancellation, so the event stream of a cancelled job goes
// on until its running items are settled.
bool ended(const model::TranslationJob& j) { return j.Counts.Queued + j.Counts.Running == 0; }

std::string eventOf(std::string_view name, const model::TranslationJob& j) {
  json::Writer w(512);
  writeJob(w, j, nullptr);
  // In an event stream the blank line closes the event, and a line break inside the JSON would cut
  // the data field short, so the writer's output has to stay on one line.
  return fmt::format("event: {}\ndata: {}\n\n", name, std::move(w).str());
}

}  // namespace

errors::Error TranslationJobHandler::CreateJob(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  auto in = bindJob(c);
  if (!in) return sendFailure(c, in.error());
  auto job = srv_->Create(*uid, *in);
  if (!job) return sendFailure(c, job.error());
  // The count is the number of items in the new job, not the number of jobs in the answer.
  return sendEnvelope(c, 202, [&](json::Writer& w) { writeJob(w, *job, nullptr); }, job->Counts.Total());
}

errors::Error TranslationJobHandler::ListJobs(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  auto pg = paging(c);
  if (!pg) return sendFailure(c, ErrBadAttribute);
  auto list = srv_->List(*uid, pg->first, pg->second);
  if (!list) return sendFailure(c, list.error());
  return sendEnvelope(
      c, 200,
      [&](json::Writer& w) {
        // The callback opens the array itself, since sendEnvelope writes only the key.
        w.BeginArray();
        for (const auto& j : list->first) writeJob(w, j, nullptr);
        w.EndArray();
      },
      list->second);
}

errors::Error TranslationJobHandler::JobGet(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  std::vector<std::string> parts = below(c, "translation-jobs");
  std::optional<uint64_t> id = parts.empty() ? std::nullopt : positive(parts[0]);
  // Accepts "12" and "12/events"; "abc", "12/other" and "12/events/x" are passed on to the next
  // handler instead of being answered here.
  if (!id || parts.size() > 2 || (parts.size() == 2 && parts[1] != "events")) return c.Next();
  if (parts.size() == 2) return events(c, *uid, *id);
  auto pg = paging(c);
  if (!pg) return sendFailure(c, ErrBadAttribute);
  auto page = srv_->Get(*uid, *id, pg->first, pg->second);
  if (!page) return sendFailure(c, page.error());
  // The count covers the whole job, so a client can work out the number of pages even though only
  // one page of items is sent.
  return sendEnvelope(c, 200, [&](json::Writer& w) { writeJob(w, page->Job, &page->Items); }, page->Job.Counts.Total());
}

errors::Error TranslationJobHandler::events(http::Ctx& c, uint64_t customerID, uint64_t jobID) const {
  // The first read comes before any header is set, so an error can still be a normal JSON answer.
  // Once the stream has started, a failure can only end it.
  auto first = srv_->Progress(customerID, jobID);
  if (!first) return sendFailure(c, first.error());
  c.Set("Cache-Control", "no-store");
  // Tells an nginx proxy not to buffer the response, which would hold events back from the client.
  c.Set("X-Accel-Buffering", "no");
  c.Status(200);
  // The stream's lambda captures a copy of the service pointer and plain values, not this or c, so
  // it does not depend on how long the handler or the request context lives.
  auto srv = srv_;
  model::TranslationJob start = std::move(*first);
  return c.SendStream("text/event-stream; charset=utf-8",
                      [srv, customerID, jobID, start](http::StreamWriter& out) -> errors::Error {
                        // Captured values are const inside the lambda, so the state that changes
                        // with each poll needs its own copy.
                        model::TranslationJob job = start;
                        auto quietSince = async::Clock::now();
                        // The state at the start is sent at once. A job that has already ended
                        // therefore gives one "progress" and then "end", without any wait.
                        if (errors::Error err = out.Write(eventOf("progress", job))) return err;
                        while (!ended(job)) {
                          if (errors::Error err = async::Sleep(kEventsInterval)) return err;
                          auto now = srv->Progress(customerID, jobID);
                          if (!now) return now.error();
                          // Compared before job is overwritten on the next line; afterwards the
                          // old counts would be gone.
                          bool changed = !(now->Counts == job.Counts);
                          job = std::move(*now);
                          // The change that ends the job is not sent as progress, because the
                          // "end" event after the loop carries the same state.
                          if (changed && !ended(job)) {
                            if (errors::Error err = out.Write(eventOf("progress", job))) return err;
                            quietSince = async::Clock::now();
                          } else if (async::Clock::now() - quietSince >= kEventsKeepAlive) {
                            // A line that starts with a colon is a comment in the event-stream
                            // format: clients ignore it, but the traffic keeps an idle connection
                            // from being closed.
                            if (errors::Error err = out.Write(": keep-alive\n\n")) return err;
                            quietSince = async::Clock::now();
                          }
                        }
                        return out.Write(eventOf("end", job));
                      });
}

errors::Error TranslationJobHandler::JobPost(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  std::vector<std::string> parts = below(c, "translation-jobs");
  std::optional<uint64_t> id = parts.size() == 2 ? positive(parts[0]) : std::nullopt;
  // The id is set only when there are exactly two segments, so parts[1] is read only where it
  // exists; the order of this condition matters.
  if (!id || (parts[1] != "cancel" && parts[1] != "retry-failed")) return c.Next();
  auto job = parts[1] == "cancel" ? srv_->Cancel(*uid, *id) : srv_->RetryFailed(*uid, *id);
  if (!job) return sendFailure(c, job.error());
  return sendEnvelope(c, 200, [&](json::Writer& w) { writeJob(w, *job, nullptr); }, job->Counts.Total());
}

errors::Error TranslationJobHandler::ListDrafts(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  tjs::JobService::DraftQuery q;
  for (auto [name, into] : {std::pair{"job_id", &q.JobID}, std::pair{"product_id", &q.ProductID},
                            std::pair{"lang_id", &q.LangID}}) {
    auto id = optionalID(c, name);
    if (!id) return sendFailure(c, id.error());
    *into = *id;
  }
  q.State = c.Query("state");
  // An empty state means no filter by state; anything else must be one of the three known states
  // and is refused before the service is asked.
  if (!q.State.empty() && q.State != model::kDraftPending && q.State != model::kDraftApproved &&
      q.State != model::kDraftRejected)
    return sendFailure(c, ErrBadAttribute);
  auto pg = paging(c);
  if (!pg) return sendFailure(c, ErrBadAttribute);
  auto list = srv_->Drafts(*uid, q, pg->first, pg->second);
  if (!list) return sendFailure(c, list.error());
  return sendEnvelope(
      c, 200,
      [&](json::Writer& w) {
        w.BeginArray();
        for (const auto& d : list->first) writeDraft(w, d);
        w.EndArray();
      },
      list->second);
}

errors::Error TranslationJobHandler::DraftPost(http::Ctx& c) const {
  const uint64_t* uid = user(c);
  if (!uid) return responseErrors::SendError(c, ErrInvalidBody);
  std::vector<std::string> parts = below(c, "translation-drafts");
  // Confirms approving drafts whose source changed since their translation.
  bool confirm = c.Query("confirm") == "true" || c.Query("confirm") == "1";
  // Without an id in the path the ids come from the body, and the drafts are approved in bulk; the
  // forms with an id follow below.
  if (parts.size() == 1 && parts[0] == "approve") {
    auto body = jsonBody(c, /*emptyIsObject=*/false);
    if (!body) return sendFailure(c, body.error());
    auto ids = idsOf(member(*body, "ids"));
    if (!ids) return sendFailure(c, ids.error());
    // A missing "ids" key also arrives here as an empty list, so this check refuses both cases.
    if (ids->empty() || ids->size() > kMostPerPage) return sendFailure(c, ErrBadAttribute);
    // The query and the body are joined by or: a false in the body does not take back confirm=1 of
    // the query, and a value that is not a boolean is ignored.
    if (const bj::value* v = member(*body, "confirm"); v && v->is_bool()) confirm = confirm || v->as_bool();
    auto outcomes = srv_->ApproveMany(*uid, *ids, confirm);
    uint64_t approved = 0;
    // Each draft has its own outcome, so the answer is 200 even if some were refused. With three
    // ids and one refusal the count is 2.
    for (const auto& o : outcomes) approved += o.Err ? 0 : 1;
    return sendEnvelope(
        c, 200,
        [&](json::Writer& w) {
          w.BeginArray();
          for (const auto& o : outcomes) {
            w.BeginObject().Field("draft_id", o.DraftID).Field("approved", !o.Err);
            if (o.Err) {
              const char* key = errors::Is(o.Err, tjs::ErrDraftOutdated)  ? tjs::kDraftOutdatedKey
                                : errors::Is(o.Err, tjs::ErrDraftDecided) ? tjs::kDraftDecidedKey
                                                                          : responseErrors::ErrorKey(o.Err);
              w.Field("error", i18n::T_(c, key));
            }
            w.EndObject();
          }
          w.EndArray();
        },
        approved);
  }
  std::optional<uint64_t> id = parts.size() == 2 ? positive(parts[0]) : std::nullopt;
  if (!id || (parts[1] != "approve" && parts[1] != "reject")) return c.Next();
  // The result needs some initial value; both branches below replace it or return.
  errors::Result<tjs::DraftView> done = errors::Fail(ErrBadAttribute);
  if (parts[1] == "reject") {
    done = srv_->Reject(*uid, *id);
  } else {
    // Approving without changes needs no body: an empty one or a JSON null gives no edits.
    auto body = jsonBody(c, /*emptyIsObject=*/true);
    if (!body) return sendFailure(c, body.error());
    std::map<std::string, std::string> edits;
    for (const auto& [k, v] : *body) {
      // Every member is taken as an edited text under its exact name, so here "confirm": true in
      // the body is refused; for a single draft it belongs in the query.
      if (!v.is_string()) return sendFailure(c, ErrInvalidBody);
      edits[std::string(k)] = std::string(v.as_string());
    }
    done = srv_->Approve(*uid, *id, edits, confirm);
  }
  if (!done) return sendFailure(c, done.error());
  // A single draft is sent without "count".
  return sendEnvelope(c, 200, [&](json::Writer& w) { writeDraft(w, *done); }, std::nullopt);
}

void TranslationJobHandlerRoutes(http::Group restricted) {
  auto h = std::make_shared<TranslationJobHandler>(std::make_shared<tjs::JobService>(db::DB));
  restricted.Post("/translation-jobs", [h](http::Ctx& c) { return h->CreateJob(c); });
  restricted.Get("/translation-jobs", [h](http::Ctx& c) { return h->ListJobs(c); });
  // The wildcard routes hand over the rest of the path unparsed; the handlers split it with below
  // and call Next for shapes they do not know.
  restricted.Get("/translation-jobs/*", [h](http::Ctx& c) { return h->JobGet(c); });
  restricted.Post("/translation-jobs/*", [h](http::Ctx& c) { return h->JobPost(c); });
  restricted.Get("/translation-drafts", [h](http::Ctx& c) { return h->ListDrafts(c); });
  restricted.Post("/translation-drafts/*", [h](http::Ctx& c) { return h->DraftPost(c); });
}

}  // namespace restricted
