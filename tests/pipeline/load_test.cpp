// The last stage of a run: the message written in pieces while the queue
// takes it, the failures in the order a run meets them, and the byte count
// the figures report whatever the queue did.
#include "pipeline/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "support/fake_environment.h"
#include "support/matchers.h"

namespace tovalo::pipeline {
namespace {

using testing::ErrorIs;
using testing::IsOk;

// A queue that takes a message while it is written: it records the pieces
// and can fail before the first piece or after some of them.
class StreamingQueue final : public Publisher {
 public:
  // Fails after taking `failAfter` pieces (never when empty); `cause` is the
  // failure.
  explicit StreamingQueue(std::optional<size_t> failAfter = std::nullopt,
                          std::string cause = "websocket: write: Broken pipe")
      : failAfter_(failAfter), cause_(std::move(cause)) {}

  Status Publish(const std::string&, const Value&, const std::string&, std::string_view) override {
    return Fail("the whole text was gathered");
  }
  Status PublishPieces(const std::string&, const Value&, const std::string&,
                       const core::MessageWriter& write) override {
    ++calls;
    if (failAfter_ == 0u) return Fail(cause_);
    return write([this](std::string_view piece) -> Status {
      if (failAfter_ && pieces.size() == *failAfter_) return Fail(cause_);
      pieces.emplace_back(piece);
      return {};
    });
  }

  int calls = 0;
  std::vector<std::string> pieces;

 private:
  const std::optional<size_t> failAfter_;
  const std::string cause_;
};

ClientJSON LargeMessage() {
  std::vector<Value> records;
  for (int i = 0; i < 30000; ++i) {
    records.push_back(Value::Map({{"id", Value::Number(i)},
                                  {"note", Value::Text("line " + std::to_string(i) + " & more")}}));
  }
  return ToClientJSON(std::move(records), {"id"}, "-", false, "",
                      Value::Map({{"page", Value::Number(1)}}));
}

config::DataPipeline Pipeline() {
  config::DataPipeline pipeline;
  pipeline.Name = "records";
  pipeline.SendaroUrl = "ws://127.0.0.1:1";
  return pipeline;
}

TEST(LoadTest, TheMessageGoesOutInPiecesAndItsLengthIsCountedWhateverTheQueueDid) {
  const ClientJSON message = LargeMessage();
  const std::string whole = message.ToJson().value_or("unwritable");
  ASSERT_GT(whole.size(), 8 * core::kJsonPieceBytes);
  struct Case {
    std::string name;
    std::optional<size_t> failAfter;
    std::string want;  // the error, empty for success
  };
  const Case cases[] = {
      {"taken", std::nullopt, ""},
      {"refused before the first piece", 0, "dial: connect to 127.0.0.1:1: Connection refused"},
      {"broken after three pieces", 3, "websocket: write: Broken pipe"},
  };
  for (const auto& c : cases) {
    StreamingQueue queue(c.failAfter, c.want);
    size_t bytes = 0;
    Status loaded = load(Pipeline(), message, queue, &bytes);
    if (c.want.empty()) {
      ASSERT_THAT(loaded, IsOk()) << c.name;
      std::string joined;
      size_t largest = 0;
      for (const std::string& piece : queue.pieces) {
        joined += piece;
        largest = std::max(largest, piece.size());
      }
      EXPECT_EQ(joined, whole) << c.name;
      EXPECT_LT(largest, 2 * core::kJsonPieceBytes) << c.name << ": never the whole text at once";
    } else {
      EXPECT_THAT(loaded, ErrorIs(c.want)) << c.name;
    }
    EXPECT_EQ(queue.calls, 1) << c.name;
    EXPECT_EQ(bytes, whole.size()) << c.name << ": the figures count the whole message";
  }
}

TEST(LoadTest, ANumberThatCannotBeWrittenFailsTheRunBeforeTheQueueHearsOfIt) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    ClientJSON message = LargeMessage();
    // Last in writing order, so that a writer that sends as it goes would
    // have sent almost everything by then.
    message.Data = Value::Map({{"a", message.Data}, {"z", Value::Number(bad)}});
    StreamingQueue queue;
    size_t bytes = 0;
    EXPECT_THAT(load(Pipeline(), message, queue, &bytes),
                ErrorIs(std::isnan(bad) ? "json: unsupported value: NaN"
                                        : "json: unsupported value: +Inf"));
    EXPECT_EQ(queue.calls, 0);
    EXPECT_EQ(bytes, 0u) << "no message was written";
  }
}

TEST(LoadTest, APublisherThatOnlyTakesWholeTextsGetsTheSameBytes) {
  const ClientJSON message = LargeMessage();
  testing::FakePublisher queue;
  size_t bytes = 0;
  ASSERT_THAT(load(Pipeline(), message, queue, &bytes), IsOk());
  ASSERT_EQ(queue.published().size(), 1u);
  EXPECT_EQ(queue.published()[0].message, message.ToJson().value_or("unwritable"));
  EXPECT_EQ(queue.published()[0].messageType, "records");
  EXPECT_EQ(bytes, queue.published()[0].message.size());
}

}  // namespace
}  // namespace tovalo::pipeline
