#include "lens_session.h"

#include <algorithm>

namespace pryn::render {

LensSession::LensSession(host::Document& doc, const host::Object& object, const host::Object& camera, int32_t width,
                         int32_t height)
    : doc_(doc) {
  videoPost_ = doc.addVideoPost(kPluginId);
  if (!videoPost_) return;
  videoPost_->data.setLink(kLinkObject, &object);
  videoPost_->data.setLink(kLinkCamera, &camera);
  // A render of this video post alone: the sessions of several views are open at once.
  session_ = std::make_unique<host::RenderSession>(doc, width, height, videoPost_);
  result_ = session_->open();
  if (result_ != C4D_RENDERRESULT_OK)
    state_ = State::Refused;
  else
    state_ = session_->lens() ? State::Open : State::NotALens;
}

LensSession::~LensSession() {
  session_.reset();  // the closing phases, while the video post still exists
  auto& posts = doc_.videoPosts;
  posts.erase(std::remove_if(posts.begin(), posts.end(), [&](const auto& vp) { return vp.get() == videoPost_; }), posts.end());
}

}  // namespace pryn::render
