// The engine's tunable values, as one plain immutable value.
#ifndef BEKOBJ_BASE_ENGINE_SETTINGS_H_
#define BEKOBJ_BASE_ENGINE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace bek {

// Every value the engine lets a deployment tune. The defaults are the
// engine's behaviour without a settings file. Made once per BEKInitData (by
// src/engine/, the only code that reads the settings file) and handed to
// each manager when it is made; a manager keeps what it needs by value or
// holds the whole value through a std::shared_ptr<const EngineSettings>.
// Nothing changes it after it is made, so any thread may read it without a
// lock.
//
// Each field carries the settings file's table and key beside it.
struct EngineSettings {
  // [engine]
  int workers = 2;                      // workers: 1..64
  uint32_t purge_interval_ms = 30000;   // purge_interval_ms

  // [http]
  int32_t request_timeout_ms = 120000;  // request_timeout_ms: each wait for data
  int32_t connect_timeout_ms = 10000;   // connect_timeout_ms
  // request_deadline_ms: bounds a whole exchange; 0 means no overall bound.
  int32_t request_deadline_ms = 0;
  enum class Tls { kAuto, kAlways, kNever };
  Tls tls = Tls::kAuto;                 // tls: "auto" | "always" | "never"
  std::string ca_file;                  // ca_file: "" = the system store
  std::string ca_path;                  // ca_path
  std::string pinned_public_key;        // pinned_public_key
  // proxy: "environment" (libcurl's own reading of http_proxy and the
  // like), "none", or a proxy URL.
  std::string proxy = "environment";
  std::string no_proxy;                 // no_proxy: libcurl's NOPROXY list
  // Set when a TLS trust setting names something that cannot be read:
  // requests then fail closed instead of falling back to the system store.
  bool tls_trust_broken = false;

  // [backend]
  bool fail_fast = true;                // fail_fast
  uint32_t backoff_initial_ms = 1000;   // backoff_initial_ms
  uint32_t backoff_max_ms = 30000;      // backoff_max_ms

  // [async]
  uint32_t poll_interval_ms = 5000;     // poll_interval_ms

  // [cache]
  int32_t tables = 1000;                // tables

  // [log]
  std::string log_dir;                  // dir: "" = the engine's own choice
  uint32_t log_max_file_mib = 16;       // max_file_mib
  int log_files_per_day = 5;            // files_per_day
  int log_days = 14;                    // days
};

}  // namespace bek

#endif  // BEKOBJ_BASE_ENGINE_SETTINGS_H_
