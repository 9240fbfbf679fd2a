/*
 * Walks ClientTable with its built-in cursor and queries it by id, descriptor and state, using
 * clients that hold real open descriptors so that closing and reuse of numbers can be observed.
 * The fixed traversal cases and the seeded random ones add and remove clients between
 * bBeginTraverse and bContinueTraverse, then compare the clients visited with those expected. The
 * last test runs such a traversal against a second thread that does lookups.
 */
#include "ClientTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessageSocketImpl.h"
#include "OpenDescriptor.h"

using DavAde::Client;
using DavAde::ClientTable;
using DavAde::MessageSocketImpl;
using voro_test::OpenDevNull;

namespace {

using ClientPtr = std::shared_ptr<Client>;

// Clients are named by one letter; the letter is also their session id.
ClientPtr MakeClient(char name) {
  auto c = std::make_shared<Client>(new MessageSocketImpl(OpenDevNull(), sockaddr_in{}));
  c->SetClientID(name);
  return c;
}

char NameOf(const ClientPtr& c) { return static_cast<char>(c->GetClientID()); }

struct Step {
  char at;             // while visiting this client
  std::string remove;  // remove these, in order
  std::string add;     // then add these
};

// The visits string is the exact order of letters expected, so a skipped, repeated or misplaced
// client shows up as a mismatch.
struct TraversalCase {
  const char* name;
  std::string initial;
  std::vector<Step> steps;
  std::string visits;
};

// Walks the table once, applying the steps as their client comes up, and returns the letters in
// visiting order. The map keeps removed clients alive, so their descriptors stay open and a client
// added later cannot receive the same number.
std::string RunTraversal(const TraversalCase& c) {
  ClientTable t;
  std::map<char, ClientPtr> byName;
  for (char n : c.initial) {
    byName[n] = MakeClient(n);
    t.AddToTable(byName[n]);
  }
  std::string visited;
  if (!t.bBeginTraverse()) return visited;
  do {
    const ClientPtr cur = t.current();
    // A null client in mid-traversal becomes '!', which none of the expected strings contains, so
    // the case fails without dereferencing it.
    if (!cur) {
      visited += '!';
      break;
    }
    visited += NameOf(cur);
    for (const Step& s : c.steps) {
      if (s.at != NameOf(cur)) continue;
      for (char r : s.remove) EXPECT_TRUE(t.bRemoveFromTableByFileDesc(byName[r]->getMsgSockFileDesc())) << r;
      for (char a : s.add) {
        byName[a] = MakeClient(a);
        t.AddToTable(byName[a]);
      }
    }
  } while (t.bContinueTraverse());
  return visited;
}

// The cursor has to survive removals on both sides. With ABC and A removed while on B, a plain
// index of 1 would then stand for C, and stepping to 2 would end the walk without visiting it.
// With ABCD and both B and C removed while on B, the next visit must be D, giving ABD.
TEST(ClientTableTest, RemovalDuringTraversalVisitsEveryRemainingClientOnce) {
  const TraversalCase kCases[] = {
      {"no removal", "ABC", {}, "ABC"},
      {"remove the current client each time", "ABC", {{'A', "A", ""}, {'B', "B", ""}, {'C', "C", ""}}, "ABC"},
      {"remove the first while the cursor is on it", "ABC", {{'A', "A", ""}}, "ABC"},
      {"remove the only client", "A", {{'A', "A", ""}}, "A"},
      {"remove an earlier client", "ABC", {{'B', "A", ""}}, "ABC"},
      {"remove a later client", "ABC", {{'A', "C", ""}}, "AB"},
      {"remove the current and the next", "ABCD", {{'B', "BC", ""}}, "ABD"},
      {"remove all at the first", "ABC", {{'A', "ABC", ""}}, "A"},
      {"remove the first and then the new first", "ABCD", {{'A', "AB", ""}}, "ACD"},
      {"remove the current, then an earlier one", "ABCDE", {{'C', "CA", ""}}, "ABCDE"},
      {"remove the last while on it", "ABC", {{'C', "C", ""}}, "ABC"},
      {"add during traversal is visited at the end", "ABC", {{'A', "", "D"}}, "ABCD"},
      {"remove the only client and add another", "A", {{'A', "A", "B"}}, "AB"},
      {"remove all then add", "AB", {{'B', "AB", "C"}}, "ABC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTraversal(c), c.visits);
  }
}

// Compares the table with a simple model, the set inTable, under random changes. The generator is
// seeded from the loop counter, so a failing seed named in the trace can be run again with the
// same sequence.
TEST(ClientTableTest, RandomRemovalsNeverSkipOrRepeatAClient) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ClientTable t;
    // Holds every client of this seed until the end, so removal from the table never destroys one:
    // the pointers stay usable and no descriptor number comes back under another letter.
    std::vector<ClientPtr> all;
    char next = 'A';
    for (int i = 0; i < 8; ++i) {
      all.push_back(MakeClient(next++));
      t.AddToTable(all.back());
    }
    std::set<char> removed, visited, inTable;
    for (const auto& c : all) inTable.insert(NameOf(c));
    bool bDuplicate = false;
    if (t.bBeginTraverse()) {
      do {
        const ClientPtr cur = t.current();
        ASSERT_TRUE(cur);
        const char n = NameOf(cur);
        EXPECT_EQ(removed.count(n), 0u) << "visited " << n << " after its removal";
        bDuplicate |= !visited.insert(n).second;
        // Remove up to three random clients still in the table, often the current one.
        const int nRemovals = static_cast<int>(rng() % 4);
        // The emptiness check also keeps the modulo below from dividing by zero once an earlier
        // pass has removed the last client.
        for (int k = 0; k < nRemovals && !inTable.empty(); ++k) {
          auto it = inTable.begin();
          if (rng() % 2 == 0 && inTable.count(n) != 0) {
            it = inTable.find(n);
          } else {
            std::advance(it, static_cast<long>(rng() % inTable.size()));
          }
          const char victim = *it;
          const auto pc = std::find_if(all.begin(), all.end(), [victim](const ClientPtr& c) { return NameOf(c) == victim; });
          ASSERT_TRUE(t.bRemoveFromTable(**pc));
          inTable.erase(it);
          removed.insert(victim);
        }
        // Letters A to H are used up at the start, so at most 18 more clients can join before Z is
        // passed. The limit keeps the names unique and the walk finite.
        if (rng() % 5 == 0 && next <= 'Z') {
          all.push_back(MakeClient(next++));
          t.AddToTable(all.back());
          inTable.insert(NameOf(all.back()));
        }
      } while (t.bContinueTraverse());
    }
    EXPECT_FALSE(bDuplicate);
    // Clients still present must have been visited, including those added on the way, since
    // additions go to the end, ahead of the cursor.
    for (char n : inTable) EXPECT_EQ(visited.count(n), 1u) << "never visited " << n;
    EXPECT_EQ(t.GetSize(), inTable.size());
  }
}

// With no client to stand on, the cursor reads as null and VCS_INVALID. Continuing again from past
// the end must stay false rather than wrap to the start.
TEST(ClientTableTest, CursorOutsideTheTableGivesNothing) {
  ClientTable t;
  EXPECT_FALSE(t.bBeginTraverse());
  EXPECT_FALSE(t.current());
  EXPECT_EQ(t.currentState(), Client::VCS_INVALID);
  EXPECT_FALSE(t.bContinueTraverse());

  t.AddToTable(MakeClient('A'));
  ASSERT_TRUE(t.bBeginTraverse());
  EXPECT_FALSE(t.bContinueTraverse());
  EXPECT_FALSE(t.current()) << "past the end";
  EXPECT_EQ(t.currentState(), Client::VCS_INVALID);
  EXPECT_FALSE(t.bContinueTraverse());
}

// Ids need not be unique: b and b2 share one, and the one added first wins. A miss gives a null
// client, or -1 where a descriptor is asked for.
TEST(ClientTableTest, LookupsFindTheFirstMatchOrNothing) {
  ClientTable t;
  const ClientPtr a = MakeClient('A');
  const ClientPtr b = MakeClient('B');
  const ClientPtr b2 = MakeClient('B');
  for (const auto& c : {a, b, b2}) t.AddToTable(c);
  struct Case {
    const char* name;
    int id;
    ClientPtr expected;
  };
  const Case kCases[] = {{"first", 'A', a}, {"duplicate id gives the first", 'B', b}, {"unknown id", 'Z', nullptr}, {"id 0", 0, nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.bLookUp(c.id), c.expected);
    EXPECT_EQ(t.getFileDescFromID(c.id), c.expected ? c.expected->getMsgSockFileDesc() : -1);
    if (c.expected) {
      EXPECT_EQ(t.bFileDescLookUp(c.expected->getMsgSockFileDesc()), c.expected);
    }
  }
  EXPECT_FALSE(t.bFileDescLookUp(-1));
  EXPECT_FALSE(t.bFileDescLookUp(100000));
  EXPECT_FALSE(t.bRemoveFromTableByFileDesc(100000));
  EXPECT_EQ(t.GetSize(), 3u);
}

// Descriptor lookups stay right while descriptors come and go: a number
// freed by a removed client and reused by a new one finds the new one, and
// a client whose socket was replaced after it was added is found by its
// new descriptor and no longer by its old one.
TEST(ClientTableTest, DescriptorLookupsFollowRemovalReuseAndReplacedSockets) {
  struct Case {
    const char* name;
    bool bReuse;    // remove A, then add C on A's old descriptor number
    bool bReplace;  // give B a new socket after adding it
  };
  const Case kCases[] = {{"plain", false, false}, {"reused number", true, false}, {"replaced socket", false, true},
                         {"both", true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientTable t;
    const ClientPtr a = MakeClient('A');
    const ClientPtr b = MakeClient('B');
    t.AddToTable(a);
    t.AddToTable(b);
    const int fdA = a->getMsgSockFileDesc();
    const int fdB = b->getMsgSockFileDesc();
    ClientPtr expectAtA = a;
    if (c.bReuse) {
      ASSERT_TRUE(t.bRemoveFromTableByFileDesc(fdA));
      a->SetMessageSocket(std::unique_ptr<DavAde::MessageSocket>());  // closes fdA
      const ClientPtr n = MakeClient('C');
      // Opening returns the lowest free number, so the one just closed comes back. Removal from
      // the table alone would not have closed it, because a still holds the client.
      ASSERT_EQ(n->getMsgSockFileDesc(), fdA);
      t.AddToTable(n);
      expectAtA = n;
    }
    int fdNow = fdB;
    if (c.bReplace) {
      // The new descriptor is opened while the old one is still in use, so the two numbers differ
      // and the lookup by fdB can be expected to miss.
      b->SetMessageSocket(std::make_unique<MessageSocketImpl>(OpenDevNull(), sockaddr_in{}));
      fdNow = b->getMsgSockFileDesc();
      EXPECT_FALSE(t.bFileDescLookUp(fdB));
    }
    EXPECT_EQ(t.bFileDescLookUp(fdA), expectAtA);
    EXPECT_EQ(t.bFileDescLookUp(fdNow), b);
    EXPECT_TRUE(t.bRemoveFromTableByFileDesc(fdNow));
    EXPECT_FALSE(t.bFileDescLookUp(fdNow));
    EXPECT_EQ(t.bFileDescLookUp(fdA), expectAtA);
    EXPECT_TRUE(t.bRemoveFromTableByFileDesc(fdA));
    EXPECT_FALSE(t.bFileDescLookUp(fdA));
    EXPECT_EQ(t.GetSize(), 0u);
  }
}

// Removal drops only the table's reference. Once a is reset and the entry removed, held is the
// sole owner, so the descriptor stays open until held goes. This also shows that the cursor keeps
// no reference of its own.
TEST(ClientTableTest, RemovedClientStaysAliveWhileReferenced) {
  ClientTable t;
  ClientPtr a = MakeClient('A');
  const int fd = a->getMsgSockFileDesc();
  t.AddToTable(a);
  ASSERT_TRUE(t.bBeginTraverse());
  ClientPtr held = t.current();
  a.reset();
  EXPECT_TRUE(t.bRemoveFromTableByFileDesc(fd));
  EXPECT_TRUE(voro_test::IsOpen(fd));
  EXPECT_EQ(NameOf(held), 'A');
  held.reset();
  EXPECT_FALSE(voro_test::IsOpen(fd));
}

TEST(ClientTableTest, SubsetsByStateKeepTableOrder) {
  ClientTable t;
  const struct {
    char name;
    Client::voro_client_state state;
  } kClients[] = {{'A', Client::VCS_AUTHENTICATED},
                  {'B', Client::VCS_AUTHENTICATED_RELAY},
                  {'C', Client::VCS_AUTHENTICATED},
                  {'D', Client::VCS_SSL_HANDSHAKE}};
  for (const auto& k : kClients) {
    auto c = MakeClient(k.name);
    c->SetClientState(k.state);
    t.AddToTable(c);
  }
  auto names = [](const std::vector<ClientPtr>& v) {
    std::string s;
    for (const auto& c : v) s += NameOf(c);
    return s;
  };
  EXPECT_EQ(names(t.subsetClientsByState(Client::VCS_AUTHENTICATED)), "AC");
  EXPECT_EQ(names(t.subsetClientsByState(Client::VCS_WAITING_FOR_AUTHENTICATION)), "");
  // The list names D's state first, yet the result is BD: the order comes from the table, not from
  // the list.
  EXPECT_EQ(names(t.subsetClientsByStateList({Client::VCS_SSL_HANDSHAKE, Client::VCS_AUTHENTICATED_RELAY})), "BD");
  const auto ptrs = t.subsetClientPtrsByState(Client::VCS_AUTHENTICATED);
  ASSERT_EQ(ptrs.size(), 2u);
  EXPECT_EQ(ptrs[1]->GetClientID(), 'C');
}

// The event loop adds, traverses and removes while a worker looks clients up
// and counts tickets. Run under ThreadSanitizer this shows the table's locking.
TEST(ClientTableTest, TraversalWithConcurrentLookups) {
  ClientTable t;
  std::atomic<bool> bDone{false};
  std::atomic<long> nFound{0};
  std::thread worker([&] {
    std::mt19937 rng(7);
    while (!bDone.load()) {
      const int id = 1000 + static_cast<int>(rng() % 64);
      // The returned pointer keeps the client alive even if the other thread removes it before the
      // next lines run.
      if (auto c = t.bLookUp(id)) {
        c->GetTicketsGranted()++;
        if (c->GetClientState() == Client::VCS_AUTHENTICATED) ++nFound;
        if (t.bFileDescLookUp(c->getMsgSockFileDesc()) == c) ++nFound;
      }
      (void)t.getFileDescFromID(id);
      (void)t.subsetClientsByState(Client::VCS_AUTHENTICATED).size();
      (void)t.GetSize();
    }
  });

  int nextId = 1000;
  std::vector<ClientPtr> kept;
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto c = std::make_shared<Client>(new MessageSocketImpl(OpenDevNull(), sockaddr_in{}));
      t.AddToTable(c);
      // The id arrives with the log-in, after the client is in the table.
      c->SetClientID(nextId);
      c->SetClientState(Client::VCS_AUTHENTICATED);
      // Steps the id by one and wraps after 64 values: 1000 gives 1001, and 1063 gives 1000 + 64 %
      // 64, which is 1000.
      nextId = 1000 + (nextId - 999) % 64;
    }
    std::set<Client*> seen;
    if (t.bBeginTraverse()) {
      int k = 0;
      do {
        ClientPtr c = t.current();
        ASSERT_TRUE(c);
        EXPECT_TRUE(seen.insert(c.get()).second);
        // Every second visited client goes, so the size settles: the first 4 clients leave 2, then
        // 6 leave 3, 7 leave 4, and 8 leave 4 from there on. That is why the table is not empty at
        // the end.
        if (++k % 2 == 0) {
          EXPECT_TRUE(t.bRemoveFromTable(*c));
        }
      } while (t.bContinueTraverse());
    }
  }
  bDone = true;
  worker.join();
  EXPECT_GT(t.GetSize(), 0u);
}

}  // namespace
