// The units' tables of call kinds (runtime/Handlers.h): the player's, the decoder's, the
// encoder's and the task's have a row for every event member that their classes declare,
// so that the handler tables that take their events from them
// (tests/contract/player_handler_test.cpp, tests/ffdecode_test.cpp,
// tests/contract/encoder_contract_test.cpp, tests/contract/task_contract_test.cpp) cover
// an event added later; the rows say what the contract
// says of each handler; and the rows of one kind agree, as the code reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "components/FFBasePlayState.h"
#include "components/FFDecode.h"
#include "components/FFEncode.h"
#include "engine/FFmpegInternal.h"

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
       HandlerTestSupport::RaisedEvents({"components/FFBasePlay.h", "components/FFBasePlayState.h",
                                         "components/FFPlay.h"})},
      {"decoder", FFDecode::CDecoderContract,
       HandlerTestSupport::RaisedEvents({"components/FFDecode.h"}, "TCustomDecoder")},
      {"encoder", FFEncode::CEncoderContract,
       HandlerTestSupport::RaisedEvents({"components/FFEncode.h"}, "TCustomEncoder")},
      {"task", FFmpeg::CTaskContract,
       HandlerTestSupport::RaisedEvents({"engine/FFmpeg.h"}, "TCustomFFmpeg")},
  };
  for (const TUnit& u : units) {
    SCOPED_TRACE(u.Name);
    EXPECT_FALSE(u.Declared.empty()) << "no event member found in the headers";
    const std::vector<std::string> missing =
        HandlerTestSupport::EventsWithoutRows(u.Declared, u.Contract.Events());
    EXPECT_TRUE(missing.empty()) << "events without a row: " << HandlerTestSupport::Joined(missing);
  }
}

// The player decides from its rows (CPlayerContract): a free is supported from its
// reports on the main thread and from OnOpenFailed, refused from the handlers that a
// thread of the player runs or waits for; there Shutdown only asks, elsewhere it ends the
// player; a waited end of the stream does not wait inside a handler on one of the
// stream's threads. The handler tables (player_handler_test.cpp) show what each does.
TEST(UnitContractTables, ThePlayersRowsSayWhatEachHandlerAllows) {
  using Handlers::TRunsOn;
  using Handlers::TShutdownFrom;
  struct TRow {
    const char* Kind;
    const char* Event;
    TRunsOn RunsOn;
    TFreeFrom Free;
    bool EndWaits;
  };
  using namespace FFBasePlay;
  const TRow rows[] = {
      {CPositionHandler, "OnPosition", TRunsOn::Main, TFreeFrom::Supported, false},
      {CPositionHandler, "OnPosition2", TRunsOn::Main, TFreeFrom::Supported, false},
      {CStateHandler, "OnState", TRunsOn::Main, TFreeFrom::Supported, false},
      {CFileOpenHandler, "OnFileOpen", TRunsOn::Main, TFreeFrom::Supported, false},
      {CFileOpenOnReadThreadHandler, "OnFileOpen", TRunsOn::ObjectThread, TFreeFrom::Refused,
       false},
      {COpenFailedHandler, "OnOpenFailed", TRunsOn::MainOrObjectThread, TFreeFrom::Supported,
       false},
      {CBeforeFindStreamInfoHandler, "OnBeforeFindStreamInfo", TRunsOn::MainOrObjectThread,
       TFreeFrom::Refused, false},
      {CErrorHandler, "OnError", TRunsOn::ObjectThread, TFreeFrom::Refused, true},
      {CFrameHookHandler, "OnFrameHook", TRunsOn::ObjectThread, TFreeFrom::Refused, true},
      {CVideoHookHandler, "OnVideoHook", TRunsOn::ObjectThread, TFreeFrom::Refused, true},
      {CAudioHookHandler, "OnAudioHook", TRunsOn::ObjectThread, TFreeFrom::Refused, true},
      {CVideoRenderHandler, "OnVideoRender", TRunsOn::ObjectThread, TFreeFrom::Refused, true},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(std::string(r.Event) + " (" + r.Kind + ")");
    const TCallKind* found = nullptr;
    for (const TCallKind& k : CPlayerContract.Kinds)
      if (k.Kind == r.Kind && k.Event && std::string(k.Event) == r.Event) found = &k;
    ASSERT_NE(found, nullptr) << "no row of that kind for the event";
    EXPECT_EQ(found->RunsOn, r.RunsOn);
    EXPECT_EQ(found->Free(), r.Free);
    EXPECT_EQ(found->EndWaits, r.EndWaits);
    // Where a free is refused a thread of the player waits, and Shutdown only asks.
    EXPECT_EQ(found->Shutdown, r.Free == TFreeFrom::Refused ? TShutdownFrom::Asks
                                                            : TShutdownFrom::Completes);
    EXPECT_EQ(found->WaitedBy == Handlers::TWaitedBy::Nobody, r.Free == TFreeFrom::Supported);
  }
  // The two kinds of OnFileOpen share their text (a refusal names the handler alike) and
  // are told apart by address.
  EXPECT_STREQ(CFileOpenHandler, CFileOpenOnReadThreadHandler);
  EXPECT_NE(static_cast<const void*>(CFileOpenHandler),
            static_cast<const void*>(CFileOpenOnReadThreadHandler));
  // The decoder's one event is never raised; were it, the decoder's call would go on.
  const TCallKind* before = FFDecode::CDecoderContract.Kinds.data();
  ASSERT_EQ(FFDecode::CDecoderContract.Kinds.size(), 1u);
  EXPECT_STREQ(before->Event, "OnBeforeFindStreamInfo");
  EXPECT_EQ(before->Free(), TFreeFrom::Refused);
}

// A unit's code looks a frame up by its kind (TUnitContract::Row): the rows of one kind,
// one per event it runs, must agree in everything else, or the code would read whichever
// comes first.
TEST(UnitContractTables, TheRowsOfOneKindAgree) {
  const struct {
    const char* Name;
    const TUnitContract& Contract;
  } units[] = {
      {"task", FFmpeg::CTaskContract},
      {"encoder", FFEncode::CEncoderContract},
      {"player", FFBasePlay::CPlayerContract},
      {"decoder", FFDecode::CDecoderContract},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.Name);
    for (const TCallKind& k : u.Contract.Kinds) {
      if (!k.Kind) continue;
      const TCallKind& first = u.Contract.Row(k.Kind);
      SCOPED_TRACE(std::string(k.Kind) + ": " + (k.Event ? k.Event : "no event"));
      EXPECT_EQ(k.RunsOn, first.RunsOn);
      EXPECT_EQ(k.WaitedBy, first.WaitedBy);
      EXPECT_EQ(k.Free(), first.Free());
      EXPECT_EQ(k.Shutdown, first.Shutdown);
      EXPECT_EQ(k.EndWaits, first.EndWaits);
    }
  }
}

}  // namespace
