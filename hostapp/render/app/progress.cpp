/*
 * say prefixes each stderr message with the current subject, which MessageSubject swaps in and
 * restores as it is created and destroyed. ProgressBar is fed by add() from the workers through an
 * atomic counter. When enabled, it runs a thread that redraws the bar about every 200 ms until the
 * destructor sets stop_ under the mutex, wakes the thread, joins it and erases the line.
 */
#include "progress.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace pryn::render {

namespace {

std::string g_subject;  // "job 3: " while a batch's job runs; messages come from the job's own thread

}  // namespace

void say(const std::string& message) { std::fprintf(stderr, "pryn-render: %s%s\n", g_subject.c_str(), message.c_str()); }

// The old subject is kept and put back by the destructor, so nested subjects restore in reverse
// order.
MessageSubject::MessageSubject(std::string name) : previous_(std::exchange(g_subject, std::move(name))) {}

MessageSubject::~MessageSubject() { g_subject = std::move(previous_); }

void stageNote(bool enabled, const std::string& what) {
  if (!enabled) return;
  say(what + " ...");
  std::fflush(stderr);
}

// A total of 0 or less becomes 1 so that draw never divides by zero.
ProgressBar::ProgressBar(bool enabled, int64_t total) : total_(total > 0 ? total : 1) {
  if (enabled) thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

void ProgressBar::run() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // The predicate makes wait_for return false on each timeout, which draws, and true once stop_ is
  // set, which ends the thread.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; }))
    draw(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void ProgressBar::draw(double elapsed) {
  constexpr int kWidth = 40;
  const double share = static_cast<double>(done_.load(std::memory_order_relaxed)) / static_cast<double>(total_);
  const int filled = static_cast<int>(share * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  if (share > 0) {
    // Linear extrapolation: 25% done after 10 s leaves 10 · 0.75 / 0.25 = 30 s.
    const double left = elapsed * (1 - share) / share;
    std::fprintf(stderr, "\r[%s] %3d%%  %.0f s left\033[K", bar.c_str(), static_cast<int>(share * 100), left);
  } else {
    std::fprintf(stderr, "\r[%s]   0%%\033[K", bar.c_str());
  }
  std::fflush(stderr);
}

}  // namespace pryn::render
