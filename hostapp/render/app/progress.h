#pragma once

// A progress bar on stderr, drawn by a thread of its own a few times a second while work counts up.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "renderer.h"

namespace pryn::render {

// One line on stderr as a stage that may take a while begins, when enabled (as for the bar).
void stageNote(bool enabled, const std::string& what);

class ProgressBar : public RenderProgress {
 public:
  // Draws only when enabled (stderr is a terminal and the user did not ask for quiet).
  ProgressBar(bool enabled, int64_t total);
  ~ProgressBar() override;  // erases the bar
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void add(int64_t done) override { done_.fetch_add(done, std::memory_order_relaxed); }

 private:
  void run();
  void draw(double elapsed);

  const int64_t total_;
  std::atomic<int64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pryn::render
