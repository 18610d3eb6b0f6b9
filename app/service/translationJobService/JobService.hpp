// Translation jobs as the routes see them: a customer's job made from a list of products (one item
// per product and target language), its progress, cancel and retry of failed items; and the review
// of the drafts the items leave: list, approve (optionally edited) into the shop's table, reject.
// No SQL here; the items themselves are translated by the Runner of every instance.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ProductDescription.hpp"
#include "app/model/TranslationJob.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace translationJobService {

// A draft whose source changed since it was translated, approved unchanged without confirmation.
extern const errors::Error ErrDraftOutdated;  // "translation draft is outdated"
// A draft that was approved or rejected already.
extern const errors::Error ErrDraftDecided;  // "translation draft was decided already"
// The message keys of the two.
inline constexpr const char* kDraftOutdatedKey = "error.err_draft_outdated";
inline constexpr const char* kDraftDecidedKey = "error.err_draft_decided";

// Most target languages and products one job may name.
inline constexpr size_t kMaxTargetLangs = 16;
inline constexpr size_t kMaxProducts = 100000;

// The product list's filter a job may be made from; zero and empty place no condition.
struct JobFilter {
  std::string Q;
  uint64_t MissingIn = 0;
  uint64_t OutdatedIn = 0;
};

struct NewJob {
  uint64_t ShopID = 0;
  uint64_t FromLangID = 0;
  std::vector<uint64_t> ToLangIDs;
  std::vector<uint64_t> ProductIDs;  // or, when the filter is set, none
  std::optional<JobFilter> Filter;
};

struct JobPage {
  model::TranslationJob Job;
  std::vector<model::TranslationJobItem> Items;
};

struct DraftView {
  model::TranslationDraft Draft;
  bool Outdated = false;  // the source's texts changed since the translation
};

struct ApproveOutcome {
  uint64_t DraftID = 0;
  errors::Error Err;  // null when approved
};

// The digest of one field's text, by which the translation memory knows it; markup and plain
// text of the same characters differ.
std::string FieldDigest(bool markup, std::string_view text);
// The digest of a row's translatable texts: a draft made from other texts is outdated.
std::string SourceDigest(const model::ProductDescription& p);

class JobService {
 public:
  explicit JobService(std::shared_ptr<sql::Pool> db);

  // Checks the input (ErrBadAttribute: ids not positive, no or too many targets, the source among
  // them, an unknown language, no or too many products, both products and a filter; a filter's
  // products are those of the product list with it), stores the job and its items in one
  // transaction, and wakes this instance's workers. Products without a source row make no item.
  errors::Result<model::TranslationJob> Create(uint64_t customerID, const NewJob& job) const;
  // The customer's jobs, newest first, and how many there are.
  errors::Result<std::pair<std::vector<model::TranslationJob>, uint64_t>> List(uint64_t customerID, uint64_t page,
                                                                                uint64_t perPage) const;
  // The customer's job with a page of its items; ErrBadAttribute when it is no job of theirs.
  errors::Result<JobPage> Get(uint64_t customerID, uint64_t jobID, uint64_t page, uint64_t perPage) const;
  // The job and its counts only.
  errors::Result<model::TranslationJob> Progress(uint64_t customerID, uint64_t jobID) const;
  errors::Result<model::TranslationJob> Cancel(uint64_t customerID, uint64_t jobID) const;
  // Queues the failed items again (ErrBadAttribute for a cancelled job).
  errors::Result<model::TranslationJob> RetryFailed(uint64_t customerID, uint64_t jobID) const;

  struct DraftQuery {
    std::optional<uint64_t> JobID, ProductID, LangID;
    std::string State;
  };
  errors::Result<std::pair<std::vector<DraftView>, uint64_t>> Drafts(uint64_t customerID, const DraftQuery& q,
                                                                     uint64_t page, uint64_t perPage) const;
  // Writes the draft's texts, with edits over them, into the shop's row (made when missing) and
  // marks the draft approved, in one transaction; edits are checked as a save is (ErrBadField,
  // ErrInvalidXHTML) and enter the translation memory. An outdated draft needs confirm unless it
  // is edited (ErrDraftOutdated).
  errors::Result<DraftView> Approve(uint64_t customerID, uint64_t draftID,
                                    const std::map<std::string, std::string>& edits, bool confirm) const;
  errors::Result<DraftView> Reject(uint64_t customerID, uint64_t draftID) const;
  // Approve of each draft unedited; one failing does not stop the others.
  std::vector<ApproveOutcome> ApproveMany(uint64_t customerID, const std::vector<uint64_t>& draftIDs,
                                          bool confirm) const;

 private:
  errors::Result<DraftView> view(const model::TranslationDraft& d) const;
  std::shared_ptr<sql::Pool> db_;
};

}  // namespace translationJobService
