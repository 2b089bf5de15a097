// The driver context: client registry and the availability guard.
#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CameraFixture.h"
#include "core/DriverContext.h"

namespace core {
namespace {

using DriverContextTest = testsupport::CameraFixture;

TEST_F(DriverContextTest, RegistryKeepsEachInstanceOnceAndPacksOnRemoval) {
  std::array<ClientInstance, 3> c;
  EXPECT_TRUE(State().RegisterClient(&c[0]));
  // Registering an instance that is already present succeeds without adding a second entry.
  EXPECT_TRUE(State().RegisterClient(&c[0]));
  EXPECT_EQ(State().ClientCount, 1);
  // Removing an instance that was never registered changes nothing.
  State().UnregisterClient(&c[2]);
  EXPECT_EQ(State().ClientCount, 1);

  State().RegisterClient(&c[1]);
  State().RegisterClient(&c[2]);
  c[1].PlayFlag = true;
  c[2].PlayFlag = true;
  // PlayingClientCount is recomputed here after the flags change, giving 2.
  State().RecountPlayingClients();
  EXPECT_EQ(State().PlayingClientCount, 2);

  // Removal packs the list: later entries move down one slot, the freed last slot becomes null,
  // and the playing count drops with the removed client.
  State().UnregisterClient(&c[1]);
  EXPECT_EQ(State().ClientCount, 2);
  EXPECT_EQ(State().Clients[0], &c[0]);
  EXPECT_EQ(State().Clients[1], &c[2]);
  EXPECT_EQ(State().Clients[2], nullptr);
  EXPECT_EQ(State().PlayingClientCount, 1);

  State().UnregisterClient(&c[0]);
  State().UnregisterClient(&c[2]);
  EXPECT_EQ(State().ClientCount, 0);
  State().UnregisterClient(&c[2]);
  EXPECT_EQ(State().ClientCount, 0);
  EXPECT_EQ(State().PlayingClientCount, 0);
}

TEST_F(DriverContextTest, AHundredAndFirstClientIsRefusedAndLogged) {
  // kMaxClients clients fill the registry, 100 per the logged line. Every other client plays, so
  // half of them count as playing.
  std::vector<ClientInstance> clients(kMaxClients + 1);
  for (int i = 0; i < kMaxClients; ++i) {
    clients[i].PlayFlag = i % 2 == 0;
    ASSERT_TRUE(State().RegisterClient(&clients[i])) << i;
  }
  EXPECT_EQ(State().ClientCount, kMaxClients);
  EXPECT_EQ(State().PlayingClientCount, kMaxClients / 2);
  EXPECT_FALSE(State().RegisterClient(&clients[kMaxClients]));
  EXPECT_EQ(State().ClientCount, kMaxClients);
  EXPECT_EQ(State().Clients[kMaxClients - 1], &clients[kMaxClients - 1]);
  EXPECT_EQ(backend_->CountLog("RegisterClient: all 100 client entries in use, instance refused"),
            1);
  // The full-registry refusal does not apply to an instance already registered.
  EXPECT_TRUE(State().RegisterClient(&clients[5])) << "an instance already there is still accepted";

  State().UnregisterClient(&clients[0]);
  EXPECT_TRUE(State().RegisterClient(&clients[kMaxClients]));
  // Because removal packs the list, removing the first entry frees the last slot, and the new
  // client lands there.
  EXPECT_EQ(State().Clients[kMaxClients - 1], &clients[kMaxClients]);
}

TEST_F(DriverContextTest, ConcurrentRegistrationsLoseNothing) {
  std::vector<ClientInstance> clients(80);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each of four threads registers 20 clients and removes 10 of them, leaving 80 - 40 = 40 if
      // no update is lost.
      for (int i = t; i < 80; i += 4) State().RegisterClient(&clients[i]);
      for (int i = t; i < 40; i += 4) State().UnregisterClient(&clients[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(State().ClientCount, 40);
}

TEST_F(DriverContextTest, AvailableOnlyWhenStartedAndNotSuspended) {
  auto& s = State();
  EXPECT_FALSE(State().DriverAvailable());
  // DriverStarted alone makes the driver available; SuspendRequested then withdraws it.
  s.DriverStarted = true;
  EXPECT_TRUE(State().DriverAvailable());
  s.SuspendRequested = true;
  EXPECT_FALSE(State().DriverAvailable());
}

}  // namespace
}  // namespace core
