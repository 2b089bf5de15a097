// Client registry and the availability guard.
#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CameraFixture.h"
#include "driver/DriverState.h"

namespace driver {
namespace {

using DriverStateTest = testsupport::CameraFixture;

// Registering the same pointer twice keeps one entry, unregistering an unknown pointer changes
// nothing, and removing an entry shifts the later ones down so no gap remains.
TEST_F(DriverStateTest, RegistryKeepsEachInstanceOnceAndPacksOnRemoval) {
  std::array<ClientInstance, 3> c;
  EXPECT_TRUE(RegisterClient(&c[0]));
  EXPECT_TRUE(RegisterClient(&c[0]));
  EXPECT_EQ(DriverState().ClientCount, 1);
  // c[2] was never registered, so the count stays at 1.
  UnregisterClient(&c[2]);
  EXPECT_EQ(DriverState().ClientCount, 1);

  RegisterClient(&c[1]);
  RegisterClient(&c[2]);
  c[1].PlayFlag = true;
  c[2].PlayFlag = true;
  // The flags are set after registering, so the playing count has to be rebuilt here; with c[1]
  // and c[2] playing it comes to 2.
  RecountPlayingClients();
  EXPECT_EQ(DriverState().PlayingClientCount, 2);

  UnregisterClient(&c[1]);
  EXPECT_EQ(DriverState().ClientCount, 2);
  EXPECT_EQ(DriverState().Clients[0], &c[0]);
  EXPECT_EQ(DriverState().Clients[1], &c[2]);
  EXPECT_EQ(DriverState().Clients[2], nullptr);
  // Unregistering the playing c[1] also lowers the playing count, from 2 to 1, without another
  // recount.
  EXPECT_EQ(DriverState().PlayingClientCount, 1);

  UnregisterClient(&c[0]);
  UnregisterClient(&c[2]);
  EXPECT_EQ(DriverState().ClientCount, 0);
  UnregisterClient(&c[2]);
  EXPECT_EQ(DriverState().ClientCount, 0);
  EXPECT_EQ(DriverState().PlayingClientCount, 0);
}

TEST_F(DriverStateTest, AHundredAndFirstClientIsRefusedAndLogged) {
  // One more instance than the registry holds; the refusal message below shows kMaxClients is 100.
  std::vector<ClientInstance> clients(kMaxClients + 1);
  for (int i = 0; i < kMaxClients; ++i) {
    clients[i].PlayFlag = i % 2 == 0;
    ASSERT_TRUE(RegisterClient(&clients[i])) << i;
  }
  EXPECT_EQ(DriverState().ClientCount, kMaxClients);
  // Even indices play, so with 100 clients 50 are counted as playing while registering, with no
  // recount.
  EXPECT_EQ(DriverState().PlayingClientCount, kMaxClients / 2);
  EXPECT_FALSE(RegisterClient(&clients[kMaxClients]));
  EXPECT_EQ(DriverState().ClientCount, kMaxClients);
  EXPECT_EQ(DriverState().Clients[kMaxClients - 1], &clients[kMaxClients - 1]);
  EXPECT_EQ(backend_->CountLog("RegisterClient: all 100 client entries in use, instance refused"),
            1);
  // A full registry still accepts a pointer it already holds, because the duplicate check comes
  // before the capacity check.
  EXPECT_TRUE(RegisterClient(&clients[5])) << "an instance already there is still accepted";

  UnregisterClient(&clients[0]);
  // Removing the first entry shifts the other 99 down one place, so the newcomer takes the last
  // slot.
  EXPECT_TRUE(RegisterClient(&clients[kMaxClients]));
  EXPECT_EQ(DriverState().Clients[kMaxClients - 1], &clients[kMaxClients]);
}

// Each of four threads registers 20 of the 80 clients and then unregisters the 10 of its own that
// lie below 40, leaving 40; any lost update under concurrent calls would show as a different
// count.
TEST_F(DriverStateTest, ConcurrentRegistrationsLoseNothing) {
  std::vector<ClientInstance> clients(80);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 80; i += 4) RegisterClient(&clients[i]);
      for (int i = t; i < 40; i += 4) UnregisterClient(&clients[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(DriverState().ClientCount, 40);
}

TEST_F(DriverStateTest, AvailableOnlyWhenStartedAndNotSuspended) {
  auto& s = DriverState();
  // The fixture starts with DriverStarted false, so the guard needs started and not suspended
  // together.
  EXPECT_FALSE(DriverAvailable());
  s.DriverStarted = true;
  EXPECT_TRUE(DriverAvailable());
  s.SuspendRequested = true;
  EXPECT_FALSE(DriverAvailable());
}

}  // namespace
}  // namespace driver
