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

// A message on stderr: "pryn-render: ", the current job's name when there is one, the message.
void say(const std::string& message);

// While it lives, messages name this job ("job 3: "): a batch's jobs print their messages in turn,
// and a farm's log of a failing one must tell which job it was.
class MessageSubject {
 public:
  explicit MessageSubject(std::string name);
  ~MessageSubject();
  MessageSubject(const MessageSubject&) = delete;
  MessageSubject& operator=(const MessageSubject&) = delete;

 private:
  std::string previous_;
};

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
