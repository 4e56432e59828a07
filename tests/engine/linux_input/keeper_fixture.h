#pragma once

// What the keeper's tests share: a keeper serving on a thread of the test,
// descriptors for it to lend and a wait for a condition.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "engine/linux_input/keeper.h"
#include "platform/unique_fd.h"

namespace kv::engine::keeper_fixture {

using platform::UniqueFd;

// Polls `done` until it holds or 10 s pass.
template <typename Pred>
bool eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline UniqueFd memfd(const char* name) {
  return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
}

// A keeper serving in a thread of the test, lending the given descriptors.
class ServedKeeper {
 public:
  ServedKeeper(std::filesystem::path socket, UniqueFd keyboard, UniqueFd mouse, KeeperKeys keys = {})
      : socket_(std::move(socket)) {
    auto server = KeeperServer::bind(socket_, std::move(keyboard), std::move(mouse), {}, std::move(keys));
    if (!server) {
      ADD_FAILURE() << server.error();
      return;
    }
    thread_ = std::thread([s = std::move(*server)]() mutable { s.serve(); });
  }
  ~ServedKeeper() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    EXPECT_TRUE(quit_keeper(socket_));
    thread_.join();
  }

 private:
  std::filesystem::path socket_;
  std::thread thread_;
};

}  // namespace kv::engine::keeper_fixture
