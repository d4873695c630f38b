/*
 * Lets the launch code drive a session supervisor through the Session interface alone. The factory
 * builds a new supervisor on each call and wraps it in the adapter, which forwards calls and turns
 * missing values into plain ones.
 */
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::launch {

namespace {

// The launcher's view of the session supervisor.
class Supervised : public Session {
 public:
  explicit Supervised(std::shared_ptr<supervisor::Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}

  std::string start() override { return supervisor_->start(); }
  void stop() override { supervisor_->stop(); }
  // Without a process the answer is false, so an optimizer that was never started does not count
  // as exited.
  bool optimizer_exited() override {
    const auto process = supervisor_->process();
    return process != nullptr && process->exited();
  }
  // 0 stands for "no port known".
  int optimizer_port() override { return supervisor_->optimizer_port().value_or(0); }
  // The optimizer is started on the given port before the policy is applied; an empty object
  // stands in when the supervisor holds no policy.
  void restart_on(int port) override {
    supervisor_->start_optimizer(supervisor::START_SECONDS, port);
    supervisor_->apply_policy_quietly(supervisor_->policy().value_or(brindlecoast::core::JsonObject()));
  }
  void report_meters() override { supervisor_->report_meters(); }
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(supervisor::METER_INTERVAL); }

 private:
  std::shared_ptr<supervisor::Supervisor> supervisor_;
};

}  // namespace

SessionFactory supervised_sessions() {
  return [](const std::optional<std::filesystem::path>& home) -> std::shared_ptr<Session> {
    supervisor::Options options;
    if (home) options.home = *home;
    return std::make_shared<Supervised>(supervisor::Supervisor::create(std::move(options)));
  };
}

}  // namespace pelmora_shell::launch
