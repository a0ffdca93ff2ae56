#include "engine/bek_obj_app.h"

#include <ctime>

#include "threads/jt_thread_pool.h"

namespace bek {

CBEKObjApp::CBEKObjApp() : pool_adapter_(std::make_unique<CJTThreadPool>()) {}

CBEKObjApp::~CBEKObjApp() = default;

int64_t CBEKObjApp::ServerTimeNow() const {
  return static_cast<int64_t>(std::time(nullptr)) - server_offset_.load();
}

void CBEKObjApp::SetKeptText(const char* text) {
  std::lock_guard<std::mutex> lock(kept_text_lock_);
  kept_text_ = text ? text : "";
}

std::string CBEKObjApp::KeptText() const {
  std::lock_guard<std::mutex> lock(kept_text_lock_);
  return kept_text_;
}

int CBEKObjApp::InitData() { return 1; }

void CBEKObjApp::FiniData() {}

CBEKObjApp& theApp() {
  static CBEKObjApp* app = new CBEKObjApp();
  return *app;
}

}  // namespace bek
