// The workers' coroutines, their claims and leases, the memory look-up and the stored outcome.
#include "app/service/translationJobService/Runner.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "app/db/Db.hpp"
#include "app/repo/ProductDescriptionRepo.hpp"
#include "app/repo/TranslationJobRepo.hpp"
#include "app/service/emailService/Outbox.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/service/translationJobService/JobService.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "log/Log.hpp"
#include "sql/Tx.hpp"

namespace translationJobService {

const errors::Error ErrRunnerStopped = errors::New("translation workers stopped");

namespace {

using productDescriptionService::Field;
using SysClock = std::chrono::system_clock;

// The longest single pause a refusal may impose (the client honours no longer wait either).
constexpr std::chrono::seconds kMostPause{60};
// Workers for each call allowed in flight: while some wait on the model, others claim and store.
constexpr int64_t kWorkersPerCall = 2;
// Items a worker looks at in one round of claiming.
constexpr uint64_t kCandidates = 32;

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Runner*>& registry() {
  static std::vector<Runner*> runners;
  return runners;
}

}  // namespace

void WakeJobs() {
  std::lock_guard lk(registryMutex());
  for (Runner* r : registry()) r->Wake();
}

Runner::Runner(std::shared_ptr<const config::Config> cfg, std::string instance)
    : cfg_(cfg),
      instance_(instance.empty() ? emailService::InstanceID() : std::move(instance)),
      wake_(std::make_shared<async::Event>()) {
  const config::OpenAIConfig& oc = cfg_->OpenAI;
  lease_ = oc.JobsLease.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(oc.JobsLease)
                                    : std::chrono::milliseconds(std::chrono::seconds(330));
  poll_ = oc.JobsPoll.count() > 0 ? oc.JobsPoll : std::chrono::nanoseconds(std::chrono::seconds(2));
  translator_ = productDescriptionService::New(*cfg_, [this](std::chrono::steady_clock::duration d) { refused(d); });
  callsMost_ = std::max<int64_t>(oc.JobsInFlight, 0);
  int64_t workers = kWorkersPerCall * callsMost_;
  for (int64_t i = 0; i < workers; ++i) {
    ++running_;
    loop_.Spawn([this] { work(); },
                [this] {
                  if (--running_ == 0) loop_.Stop();
                });
  }
  if (workers > 0) thread_ = std::thread([this] { loop_.Run(); });
  std::lock_guard lk(registryMutex());
  registry().push_back(this);
}

Runner::~Runner() {
  {
    std::lock_guard lk(registryMutex());
    std::erase(registry(), this);
  }
  loop_.CancelWaits(ErrRunnerStopped);
  if (thread_.joinable()) thread_.join();
}

void Runner::Wake() {
  std::lock_guard lk(mu_);
  wake_->Set();
  wake_ = std::make_shared<async::Event>();
}

std::shared_ptr<async::Event> Runner::wakeSignal() {
  std::lock_guard lk(mu_);
  return wake_;
}

void Runner::refused(std::chrono::steady_clock::duration wait) {
  auto until = (std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(wait, kMostPause))
                   .time_since_epoch()
                   .count();
  int64_t seen = pausedUntil_.load();
  while (seen < until && !pausedUntil_.compare_exchange_weak(seen, until)) {
  }
}

errors::Error Runner::waitForModel() {
  while (true) {
    auto until = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pausedUntil_.load()));
    auto now = std::chrono::steady_clock::now();
    if (until <= now) return {};
    if (errors::Error err = async::Sleep(until - now)) return err;
  }
}

errors::Error Runner::acquireCall(bool& waited) {
  waited = false;
  if (calls_ < callsMost_) {
    ++calls_;
    return {};
  }
  waited = true;
  auto turn = std::make_shared<async::Event>();
  callWaiters_.push_back(turn);
  // The place is handed over with the event: calls_ stays as it is.
  return turn->Wait();
}

void Runner::releaseCall() {
  if (callWaiters_.empty()) {
    --calls_;
    return;
  }
  std::shared_ptr<async::Event> next = std::move(callWaiters_.front());
  callWaiters_.pop_front();
  next->Set();
}

void Runner::work() {
  while (!async::Cancelled()) {
    // A paused instance takes no item: its lease would run while it waits.
    if (waitForModel()) return;
    std::shared_ptr<async::Event> woken = wakeSignal();
    if (step()) continue;
    if (async::Cancelled()) return;
    errors::Error err = woken->WaitUntil(async::Clock::now() + poll_);
    if (err && !errors::Is(err, async::ErrTimedOut)) return;
  }
}

bool Runner::step() {
  std::shared_ptr<sql::Pool> db = db::DB;
  if (!db) return false;
  repo::EnsureTranslationJobTables(db, repo::TableCheck::BeforeUse);
  SysClock::time_point now = SysClock::now();
  auto candidates = repo::TranslationJobRepo(*db).Candidates(now, kCandidates);
  if (!candidates || candidates->empty()) return false;
  // The workers start at different places of the list, so that they seldom reach for one item.
  thread_local std::mt19937 rng{std::random_device{}()};
  size_t start = std::uniform_int_distribution<size_t>(0, candidates->size() - 1)(rng);
  for (size_t k = 0; k < candidates->size() && !async::Cancelled(); ++k) {
    uint64_t id = (*candidates)[(start + k) % candidates->size()];
    auto tx = db->Begin();
    if (!tx) return false;
    repo::TranslationJobRepo claim(*tx);
    auto due = claim.LockDue(id, now);
    // A claim that lost a conflict is simply lost: another candidate is tried.
    if (!due) {
      if (sql::IsConflict(due.error())) continue;
      return false;
    }
    if (!*due) {
      (void)tx->Rollback();
      continue;  // taken by another meanwhile, or held by another's claim
    }
    model::TranslationJobItem item = std::move(**due);
    if (errors::Error err = claim.Lease(item, instance_, now, now + lease_)) {
      if (sql::IsConflict(err)) continue;
      return false;
    }
    if (errors::Error err = tx->Commit()) {
      if (sql::IsConflict(err)) continue;
      return false;
    }
    translate(std::move(item));
    return true;
  }
  // Every candidate went to others: there may be more behind them.
  return true;
}

void Runner::fail(const model::TranslationJobItem& item, const errors::Error& err) {
  if (async::Cancelled()) return;  // stopping: the lease lets the item be taken again
  std::shared_ptr<sql::Pool> db = db::DB;
  if (!db) return;
  // Only the catalogue's key is kept: the model's own text may quote what was sent.
  (void)repo::TranslationJobRepo(*db).MarkFailed(item.ID, instance_, responseErrors::ErrorKey(err), SysClock::now());
}

void Runner::translate(model::TranslationJobItem item) {
  std::shared_ptr<sql::Pool> db = db::DB;
  if (!db) return;
  repo::TranslationJobRepo jobs(*db);
  auto job = jobs.JobOf(item.JobID);
  if (!job) return fail(item, job.error());
  if (job->Cancelled) return;  // its items were marked cancelled with it
  auto source = repo::ProductDescriptionRepo(*db).Find(item.ProductID, job->ShopID, job->FromLangID);
  if (!source) return fail(item, errors::Errorf("database error: {}", source.error()));
  if (!langsService::LangSrv) return fail(item, errors::New("no language service"));
  auto target = langsService::LangSrv->GetLanguageById(item.ToLangID);
  if (!target) return fail(item, target.error());

  // Empty texts need no translation; the memory knows others by their digest.
  model::TranslationDraft draft;
  std::vector<std::pair<const Field*, std::string>> wanted;  // field, digest
  std::vector<std::string> digests;
  for (const Field& f : productDescriptionService::Fields()) {
    const std::string& text = (*source).*f.member;
    if (text.empty()) {
      draft.Texts[std::string(f.column)] = "";
      continue;
    }
    wanted.emplace_back(&f, FieldDigest(f.markup, text));
    digests.push_back(wanted.back().second);
  }
  auto known = jobs.Recall(job->FromLangID, item.ToLangID, digests);
  if (!known) return fail(item, known.error());
  std::vector<const Field*> missing;
  for (const auto& [f, digest] : wanted) {
    auto hit = std::find_if(known->begin(), known->end(), [&](const model::MemoryEntry& e) { return e.Digest == digest; });
    if (hit == known->end()) {
      missing.push_back(f);
      continue;
    }
    draft.Texts[std::string(f->column)] = hit->Text;
    draft.MemoryFields.emplace_back(f->column);
  }

  productDescriptionService::Translated fresh;
  if (!missing.empty()) {
    if (waitForModel()) return;
    bool waited = false;
    if (acquireCall(waited)) return;
    // Cancelled (or no longer ours) while it waited for its turn: no call for it.
    if (waited) {
      auto ours = jobs.StillRunning(item.ID, instance_);
      if (!ours || !*ours) {
        releaseCall();
        return;
      }
    }
    auto translated = translator_->TranslateFields(*source, target->ISOCode, missing);
    releaseCall();
    if (!translated) return fail(item, translated.error());
    fresh = std::move(*translated);
    for (auto& [column, text] : fresh.texts) draft.Texts[column] = text;
  }
  if (async::Cancelled()) return;

  draft.JobID = item.JobID;
  draft.ItemID = item.ID;
  draft.ProductID = item.ProductID;
  draft.ShopID = job->ShopID;
  draft.FromLangID = job->FromLangID;
  draft.ToLangID = item.ToLangID;
  draft.SourceDigest = SourceDigest(*source);
  // The draft and the item's end (with its tokens) together, and only while the lease is this
  // instance's: an item is stored once.
  errors::Error err = sql::RunInTx(*db, [&](sql::Tx& tx) -> errors::Error {
    repo::TranslationJobRepo store(tx);
    auto marked = store.MarkDone(item.ID, instance_, draft.MemoryFields, fresh.inputTokens, fresh.outputTokens,
                                 SysClock::now());
    if (!marked) return marked.error();
    if (!*marked) return ErrRunnerStopped;  // lost its lease, or cancelled: not ours to store
    model::TranslationDraft d = draft;
    return store.InsertDraft(d);
  });
  if (err) {
    if (!errors::Is(err, ErrRunnerStopped))
      logger::Print(fmt::format("Translation item {} not stored: {}", item.ID, err.Message()));
    return;
  }
  // The memory's new entries each on their own, outside the item's transaction: texts that many
  // items share (an availability text, say) would otherwise hold every item's transaction up on
  // one row. One that is lost is only a call more later.
  for (const auto& [f, digest] : wanted) {
    auto it = fresh.texts.find(std::string(f->column));
    if (it == fresh.texts.end()) continue;
    (void)jobs.Remember({job->FromLangID, item.ToLangID, digest, it->second}, SysClock::now());
  }
}

}  // namespace translationJobService
