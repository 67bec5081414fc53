// The export frame: result normalisation, argument text, trace lines and handle checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/export_defs.h"
#include "api/frame_text.h"
#include "api/normalize.h"
#include "api/provider.h"
#include "objects/container.h"
#include "test_util.h"
#include "trace/trace_log.h"

namespace korvex {
namespace {

using api::NormalizeResult;

// The rows fix the mapping by range: zero and 0x0A00xxxx codes come back unchanged, up to
// 0x0A00FFFF, while 0x0A010006 falls outside and becomes the general 0x0A000001. A card status
// gives the same code bare or under 0x8010, so 0x00006982 and 0x80106982 both give 0x0A00002D. A
// value with no mapping of its own, even 0x9000, also ends as 0x0A000001.
TEST(NormalizeResult, Table) {
  struct {
    uint32_t raw, code;
  } cases[] = {
      {0x00000000, 0x00000000}, {0x0A00FFFF, 0x0A00FFFF}, {0x0A000005, 0x0A000005}, {0x00006982, 0x0A00002D},
      {0x80106982, 0x0A00002D}, {0x00010007, 0x0A000006}, {0x00000007, 0x0A000006}, {0x80106A93, 0x0A000031},
      {0x00009000, 0x0A000001}, {0x801063C3, 0x0A000001}, {0x00000150, 0x0A000001}, {0x0B000005, 0x0A000001},
      {0x0A010006, 0x0A000001}, {0xFFFFFFFF, 0x0A000001},
  };
  // The raw value is streamed in hex so that a failing row can be found in the table.
  for (auto c : cases) EXPECT_EQ(NormalizeResult(c.raw), c.code) << std::hex << c.raw;
}

// Pointers must print as eight upper-case hex digits without a 0x prefix, null included, because
// the trace expectations further down compare such text literally.
TEST(FrameText, FormatsPointersHexAndDecimal) {
  api::FrameText t;
  t.Format("a = %p, b = %p, c = %08X, d = %d, e = %d", reinterpret_cast<void*>(0x19F6A8), static_cast<void*>(nullptr),
           0xABCu, -5, 7u);
  EXPECT_STREQ(t.c_str(), "a = 0019F6A8, b = 00000000, c = 00000ABC, d = -5, e = 7");
  // Clear has to drop the first text, since the next comparison covers the whole string.
  t.Clear();
  t.Format("p = %p", reinterpret_cast<void*>(uintptr_t{0xDEADBEEF}));
  EXPECT_STREQ(t.c_str(), "p = DEADBEEF");
}

TEST(FrameText, IsBoundedToItsCapacity) {
  api::FrameText t;
  std::string longFmt(5000, 'x');
  longFmt += "%p";
  t.Format(longFmt.c_str(), static_cast<void*>(nullptr));
  // Overlong text is cut, not dropped: exactly kCapacity characters remain, the terminator not
  // counted.
  EXPECT_EQ(std::string(t.c_str()).size(), api::FrameText::kCapacity);
}

// Points the process's trace log at a fresh folder and reads back this thread's lines.
class FrameTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)CSKFProvider::Instance();  // its start-up lines go to the default folder
    CTraceLog::Options o;
    o.folder = dir_ / "_Log";
    // The log is shared by the whole process, so each test redirects it to its own folder before
    // tracing; otherwise line counts would include earlier tests' output.
    ProcessTraceLog().Reset(o);
  }
  // Keeps the lines whose thread id, with a space on both sides, begins at column 23, and strips
  // everything through the second space. For id 1234 the pattern is six characters long, so the
  // returned text starts at column 29. Requiring the column stops the same digits in a message
  // from counting as a match.
  std::vector<std::string> MyLines() {
    std::vector<std::string> out;
    const std::string tid = " " + std::to_string(platform::CurrentThreadId()) + " ";
    for (const std::string& l : test::Lines(test::ReadAll(ProcessTraceLog().CurrentFileName()))) {
      size_t at = l.find(tid);
      if (at != std::string::npos && at == 23) out.push_back(l.substr(at + tid.size()));
    }
    return out;
  }
  test::TempDir dir_;
};

TEST_F(FrameTraceTest, FormAEntryExtraLineLeaveAndBlank) {
  char name[] = "SERIAL00000001";
  DEVHANDLE h = nullptr;
  uint32_t rv = api::Dispatch<api::Def_SKF_ConnectDev>(&CSKFProvider::ConnectDev, name, &h);
  // The expected code comes from calling the provider directly, without Dispatch. This second call
  // happens before the log is read, so the count of four below also requires that it traces
  // nothing.
  EXPECT_EQ(rv, NormalizeResult(CSKFProvider::Instance().ConnectDev(name, &h)));
  // Addresses differ from run to run, so the expected argument text is built with the same
  // formatter.
  api::FrameText args;
  args.Format("szName = %p, phDev = %p", static_cast<void*>(name), static_cast<void*>(&h));
  auto lines = MyLines();
  // An ASSERT, because the indexing below would run past the end if lines were missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string("SKF_ConnectDev Enter : ") + args.c_str());
  EXPECT_EQ(lines[1], "szName : SERIAL00000001");
  EXPECT_EQ(lines[2], "SKF_ConnectDev Leave : RV = 0A000001");  // no key with that serial
  EXPECT_EQ(lines[3], " : ");
}

TEST_F(FrameTraceTest, FormsBAndCAndTheirExceptions) {
  ULONG size = 0;
  api::Dispatch<api::Def_SKF_EnumApplication>(&CSKFProvider::EnumApplication, nullptr, nullptr, &size);
  api::Dispatch<api::Def_SKF_SetSymmKey>(&CSKFProvider::SetSymmKey, nullptr, nullptr, 0, nullptr);
  api::Dispatch<api::Def_SKF_ExportCertificate>(&CSKFProvider::ExportCertificate, nullptr, 1, nullptr, &size);
  EXPECT_EQ(api::Dispatch<api::Def_SKF_WaitForDevEvent>(&CSKFProvider::WaitForDevEvent, nullptr, nullptr, nullptr),
            0x0A000006u);
  EXPECT_EQ(api::Dispatch<api::Def_SKF_CancelWaitForDevEvent>(&CSKFProvider::CancelWaitForDevEvent), 0u);
  // Transmit is expected to leave no line at all: the list below ends with the closing line of the
  // call before it.
  api::Dispatch<api::Def_SKF_Transmit>(&CSKFProvider::Transmit, nullptr, nullptr, 0, nullptr, nullptr);
  const std::vector<std::string> expect = {
      "SKF_EnumApplication : Enter",
      "SKF_EnumApplication Leave : RV = 0A000005",
      " : ",
      "SKF_SetSymmKey Enter : ",
      "SKF_SetSymmKey Leave : ",
      " : ",
      "SKF_ExportCertificate : Enter",
      "SKF_ExportCertificate Leave : RV = 0A000005",
      "SKF_WaitForDevEvent Enter : szDevName = 00000000, pulDevNameLen = 00000000, pulEvent = 00000000",
      "SKF_WaitForDevEvent Leave : RV = 0A000006",
      " : ",
      "SKF_CancelWaitForDevEvent : Enter",
      "SKF_CancelWaitForDevEvent Leave : RV = 00000000",
      " : ",
  };
  // Comparing the whole list also checks order and absence, such as the missing " : " line after
  // SKF_ExportCertificate and the missing RV for SKF_SetSymmKey.
  EXPECT_EQ(MyLines(), expect);
}

TEST_F(FrameTraceTest, ContainerTypeLineShowsTheCallersValueWhateverTheResult) {
  // The value is set before the call and the container handle is null, so the traced 00001234 can
  // only be the caller's own input.
  ULONG type = 0x1234;
  api::Dispatch<api::Def_SKF_GetContainerType>(&CSKFProvider::GetContainerType, nullptr, &type);
  auto lines = MyLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ContainerType : 00001234");
}

TEST_F(FrameTraceTest, SigningCallsNeverTraceThePin) {
  char sn[] = "SN000000000001";
  char pin[] = "735190";
  BYTE data[] = {0xAB, 0xCD};
  char out[64];
  ULONG len = sizeof out;
  api::Dispatch<api::Def_SKF_SM2SignDataEx>(&CSKFProvider::SM2SignDataEx, sn, pin, data, 2u, out, &len);
  // The inner calls (here the connect to a key that is not there) trace between the outer lines.
  const std::vector<std::string> lines = MyLines();
  // Six is three opening lines, at least one inner line, the Leave line and the closing line; the
  // indexes below rely on it.
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> head = {"SKF_SM2SignDataEx Enter : ", "szDevSN : SN000000000001", "pbData : ABCD"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), head);
  // rfind with position 0 tests for a prefix only, as the rest of the line holds addresses.
  EXPECT_EQ(lines[3].rfind("SKF_ConnectDev Enter", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("SKF_SM2SignDataEx Leave : RV = ", 0), 0u);
  // Searches the raw file instead of MyLines, so the PIN is also caught in lines that the filter
  // drops.
  EXPECT_EQ(test::ReadAll(ProcessTraceLog().CurrentFileName()).find(pin), std::string::npos);
}

// The dumps of caller buffers stop at the largest length each call takes: a length up to the
// bound shows exactly that many bytes, a longer one only its count, never the bytes beyond.
TEST_F(FrameTraceTest, CallerBuffersAreDumpedOnlyUpToWhatTheCallTakes) {
  // Ties the trace bound to the container's limit, so changing only one of them fails to compile.
  static_assert(api::kCertificateBound == CContainer::kMaxCertificate);
  struct Case {
    const char* tag;
    ULONG bound;
    void (*call)(BYTE* data, ULONG length);
  } cases[] = {
      {"SignData", 32,
       [](BYTE* d, ULONG n) {
         ECCSIGNATUREBLOB sig{};
         api::Dispatch<api::Def_SKF_ECCSignData>(&CSKFProvider::ECCSignData, nullptr, d, n, &sig);
       }},
      {"pbCert", 8192,
       [](BYTE* d, ULONG n) {
         api::Dispatch<api::Def_SKF_ImportCACertificate>(&CSKFProvider::ImportCACertificate, nullptr, d, n);
       }},
      {"pbData", 2048,
       [](BYTE* d, ULONG n) {
         char sn[] = "SN0000000000X1";  // 14 characters, no such key
         char pin[] = "735190";
         ULONG len = 0;
         api::Dispatch<api::Def_SKF_SM2SignDataEx>(&CSKFProvider::SM2SignDataEx, sn, pin, d, n, nullptr, &len);
       }},
  };
  int run = 0;
  for (const Case& c : cases) {
    // The buffer the call may take, then bytes the caller never meant to pass.
    static const BYTE kMarker[4] = {0xE7, 0xC3, 0x91, 0x4D};
    std::vector<BYTE> buffer(c.bound + 16, 0x5A);
    // Each bound (32, 8192, 2048) is a multiple of 4, so the first byte past it is 0xE7. The
    // "5AE7" search below depends on this; a bound that is not a multiple of 4 would start the
    // marker at another byte.
    for (size_t i = c.bound; i < buffer.size(); ++i) buffer[i] = kMarker[i % 4];
    // Covers empty, exactly full, one over and the whole buffer; the largest length equals
    // buffer.size(), so no call is given a length beyond the allocation.
    for (ULONG length : {ULONG{0}, c.bound, c.bound + 1, c.bound + 16}) {
      CTraceLog::Options o;
      // A new folder for each run keeps an earlier length's line from being taken for this one.
      o.folder = dir_ / ("_Log" + std::to_string(++run));
      ProcessTraceLog().Reset(o);
      c.call(buffer.data(), length);
      const std::string prefix = std::string(c.tag) + " : ";
      // Stays in place if no line has the tag, so a missing dump fails with a readable message.
      std::string got = "(no line)";
      for (const std::string& l : MyLines())
        if (l.rfind(prefix, 0) == 0) got = l;
      // For SignData, length 0 expects just "SignData : ", 32 expects 32 pairs of "5A", and 33
      // expects "SignData : 33 bytes, not shown".
      std::string want = prefix;
      if (length <= c.bound)
        for (ULONG i = 0; i < length; ++i) want += "5A";
      else
        want += std::to_string(length) + " bytes, not shown";
      EXPECT_EQ(got, want) << c.tag << " " << length;
      const std::string all = test::ReadAll(ProcessTraceLog().CurrentFileName());
      EXPECT_EQ(all.find("5AE7"), std::string::npos) << c.tag << " " << length;  // nothing past the bound
    }
  }
}

TEST(ProviderRegistry, GenericRouteChecks) {
  CSKFProvider& p = CSKFProvider::Instance();
  // Only the address matters: it makes a record count as bound, in contrast to the null object of
  // the unbound one.
  int object = 0;
  HandleRecord* dev = p.Pool().Create(kTagDevice, &object);
  HandleRecord* unbound = p.Pool().Create(kTagDevice, nullptr);
  HandleRecord* app = p.Pool().Create(kTagApplication, &object);
  // The first argument is the result of the creating call; zero lets the handle be registered.
  p.RegisterHandle(0, &dev);
  p.RegisterHandle(0, &unbound);
  p.RegisterHandle(0x0A000001, &app);  // a failed create registers nothing
  EXPECT_FALSE(p.IsRegistered(app));
  p.RegisterHandle(0, &app);

  EXPECT_EQ(p.CheckHandle(dev, kTagDevice), dev);
  EXPECT_EQ(p.CheckHandle(app, kTagApplication), app);
  EXPECT_EQ(p.CheckHandle(app, kTagContainer), nullptr);  // wrong kind
  EXPECT_EQ(p.CheckHandle(nullptr, kTagDevice), nullptr);
  EXPECT_EQ(p.CheckHandle(unbound, kTagDevice), nullptr);  // no key behind it
  EXPECT_EQ(p.CheckHandle(unbound, kTagDevice, /*allowUnbound=*/true), unbound);
  // An address that did not come from the pool must be refused by a lookup.
  int notAHandle = 0;
  EXPECT_EQ(p.CheckHandle(&notAHandle, kTagDevice), nullptr);

  // The record is still registered here but no longer live, and the check must fail. The device
  // below is the reverse, unregistered but still live, so a valid handle needs both.
  p.Pool().Free(app);  // its parent went
  EXPECT_EQ(p.CheckHandle(app, kTagApplication), nullptr);
  p.UnregisterHandle(dev);
  EXPECT_EQ(p.CheckHandle(dev, kTagDevice), nullptr);
  p.Pool().Free(dev);
  p.Pool().Free(unbound);
}

TEST(ProviderRegistry, CloseHandleUnregistersFirstAndRefusesOtherKinds) {
  CSKFProvider& p = CSKFProvider::Instance();
  int object = 0;
  HandleRecord* app = p.Pool().Create(kTagApplication, &object);
  p.RegisterHandle(0, &app);
  // The application handle is refused as the wrong kind, yet this call still removes its
  // registration, as the next check shows.
  EXPECT_EQ(p.CloseHandle(app), SAR_INVALIDHANDLEERR);
  // The handle is gone for every route, while its object stays with its parent.
  EXPECT_EQ(p.CheckHandle(app, kTagApplication), nullptr);
  EXPECT_EQ(p.CloseHandle(app), SAR_INVALIDHANDLEERR);
  // CloseHandle left the record live in the pool, so the test has to free it itself.
  EXPECT_TRUE(p.Pool().IsLive(app));
  p.Pool().Free(app);
  int forged = 0;
  EXPECT_EQ(p.CloseHandle(&forged), SAR_INVALIDHANDLEERR);
}

TEST(ProviderRegistry, DisconnectTakesDeviceHandlesOnly) {
  CSKFProvider& p = CSKFProvider::Instance();
  int object = 0;
  HandleRecord* container = p.Pool().Create(kTagContainer, &object);
  p.RegisterHandle(0, &container);
  // Unlike CloseHandle above, a refused disconnect must leave the registration untouched.
  EXPECT_EQ(p.DisConnectDev(container), SAR_INVALIDHANDLEERR);  // not a device: refused, kept
  EXPECT_TRUE(p.IsRegistered(container));
  EXPECT_TRUE(p.Pool().IsLive(container));
  p.Pool().Free(container);

  HandleRecord* unbound = p.Pool().Create(kTagDevice, nullptr);
  p.RegisterHandle(0, &unbound);
  EXPECT_EQ(p.DisConnectDev(unbound), 0u);
  EXPECT_FALSE(p.Pool().IsLive(unbound));  // an unbound record is the caller's alone: freed
  // The pointer is stale by now, and a repeated disconnect must report an invalid handle instead
  // of freeing the record twice.
  EXPECT_EQ(p.DisConnectDev(unbound), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace korvex
