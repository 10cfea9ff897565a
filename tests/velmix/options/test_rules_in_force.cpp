// The rules in force: the configuration's rules, then the options over them.

#include <gtest/gtest.h>

#include "velmix/options/settings.h"

namespace {

// Lays parsed rule options over a configuration's PlaylistRules and checks the outcome.
// parse_rule_options first checks the options by themselves, then rules_in_force merges them and
// checks the combination, so a minimum above the maximum can be refused at either step, each with
// its own message. In the merge, lists are joined with the configuration's names first, and a
// number given as an option replaces the configured one.
TEST(RulesInForce, TheOptionsAddToTheListsAndReplaceTheNumbers) {
  const velmo::PlaylistRules configured{
      .exclude_genre = {"Christmas"}, .max_duration = 600.0, .artist_gap = 2, .album_gap = 1, .variety = 3};
  velmix::RuleArgs args;
  args.exclude_genre = {"Holiday"};
  args.exclude_artist = {"B"};
  args.artist_gap = "4";
  args.min_duration = "90.5";
  args.random_seed = "7";
  auto options = velmix::parse_rule_options(args);
  ASSERT_TRUE(options) << options.error().message;
  auto rules = velmix::rules_in_force(configured, *options);
  ASSERT_TRUE(rules) << rules.error().message;
  const velmo::PlaylistRules expected{.exclude_artist = {"B"},
                                      .exclude_genre = {"Christmas", "Holiday"},
                                      .min_duration = 90.5,
                                      .max_duration = 600.0,
                                      .artist_gap = 4,
                                      .album_gap = 1,
                                      .variety = 3,
                                      .random_seed = 7};
  EXPECT_EQ(*rules, expected);

  // --no-rules drops the configuration's, and keeps the options'.
  args.no_rules = true;
  auto alone = velmix::rules_in_force(configured, *velmix::parse_rule_options(args));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->exclude_genre, std::vector<std::string>{"Holiday"});
  EXPECT_EQ(alone->max_duration, std::nullopt);
  // Variety falls back to its default of 1, while the maximum duration, which has no default, is
  // unset.
  EXPECT_EQ(alone->variety, 1u);
}

TEST(RulesInForce, AMinimumAboveTheMaximumIsRefusedWhereverEachComesFrom) {
  velmix::RuleArgs both;
  both.min_duration = "300";
  both.max_duration = "200";
  // Both limits come from options, so the clash is found before any merge and the message names
  // the two options.
  auto options = velmix::parse_rule_options(both);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message, "--min-duration (300) must not be above --max-duration (200).");

  velmix::RuleArgs min_only;
  min_only.min_duration = "300";
  auto merged =
      velmix::rules_in_force(velmo::PlaylistRules{.max_duration = 200.0}, *velmix::parse_rule_options(min_only));
  // The option 300 is valid alone and passes the parser. Only the merge sees it beside the
  // configured 200, so the message names both sources.
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message,
            "The minimum duration (300 s) is above the maximum duration (200 s); the configuration's \"rules\" and "
            "the options together set both.");
  // Without the configuration's, nothing clashes.
  min_only.no_rules = true;
  EXPECT_TRUE(
      velmix::rules_in_force(velmo::PlaylistRules{.max_duration = 200.0}, *velmix::parse_rule_options(min_only)));
}

}  // namespace
