// Restricted routes of the translation jobs and the review of their drafts: start a job, list and
// read jobs, follow one as Server-Sent Events, cancel it, retry its failed items; list drafts,
// approve (optionally edited), reject, approve many. Behind the access guard ("userID").
#pragma once

#include <memory>

#include "app/service/translationJobService/JobService.hpp"
#include "http/App.hpp"

namespace restricted {

// How often a job's event stream looks at its counts: at most this many progress events a second.
inline constexpr std::chrono::milliseconds kEventsInterval{250};
// A comment line that keeps quiet streams open through proxies.
inline constexpr std::chrono::seconds kEventsKeepAlive{15};

class TranslationJobHandler {
 public:
  explicit TranslationJobHandler(std::shared_ptr<translationJobService::JobService> srv) : srv_(std::move(srv)) {}

  errors::Error CreateJob(http::Ctx& c) const;
  errors::Error ListJobs(http::Ctx& c) const;
  // GET below a job: "{id}" or "{id}/events".
  errors::Error JobGet(http::Ctx& c) const;
  // POST below a job: "{id}/cancel" or "{id}/retry-failed".
  errors::Error JobPost(http::Ctx& c) const;
  errors::Error ListDrafts(http::Ctx& c) const;
  // POST below the drafts: "{id}/approve", "{id}/reject" or "approve" (many).
  errors::Error DraftPost(http::Ctx& c) const;

 private:
  errors::Error events(http::Ctx& c, uint64_t customerID, uint64_t jobID) const;
  std::shared_ptr<translationJobService::JobService> srv_;
};

// Registers the routes on the restricted group: /translation-jobs..., /translation-drafts...
void TranslationJobHandlerRoutes(http::Group restricted);

}  // namespace restricted
