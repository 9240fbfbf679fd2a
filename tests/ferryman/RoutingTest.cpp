// Routing classes, the route store behind the cache, and video-link
// permissions, in-process (no database: statements only queue).
#include <gtest/gtest.h>

#include <vector>

#include "NetMessageType.h"
#include "PermissionsCache.h"
#include "Routing.h"

namespace ferryman {
namespace {

using DavAde::NetMessageType;
using DavAde::RequestCode;

TEST(Routing, ClassOfEveryKindOfType) {
  struct Case {
    long type;
    int cls;
  } const kCases[] = {
      {NetMessageType::lLOGIN, -1},          {NetMessageType::lLOGOUT, 224},     {NetMessageType::lACC_CMD, 224},
      {NetMessageType::lCAP_CTL, 224},       {NetMessageType::lENC_STATUS, 224}, {NetMessageType::lACC_RESP, 96},
      {NetMessageType::lCAP_RESP, 96},       {NetMessageType::lCHAT, 128},       {NetMessageType::lCAPTION, 192},
      {NetMessageType::lENC_RESPONSE, 192},  {NetMessageType::lCAP_COMMAND, 160}, {NetMessageType::lHEARTBEAT, 0},
      {NetMessageType::lVIDEO_FEEDBACK, 64}, {NetMessageType::lREDIRECT_REQ, 96}, {NetMessageType::lPEER_TRIGGER, 128},
      {NetMessageType::lAUDIO_CONTRIBUTION, 160}, {NetMessageType::lENCODER_TRIGGER, 192},
      {NetMessageType::lVERSION_Q, 224},     {NetMessageType::lSTATUS_POST, 224},
  };
  for (const auto& c : kCases) EXPECT_EQ(RoutingClassOf(c.type), c.cls) << c.type;
}

TEST(Routing, DeletionsDropEveryCachedListThatHeldTheRoute) {
  DBCleanup();
  ApplyRoute(RequestCode::lCONNECT, 1, 10, 192);
  ApplyRoute(RequestCode::lCONNECT, 1, 11, 192);
  ApplyRoute(RequestCode::lCONNECT, 2, 10, 192);
  ApplyRoute(RequestCode::lCONNECT, 1, 10, 64);
  EXPECT_EQ(LookupRoutes(1, 192), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(LookupRoutes(2, 192), (std::vector<uint32_t>{10}));
  bool bMiss = true;
  (void)LookupRoutes(1, 192, &bMiss);
  EXPECT_FALSE(bMiss) << "the second look-up is a cache hit";

  // By destination alone: every sender's list loses it, other classes keep it.
  ApplyRoute(RequestCode::lDISCONNECT, 0, 10, 192);
  EXPECT_EQ(LookupRoutes(1, 192), (std::vector<uint32_t>{11}));
  EXPECT_EQ(LookupRoutes(2, 192), (std::vector<uint32_t>{}));
  EXPECT_EQ(LookupRoutes(1, 64), (std::vector<uint32_t>{10}));
  // One pair, then a whole sender's class.
  ApplyRoute(RequestCode::lDISCONNECT, 1, 10, 64);
  EXPECT_TRUE(LookupRoutes(1, 64).empty());
  ApplyRoute(RequestCode::lDISCONNECT, 1, 0, 192);
  EXPECT_TRUE(LookupRoutes(1, 192).empty());
  EXPECT_FALSE(HasAnyRoute(10));
  EXPECT_FALSE(HasAnyRoute(11));
  DBCleanup();
}

TEST(Routing, ARepeatedInsertKeepsOneRoute) {
  DBCleanup();
  ApplyRoute(RequestCode::lCONNECT, 1, 10, 128);
  EXPECT_EQ(LookupRoutes(1, 128), (std::vector<uint32_t>{10}));
  ApplyRoute(RequestCode::lCONNECT, 1, 10, 128);
  ApplyRoute(RequestCode::lCONNECT, 1, 11, 128);
  EXPECT_EQ(LookupRoutes(1, 128), (std::vector<uint32_t>{10, 11})) << "each destination once";
  // One removal takes it away for good.
  ApplyRoute(RequestCode::lDISCONNECT, 1, 10, 128);
  EXPECT_EQ(LookupRoutes(1, 128), (std::vector<uint32_t>{11}));
  ApplyRoute(RequestCode::lDISCONNECT, 1, 11, 128);
  EXPECT_FALSE(HasAnyRoute(10));
  EXPECT_FALSE(HasAnyRoute(11));
  DBCleanup();
}

TEST(PermissionsCache, FirstFrameStaleGrantsDenialsAndRemoval) {
  const time_t t0 = 1800000000;
  Voro_Routing::PermissionsCache cache(t0);
  EXPECT_EQ(cache.getCode(1, 2, t0), 8) << "a new link";
  cache.Grant(1, 2, t0);
  EXPECT_EQ(cache.getCode(1, 2, t0 + 3600), 2);
  EXPECT_EQ(cache.getCode(1, 2, t0 + 3601), 10) << "a stale grant";
  cache.Deny(1, 3, t0);
  EXPECT_EQ(cache.getCode(1, 3, t0 + 10), 1);
  EXPECT_EQ(cache.getCode(1, 3, t0 + 3601), 9) << "a stale denial";
  cache.Grant(4, 1, t0);
  EXPECT_EQ(cache.ClearID(1), 3) << "as transmitter and as receiver";
  EXPECT_EQ(cache.getCode(4, 1, t0), 8);
  // Entries older than six hours go at the first look-up after the period.
  cache.Grant(5, 6, t0);
  EXPECT_EQ(cache.getCode(7, 8, t0 + 21601), 8);
  EXPECT_EQ(cache.getCode(5, 6, t0 + 21602), 8);
}

}  // namespace
}  // namespace ferryman
