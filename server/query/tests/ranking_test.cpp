/*
 * Checks how ranking settings travel and how scores and pruning come out. Settings go from the
 * registry through Ranking_LoadSettings into a container, and Ranker_LoadSettings reads them back
 * from there, so the two calls must run in that order. The arithmetic tests use neither store and
 * compare results with formulas or numbers worked by hand.
 */
#include "server/query/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/srvutil/server_reg.h"
#include "server/store/named_settings.h"
#include "server/query/tests/container_fixture.h"

namespace kelto::query {
namespace {

class RankingTest : public testing::ContainerTest {};

std::string Registry(const char* name) {
  char buffer[64] = {};
  uint32_t size = sizeof buffer;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kRankingRegistryPath, name, buffer, &size) != 1) return "<none>";
  return buffer;
}

// Relies on the three values being absent from the registry at the start. The defaults must then
// appear in both places: as text in the registry, and in the container as a number, 8 bytes and 4
// bytes.
TEST_F(RankingTest, SettingsMissingFromTheRegistryAreWrittenBackAndStored) {
  Ranking_LoadSettings(scratch());
  EXPECT_EQ(Registry(kSettingPruneHitThreshold), "150000");
  EXPECT_EQ(Registry(kSettingPrunePercentHits), "80.0000");
  EXPECT_EQ(Registry(kSettingLengthNormalization), "On");
  uint32_t number = 0;
  ASSERT_TRUE(store::Container_ReadNumber(scratch(), kSettingPruneHitThreshold, &number, false));
  EXPECT_EQ(number, 150000u);
  uint8_t bytes[16];
  EXPECT_EQ(store::Container_ReadItem(scratch(), kSettingPrunePercentHits, bytes, false), 8u);
  EXPECT_EQ(store::Container_ReadItem(scratch(), kSettingLengthNormalization, bytes, false), 4u);
  const RankingSettings s = Ranker_LoadSettings(scratch());
  EXPECT_EQ(s.prune_threshold, 150000u);
  EXPECT_EQ(s.prune_percent, 80.0);
  EXPECT_EQ(s.length_normalization, 1u);
}

TEST_F(RankingTest, SettingsComeFromTheRegistryAndDamagedOnesFallBack) {
  srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, kSettingPruneHitThreshold, "1000");
  srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, kSettingPrunePercentHits, "50.5");
  // The odd capitals check that the flag is matched without regard to case.
  srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, kSettingLengthNormalization, "oFF");
  Ranking_LoadSettings(scratch());
  RankingSettings s = Ranker_LoadSettings(scratch());
  EXPECT_EQ(s.prune_threshold, 1000u);
  EXPECT_EQ(s.prune_percent, 50.5);
  EXPECT_EQ(s.length_normalization, 0u);
  // A percentage and a flag of the wrong sizes read as their defaults.
  const uint8_t three[3] = {1, 2, 3};
  // Written straight to the container, past Ranking_LoadSettings. The registry still holds 50.5
  // and "oFF", so getting 80.0 and 1 shows that the fallback is the built-in default, not the
  // registry.
  store::Container_WriteItem(scratch(), kSettingPrunePercentHits, three);
  store::Container_WriteItem(scratch(), kSettingLengthNormalization, three);
  s = Ranker_LoadSettings(scratch());
  EXPECT_EQ(s.prune_percent, 80.0);
  EXPECT_EQ(s.length_normalization, 1u);
}

TEST(Ranking, KnownAnswersOfTheParts) {
  EXPECT_EQ(Ranking_Idf(1, 1000), 1.0);
  const double every = Ranking_Idf(1000, 1000);
  // The 2 added to the collection size keeps the result above zero even for a term in every
  // record.
  EXPECT_DOUBLE_EQ(every, 1 - std::log(1000.0) / std::log(1002.0));
  EXPECT_GT(every, 0.0);
  // Records indexed since the collection was counted: the term is held by
  // every record, never by more.
  EXPECT_EQ(Ranking_Idf(5, 0), Ranking_Idf(5, 5));
  EXPECT_GT(Ranking_Idf(5, 0), 0.0);
  EXPECT_EQ(Ranking_Weight(0), 1.0);
  EXPECT_EQ(Ranking_Weight(7), 7.0);
  // Weight 0 counts as 1, and large weights stop at 16384.
  EXPECT_EQ(Ranking_Weight(20000), 16384.0);
  // The reference: weight x idf x tf / (tf + sqrt(L / (average x e))).
  for (uint32_t tf : {1u, 3u, 40u})
    for (uint64_t length : {1u, 25u, 900u})
      EXPECT_DOUBLE_EQ(Ranking_TermScore(2, 0.5, tf, length, 25, 2),
                       2 * 0.5 * tf / (tf + std::sqrt(double(length) / 50.0)));
  // Length normalisation off: every record counts as average.
  EXPECT_DOUBLE_EQ(Ranking_TermScore(1, 1, 2, 25, 25, 1), 2.0 / 3.0);
}

TEST(Ranking, PruningDropsTheMostFrequentTerms) {
  const RankingSettings defaults;
  // 150000 + 0.2 x (1000000 - 150000) = 320000: the threshold plus the unpruned share of the hits
  // above it.
  EXPECT_EQ(Ranking_PruneTarget(1000000, defaults), 320000u);
  const struct {
    std::vector<uint32_t> n;
    size_t kept;
  } cases[] = {
      {{50000, 100000}, 2},                  // 150000: nothing pruned
      {{150001}, 1},                         // the first term is never pruned
      {{100000, 150000, 250000, 500000}, 2}, // 100000 + 150000 / 2 < 320000; 250000 + 125000 is not
      {{10, 20, 300000}, 3},                 // 30 + 150000 < 150000 + 0.2 x 150030
      {{200000, 200000}, 1},
  };
  // A later term stays while the hits kept so far plus half its own are below the target. For the
  // last case the target is 150000 + 0.2 x 250000 = 200000, and 200000 + 100000 exceeds it, so one
  // term is kept.
  for (const auto& c : cases) EXPECT_EQ(Ranking_KeptTerms(c.n, defaults), c.kept) << c.n.size();
}

}  // namespace
}  // namespace kelto::query
