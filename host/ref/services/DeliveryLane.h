// A queue of messages delivered on a thread of its own to the targets subscribed to the
// message's type. Shared by the message transmit service and the IPC bus. Internal.
//
// The private lock guards the queue and the subscriptions only: it is released while a target
// is called and while the thread waits. Unsubscribe waits until a delivery running to that
// target has returned (unless called from that delivery), so the caller may delete the target
// right after.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/Clock.h"

namespace hostref {
namespace detail {

struct LaneMessage {
  std::string type;
  std::string content;
  std::string from;
};

template <class Target>
class DeliveryLane {
 public:
  using Deliver = std::function<void(Target*, const LaneMessage&)>;
  using Undelivered = std::function<void(const LaneMessage&)>;

  DeliveryLane(Deliver deliver, Undelivered undelivered)
      : m_deliver(std::move(deliver)), m_undelivered(std::move(undelivered)) {}
  DeliveryLane(const DeliveryLane&) = delete;
  DeliveryLane& operator=(const DeliveryLane&) = delete;

  // False when the pair is subscribed already.
  bool Subscribe(const std::string& type, Target* target) {
    std::lock_guard<std::mutex> lk(m_m);
    for (const auto& s : m_subs) {
      if (s.first == type && s.second == target) return false;
    }
    m_subs.emplace_back(type, target);
    return true;
  }

  // False when the pair was not subscribed.
  bool Unsubscribe(const std::string& type, Target* target) {
    return Remove([&](const Sub& s) { return s.first == type && s.second == target; }, target);
  }

  // False when the target had no subscription.
  bool UnsubscribeAll(Target* target) {
    return Remove([&](const Sub& s) { return s.second == target; }, target);
  }

  std::vector<std::pair<std::string, Target*>> Subscriptions() {
    std::lock_guard<std::mutex> lk(m_m);
    return m_subs;
  }

  void Post(LaneMessage msg) {
    {
      std::lock_guard<std::mutex> lk(m_m);
      m_queue.push_back(std::move(msg));
      if (!m_started) {
        m_started = true;
        m_stop = false;
        m_finished.Reset();
        m_thread = qvt::CClock::SpawnThread([this] { Run(); }, &m_finished);
        m_threadId = m_thread.get_id();
      }
    }
    m_wake.Set();
  }

  // Stops the thread and drops what is queued. Not from a delivery.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(m_m);
      m_queue.clear();
      if (!m_started) return;
      m_stop = true;
    }
    m_wake.Set();
    qvt::CClock::Join(m_thread, m_finished);
    std::lock_guard<std::mutex> lk(m_m);
    m_started = false;
    m_stop = false;
    m_threadId = std::thread::id();
  }

  // Drops every subscription and what is queued.
  void Clear() {
    std::lock_guard<std::mutex> lk(m_m);
    m_subs.clear();
    m_queue.clear();
  }

  // Nothing queued and no delivery in progress.
  bool Idle() {
    std::lock_guard<std::mutex> lk(m_m);
    return m_queue.empty() && !m_delivering;
  }
  // Grows with every message handled.
  uint64_t Handled() {
    std::lock_guard<std::mutex> lk(m_m);
    return m_handled;
  }

 private:
  using Sub = std::pair<std::string, Target*>;

  template <class Pred>
  bool Remove(Pred pred, Target* target) {
    std::shared_ptr<qvt::CClockEvent> running;
    bool found = false;
    {
      std::lock_guard<std::mutex> lk(m_m);
      for (auto it = m_subs.begin(); it != m_subs.end();) {
        if (pred(*it)) {
          it = m_subs.erase(it);
          found = true;
        } else {
          ++it;
        }
      }
      if (m_current == target && std::this_thread::get_id() != m_threadId) running = m_currentDone;
    }
    if (running) running->Wait(-1);
    return found;
  }

  bool IsSubscribed(const std::string& type, Target* target) const {
    for (const auto& s : m_subs) {
      if (s.first == type && s.second == target) return true;
    }
    return false;
  }

  void Run() {
    std::unique_lock<std::mutex> lk(m_m);
    while (!m_stop) {
      if (m_queue.empty()) {
        lk.unlock();
        m_wake.Wait(-1);
        lk.lock();
        continue;
      }
      LaneMessage msg = std::move(m_queue.front());
      m_queue.pop_front();
      m_delivering = true;
      // The targets subscribed when the delivery starts; one removed meanwhile is skipped.
      std::vector<Target*> targets;
      for (const auto& s : m_subs) {
        if (s.first == msg.type) targets.push_back(s.second);
      }
      if (targets.empty()) {
        lk.unlock();
        if (m_undelivered) m_undelivered(msg);
        lk.lock();
      }
      for (Target* target : targets) {
        if (m_stop) break;
        if (!IsSubscribed(msg.type, target)) continue;
        auto done = std::make_shared<qvt::CClockEvent>(true, false);
        m_current = target;
        m_currentDone = done;
        lk.unlock();
        m_deliver(target, msg);
        lk.lock();
        m_current = nullptr;
        m_currentDone.reset();
        lk.unlock();
        done->Set();
        lk.lock();
      }
      m_delivering = false;
      ++m_handled;
    }
  }

  Deliver m_deliver;
  Undelivered m_undelivered;

  std::mutex m_m;
  std::vector<Sub> m_subs;  // in subscription order
  std::deque<LaneMessage> m_queue;
  bool m_delivering = false;
  uint64_t m_handled = 0;
  Target* m_current = nullptr;
  std::shared_ptr<qvt::CClockEvent> m_currentDone;

  bool m_started = false;
  bool m_stop = false;
  std::thread m_thread;
  std::thread::id m_threadId;
  qvt::CClockEvent m_finished{true, false};
  qvt::CClockEvent m_wake{false, false};
};

}  // namespace detail
}  // namespace hostref
