#pragma once

// The projection lens of one view, open for a render: its video post added to the document's render
// settings and linked to the object and the view's camera, then the render's opening phases, where the
// lens prepares. Ending the session runs the closing phases and takes the video post out again, so the
// document is left as it was found.

#include <cstdint>
#include <memory>

#include "render_driver.h"
#include "scene.h"

namespace pryn::render {

class LensSession {
 public:
  enum class State {
    Open,
    NotRegistered,  // the module registered no video post of that plug-in id
    Refused,        // an opening phase returned `result()`
    NotALens        // the video post does not declare itself a lens
  };

  // The lens video post's plug-in id and its links.
  static constexpr int32_t kPluginId = 1039113;
  static constexpr int32_t kLinkObject = 1000;
  static constexpr int32_t kLinkCamera = 1001;

  LensSession(host::Document& doc, const host::Object& object, const host::Object& camera, int32_t width, int32_t height);
  ~LensSession();
  LensSession(const LensSession&) = delete;
  LensSession& operator=(const LensSession&) = delete;

  State state() const { return state_; }
  int32_t result() const { return result_; }

  // The lens's ray for the sample at (x, y) in image pixels; safe from many threads once open.
  void createRay(Ray* ray, double x, double y) const { session_->createRay(ray, x, y); }

 private:
  host::Document& doc_;
  host::VideoPost* videoPost_ = nullptr;
  std::unique_ptr<host::RenderSession> session_;
  State state_ = State::NotRegistered;
  int32_t result_ = 0;
};

}  // namespace pryn::render
