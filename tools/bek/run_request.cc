/*
 * Sends one request through the engine session and records in an Outcome how it ended. A request
 * that is not queued gets its result from GetData directly; a queued one is submitted and then
 * waited for until a delivery, the cancel time or the deadline ends the loop. Elapsed times count
 * from a clock reading taken before the request is sent.
 */
#include "run_request.h"

#include <algorithm>
#include <chrono>

namespace bek::cli {
namespace {

int64_t MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from)
      .count();
}

void TakeDelivery(Outcome& outcome, Delivery delivery,
                  Clock::time_point start) {
  outcome.end = Outcome::End::kResult;
  outcome.delivered_cmd = delivery.cmd;
  outcome.result = delivery.result;
  outcome.has_data = delivery.has_data;
  outcome.data = std::move(delivery.data);
  // Measured to the time stored in the delivery, so a late wake-up of the waiting loop does not
  // count.
  outcome.elapsed_ms = MillisecondsBetween(start, delivery.at);
}

}  // namespace

Outcome RunRequest(EngineSession& engine, const RequestSpec& request,
                   const WaitTick& tick) {
  Outcome outcome;
  outcome.command = request.command;
  outcome.cmd = request.cmd;
  outcome.delivered_cmd = request.cmd;
  outcome.queued = request.queued;
  const Clock::time_point start = Clock::now();

  if (!request.queued) {
    EngineSession::SyncResult sync = engine.GetData(request.xml);
    outcome.elapsed_ms = MillisecondsBetween(start, Clock::now());
    if (sync.facade != 0) {
      outcome.end = Outcome::End::kNotAccepted;
      outcome.facade_call = "GetData";
      outcome.facade_result = sync.facade;
      return outcome;
    }
    // end keeps its default kResult, and delivered_cmd stays the number sent.
    outcome.result = sync.result;
    outcome.has_data = sync.has_data;
    outcome.data = std::move(sync.data);
    return outcome;
  }

  uint32_t cookie = 0;
  std::string refused_by;
  const int32_t facade = engine.Submit(request.xml, &cookie, &refused_by);
  if (facade != 0) {
    outcome.end = Outcome::End::kNotAccepted;
    outcome.facade_call = refused_by;
    outcome.facade_result = facade;
    outcome.elapsed_ms = MillisecondsBetween(start, Clock::now());
    return outcome;
  }
  outcome.cookie = cookie;
  // With any_delivery set, WaitFor is given no cookie to match.
  const std::optional<uint32_t> wanted =
      request.any_delivery ? std::nullopt : std::optional<uint32_t>(cookie);
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(request.timeout_ms);
  // Without a cancel time the maximum stands in, so std::min below picks the deadline and the
  // cancel branch is not entered.
  const Clock::time_point cancel_at =
      request.cancel_after_ms
          ? start + std::chrono::milliseconds(*request.cancel_after_ms)
          : Clock::time_point::max();
  constexpr auto kTick = std::chrono::milliseconds(100);

  while (true) {
    Clock::time_point until = std::min(deadline, cancel_at);
    // Slices of at most 100 ms let tick run during a long wait; without a tick, one wait can last
    // until the deadline or cancel time.
    if (tick) until = std::min(until, Clock::now() + kTick);
    if (std::optional<Delivery> delivery = engine.WaitFor(wanted, until)) {
      TakeDelivery(outcome, std::move(*delivery), start);
      engine.Release(cookie);
      return outcome;
    }
    const Clock::time_point now = Clock::now();
    // Tested before the deadline, so that when both have passed the request is cancelled, not
    // reported as timed out.
    if (now >= cancel_at) {
      outcome.cancel_result = engine.Cancel(cookie);
      // The result may have been delivered just before the Cancel.
      if (std::optional<Delivery> delivery = engine.WaitFor(wanted, now)) {
        // A delivery found here wins: end becomes kResult, while cancel_result keeps the answer to
        // Cancel.
        TakeDelivery(outcome, std::move(*delivery), start);
        return outcome;
      }
      outcome.end = Outcome::End::kCancelled;
      outcome.elapsed_ms = MillisecondsBetween(start, now);
      return outcome;
    }
    if (now >= deadline) {
      outcome.end = request.any_delivery ? Outcome::End::kNoResult
                                         : Outcome::End::kTimedOut;
      outcome.elapsed_ms = MillisecondsBetween(start, now);
      engine.Release(cookie);
      return outcome;
    }
    if (tick) tick(MillisecondsBetween(start, now));
  }
}

}  // namespace bek::cli
