#pragma once
// A tray-icon toolkit of the tests' own: icons whose run loop is a queue of
// tasks on the thread that runs it, so that, as with a real toolkit, menu
// updates and clicks happen there and other threads only post. It records
// what the front end asked of it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelmora_shell/tray_toolkit.hpp"

namespace pelmora_shell::tray_toolkit::fake {

struct FakeImage final : Image {
  explicit FakeImage(std::string p) : path(std::move(p)) {}
  std::string path;
};

// What a menu entry shows after the latest update.
struct Drawn {
  std::string text;
  bool separator = false;
  bool enabled = true;
  bool action = false;
  std::optional<bool> checked;
};

class FakeIcon final : public Icon {
 public:
  FakeIcon(std::string name, std::string title, Menu menu) : name_(std::move(name)), menu_(std::move(menu)) {
    titles_.push_back(std::move(title));
    draw();
  }

  void set_title(const std::string& title) override {
    const std::lock_guard lock(mutex_);
    titles_.push_back(title);
  }
  void set_image(std::shared_ptr<const Image>) override {
    const std::lock_guard lock(mutex_);
    ++images_;
  }
  void update_menu() override {
    post([this] { draw(); });
  }
  bool visible() const override { return visible_; }
  void stop() override {
    visible_ = false;
    post([this] { running_ = false; });
  }
  void run() override {
    {
      const std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    while (running_) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // As a real toolkit's loop does, a failing handler or update is told
      // and the loop goes on.
      try {
        task();
      } catch (const std::exception& failure) {
        const std::lock_guard lock(mutex_);
        failures_.push_back(failure.what());
      }
      changed_.notify_all();
    }
  }

  // Clicks entry `index` on the loop's thread, as the toolkit would.
  void click(std::size_t index) {
    post([this, index] {
      if (menu_.at(index).action) menu_.at(index).action(*this);
    });
  }
  // Waits until the loop has done everything posted so far.
  void settle() {
    bool done = false;
    post([&] {
      const std::lock_guard lock(mutex_);
      done = true;
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  }

  std::vector<Drawn> drawn() const {
    const std::lock_guard lock(mutex_);
    return drawn_;
  }
  std::vector<std::string> titles() const {
    const std::lock_guard lock(mutex_);
    return titles_;
  }
  int images() const {
    const std::lock_guard lock(mutex_);
    return images_;
  }
  const std::string& name() const { return name_; }
  std::vector<std::string> failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  // Notifies under the lock: once the loop can take the task the poster
  // touches the icon no more, and the task may be the Quit that ends it.
  void post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }
  void draw() {
    std::vector<Drawn> out;
    for (const Entry& entry : menu_) {
      Drawn d;
      d.separator = entry.separator;
      d.text = entry.live_text ? entry.live_text() : entry.text;
      d.enabled = entry.enabled;
      d.action = static_cast<bool>(entry.action);
      if (entry.checked) d.checked = entry.checked();
      out.push_back(d);
    }
    const std::lock_guard lock(mutex_);
    drawn_ = std::move(out);
  }

  const std::string name_;
  Menu menu_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Drawn> drawn_;
  std::vector<std::string> titles_;
  std::vector<std::string> failures_;
  int images_ = 0;
  bool started_ = false;
  bool running_ = true;  // the loop's thread only
  std::atomic<bool> visible_{true};
};

class FakeToolkit final : public Toolkit {
 public:
  std::shared_ptr<const Image> open_image(const std::string& path) override {
    if (path.find("missing") != std::string::npos) throw std::runtime_error("cannot open the tray image '" + path + "'");
    return std::make_shared<FakeImage>(path);
  }
  std::unique_ptr<Icon> create_icon(const std::string& name, std::shared_ptr<const Image> image,
                                    const std::string& title, Menu menu) override {
    image_path = dynamic_cast<const FakeImage&>(*image).path;
    auto icon = std::make_unique<FakeIcon>(name, title, std::move(menu));
    {
      const std::lock_guard lock(mutex_);
      icon_ = icon.get();
    }
    created_.notify_all();
    return icon;
  }
  // The icon once the front end has made it.
  FakeIcon* icon(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    created_.wait_for(lock, limit, [&] { return icon_ != nullptr; });
    return icon_;
  }
  std::string image_path;

 private:
  std::mutex mutex_;
  std::condition_variable created_;
  FakeIcon* icon_ = nullptr;
};

}  // namespace pelmora_shell::tray_toolkit::fake
