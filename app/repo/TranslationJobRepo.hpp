// The rooms of the translation jobs: kelmo_translation_jobs, their items (taken under leases),
// the drafts the items leave and the translation memory; and the four tables' definitions,
// brought in line once per database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/TranslationJob.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace repo {

using Time = model::JobTime;

class TranslationJobRepo {
 public:
  explicit TranslationJobRepo(sql::Runner& db) : db_(db) {}

  // ---- jobs ----
  // Inserts the job; fills in its id and creation time.
  errors::Error InsertJob(model::TranslationJob& job);
  // Adds one item per product of productIDs that has a row in the job's shop and source language,
  // for every target language of the job (a product given twice counts once); gives how many.
  errors::Result<uint64_t> AddItems(const model::TranslationJob& job, const std::vector<uint64_t>& productIDs);
  // The job with its counts when it is the customer's; nullopt otherwise.
  errors::Result<std::optional<model::TranslationJob>> FindJob(uint64_t id, uint64_t customerID);
  // The customer's jobs, newest first, with their counts; and how many there are.
  errors::Result<std::vector<model::TranslationJob>> ListJobs(uint64_t customerID, uint64_t offset, uint64_t limit);
  errors::Result<uint64_t> CountJobs(uint64_t customerID);
  errors::Result<model::JobCounts> Counts(uint64_t jobID);
  // Items of the job in id order, a page of them.
  errors::Result<std::vector<model::TranslationJobItem>> Items(uint64_t jobID, uint64_t offset, uint64_t limit);
  // Marks the job cancelled and its items not yet done cancelled (a running one's result is then
  // refused when it comes).
  errors::Error Cancel(uint64_t jobID, Time at);
  // Queues the job's failed items again; gives how many.
  errors::Result<uint64_t> RetryFailed(uint64_t jobID, Time at);

  // ---- items, under leases ----
  // Items that look due, read without locks: up to limit whose lease ended, then up to limit of
  // the oldest queued ones.
  errors::Result<std::vector<uint64_t>> Candidates(Time now, uint64_t limit);
  // In a transaction: locks the item by its key when it is still due (queued, or its lease ended)
  // and no other transaction holds it (SKIP LOCKED); nullopt otherwise.
  errors::Result<std::optional<model::TranslationJobItem>> LockDue(uint64_t id, Time now);
  // Leases the locked item to owner until `until` and counts the attempt.
  errors::Error Lease(model::TranslationJobItem& item, std::string_view owner, Time now, Time until);
  // The outcomes; each changes the item only while owner still holds its lease and the item is
  // still running, and gives whether it did.
  // A done item keeps the tokens its call used; the job's are the sum of its items'.
  errors::Result<bool> MarkDone(uint64_t itemID, std::string_view owner, const std::vector<std::string>& memoryFields,
                                uint64_t inputTokens, uint64_t outputTokens, Time at);
  errors::Result<bool> MarkFailed(uint64_t itemID, std::string_view owner, std::string_view errorKey, Time at);
  // Whether the item is still running under owner's lease.
  errors::Result<bool> StillRunning(uint64_t itemID, std::string_view owner);
  // The shop and source language of the item's job, and whether it was cancelled.
  struct JobOfItem {
    uint64_t ShopID = 0;
    uint64_t FromLangID = 0;
    bool Cancelled = false;
  };
  errors::Result<JobOfItem> JobOf(uint64_t jobID);

  // ---- drafts ----
  // Inserts the draft (one per job, product and language); fills in its id.
  errors::Error InsertDraft(model::TranslationDraft& d);
  struct DraftFilter {
    uint64_t CustomerID = 0;  // drafts of this customer's jobs only
    std::optional<uint64_t> JobID, ProductID, LangID;
    std::string State;  // empty: any
  };
  errors::Result<std::vector<model::TranslationDraft>> ListDrafts(const DraftFilter& f, uint64_t offset,
                                                                  uint64_t limit);
  errors::Result<uint64_t> CountDrafts(const DraftFilter& f);
  // The draft when it belongs to one of the customer's jobs; locked for the transaction when lock.
  errors::Result<std::optional<model::TranslationDraft>> FindDraft(uint64_t id, uint64_t customerID, bool lock);
  // Moves a pending draft to state; gives whether it was pending.
  errors::Result<bool> Decide(uint64_t id, std::string_view state, uint64_t customerID, Time at);

  // ---- memory ----
  // Translations known for the language pair, by digest, of the digests given (at most 8).
  errors::Result<std::vector<model::MemoryEntry>> Recall(uint64_t fromLangID, uint64_t toLangID,
                                                         const std::vector<std::string>& digests);
  // A model's translation enters the memory unless one is known for the digest already.
  errors::Error Remember(const model::MemoryEntry& e, Time at);
  // A translation approved by a person replaces whatever is known for the digest.
  errors::Error RememberApproved(const model::MemoryEntry& e, Time at);

 private:
  sql::Runner& db_;
};

// The most memory entries one Recall looks for (the translated fields of a row).
inline constexpr size_t kRecallMost = 8;

const sql::TableDef& TranslationJobsTable();
const sql::TableDef& TranslationJobItemsTable();
const sql::TableDef& TranslationDraftsTable();
const sql::TableDef& TranslationMemoryTable();

// Brings the four tables in line over db (see TableGuard).
void EnsureTranslationJobTables(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
