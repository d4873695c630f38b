/*
 * Reaches the application through app_ with no null check, so a default-made context must not call
 * these; the bodies need the full Application type, which the header only declares.
 */
#include "brindlecoast/standalone/server/request_context.hpp"

#include "brindlecoast/standalone/server/app.hpp"

namespace brindlecoast::standalone::server {

const service::host::Context& RequestContext::host() const noexcept { return app_->context(); }

const service::optimizer::learned_ranker::PassageRanker* RequestContext::passage_ranker() const noexcept {
  return app_->passage_ranker();
}

const OptimizingBranch& RequestContext::optimizing_branch() const noexcept { return app_->optimizing_branch(); }

bool RequestContext::has_expand_loop() const noexcept { return static_cast<bool>(app_->expand_loop()); }

// Calls the installed loop directly; ProviderRoute tests has_expand_loop() first.
net::Task<std::optional<net::Response>> RequestContext::expand_loop(ExpandRequest& call) const {
  return app_->expand_loop()(call);
}

}  // namespace brindlecoast::standalone::server
