// The spool's families on /metrics: written in pieces of about the
// registry's piece size, read from the spool a page at a time, and the same
// text as one whole rendering would give.
#include "metrics/spool_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::metrics {
namespace {

// The figures of `count` pipelines, sorted by name as the spool gives them.
std::vector<spool::SpoolFigures> Pipelines(int count) {
  std::vector<spool::SpoolFigures> all;
  for (int i = 0; i < count; ++i) {
    all.push_back({.pipeline = absl::StrFormat("pipeline-%06d", i),
                   .messages = static_cast<uint64_t>(i),
                   .bytes = static_cast<uint64_t>(i) * 100,
                   .dropped = static_cast<uint64_t>(i % 3)});
  }
  return all;
}

// A page source over `all` that records the largest page asked for.
SpoolFiguresPage PageOf(const std::vector<spool::SpoolFigures>& all, size_t& largest) {
  return [&all, &largest](const std::optional<std::string>& after, size_t limit) {
    largest = std::max(largest, limit);
    auto it = after ? std::upper_bound(all.begin(), all.end(), *after,
                                       [](const std::string& name, const spool::SpoolFigures& f) {
                                         return name < f.pipeline;
                                       })
                    : all.begin();
    std::vector<spool::SpoolFigures> page;
    for (; it != all.end() && page.size() < limit; ++it) page.push_back(*it);
    return page;
  };
}

// What the families are, written whole.
std::string Whole(const std::vector<spool::SpoolFigures>& all) {
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    uint64_t spool::SpoolFigures::*value;
  };
  const Family families[] = {
      {"tovalo_spool_messages", "gauge", "Messages of each pipeline waiting in the spool.",
       &spool::SpoolFigures::messages},
      {"tovalo_spool_bytes", "gauge", "Bytes on disk of each pipeline's spooled messages.",
       &spool::SpoolFigures::bytes},
      {"tovalo_spool_dropped_messages_total", "counter",
       "Spooled messages dropped to make room, oldest first, since the start.",
       &spool::SpoolFigures::dropped},
  };
  std::string out;
  for (const Family& family : families) {
    absl::StrAppend(&out, "# HELP ", family.name, " ", family.help, "\n# TYPE ", family.name, " ",
                    family.type, "\n");
    for (const spool::SpoolFigures& one : all) {
      absl::StrAppend(&out, family.name, "{pipeline=\"", one.pipeline, "\"} ",
                      SampleValue(static_cast<double>(one.*family.value)), "\n");
    }
  }
  return out;
}

TEST(SpoolFamiliesTest, ArePiecesOfAboutThePieceSizeThatAddUpToTheWholeText) {
  struct Case {
    std::string name;
    int pipelines;
  };
  const Case cases[] = {
      {"no pipeline", 0},
      {"one", 1},
      {"a page exactly", 256},
      {"many pages", 14000},
  };
  for (const Case& c : cases) {
    const std::vector<spool::SpoolFigures> all = Pipelines(c.pipelines);
    size_t largestPage = 0;
    Registry::PieceWriter writer = SpoolFamiliesWriter(PageOf(all, largestPage));
    std::string text;
    size_t pieces = 0;
    for (bool done = false; !done;) {
      std::string piece;
      done = writer(piece);
      // A piece ends at the first sample past the size: never much more.
      EXPECT_LE(piece.size(), Registry::Rendering::kPieceBytes + 200) << c.name;
      if (!done) {
        EXPECT_GE(piece.size(), Registry::Rendering::kPieceBytes) << c.name;
      }
      text += piece;
      ASSERT_LT(++pieces, 1000u) << c.name;
    }
    EXPECT_TRUE(text == Whole(all)) << c.name;
    // The spool is read a part at a time, never whole.
    EXPECT_LE(largestPage, 256u) << c.name;
  }
}

TEST(SpoolFamiliesTest, ARegistryRendersThemInPiecesAfterItsOwnFamilies) {
  Registry registry("1.0");
  const std::vector<spool::SpoolFigures> all = Pipelines(5000);
  size_t largestPage = 0;
  registry.AddPiecedCollector(
      [&all, &largestPage] { return SpoolFamiliesWriter(PageOf(all, largestPage)); });
  // Each rendering starts from the first family again.
  for (int rendering = 0; rendering < 2; ++rendering) {
    std::string text;
    std::string piece;
    for (Registry::Rendering pieces = registry.StartRendering(); pieces.Next(piece);) {
      EXPECT_LE(piece.size(), Registry::Rendering::kPieceBytes + 4096) << rendering;
      text += piece;
    }
    EXPECT_TRUE(text.starts_with("# HELP tovalo_build_info")) << rendering;
    EXPECT_TRUE(text.ends_with(Whole(all))) << rendering;
    EXPECT_EQ(text.find("# TYPE tovalo_spool_messages"), text.rfind("# TYPE tovalo_spool_messages"))
        << rendering;
  }
}

}  // namespace
}  // namespace tovalo::metrics
