// Statements on the translation jobs' tables, each named once, and the tables' definitions.
#include "app/repo/TranslationJobRepo.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "json/Writer.hpp"

namespace repo {

namespace {

namespace bj = boost::json;
using model::TranslationDraft;
using model::TranslationJob;
using model::TranslationJobItem;

// Keeps translation jobs, their per-product items, the resulting drafts and a translation memory
// in MySQL through prepared statements on one sql::Runner. A job is inserted first, then AddItems
// crosses its products with its target languages into queued items. A worker reads Candidates,
// then in one transaction calls LockDue and Lease, and later reports with MarkDone or MarkFailed,
// which test owner and state again. Row helpers turn result rows into model objects, and short
// lists are stored as comma-separated text. The methods open no transaction themselves, so steps
// that must hold together need one from the caller.
constexpr std::string_view kInsertJob =
    "INSERT INTO `kelmo_translation_jobs` (`customer_id`, `shop_id`, `from_lang_id`, `to_lang_ids`, `filter`, "
    "`created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?, ?)";
// The products come as a JSON list, so that one statement text serves any number of them; only
// products with a source row make items.
constexpr std::string_view kAddItems =
    "INSERT IGNORE INTO `kelmo_translation_job_items` (`job_id`, `product_id`, `to_lang_id`, `state`, `attempts`, "
    "`error_key`, `memory_fields`, `lease_owner`, `created_at`, `updated_at`) "
    "SELECT ?, p.`id_product`, l.`lang_id`, 'queued', 0, '', '', '', ?, ? FROM `ps_product_lang` p "
    "JOIN JSON_TABLE(?, '$[*]' COLUMNS (`pid` BIGINT UNSIGNED PATH '$')) ids ON ids.`pid` = p.`id_product` "
    "JOIN JSON_TABLE(?, '$[*]' COLUMNS (`lang_id` BIGINT UNSIGNED PATH '$')) l "
    "WHERE p.`id_shop` = ? AND p.`id_lang` = ?";
// The customer is part of the condition, so another customer's job looks the same as a job that
// does not exist.
constexpr std::string_view kFindJob =
    "SELECT `id`, `customer_id`, `shop_id`, `from_lang_id`, `to_lang_ids`, `filter`, `cancelled_at`, `created_at` "
    "FROM `kelmo_translation_jobs` WHERE `id` = ? AND `customer_id` = ?";
constexpr std::string_view kListJobs =
    "SELECT `id`, `customer_id`, `shop_id`, `from_lang_id`, `to_lang_ids`, `filter`, `cancelled_at`, `created_at` "
    "FROM `kelmo_translation_jobs` WHERE `customer_id` = ? "
    "ORDER BY `id` DESC LIMIT ? OFFSET ?";
constexpr std::string_view kCountJobs = "SELECT COUNT(*) AS n FROM `kelmo_translation_jobs` WHERE `customer_id` = ?";
// The tokens are the items': no row that every finished item would have to update.
constexpr std::string_view kCounts =
    "SELECT `state`, COUNT(*) AS n, SUM(`input_tokens`) AS input, SUM(`output_tokens`) AS output "
    "FROM `kelmo_translation_job_items` WHERE `job_id` = ? GROUP BY `state`";
// Ordering by id keeps the pages steady: items change state while they are listed, and their ids
// do not.
constexpr std::string_view kItems =
    "SELECT `id`, `job_id`, `product_id`, `to_lang_id`, `state`, `attempts`, `error_key`, `memory_fields`, "
    "`lease_owner`, `lease_until` FROM `kelmo_translation_job_items` WHERE `job_id` = ? ORDER BY `id` LIMIT ? OFFSET ?";
// The NULL test keeps the time of the first cancellation; cancelling again matches no row here,
// which counts as success.
constexpr std::string_view kCancelJob =
    "UPDATE `kelmo_translation_jobs` SET `cancelled_at` = ?, `updated_at` = ? WHERE `id` = ? AND `cancelled_at` IS NULL";
// Done and failed items keep their state. Taking a running item out of 'running' is what makes the
// worker's later kMarkDone or kMarkFailed match nothing.
constexpr std::string_view kCancelItems =
    "UPDATE `kelmo_translation_job_items` SET `state` = 'cancelled', `lease_owner` = '', `lease_until` = NULL, "
    "`updated_at` = ? WHERE `job_id` = ? AND `state` IN ('queued', 'running')";
// `attempts` is not reset, so an item that failed on attempt 2 is leased again as attempt 3.
constexpr std::string_view kRetryFailed =
    "UPDATE `kelmo_translation_job_items` SET `state` = 'queued', `error_key` = '', `updated_at` = ? "
    "WHERE `job_id` = ? AND `state` = 'failed'";
// Candidates are read without locks: a locking scan of a range of the state index would hold its
// gaps, and every claim's and every outcome's change of state writes into them (the workers of an
// instance then deadlock on each other). Items whose lease ended come first.
constexpr std::string_view kCandidates =
    "(SELECT `id`, 0 AS queued FROM `kelmo_translation_job_items` WHERE `state` = 'running' AND `lease_until` <= ? "
    "ORDER BY `lease_until` LIMIT ?) UNION ALL "
    "(SELECT `id`, 1 AS queued FROM `kelmo_translation_job_items` WHERE `state` = 'queued' ORDER BY `id` LIMIT ?)";
// One candidate locked by its key alone, if it is still due and no other transaction holds it.
constexpr std::string_view kLockDue =
    "SELECT `id`, `job_id`, `product_id`, `to_lang_id`, `state`, `attempts`, `error_key`, `memory_fields`, "
    "`lease_owner`, `lease_until` FROM `kelmo_translation_job_items` WHERE `id` = ? "
    "AND (`state` = 'queued' OR (`state` = 'running' AND `lease_until` <= ?)) FOR UPDATE SKIP LOCKED";
// There is no test of state or owner here: the statement relies on kLockDue having checked and
// locked the row earlier in the same transaction. The attempt is counted when the lease is taken,
// so a worker that dies still uses one up.
constexpr std::string_view kLease =
    "UPDATE `kelmo_translation_job_items` SET `state` = 'running', `lease_owner` = ?, `lease_until` = ?, "
    "`attempts` = `attempts` + 1, `updated_at` = ? WHERE `id` = ?";
// Owner and state are tested, `lease_until` is not: a worker that finishes after its lease ended
// still succeeds, as long as no one else has leased the item or cancelled it in the meantime.
constexpr std::string_view kMarkDone =
    "UPDATE `kelmo_translation_job_items` SET `state` = 'done', `memory_fields` = ?, `input_tokens` = ?, "
    "`output_tokens` = ?, `error_key` = '', "
    "`lease_owner` = '', `lease_until` = NULL, `updated_at` = ? WHERE `id` = ? AND `lease_owner` = ? "
    "AND `state` = 'running'";
constexpr std::string_view kMarkFailed =
    "UPDATE `kelmo_translation_job_items` SET `state` = 'failed', `error_key` = ?, `lease_owner` = '', "
    "`lease_until` = NULL, `updated_at` = ? WHERE `id` = ? AND `lease_owner` = ? AND `state` = 'running'";
constexpr std::string_view kStillRunning =
    "SELECT COUNT(*) AS n FROM `kelmo_translation_job_items` WHERE `id` = ? AND `state` = 'running' "
    "AND `lease_owner` = ?";
// `cancelled_at IS NOT NULL` comes back as 0 or 1, which JobOf turns into a bool.
constexpr std::string_view kJobOf =
    "SELECT `shop_id`, `from_lang_id`, `cancelled_at` IS NOT NULL AS cancelled FROM `kelmo_translation_jobs` "
    "WHERE `id` = ?";
// New drafts start as 'pending', the one state from which kDecide moves them.
constexpr std::string_view kInsertDraft =
    "INSERT INTO `kelmo_translation_drafts` (`job_id`, `item_id`, `product_id`, `shop_id`, `from_lang_id`, "
    "`to_lang_id`, `texts`, `memory_fields`, `source_digest`, `state`, `created_at`) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)";
constexpr std::string_view kDraftColumns =
    "SELECT d.`id`, d.`job_id`, d.`item_id`, d.`product_id`, d.`shop_id`, d.`from_lang_id`, d.`to_lang_id`, "
    "d.`texts`, d.`memory_fields`, d.`source_digest`, d.`state`, d.`decided_by`, d.`decided_at`, d.`created_at` ";
// Optional filters as "? IS NULL OR": one statement text for every combination.
constexpr std::string_view kDraftWhere =
    "FROM `kelmo_translation_drafts` d JOIN `kelmo_translation_jobs` j ON j.`id` = d.`job_id` "
    "WHERE j.`customer_id` = ? AND (? IS NULL OR d.`job_id` = ?) AND (? IS NULL OR d.`product_id` = ?) "
    "AND (? IS NULL OR d.`to_lang_id` = ?) AND (? = '' OR d.`state` = ?) ";
// The test for 'pending' lets a draft be decided once: of two decisions made at the same time, the
// second finds the state changed and matches no row.
constexpr std::string_view kDecide =
    "UPDATE `kelmo_translation_drafts` d JOIN `kelmo_translation_jobs` j ON j.`id` = d.`job_id` "
    "SET d.`state` = ?, d.`decided_by` = ?, d.`decided_at` = ? "
    "WHERE d.`id` = ? AND j.`customer_id` = ? AND d.`state` = 'pending'";
// The number of places in the IN list must equal kRecallMost, since Recall binds that many digests
// whatever it was given.
constexpr std::string_view kRecall =
    "SELECT `digest`, `translated` FROM `kelmo_translation_memory` WHERE `from_lang_id` = ? AND `to_lang_id` = ? "
    "AND `digest` IN (?, ?, ?, ?, ?, ?, ?, ?)";
// Setting `id` to itself leaves a known row as it was, approved or not. Unlike INSERT IGNORE, this
// form passes over the duplicate key alone and lets other errors through.
constexpr std::string_view kRemember =
    "INSERT INTO `kelmo_translation_memory` (`from_lang_id`, `to_lang_id`, `digest`, `translated`, `origin`, "
    "`updated_at`) VALUES (?, ?, ?, ?, 'model', ?) ON DUPLICATE KEY UPDATE `id` = `id`";
// VALUES(...) names the value the insert would have written, so the existing row takes the new
// text and time. Once its origin is 'approved', a later kRemember leaves it alone.
constexpr std::string_view kRememberApproved =
    "INSERT INTO `kelmo_translation_memory` (`from_lang_id`, `to_lang_id`, `digest`, `translated`, `origin`, "
    "`updated_at`) VALUES (?, ?, ?, ?, 'approved', ?) ON DUPLICATE KEY UPDATE `translated` = VALUES(`translated`), "
    "`origin` = 'approved', `updated_at` = VALUES(`updated_at`)";

// The parts must hold no comma, as nothing is escaped: {"2", "5"} becomes "2,5", and splitList
// would cut a part with a comma in two.
std::string joinList(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// The reverse of joinList, except that empty parts are dropped: "2,,5," gives {"2", "5"}, and an
// empty text gives an empty list, not a list with one empty string.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes all that is left; the break below then
    // ends the loop before npos + 1 could wrap to 0 and repeat the same part for ever.
    std::string_view part = text.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Builds the array that the '$[*]' path in kAddItems unfolds into rows: {12, 15} becomes [12,15].
// An empty list gives [], which yields no rows and so no items.
std::string idList(const std::vector<uint64_t>& ids) {
  json::Writer w(ids.size() * 8 + 2);
  w.BeginArray();
  for (uint64_t id : ids) w.Uint(id);
  w.EndArray();
  return std::move(w).str();
}

// Parts that are not whole decimal numbers are left out without an error: "2,x,5a,7" gives {2, 7}.
std::vector<uint64_t> parseIds(std::string_view text) {
  std::vector<uint64_t> out;
  for (const std::string& part : splitList(text)) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end must be compared too. A number too large for 64 bits sets ec and is dropped.
    if (ec == std::errc() && end == part.data() + part.size()) out.push_back(v);
  }
  return out;
}

// Reads columns by name, so kFindJob and kListJobs must both select every one used here. Counts
// are not part of the row; FindJob and ListJobs add them afterwards.
TranslationJob jobOf(const sql::Rows& rows, size_t i) {
  sql::RowView r(rows, i);
  TranslationJob j;
  j.ID = r.Uint("id");
  j.CustomerID = r.Uint("customer_id");
  j.ShopID = r.Uint("shop_id");
  j.FromLangID = r.Uint("from_lang_id");
  j.ToLangIDs = parseIds(r.Text("to_lang_ids"));
  j.Filter = r.Text("filter");
  // Stays without a value when the column is NULL, which means the job was not cancelled.
  j.CancelledAt = r.TimeOf("cancelled_at");
  j.CreatedAt = r.TimeOf("created_at").value_or(Time{});
  return j;
}

// Serves kItems and kLockDue, which must therefore go on selecting the same columns.
TranslationJobItem itemOf(const sql::Rows& rows, size_t i) {
  sql::RowView r(rows, i);
  TranslationJobItem it;
  it.ID = r.Uint("id");
  it.JobID = r.Uint("job_id");
  it.ProductID = r.Uint("product_id");
  it.ToLangID = r.Uint("to_lang_id");
  it.State = r.Text("state");
  // The column is INT UNSIGNED, so its values fit into 32 bits.
  it.Attempts = static_cast<uint32_t>(r.Uint("attempts"));
  it.ErrorKey = r.Text("error_key");
  it.MemoryFields = splitList(r.Text("memory_fields"));
  it.LeaseOwner = r.Text("lease_owner");
  it.LeaseUntil = r.TimeOf("lease_until");
  return it;
}

// The map is walked in key order, so equal texts give the same JSON.
std::string textsJson(const std::map<std::string, std::string>& texts) {
  json::Writer w(256);
  w.BeginObject();
  for (const auto& [k, v] : texts) w.Field(k, v);
  w.EndObject();
  return std::move(w).str();
}

// The reverse of textsJson, tolerant of damaged data: text that is not a JSON object gives an
// empty map, and members whose value is not a string are left out.
std::map<std::string, std::string> parseTexts(std::string_view text) {
  std::map<std::string, std::string> out;
  boost::system::error_code ec;
  // The overload with an error code reports malformed JSON through ec; the one without it would
  // throw.
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& [k, val] : v.as_object())
    if (val.is_string()) out.emplace(std::string(k), std::string(val.as_string()));
  return out;
}

TranslationDraft draftOf(const sql::Rows& rows, size_t i) {
  sql::RowView r(rows, i);
  TranslationDraft d;
  d.ID = r.Uint("id");
  d.JobID = r.Uint("job_id");
  d.ItemID = r.Uint("item_id");
  d.ProductID = r.Uint("product_id");
  d.ShopID = r.Uint("shop_id");
  d.FromLangID = r.Uint("from_lang_id");
  d.ToLangID = r.Uint("to_lang_id");
  d.Texts = parseTexts(r.Text("texts"));
  d.MemoryFields = splitList(r.Text("memory_fields"));
  d.SourceDigest = r.Text("source_digest");
  d.State = r.Text("state");
  // The NULL test keeps an undecided draft apart from one decided by a customer whose number is 0.
  if (!r.IsNull("decided_by")) d.DecidedBy = r.Uint("decided_by");
  d.DecidedAt = r.TimeOf("decided_at");
  d.CreatedAt = r.TimeOf("created_at").value_or(Time{});
  return d;
}

// Gives the values for kDraftWhere in the order of its placeholders. Optional filters appear
// twice, once for the NULL test and once for the comparison: customer 3 with only job 5 set begins
// 3, 5, 5, followed by four NULLs and the state twice. A change to the clause needs the same
// change here.
std::vector<sql::Value> draftArgs(const TranslationJobRepo::DraftFilter& f) {
  // monostate stands for SQL NULL, which makes the "? IS NULL" half true and so turns the filter
  // off.
  auto opt = [](const std::optional<uint64_t>& v) -> sql::Value {
    if (!v) return std::monostate{};
    return *v;
  };
  return {f.CustomerID, opt(f.JobID), opt(f.JobID), opt(f.ProductID), opt(f.ProductID),
          opt(f.LangID),  opt(f.LangID), f.State,    f.State};
}

// Tells whether a conditional update took hold. That works because the statements used with it
// move a row out of the state they test for, so a matched row is also a changed one.
errors::Result<bool> touched(errors::Result<sql::ExecResult> res) {
  if (!res) return errors::Fail(res.error());
  return res->affectedRows > 0;
}

// Drops the row count: an update that matched nothing is a success here, unlike in touched.
errors::Error done(errors::Result<sql::ExecResult> res) {
  if (!res) return res.error();
  return {};
}

}  // namespace

// The creation time is set on job even if the insert then fails; the id only after it succeeded.
// The languages are stored as text, {2, 5} as "2,5", and must fit the 255 characters of
// `to_lang_ids`. Items are not made here: AddItems needs the id set at the end.
errors::Error TranslationJobRepo::InsertJob(TranslationJob& job) {
  job.CreatedAt = std::chrono::system_clock::now();
  std::vector<std::string> langs;
  for (uint64_t id : job.ToLangIDs) langs.push_back(std::to_string(id));
  auto res = db_.Exec(kInsertJob, {job.CustomerID, job.ShopID, job.FromLangID, joinList(langs), job.Filter,
                                   job.CreatedAt, job.CreatedAt});
  if (!res) return res.error();
  job.ID = res->lastInsertId;
  return {};
}

// Gives the number of rows really inserted. Products 7, 7 and 9 with languages 2 and 3 give 4 when
// both products have a source row, since the unique key swallows the second 7. Adding the same
// products again gives 0.
errors::Result<uint64_t> TranslationJobRepo::AddItems(const TranslationJob& job, const std::vector<uint64_t>& productIDs) {
  if (productIDs.empty()) return uint64_t{0};
  Time now = std::chrono::system_clock::now();
  // The product list must come before the language list: both are JSON arrays of numbers, so the
  // database would accept them swapped and make wrong items.
  auto res = db_.Exec(kAddItems, {job.ID, now, now, idList(productIDs), idList(job.ToLangIDs), job.ShopID, job.FromLangID});
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

// One row comes back per state the job's items are in; a state without items has no row and keeps
// the count JobCounts starts with.
errors::Result<model::JobCounts> TranslationJobRepo::Counts(uint64_t jobID) {
  auto rows = db_.Query(kCounts, {jobID});
  if (!rows) return errors::Fail(rows.error());
  model::JobCounts c;
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    // Tokens are summed over all states, while the item counts are kept apart by state.
    c.InputTokens += r.Uint("input");
    c.OutputTokens += r.Uint("output");
    std::string state = r.Text("state");
    uint64_t n = r.Uint("n");
    if (state == model::kItemQueued) c.Queued = n;
    else if (state == model::kItemRunning) c.Running = n;
    else if (state == model::kItemDone) c.Done = n;
    else if (state == model::kItemFailed) c.Failed = n;
    else if (state == model::kItemCancelled) c.Cancelled = n;
  }
  return c;
}

// Makes two queries, the job and then its counts; if the second fails, the whole lookup fails, so
// a job is not returned with counts missing.
errors::Result<std::optional<TranslationJob>> TranslationJobRepo::FindJob(uint64_t id, uint64_t customerID) {
  auto rows = db_.Query(kFindJob, {id, customerID});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<TranslationJob>();
  TranslationJob j = jobOf(*rows, 0);
  auto counts = Counts(j.ID);
  if (!counts) return errors::Fail(counts.error());
  j.Counts = *counts;
  return std::optional<TranslationJob>(std::move(j));
}

// Runs Counts once for every job on the page, so a page of 20 jobs costs 21 queries; the limit
// bounds that cost.
errors::Result<std::vector<TranslationJob>> TranslationJobRepo::ListJobs(uint64_t customerID, uint64_t offset,
                                                                         uint64_t limit) {
  // The statement has LIMIT before OFFSET, the reverse of the parameters' order here. Both are
  // plain numbers, so a swap would go unnoticed.
  auto rows = db_.Query(kListJobs, {customerID, limit, offset});
  if (!rows) return errors::Fail(rows.error());
  std::vector<TranslationJob> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    TranslationJob j = jobOf(*rows, i);
    auto counts = Counts(j.ID);
    if (!counts) return errors::Fail(counts.error());
    j.Counts = *counts;
    out.push_back(std::move(j));
  }
  return out;
}

errors::Result<uint64_t> TranslationJobRepo::CountJobs(uint64_t customerID) {
  auto rows = db_.Query(kCountJobs, {customerID});
  if (!rows) return errors::Fail(rows.error());
  return rows->empty() ? uint64_t{0} : sql::RowView(*rows, 0).Uint("n");
}

// Tests the job's id alone, not its customer; FindJob is the lookup that settles whose job it is.
errors::Result<std::vector<TranslationJobItem>> TranslationJobRepo::Items(uint64_t jobID, uint64_t offset,
                                                                          uint64_t limit) {
  auto rows = db_.Query(kItems, {jobID, limit, offset});
  if (!rows) return errors::Fail(rows.error());
  std::vector<TranslationJobItem> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(itemOf(*rows, i));
  return out;
}

// The job is marked first, so a failure there leaves the items untouched. If the second update
// fails, the job stays cancelled with items still queued, unless the caller runs both in one
// transaction. Calling again is harmless and catches items that are still open.
errors::Error TranslationJobRepo::Cancel(uint64_t jobID, Time at) {
  if (errors::Error err = done(db_.Exec(kCancelJob, {at, at, jobID}))) return err;
  return done(db_.Exec(kCancelItems, {at, jobID}));
}

// The items keep their rows and ids, and Candidates finds them again by their state.
errors::Result<uint64_t> TranslationJobRepo::RetryFailed(uint64_t jobID, Time at) {
  auto res = db_.Exec(kRetryFailed, {at, jobID});
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

// The limit applies to both halves of the union, so a limit of 10 can give 20 ids. They are only
// hints: another worker may take an item before LockDue reaches it.
errors::Result<std::vector<uint64_t>> TranslationJobRepo::Candidates(Time now, uint64_t limit) {
  auto rows = db_.Query(kCandidates, {now, limit, limit});
  if (!rows) return errors::Fail(rows.error());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(sql::RowView(*rows, i).Uint("id"));
  return out;
}

// Tests again whether the item is due, because it may have been leased, finished or cancelled
// since Candidates read it. An empty result is normal and means going on to the next id. The row
// lock ends with the transaction, so Lease has to run in the same one.
errors::Result<std::optional<TranslationJobItem>> TranslationJobRepo::LockDue(uint64_t id, Time now) {
  auto rows = db_.Query(kLockDue, {id, now});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<TranslationJobItem>();
  return std::optional<TranslationJobItem>(itemOf(*rows, 0));
}

errors::Error TranslationJobRepo::Lease(TranslationJobItem& item, std::string_view owner, Time now, Time until) {
  if (errors::Error err = done(db_.Exec(kLease, {std::string(owner), until, now, item.ID}))) return err;
  // The object is brought in line with the row only after the update succeeded; on an error it
  // keeps its old state and attempt count.
  item.State = model::kItemRunning;
  item.LeaseOwner = owner;
  item.LeaseUntil = until;
  ++item.Attempts;
  return {};
}

// A false result is no error: the item was cancelled or leased to another owner, and the outcome
// was not recorded.
errors::Result<bool> TranslationJobRepo::MarkDone(uint64_t itemID, std::string_view owner,
                                                  const std::vector<std::string>& memoryFields, uint64_t inputTokens,
                                                  uint64_t outputTokens, Time at) {
  return touched(db_.Exec(kMarkDone, {joinList(memoryFields), inputTokens, outputTokens, at, itemID, std::string(owner)}));
}

errors::Result<bool> TranslationJobRepo::MarkFailed(uint64_t itemID, std::string_view owner, std::string_view errorKey,
                                                    Time at) {
  return touched(db_.Exec(kMarkFailed, {std::string(errorKey), at, itemID, std::string(owner)}));
}

// A plain read without a lock, so the answer can be out of date at once. It can spare needless
// work, but the conditions in MarkDone and MarkFailed are what decide.
errors::Result<bool> TranslationJobRepo::StillRunning(uint64_t itemID, std::string_view owner) {
  auto rows = db_.Query(kStillRunning, {itemID, std::string(owner)});
  if (!rows) return errors::Fail(rows.error());
  return !rows->empty() && sql::RowView(*rows, 0).Uint("n") > 0;
}

errors::Result<TranslationJobRepo::JobOfItem> TranslationJobRepo::JobOf(uint64_t jobID) {
  auto rows = db_.QueryRow(kJobOf, {jobID});
  if (!rows) return errors::Fail(rows.error());
  // Row 0 is read without a size check, so this relies on QueryRow reporting a missing job as an
  // error.
  sql::RowView r(*rows, 0);
  return JobOfItem{r.Uint("shop_id"), r.Uint("from_lang_id"), r.Int("cancelled") != 0};
}

// The unique key on job, product and language makes a second draft for the same three an error,
// not a replacement. Id and state are set on d only after the insert succeeded.
errors::Error TranslationJobRepo::InsertDraft(TranslationDraft& d) {
  d.CreatedAt = std::chrono::system_clock::now();
  auto res = db_.Exec(kInsertDraft, {d.JobID, d.ItemID, d.ProductID, d.ShopID, d.FromLangID, d.ToLangID,
                                     textsJson(d.Texts), joinList(d.MemoryFields), d.SourceDigest, d.CreatedAt});
  if (!res) return res.error();
  d.ID = res->lastInsertId;
  d.State = model::kDraftPending;
  return {};
}

errors::Result<std::vector<TranslationDraft>> TranslationJobRepo::ListDrafts(const DraftFilter& f, uint64_t offset,
                                                                             uint64_t limit) {
  // Built on the first call and kept, so later calls pass the same text.
  static const std::string statement =
      std::string(kDraftColumns) + std::string(kDraftWhere) + "ORDER BY d.`id` LIMIT ? OFFSET ?";
  std::vector<sql::Value> args = draftArgs(f);
  // Limit and offset follow the nine filter values, matching the placeholders at the end of the
  // statement.
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = db_.Query(statement, args);
  if (!rows) return errors::Fail(rows.error());
  std::vector<TranslationDraft> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(draftOf(*rows, i));
  return out;
}

// Shares clause and arguments with ListDrafts, so the total fits the pages listed under the same
// filter.
errors::Result<uint64_t> TranslationJobRepo::CountDrafts(const DraftFilter& f) {
  static const std::string statement = "SELECT COUNT(*) AS n " + std::string(kDraftWhere);
  auto rows = db_.Query(statement, draftArgs(f));
  if (!rows) return errors::Fail(rows.error());
  return rows->empty() ? uint64_t{0} : sql::RowView(*rows, 0).Uint("n");
}

// Without OF, FOR UPDATE locks the rows read from both joined tables, so the job's row is held
// along with the draft's. The locks last until the transaction ends; outside one they would be
// gone as soon as the statement finished.
errors::Result<std::optional<TranslationDraft>> TranslationJobRepo::FindDraft(uint64_t id, uint64_t customerID,
                                                                              bool lock) {
  static const std::string plain = std::string(kDraftColumns) +
                                   "FROM `kelmo_translation_drafts` d JOIN `kelmo_translation_jobs` j "
                                   "ON j.`id` = d.`job_id` WHERE d.`id` = ? AND j.`customer_id` = ?";
  static const std::string locking = plain + " FOR UPDATE";
  auto rows = db_.Query(lock ? locking : plain, {id, customerID});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<TranslationDraft>();
  return std::optional<TranslationDraft>(draftOf(*rows, 0));
}

errors::Result<bool> TranslationJobRepo::Decide(uint64_t id, std::string_view state, uint64_t customerID, Time at) {
  // customerID is bound twice, first as the one who decided and then as the owner the job must
  // have.
  return touched(db_.Exec(kDecide, {std::string(state), customerID, at, id, customerID}));
}

// Digests without an entry are simply missing from the result, and the rows come in no set order,
// so callers must match them by digest and not by position.
errors::Result<std::vector<model::MemoryEntry>> TranslationJobRepo::Recall(uint64_t fromLangID, uint64_t toLangID,
                                                                          const std::vector<std::string>& digests) {
  std::vector<model::MemoryEntry> out;
  // Besides saving a query, this guards the padding below, which reads digests[0].
  if (digests.empty()) return out;
  if (digests.size() > kRecallMost) return errors::Fail(errors::New("too many digests for one recall"));
  std::vector<sql::Value> args{fromLangID, toLangID};
  // Unused places repeat the first digest: one statement text for any number.
  for (size_t i = 0; i < kRecallMost; ++i) args.emplace_back(digests[i < digests.size() ? i : 0]);
  // Ten values are bound: two languages and eight digests. Three digests a, b, c go in as a, b, c,
  // a, a, a, a, a; repeats in an IN list do not repeat rows.
  auto rows = db_.Query(kRecall, args);
  if (!rows) return errors::Fail(rows.error());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    out.push_back({fromLangID, toLangID, r.Text("digest"), r.Text("translated")});
  }
  return out;
}

// Gives no sign whether the text was stored or an earlier one kept; both are successes.
errors::Error TranslationJobRepo::Remember(const model::MemoryEntry& e, Time at) {
  return done(db_.Exec(kRemember, {e.FromLangID, e.ToLangID, e.Digest, e.Text, at}));
}

errors::Error TranslationJobRepo::RememberApproved(const model::MemoryEntry& e, Time at) {
  return done(db_.Exec(kRememberApproved, {e.FromLangID, e.ToLangID, e.Digest, e.Text, at}));
}

namespace {
// utf8mb4 is needed for characters of four bytes, such as emoji, in the texts. The collation
// ignores letter case, so lease owners must differ in more than case.
constexpr std::string_view kOptions = "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
}

// The index on customer and id fits ListJobs: the customer's jobs lie together in id order and can
// be read backwards for the newest first.
const sql::TableDef& TranslationJobsTable() {
  static const sql::TableDef table{
      std::string(TranslationJob::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL"},
          {"shop_id", "BIGINT UNSIGNED NOT NULL"},
          {"from_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"to_lang_ids", "VARCHAR(255) NOT NULL"},
          {"filter", "TEXT NOT NULL"},
          {"cancelled_at", "DATETIME(3) NULL DEFAULT NULL"},
          {"created_at", "DATETIME(3) NOT NULL"},
          {"updated_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {{"idx_kelmo_translation_jobs_customer", {"customer_id", "id"}, false}},
      std::string(kOptions),
  };
  return table;
}

// The unique key is what lets kAddItems pass over products given twice; without it, INSERT IGNORE
// would add them again. The index on state and lease_until serves the search for due items, the
// one on job and state serves Counts and RetryFailed.
const sql::TableDef& TranslationJobItemsTable() {
  static const sql::TableDef table{
      std::string(TranslationJobItem::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"job_id", "BIGINT UNSIGNED NOT NULL"},
          {"product_id", "BIGINT UNSIGNED NOT NULL"},
          {"to_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"state", "VARCHAR(16) NOT NULL"},
          {"attempts", "INT UNSIGNED NOT NULL DEFAULT 0"},
          {"error_key", "VARCHAR(128) NOT NULL DEFAULT ''"},
          {"memory_fields", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"input_tokens", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
          {"output_tokens", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
          {"lease_owner", "VARCHAR(64) NOT NULL DEFAULT ''"},
          {"lease_until", "DATETIME(3) NULL DEFAULT NULL"},
          {"created_at", "DATETIME(3) NOT NULL"},
          {"updated_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {
          {"idx_kelmo_translation_job_items_key", {"job_id", "product_id", "to_lang_id"}, true},
          {"idx_kelmo_translation_job_items_due", {"state", "lease_until"}, false},
          {"idx_kelmo_translation_job_items_job", {"job_id", "state"}, false},
      },
      std::string(kOptions),
  };
  return table;
}

// The unique key holds a job to one draft per product and language. `decided_by` and `decided_at`
// stay NULL until Decide fills them.
const sql::TableDef& TranslationDraftsTable() {
  static const sql::TableDef table{
      std::string(TranslationDraft::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"job_id", "BIGINT UNSIGNED NOT NULL"},
          {"item_id", "BIGINT UNSIGNED NOT NULL"},
          {"product_id", "BIGINT UNSIGNED NOT NULL"},
          {"shop_id", "BIGINT UNSIGNED NOT NULL"},
          {"from_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"to_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"texts", "MEDIUMTEXT NOT NULL"},
          {"memory_fields", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"source_digest", "CHAR(64) NOT NULL"},
          {"state", "VARCHAR(16) NOT NULL"},
          {"decided_by", "BIGINT UNSIGNED NULL DEFAULT NULL"},
          {"decided_at", "DATETIME(3) NULL DEFAULT NULL"},
          {"created_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {
          {"idx_kelmo_translation_drafts_key", {"job_id", "product_id", "to_lang_id"}, true},
          {"idx_kelmo_translation_drafts_product", {"product_id", "to_lang_id"}, false},
      },
      std::string(kOptions),
  };
  return table;
}

// Both ON DUPLICATE KEY statements depend on the unique key over language pair and digest: without
// it, every call would add a row and Recall could return several texts for one digest.
const sql::TableDef& TranslationMemoryTable() {
  static const sql::TableDef table{
      std::string(model::MemoryEntry::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"from_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"to_lang_id", "BIGINT UNSIGNED NOT NULL"},
          {"digest", "CHAR(64) NOT NULL"},
          {"translated", "MEDIUMTEXT NOT NULL"},
          {"origin", "VARCHAR(16) NOT NULL"},
          {"updated_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {{"idx_kelmo_translation_memory_key", {"from_lang_id", "to_lang_id", "digest"}, true}},
      std::string(kOptions),
  };
  return table;
}

// The guards are static, so all calls share them and what they remember between calls.
void EnsureTranslationJobTables(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard jobs(TranslationJobsTable());
  static TableGuard items(TranslationJobItemsTable());
  static TableGuard drafts(TranslationDraftsTable());
  static TableGuard memory(TranslationMemoryTable());
  for (TableGuard* g : {&jobs, &items, &drafts, &memory}) g->Ensure(db, when);
}

}  // namespace repo
