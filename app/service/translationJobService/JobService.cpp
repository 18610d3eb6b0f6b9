// The job and review operations over the jobs' repository and the shop's table.
#include "app/service/translationJobService/JobService.hpp"

#include <algorithm>
#include <set>

#include "app/repo/ProductDescriptionRepo.hpp"
#include "app/repo/TranslationJobRepo.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/service/productDescriptionService/Markup.hpp"
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"
#include "app/service/translationJobService/Runner.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "crypto/Crypto.hpp"
#include "json/Writer.hpp"
#include "sql/Tx.hpp"

namespace translationJobService {

// Creates translation jobs, reports on them and lets a user decide the drafts they lead to.
// Requests are validated first, then go to the job repository; creating a job or retrying its
// failures also wakes the runner. Job operations reach a job through Progress, which ties it to
// the customer, before they use calls that take the job's id alone. A draft leaves the pending
// state through Decide, and an approval saves its texts in the same transaction. Digests of the
// source texts show whether a draft still fits its source.
const errors::Error ErrDraftOutdated = errors::New("translation draft is outdated");
const errors::Error ErrDraftDecided = errors::New("translation draft was decided already");

namespace {

using productDescriptionService::Field;
using responseErrors::ErrBadAttribute;
using responseErrors::ErrBadField;
using responseErrors::ErrInvalidXHTML;
using Clock = std::chrono::system_clock;

// Items are added this many products at a time, so that no statement grows with the job.
constexpr size_t kItemBatch = 1000;

errors::Error databaseError(const errors::Error& err) { return errors::Errorf("database error: {}", err); }

// Pages count from 1, and page 0 is read as page 1. With 20 per page, page 3 starts at offset 40.
uint64_t offsetOf(uint64_t page, uint64_t perPage) { return (std::max<uint64_t>(page, 1) - 1) * perPage; }

// A record kept with the job. Create walks the products from the request's own filter, not from
// this text.
std::string filterJson(const JobFilter& f) {
  json::Writer w(128);
  w.BeginObject().Field("q", f.Q).Field("missing_in", f.MissingIn).Field("outdated_in", f.OutdatedIn).EndObject();
  return std::move(w).str();
}

// A job names its products in one of two ways: by a filter, or by a list of 1 to kMaxProducts ids.
// Both together, or neither, are refused.
errors::Error checkJob(const NewJob& job) {
  if (job.ShopID == 0 || job.FromLangID == 0) return ErrBadAttribute;
  if (job.ToLangIDs.empty() || job.ToLangIDs.size() > kMaxTargetLangs) return ErrBadAttribute;
  if (job.Filter) {
    if (!job.ProductIDs.empty()) return ErrBadAttribute;
  } else if (job.ProductIDs.empty() || job.ProductIDs.size() > kMaxProducts) {
    return ErrBadAttribute;
  }
  std::set<uint64_t> langs;
  for (uint64_t id : job.ToLangIDs) {
    // The set catches repeated targets: from language 1 into 2, 3 and 2 is refused at the last
    // one. The source language is refused as its own target.
    if (id == 0 || id == job.FromLangID || !langs.insert(id).second) return ErrBadAttribute;
  }
  for (uint64_t id : job.ProductIDs)
    if (id == 0) return ErrBadAttribute;
  // A plain error and not ErrBadAttribute, since the request is not to blame for a missing
  // service.
  if (!langsService::LangSrv) return errors::New("no language service");
  for (uint64_t id : langs)
    if (!langsService::LangSrv->GetLanguageById(id)) return ErrBadAttribute;
  if (!langsService::LangSrv->GetLanguageById(job.FromLangID)) return ErrBadAttribute;
  return {};
}

}  // namespace

// The prefix separates the two kinds of text: "A &amp; B" reads as "A & B" in markup but literally
// in plain text, so a translation remembered for one must not be found for the other. Changing a
// prefix changes the digests, and entries kept under the old ones would no longer match.
std::string FieldDigest(bool markup, std::string_view text) {
  std::string input(markup ? "markup\n" : "text\n");
  input.append(text);
  return crypto::Sha256Hex(input);
}

// The same digest that TranslateProductDescription reports for its source, so the two can be
// compared.
std::string SourceDigest(const model::ProductDescription& p) { return catalogueService::TranslatedDigest(p); }

JobService::JobService(std::shared_ptr<sql::Pool> db) : db_(std::move(db)) {}

errors::Result<model::TranslationJob> JobService::Create(uint64_t customerID, const NewJob& in) const {
  if (errors::Error err = checkJob(in)) return errors::Fail(err);
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  model::TranslationJob job;
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) -> errors::Error {
    // The body may run again after a conflict. Without this reset the counts would add up: 1000
    // items queued by a failed attempt and 1000 by the next would show as 2000.
    job = model::TranslationJob{};
    job.CustomerID = customerID;
    job.ShopID = in.ShopID;
    job.FromLangID = in.FromLangID;
    job.ToLangIDs = in.ToLangIDs;
    job.Filter = in.Filter ? filterJson(*in.Filter) : std::string();
    repo::TranslationJobRepo jobs(tx);
    if (errors::Error e = jobs.InsertJob(job)) return e;
    auto add = [&](std::vector<uint64_t> batch) -> errors::Error {
      auto added = jobs.AddItems(job, batch);
      if (!added) return added.error();
      // Counts what the repository says it added, not the size of the batch.
      job.Counts.Queued += *added;
      return {};
    };
    if (!in.Filter) {
      // 2500 ids go in as the ranges 0 to 1000, 1000 to 2000 and 2000 to 2500, the end excluded;
      // the minimum keeps the last one inside the list.
      for (size_t at = 0; at < in.ProductIDs.size(); at += kItemBatch) {
        size_t end = std::min(in.ProductIDs.size(), at + kItemBatch);
        if (errors::Error e = add({in.ProductIDs.begin() + at, in.ProductIDs.begin() + end})) return e;
      }
      return {};
    }
    // The product list's filter, walked in pages by id: no page holds the whole catalogue.
    catalogueService::CatalogueService catalogue(db_);
    catalogueService::ProductQuery q{in.ShopID, in.Filter->Q, in.Filter->MissingIn, 0, in.Filter->OutdatedIn};
    // The last id of a page is where the next one starts, and an empty page ends the walk. 2500
    // matches take pages of 1000, 1000 and 500 and then an empty one. A filter that matches
    // nothing leaves a job with no items.
    for (uint64_t after = 0;;) {
      auto ids = catalogue.ProductIDs(q, after, kItemBatch);
      if (!ids) return ids.error();
      if (ids->empty()) return {};
      // Read before add, which moves the ids away.
      after = ids->back();
      if (errors::Error e = add(std::move(*ids))) return e;
    }
  });
  if (err) return errors::Fail(databaseError(err));
  // After the transaction, so that the woken runner finds the job and its items committed.
  WakeJobs();
  return job;
}

errors::Result<std::pair<std::vector<model::TranslationJob>, uint64_t>> JobService::List(uint64_t customerID,
                                                                                          uint64_t page,
                                                                                          uint64_t perPage) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  repo::TranslationJobRepo jobs(*db_);
  auto list = jobs.ListJobs(customerID, offsetOf(page, perPage), perPage);
  if (!list) return errors::Fail(databaseError(list.error()));
  // The total covers the customer's jobs on all pages. It is a second query, so a job created in
  // between can be in the total and not in the list.
  auto total = jobs.CountJobs(customerID);
  if (!total) return errors::Fail(databaseError(total.error()));
  return std::make_pair(std::move(*list), *total);
}

// The job is looked up by its id and the customer's together, and a lookup that finds nothing is
// ErrBadAttribute. Get, Cancel and RetryFailed rely on this call for that check and for the test
// of the database handle, so it must stay their first step.
errors::Result<model::TranslationJob> JobService::Progress(uint64_t customerID, uint64_t jobID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  auto job = repo::TranslationJobRepo(*db_).FindJob(jobID, customerID);
  if (!job) return errors::Fail(databaseError(job.error()));
  if (!*job) return errors::Fail(ErrBadAttribute);
  return std::move(**job);
}

errors::Result<JobPage> JobService::Get(uint64_t customerID, uint64_t jobID, uint64_t page, uint64_t perPage) const {
  auto job = Progress(customerID, jobID);
  if (!job) return errors::Fail(job.error());
  auto items = repo::TranslationJobRepo(*db_).Items(jobID, offsetOf(page, perPage), perPage);
  if (!items) return errors::Fail(databaseError(items.error()));
  return JobPage{std::move(*job), std::move(*items)};
}

errors::Result<model::TranslationJob> JobService::Cancel(uint64_t customerID, uint64_t jobID) const {
  auto job = Progress(customerID, jobID);
  if (!job) return errors::Fail(job.error());
  if (errors::Error err = repo::TranslationJobRepo(*db_).Cancel(jobID, Clock::now()))
    return errors::Fail(databaseError(err));
  // Read again, so that the answer shows the job after the cancellation and not the copy from
  // before.
  return Progress(customerID, jobID);
}

errors::Result<model::TranslationJob> JobService::RetryFailed(uint64_t customerID, uint64_t jobID) const {
  auto job = Progress(customerID, jobID);
  if (!job) return errors::Fail(job.error());
  // A cancelled job is not revived by a retry.
  if (job->CancelledAt) return errors::Fail(ErrBadAttribute);
  auto queued = repo::TranslationJobRepo(*db_).RetryFailed(jobID, Clock::now());
  if (!queued) return errors::Fail(databaseError(queued.error()));
  // With nothing failed there is nothing to wake the runner for; the job is then returned without
  // an error.
  if (*queued > 0) WakeJobs();
  return Progress(customerID, jobID);
}

// Whether a draft is outdated is worked out at each call by comparing digests, so it follows edits
// of the source made after the translation. A missing source row counts as outdated, while any
// other read error fails the call.
errors::Result<DraftView> JobService::view(const model::TranslationDraft& d) const {
  auto source = repo::ProductDescriptionRepo(*db_).Find(d.ProductID, d.ShopID, d.FromLangID);
  if (!source && !errors::Is(source.error(), sql::ErrNoRows)) return errors::Fail(databaseError(source.error()));
  // A source that is gone changed too.
  bool outdated = !source || SourceDigest(*source) != d.SourceDigest;
  return DraftView{d, outdated};
}

errors::Result<std::pair<std::vector<DraftView>, uint64_t>> JobService::Drafts(uint64_t customerID,
                                                                               const DraftQuery& q, uint64_t page,
                                                                               uint64_t perPage) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  // One filter serves both the page and the count, so the total belongs to the same selection.
  repo::TranslationJobRepo::DraftFilter f{customerID, q.JobID, q.ProductID, q.LangID, q.State};
  repo::TranslationJobRepo jobs(*db_);
  auto list = jobs.ListDrafts(f, offsetOf(page, perPage), perPage);
  if (!list) return errors::Fail(databaseError(list.error()));
  auto total = jobs.CountDrafts(f);
  if (!total) return errors::Fail(databaseError(total.error()));
  std::vector<DraftView> out;
  for (const auto& d : *list) {
    // Reads the source row once per draft, and one failed read fails the whole page.
    auto v = view(d);
    if (!v) return errors::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return std::make_pair(std::move(out), *total);
}

// Checks the edits before any database work, then does the rest in one transaction: lock the
// draft, test its state and its source, save the row, mark the draft approved and remember the
// edits. An error on the way ends the transaction, so a draft is not marked approved without its
// texts being saved.
errors::Result<DraftView> JobService::Approve(uint64_t customerID, uint64_t draftID,
                                              const std::map<std::string, std::string>& edits, bool confirm) const {
  for (const auto& [column, text] : edits) {
    const Field* f = productDescriptionService::FindField(column);
    if (!f) return errors::Fail(ErrBadField);
    if (f->markup && !productDescriptionService::isValidXHTML(text)) return errors::Fail(ErrInvalidXHTML);
  }
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  catalogueService::EnsureTables(db_, false);
  DraftView out;
  errors::Error refused;  // an answer for the user, not a failure of the transaction
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) -> errors::Error {
    // Cleared for each run of the body; otherwise a refusal from an earlier attempt would be
    // reported although the repeated one succeeded.
    refused = {};
    repo::TranslationJobRepo jobs(tx);
    // The lock keeps a second approval from seeing the same draft as pending while this one is
    // under way.
    auto found = jobs.FindDraft(draftID, customerID, /*lock=*/true);
    if (!found) return found.error();
    if (!*found) return refused = ErrBadAttribute;
    model::TranslationDraft d = std::move(**found);
    if (d.State != model::kDraftPending) return refused = ErrDraftDecided;
    auto source = repo::ProductDescriptionRepo(tx).Find(d.ProductID, d.ShopID, d.FromLangID);
    if (!source && !errors::Is(source.error(), sql::ErrNoRows)) return source.error();
    bool outdated = !source || SourceDigest(*source) != d.SourceDigest;
    // An outdated draft needs a sign that the user means it: either confirm or at least one edit
    // is enough.
    if (outdated && edits.empty() && !confirm) return refused = ErrDraftOutdated;

    // The save of the catalogue in this transaction: the row (made when missing), the revision of
    // the texts it replaces, the provenance of the translation.
    catalogueService::SaveRequest save;
    save.ProductID = d.ProductID;
    save.ShopID = d.ShopID;
    save.LangID = d.ToLangID;
    save.CustomerID = customerID;
    save.Route = std::string(catalogueService::kRouteApprove);
    save.SourceLangID = d.FromLangID;
    // Confirmed over a changed source: the translation is of the source as it was.
    save.SourceDigest = d.SourceDigest;
    // An edit wins over the draft's text and is put into d as well, so the returned view shows
    // what was saved: a draft name "Stuhl" with the edit "Sessel" saves "Sessel". A column found
    // in neither is left out of the save.
    for (const Field& f : productDescriptionService::Fields()) {
      std::string column(f.column);
      if (auto edited = edits.find(column); edited != edits.end()) d.Texts[column] = edited->second;
      if (auto it = d.Texts.find(column); it != d.Texts.end()) save.Texts[column] = it->second;
    }
    if (errors::Error e = catalogueService::SaveRowInTx(tx, save)) return e;
    auto decided = jobs.Decide(d.ID, model::kDraftApproved, customerID, Clock::now());
    if (!decided) return decided.error();
    // Reported as an error although the save has run, so that the transaction is given up and the
    // save with it.
    if (!*decided) return refused = ErrDraftDecided;
    // A person's edit of a text whose source is still the one translated replaces the memory's.
    if (source && !outdated) {
      for (const auto& [column, text] : edits) {
        // Not null here, since the loop at the start refused unknown columns.
        const Field* f = productDescriptionService::FindField(column);
        const std::string& original = (*source).*f->member;
        if (original.empty()) continue;
        // Keyed by the digest of the source text in this one field, so the entry does not depend
        // on the product it came from. Texts approved without an edit are not written here.
        model::MemoryEntry e{d.FromLangID, d.ToLangID, FieldDigest(f->markup, original), text};
        if (errors::Error m = jobs.RememberApproved(e, Clock::now())) return m;
      }
    }
    d.State = model::kDraftApproved;
    d.DecidedBy = customerID;
    out = DraftView{std::move(d), outdated};
    return {};
  });
  // Must come before the test of err, which holds the refusal too and would wrap it as a database
  // error.
  if (refused) return errors::Fail(refused);
  if (err) return errors::Fail(databaseError(err));
  return out;
}

errors::Result<DraftView> JobService::Reject(uint64_t customerID, uint64_t draftID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  repo::EnsureTranslationJobTables(db_, repo::TableCheck::BeforeUse);
  repo::TranslationJobRepo jobs(*db_);
  auto found = jobs.FindDraft(draftID, customerID, /*lock=*/false);
  if (!found) return errors::Fail(databaseError(found.error()));
  if (!*found) return errors::Fail(ErrBadAttribute);
  // Works without a lock because the result of Decide settles a race: when it reports that nothing
  // was decided, the draft had left the pending state before and the caller gets ErrDraftDecided.
  auto decided = jobs.Decide(draftID, model::kDraftRejected, customerID, Clock::now());
  if (!decided) return errors::Fail(databaseError(decided.error()));
  if (!*decided) return errors::Fail(ErrDraftDecided);
  model::TranslationDraft d = std::move(**found);
  d.State = model::kDraftRejected;
  d.DecidedBy = customerID;
  return view(d);
}

// Each draft is approved in a transaction of its own, so a refused one neither stops nor undoes
// the others. The outcomes follow the order of the ids, with an empty error for success. For 7, 9,
// 7 the last entry is ErrDraftDecided once the first has succeeded. No edits are passed, so
// outdated drafts need confirm.
std::vector<ApproveOutcome> JobService::ApproveMany(uint64_t customerID, const std::vector<uint64_t>& draftIDs,
                                                    bool confirm) const {
  std::vector<ApproveOutcome> out;
  for (uint64_t id : draftIDs) {
    auto approved = Approve(customerID, id, {}, confirm);
    out.push_back({id, approved ? errors::Error() : approved.error()});
  }
  return out;
}

}  // namespace translationJobService
