// The client pool shared by the request manager and the token poll manager:
// reuse, the idle bound, and the generation rule that keeps a reconnect from
// handing out a client of the old connection.
#include "http/client_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace bek {
namespace {

// How many clients the pool asked its opener for; tells a reused client from
// a fresh one without comparing addresses of freed objects.
int opened_count = 0;

std::unique_ptr<CHttpClient> OpenedClient() {
  ++opened_count;
  auto client = std::make_unique<CHttpClient>();
  if (!client->Open()) return nullptr;
  return client;
}

std::unique_ptr<CHttpClient> NoClient() { return nullptr; }

TEST(ClientPoolTest, ClosedPoolLeasesNothing) {
  CClientPool pool(2, &OpenedClient);
  EXPECT_EQ(pool.Acquire().get(), nullptr);
  ASSERT_TRUE(pool.Open());
  EXPECT_FALSE(pool.Open());
  EXPECT_NE(pool.Acquire().get(), nullptr);
  pool.Close();
  EXPECT_EQ(pool.Acquire().get(), nullptr);
}

TEST(ClientPoolTest, GivenBackClientIsLeasedAgain) {
  CClientPool pool(2, &OpenedClient);
  pool.Restart(OpenedClient());
  opened_count = 0;
  {
    CClientPool::Lease lease = pool.Acquire();
    ASSERT_NE(lease.get(), nullptr);
    EXPECT_EQ(opened_count, 0);  // the idle one
    // The idle one is out: a second lease gets a client of its own.
    CClientPool::Lease other = pool.Acquire();
    ASSERT_NE(other.get(), nullptr);
    EXPECT_NE(other.get(), lease.get());
    EXPECT_EQ(opened_count, 1);
  }
  // Both came back and are leased again without opening another.
  CClientPool::Lease again = pool.Acquire();
  CClientPool::Lease again2 = pool.Acquire();
  EXPECT_NE(again.get(), nullptr);
  EXPECT_NE(again2.get(), nullptr);
  EXPECT_EQ(opened_count, 1);
}

TEST(ClientPoolTest, IdleClientsStayWithinTheBound) {
  CClientPool pool(1, &OpenedClient);
  ASSERT_TRUE(pool.Open());
  {
    std::vector<CClientPool::Lease> leases;
    for (int i = 0; i < 3; ++i) leases.push_back(pool.Acquire());
  }
  // One client was kept; leasing two now opens one more for the second.
  opened_count = 0;
  CClientPool::Lease a = pool.Acquire();
  EXPECT_EQ(opened_count, 0);
  CClientPool::Lease b = pool.Acquire();
  EXPECT_EQ(opened_count, 1);
  EXPECT_NE(a.get(), nullptr);
  EXPECT_NE(b.get(), nullptr);
}

TEST(ClientPoolTest, LeaseOfAnOldGenerationIsNotKept) {
  struct Case {
    const char* name;
    void (*renew)(CClientPool&);
  } cases[] = {
      {"restart", [](CClientPool& p) { p.Restart(nullptr); }},
      {"close and open",
       [](CClientPool& p) {
         p.Close();
         p.Open();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientPool pool(4, &OpenedClient);
    pool.Restart(OpenedClient());
    CClientPool::Lease old = pool.Acquire();
    ASSERT_NE(old.get(), nullptr);
    c.renew(pool);
    old = CClientPool::Lease();  // given back after the new generation began
    opened_count = 0;
    CClientPool::Lease fresh = pool.Acquire();
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_EQ(opened_count, 1);
  }
}

TEST(ClientPoolTest, OpenerWithoutClientGivesEmptyLease) {
  CClientPool pool(2, &NoClient);
  ASSERT_TRUE(pool.Open());
  EXPECT_EQ(pool.Acquire().get(), nullptr);
  pool.Put(OpenedClient());
  EXPECT_NE(pool.Acquire().get(), nullptr);
}

}  // namespace
}  // namespace bek
