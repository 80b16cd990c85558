// The time-out of a connection's reads and writes with one timer that is
// seldom touched. beast::tcp_stream starts and cancels a timer around every
// read and write, which costs a timer system call and an extra pass of the
// event loop each time; here a later deadline only moves a time stamp, and
// the timer is set again only when it fires early (then to the deadline as
// it stands), when a deadline moves earlier, or when it was stopped.
// An operation whose deadline passes is ended by closing the socket, as
// tcp_stream does; the operation's guard then reports `expired()`, which its
// caller takes for a time-out.
// Included only by the translation units of src/common/net. Every call
// happens on the connection's own executor.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace common::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  struct State {
    State(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::socket& s)
        : timer(executor), socket(&s) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;  // null once the connection is gone
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed_for = Clock::time_point::max();
    std::uint64_t generation = 0;
    int pending = 0;
    bool armed = false;
    bool expired = false;
  };

  Deadline(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}
  ~Deadline() {
    state_->socket = nullptr;
    stop();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// Guard of one read or write (or a sequence of them that shares one
  /// deadline): counts as pending from its start until it is destroyed.
  class Op {
   public:
    explicit Op(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Op(Op&& other) noexcept : state_(std::move(other.state_)) {}
    Op& operator=(Op&&) = delete;
    ~Op() {
      if (state_) --state_->pending;
    }
    /// Whether the deadline passed while this operation was pending (its
    /// socket was closed for it).
    bool expired() const { return state_->expired; }

   private:
    std::shared_ptr<State> state_;
  };

  /// Starts an operation that must end within `timeout`.
  [[nodiscard]] Op start(Clock::duration timeout) { return start_until(Clock::now() + timeout); }
  /// Starts an operation that must end by `deadline`.
  [[nodiscard]] Op start_until(Clock::time_point deadline) {
    auto& s = *state_;
    s.deadline = deadline;
    ++s.pending;
    if (!s.armed || s.armed_for > deadline) arm(state_);
    return Op(state_);
  }

  /// Drops the timer while nothing is pending (a connection put aside), so
  /// that it keeps no loop busy.
  void stop() {
    auto& s = *state_;
    if (!s.armed) return;
    s.armed = false;
    ++s.generation;
    s.timer.cancel();
  }

  bool expired() const { return state_->expired; }

 private:
  static void arm(const std::shared_ptr<State>& state) {
    auto& s = *state;
    s.armed = true;
    s.armed_for = s.deadline;
    const std::uint64_t generation = ++s.generation;
    s.timer.expires_at(s.deadline);
    s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
      auto& s = *state;
      if (ec || generation != s.generation || !s.socket) return;  // stopped or set again since
      s.armed = false;
      if (s.pending == 0) return;  // set again by the next operation
      if (Clock::now() < s.deadline) {
        arm(state);
        return;
      }
      s.expired = true;
      boost::system::error_code ignored;
      s.socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace common::net
