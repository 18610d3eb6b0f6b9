// Translation jobs: a customer's request to translate many products of one shop into other
// languages, its items (one product into one language, taken by whichever instance is free), the
// drafts they leave for review, and the translation memory that spares the model known texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

using JobTime = std::chrono::system_clock::time_point;

// An item's states; "running" while an instance holds its lease.
inline constexpr std::string_view kItemQueued = "queued";
inline constexpr std::string_view kItemRunning = "running";
inline constexpr std::string_view kItemDone = "done";
inline constexpr std::string_view kItemFailed = "failed";
inline constexpr std::string_view kItemCancelled = "cancelled";

// A draft's states.
inline constexpr std::string_view kDraftPending = "pending";
inline constexpr std::string_view kDraftApproved = "approved";
inline constexpr std::string_view kDraftRejected = "rejected";

struct JobCounts {
  uint64_t Queued = 0;
  uint64_t Running = 0;
  uint64_t Done = 0;
  uint64_t Failed = 0;
  uint64_t Cancelled = 0;
  uint64_t InputTokens = 0;  // reported by the model, over the job's items
  uint64_t OutputTokens = 0;
  uint64_t Total() const { return Queued + Running + Done + Failed + Cancelled; }
  bool operator==(const JobCounts&) const = default;
};

struct TranslationJob {
  uint64_t ID = 0;
  uint64_t CustomerID = 0;
  uint64_t ShopID = 0;
  uint64_t FromLangID = 0;
  std::vector<uint64_t> ToLangIDs;
  std::string Filter;  // the filter it was made from as JSON; empty for a list of products
  std::optional<JobTime> CancelledAt;
  JobTime CreatedAt;
  JobCounts Counts;  // read with the job, not a column

  static constexpr std::string_view TableName() { return "kelmo_translation_jobs"; }
};

struct TranslationJobItem {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  uint64_t ProductID = 0;
  uint64_t ToLangID = 0;
  std::string State;
  uint32_t Attempts = 0;
  std::string ErrorKey;  // a catalogue key, never the model's text
  std::vector<std::string> MemoryFields;  // columns whose translation came from memory
  std::string LeaseOwner;
  std::optional<JobTime> LeaseUntil;

  static constexpr std::string_view TableName() { return "kelmo_translation_job_items"; }
};

struct TranslationDraft {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  uint64_t ItemID = 0;
  uint64_t ProductID = 0;
  uint64_t ShopID = 0;
  uint64_t FromLangID = 0;
  uint64_t ToLangID = 0;
  std::map<std::string, std::string> Texts;  // column -> translated text
  std::vector<std::string> MemoryFields;
  std::string SourceDigest;  // of the source's translated fields when it was translated
  std::string State;
  std::optional<uint64_t> DecidedBy;
  std::optional<JobTime> DecidedAt;
  JobTime CreatedAt;

  static constexpr std::string_view TableName() { return "kelmo_translation_drafts"; }
};

// One field text translated for a language pair, found by the digest of the source text.
struct MemoryEntry {
  uint64_t FromLangID = 0;
  uint64_t ToLangID = 0;
  std::string Digest;
  std::string Text;
  static constexpr std::string_view TableName() { return "kelmo_translation_memory"; }
};

}  // namespace model
