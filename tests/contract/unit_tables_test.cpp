// The tables of call kinds of the player and the decoder (runtime/Handlers.h): a row for
// every event member that their classes declare, so that the handler tables that take
// their events from them (tests/contract/player_handler_test.cpp, tests/ffdecode_test.cpp) cover an
// event added later; and the rows say what the contract says of each handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "components/FFBasePlayState.h"
#include "components/FFDecode.h"

namespace {

using Handlers::TCallKind;
using Handlers::TFreeFrom;
using Handlers::TUnitContract;

TEST(UnitContractTables, EveryDeclaredEventHasARow) {
  struct TUnit {
    const char* Name;
    const TUnitContract& Contract;
    std::vector<std::string> Declared;
  };
  const TUnit units[] = {
      {"player", FFBasePlay::CPlayerContract,
       HandlerTestSupport::RaisedEvents(
           {"components/FFBasePlay.h", "components/FFBasePlayState.h"})},
      {"decoder", FFDecode::CDecoderContract,
       HandlerTestSupport::RaisedEvents({"components/FFDecode.h"}, "TCustomDecoder")},
  };
  for (const TUnit& u : units) {
    SCOPED_TRACE(u.Name);
    EXPECT_FALSE(u.Declared.empty()) << "no event member found in the headers";
    const std::vector<std::string> missing =
        HandlerTestSupport::EventsWithoutRows(u.Declared, u.Contract.Events());
    EXPECT_TRUE(missing.empty()) << "events without a row: " << HandlerTestSupport::Joined(missing);
  }
}

// A free is supported from the player's reports on the main thread and from OnOpenFailed,
// refused from the handlers that a thread of the player runs or waits for.
TEST(UnitContractTables, ThePlayersRowsSayWhereAFreeIsSupported) {
  struct TRow {
    const char* Event;
    Handlers::TRunsOn RunsOn;
    TFreeFrom Free;
  };
  using Handlers::TRunsOn;
  const TRow rows[] = {
      {"OnPosition", TRunsOn::Main, TFreeFrom::Supported},
      {"OnPosition2", TRunsOn::Main, TFreeFrom::Supported},
      {"OnState", TRunsOn::Main, TFreeFrom::Supported},
      {"OnFileOpen", TRunsOn::Main, TFreeFrom::Supported},
      {"OnFileOpen", TRunsOn::ObjectThread, TFreeFrom::Refused},
      {"OnOpenFailed", TRunsOn::MainOrObjectThread, TFreeFrom::Supported},
      {"OnBeforeFindStreamInfo", TRunsOn::MainOrObjectThread, TFreeFrom::Refused},
      {"OnError", TRunsOn::ObjectThread, TFreeFrom::Refused},
      {"OnFrameHook", TRunsOn::ObjectThread, TFreeFrom::Refused},
      {"OnAudioHook", TRunsOn::ObjectThread, TFreeFrom::Refused},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Event);
    const TCallKind* found = nullptr;
    for (const TCallKind& k : FFBasePlay::CPlayerContract.Kinds)
      if (k.Event && std::string(k.Event) == r.Event && k.RunsOn == r.RunsOn) found = &k;
    ASSERT_NE(found, nullptr) << "no row on that thread";
    EXPECT_EQ(found->Free, r.Free);
  }
  // A frame of OnFileOpen finds the main thread's row; the read thread's is told apart by
  // the player itself.
  const TCallKind* open = FFBasePlay::CPlayerContract.Find(FFBasePlay::CFileOpenHandler);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Free, TFreeFrom::Supported);
  // The decoder's one event is never raised; were it, the decoder's call would go on.
  const TCallKind* before = FFDecode::CDecoderContract.Kinds.data();
  ASSERT_EQ(FFDecode::CDecoderContract.Kinds.size(), 1u);
  EXPECT_STREQ(before->Event, "OnBeforeFindStreamInfo");
  EXPECT_EQ(before->Free, TFreeFrom::Refused);
}

}  // namespace
