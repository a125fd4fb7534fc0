/*
 * Tests TerminalModel, a simulated terminal on a SimPort that answers wake-up probes, handshakes
 * and then receives a module download over a framed link protocol. PcScript plays the PC over a
 * SlaveEnd opened on the model's slave path. The helpers Entry, ModuleList and DataFrame build the
 * PC's messages byte by byte, and results are read from the model's Sessions, Images and counters
 * after waiting for a download to complete or a session to end. Fault switches on the model make
 * it misbehave at chosen points: wrong answers, bad check bytes, garbage, repeated or absent
 * acknowledgements, refused replies and unplugging.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "sim/SimBytes.h"
#include "sim/TerminalModel.h"
#include "tests/sim/PcScript.h"

namespace ol::sim {
namespace {

using test::Frame;
using test::PcScript;
using test::SlaveEnd;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 13*i + i/256 modulo 256; with seed 1, i=0 gives 1, i=1 gives 14, and i=256
// gives 2, since 13*256 is a multiple of 256 and the i>>8 term shifts each 256-byte block.
Bytes Image(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

// Copies without a terminator; the zero-filled buffer pads the field, and s must fit inside it.
void PutText(Bytes& b, size_t off, const char* s) { std::memcpy(b.data() + off, s, std::strlen(s)); }

// A 104-byte module entry: size as LE32 at 0, CRC as LE16 at 4, 16-byte text fields at 20, 36, 52,
// 68 and 84, and the operation byte at 101; these tests use 1 for an entry to delete and 2 for one
// to load.
Bytes Entry(uint32_t size, uint16_t crc, const char* name, uint8_t op) {
  Bytes e(104, 0);
  SetLe32(e, 0, size);
  SetLe16(e, 4, crc);
  PutText(e, 20, "NOVA-VEX32-APP");
  PutText(e, 36, name);
  PutText(e, 52, "Type");
  PutText(e, 68, "01-00-00");
  PutText(e, 84, "Supervisor");
  e[101] = op;
  return e;
}

// The list is a 12-byte head (type 3 at byte 0, entry count at 8, a zero word at 10) followed by
// the entries, so one entry makes 12 + 104 = 116 bytes.
Bytes ModuleList(const std::vector<Bytes>& entries) {
  Bytes m = {3, 0, 0, 0x10, 0, 0, 0, 0};
  SetLe16(m, 8, static_cast<uint16_t>(entries.size()));
  SetLe16(m, 10, 0);
  for (const auto& e : entries) m.insert(m.end(), e.begin(), e.end());
  return m;
}

// A data frame message: type 5, frame number LE16 at 4, last-frame flag at 6, then n bytes of
// image from offset; an empty image with n 0 is the delete marker.
Bytes DataFrame(uint16_t f, bool last, const Bytes& image, size_t offset, size_t n) {
  Bytes m = {5, 0, 0, 0x10, static_cast<uint8_t>(f), static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(last ? 1 : 0), 0};
  m.insert(m.end(), image.begin() + offset, image.begin() + offset + n);
  return m;
}

class TerminalTest : public ::testing::Test {
 protected:
  // The order matters: SlaveEnd opens the model's slave path, so the model must start first, and
  // PcScript keeps a reference to the line. An ASSERT failure only returns from this helper.
  void StartModel(TerminalOptions opt = {}, SimPortOptions port = {}) {
    model_ = std::make_unique<TerminalModel>(port, std::move(opt));
    std::string error;
    ASSERT_TRUE(model_->Start(&error)) << error;
    line_ = std::make_unique<SlaveEnd>(model_->SlavePath());
    pc_ = std::make_unique<PcScript>(*line_);
  }
  // Wake-up, handshake, TerminalInfo and PackageInfo; returns the frame size.
  uint16_t Connect(Bytes* info = nullptr, Bytes* package = nullptr) {
    EXPECT_TRUE(pc_->WakeAndHandshake());
    auto ti = pc_->RecvMsg();
    EXPECT_TRUE(ti.has_value());
    if (!ti) return 0;
    // TerminalInfo carries the frame size as LE16 at offset 18, and PackageInfo follows it; 0 is
    // returned if no TerminalInfo came.
    uint16_t L = Le16(*ti, 18);
    auto pk = pc_->RecvMsg();
    EXPECT_TRUE(pk.has_value());
    if (info) *info = *ti;
    if (package && pk) *package = *pk;
    return L;
  }
  // Sends a message and returns the terminal's reply.
  std::optional<Bytes> Exchange(const Bytes& msg, size_t L) {
    // L is the frame size PcScript uses to split the message into link frames.
    if (!pc_->SendMsg(msg, L)) return std::nullopt;
    return pc_->RecvMsg();
  }

  std::unique_ptr<TerminalModel> model_;
  std::unique_ptr<SlaveEnd> line_;
  std::unique_ptr<PcScript> pc_;
};

TEST(TerminalFrames, EndAndAcknowledgementFramesAreByteExact) {
  // After the type byte come the sequence and the data length as LE16 words, then the data, a
  // check byte and 0x03. The CRC test uses the standard check string, whose CRC-16/IBM-3740 is
  // 0x29B1, and empty input must give the initial value 0xFFFF.
  EXPECT_EQ(BuildLinkFrame('E', 0, {}), (Bytes{0x02, 0x01, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03}));
  EXPECT_EQ(BuildLinkFrame('A', 1, {'S'}), (Bytes{0x02, 0x01, 0x00, 0x41, 0x01, 0x00, 0x01, 0x00, 0x53, 0x43, 0x03}));
  const char* check = "123456789";
  EXPECT_EQ(Crc16Ibm3740({reinterpret_cast<const uint8_t*>(check), 9}), 0x29B1);
  EXPECT_EQ(Crc16Ibm3740({}), 0xFFFF);
}

TEST_F(TerminalTest, WakeUpAnswersAndHandshake) {
  StartModel();
  // Probes are answered one for one, other bytes ignored.
  for (int i = 0; i < 3; ++i) {
    // Each 0xAD probe is echoed one for one, and the stray 0x55 and 'P' get no answer; then 0x02
    // is echoed, 'P' is answered with 'Q', and the PC's 'Q' ends the handshake.
    ASSERT_TRUE(line_->WriteByte(0xAD));
    EXPECT_EQ(line_->Read(1, 500), Bytes{0xAD});
  }
  line_->Write({0x55, 'P'});
  EXPECT_TRUE(line_->Read(1, 100).empty());
  ASSERT_TRUE(line_->WriteByte(0x02));
  EXPECT_EQ(line_->Read(1, 500), Bytes{0x02});
  ASSERT_TRUE(line_->WriteByte('P'));
  EXPECT_EQ(line_->Read(1, 500), Bytes{'Q'});
  ASSERT_TRUE(line_->WriteByte('Q'));
  // The first frame is the TerminalInfo: 32 bytes, "VER4.0", frame size 128 at 18.
  auto f = pc_->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 'Q');
  EXPECT_EQ(f->seq, 1);
  ASSERT_EQ(f->data.size(), 32u);
  EXPECT_TRUE(f->checkOk);
  EXPECT_EQ(Bytes(f->data.begin(), f->data.begin() + 6), (Bytes{'V', 'E', 'R', '4', '.', '0'}));
  EXPECT_EQ(Le16(f->data, 18), 128);
  // Acknowledging with 'S' lets the terminal send its end frame, byte-exact with the E frame
  // above.
  line_->Write(Frame('A', 1, {'S'}));
  auto e = pc_->ReadFrame();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->raw, (Bytes{0x02, 0x01, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03}));
  // Three answered probes before one handshake count as a single wake-up.
  EXPECT_EQ(model_->WakeUps(), 1u);
}

TEST_F(TerminalTest, WakeUpFaults) {
  StartModel();
  // With the first fault a probe is answered with 0x02 instead of itself; with the silent fault
  // neither probes nor 0x02 get any answer.
  model_->SetFault(TerminalModel::kFaultWakeAnswer02, 1);
  ASSERT_TRUE(line_->WriteByte(0xAD));
  EXPECT_EQ(line_->Read(1, 500), Bytes{0x02});
  model_->SetFault(TerminalModel::kFaultSilent, 1);
  line_->Write({0xAD, 0xAD, 0x02});
  EXPECT_TRUE(line_->Read(1, 300).empty());
}

TEST_F(TerminalTest, PackageInfoCarriesTheDescription) {
  TerminalOptions opt;
  opt.frameSize = 256;
  PackageDescription& p = opt.package;
  p.osName = "OSDOWNLOAD";
  p.osVersion = "01-06-05";
  // The test reads this entry back as size 5000 at 0, CRC 0x1234 at 4, 7 and 64 at 12 and 16, text
  // from 20, 0x99 at 100 and 1 at 102.
  p.modules.push_back({"NOVA-VEX32-APP", "PayApp", "Pay", "01-02-03", "Supervisor", 5000, 0x1234, 7, 64, 0x99, 0, 1});
  p.modules.push_back({"NOVA-VEX32-RAM", "FactTestSRAM", "", "01-00-00", "System", 100, 0, 0, 0, 0, 0, 0});
  p.params.push_back({"Par1", "ParType", 0, 0});
  p.drivers.push_back({"PrinterDrv", "Thermal"});
  p.maxProgramsPerDownload = 10;
  p.maxParamsPerDownload = 11;
  p.maxPrograms = 12;
  p.maxParams = 13;
  p.maxFrames = 14;
  p.freeSystemSpace = -512;
  p.freeImportantSpace = 4096;
  StartModel(opt);
  Bytes info, pkg;
  ASSERT_EQ(Connect(&info, &pkg), 256);
  // 60-byte head, 104 per module, 80 per parameter, 16 more bytes, a 4-byte driver count and 32
  // per driver: 60 + 208 + 80 + 16 + 4 + 32 = 400.
  ASSERT_EQ(pkg.size(), 60u + 2 * 104 + 80 + 16 + 4 + 32);
  EXPECT_EQ(Text(pkg, 2, 16), "OSDOWNLOAD");
  EXPECT_EQ(Text(pkg, 18, 16), "01-06-05");
  // Module count at 34 and parameter count at 36, the five limits 10 to 14 as LE16 at 38 to 46,
  // signed free system space at 48 (read back as -512 through int32), free important space at 56.
  EXPECT_EQ(Le16(pkg, 34), 2);
  EXPECT_EQ(Le16(pkg, 36), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Le16(pkg, 38 + 2 * i), 10 + i);
  EXPECT_EQ(static_cast<int32_t>(Le32(pkg, 48)), -512);
  EXPECT_EQ(Le32(pkg, 56), 4096u);
  // First module entry, field by field.
  EXPECT_EQ(Le32(pkg, 60), 5000u);
  EXPECT_EQ(Le16(pkg, 64), 0x1234);
  EXPECT_EQ(Le32(pkg, 72), 7u);
  EXPECT_EQ(Le32(pkg, 76), 64u);
  EXPECT_EQ(Text(pkg, 80, 16), "NOVA-VEX32-APP");
  EXPECT_EQ(Text(pkg, 96, 16), "PayApp");
  EXPECT_EQ(Text(pkg, 112, 16), "Pay");
  EXPECT_EQ(Text(pkg, 128, 16), "01-02-03");
  EXPECT_EQ(Text(pkg, 144, 16), "Supervisor");
  EXPECT_EQ(pkg[160], 0x99);
  EXPECT_EQ(pkg[162], 1);
  // The second entry starts at 60 + 104 = 164, so its name is at 164 + 36.
  EXPECT_EQ(Text(pkg, 164 + 36, 16), "FactTestSRAM");
  const size_t par = 60 + 208;
  EXPECT_EQ(Text(pkg, par + 12, 16), "Par1");
  EXPECT_EQ(Text(pkg, par + 28, 16), "ParType");
  const size_t drv = par + 80 + 16;
  EXPECT_EQ(Le32(pkg, drv), 1u);
  EXPECT_EQ(Text(pkg, drv + 4, 16), "PrinterDrv");
  EXPECT_EQ(Text(pkg, drv + 20, 16), "Thermal");
}

// A whole download with frames smaller than a data frame message: a delete entry
// first, then two modules; images arrive whole and their CRCs are checked.
TEST_F(TerminalTest, DownloadReassemblesModulesAndWaitsForTheNextTerminal) {
  StartModel();
  const uint16_t L = Connect();
  ASSERT_EQ(L, 128);
  Bytes a = Image(2500, 1), b = Image(1024, 2);
  // Frame numbers run across the list: the delete entry takes frame 0 as a marker, AppA's 2500
  // bytes take frames 1 to 3 (1024 + 1024 + 452) and AppB frame 4, five in all. Each 1032-byte
  // message spans several 128-byte link frames.
  Bytes list = ModuleList({Entry(0, 0, "OldTemp", 1), Entry(2500, Crc16Ibm3740(a), "AppA", 2),
                           Entry(1024, Crc16Ibm3740(b), "AppB", 2)});
  auto reply = Exchange(list, L);
  ASSERT_TRUE(reply);
  // 'P' at byte 3 accepts the list, and byte 4 is the frame to start from, 0 here.
  EXPECT_EQ(*reply, (Bytes{3, 0, 0, 'P', 0, 0, 0, 0}));

  // A data frame is accepted with 'P' at byte 3 and its frame number echoed at byte 4.
  auto ok = [](uint16_t f) { return Bytes{5, 0, 0, 'P', static_cast<uint8_t>(f), 0, 0, 0}; };
  EXPECT_EQ(Exchange(DataFrame(0, true, {}, 0, 0), L), ok(0));  // delete marker
  EXPECT_EQ(Exchange(DataFrame(1, false, a, 0, 1024), L), ok(1));
  EXPECT_EQ(Exchange(DataFrame(2, false, a, 1024, 1024), L), ok(2));
  EXPECT_EQ(Exchange(DataFrame(3, true, a, 2048, 452), L), ok(3));
  EXPECT_EQ(Exchange(DataFrame(4, true, b, 0, 1024), L), ok(4));

  ASSERT_TRUE(model_->WaitForCompletedDownloads(1, 2000));
  auto s = model_->Sessions().back();
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.totalFrames, 5u);
  EXPECT_EQ(s.deletes, std::vector<std::string>{"OldTemp"});
  ASSERT_EQ(s.modules.size(), 2u);
  EXPECT_TRUE(s.modules[0].crcOk);
  EXPECT_TRUE(s.modules[1].crcOk);
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  auto images = model_->Images();
  EXPECT_EQ(images["AppA"], a);
  EXPECT_EQ(images["AppB"], b);

  // The next terminal: the model is waiting for a wake-up again.
  EXPECT_EQ(Connect(), 128);
}

// With startFrame 4, A's 3000 bytes are frames 0 to 2 and B's are 3 to 5, so the list reply names
// frame 4 and only B's chunks at 1024 and 2048 are sent. B gets its tail, but with two frames
// received it is not complete.
TEST_F(TerminalTest, StartFrameInTheMiddleOfTheSecondModule) {
  TerminalOptions opt;
  opt.startFrame = 4;
  opt.frameSize = 1280;
  StartModel(opt);
  const uint16_t L = Connect();
  Bytes a = Image(3000, 3), b = Image(3000, 4);
  auto reply = Exchange(ModuleList({Entry(3000, Crc16Ibm3740(a), "A", 2), Entry(3000, Crc16Ibm3740(b), "B", 2)}), L);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{3, 0, 0, 'P', 4, 0, 0, 0}));
  EXPECT_EQ((*Exchange(DataFrame(4, false, b, 1024, 1024), L))[3], 'P');
  EXPECT_EQ((*Exchange(DataFrame(5, true, b, 2048, 952), L))[3], 'P');
  ASSERT_TRUE(model_->WaitForCompletedDownloads(1, 2000));
  auto s = model_->Sessions().back();
  EXPECT_EQ(s.startFrame, 4);
  EXPECT_EQ(s.modules[1].framesReceived, 2u);
  EXPECT_FALSE(s.modules[1].complete);  // the first frame was never sent here
  EXPECT_EQ(Bytes(s.modules[1].image.begin() + 1024, s.modules[1].image.end()), Bytes(b.begin() + 1024, b.end()));
}

TEST_F(TerminalTest, WrongFramesAreRefusedAndNoted) {
  StartModel();
  const uint16_t L = Connect();
  Bytes a = Image(2000, 5);
  // The list's CRC for A does not match its image, so the module completes with crcOk false.
  ASSERT_TRUE(Exchange(ModuleList({Entry(2000, 0xBEEF, "A", 2)}), L));  // wrong CRC in the list
  struct Case {
    Bytes msg;
    char answer;
  } cases[] = {
      {DataFrame(1, false, a, 1024, 976), 'N'},   // frame 1 before frame 0
      {DataFrame(0, true, a, 0, 1024), 'N'},      // last-frame flag on the first frame
      {DataFrame(0, false, a, 0, 1000), 'N'},     // short frame
      {DataFrame(0, false, a, 0, 1024), 'P'},
      {DataFrame(1, true, a, 1024, 976), 'P'},
  };
  // Refused frames are answered 'N' and do not advance the module; frames 0 and 1 sent in order
  // are then taken.
  for (const auto& c : cases) {
    auto r = Exchange(c.msg, L);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[3], c.answer) << "frame " << (c.msg[4] | 0);
  }
  ASSERT_TRUE(model_->WaitForEndedSessions(1, 2000));
  auto s = model_->Sessions().front();
  EXPECT_TRUE(s.modules[0].complete);
  EXPECT_FALSE(s.modules[0].crcOk);
  EXPECT_EQ(s.modules[0].image, a);
  EXPECT_EQ(s.errors.size(), 4u);  // three refusals and the CRC
}

// Link layer on the terminal's receiving side: garbage skipped, a wrong check byte
// answered 'F' for the expected sequence, a repeated sequence acknowledged again
// but not appended.
TEST_F(TerminalTest, ReceivingLinkFramesFollowsTheRules) {
  StartModel();
  const uint16_t L = Connect();
  ASSERT_EQ(L, 128);
  Bytes list = ModuleList({Entry(10, 0, "A", 2)});  // 116 bytes: one frame
  line_->Write({0x13, 0x02, 0x07, 0x55});
  // The last argument false sends a frame whose check byte is wrong, and the four bytes before it
  // are garbage to be skipped.
  line_->Write(Frame('Q', 1, list, false));
  auto f = pc_->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->raw, Frame('A', 1, {'F'}));
  line_->Write(Frame('Q', 1, list));
  EXPECT_EQ(pc_->ReadFrame()->raw, Frame('A', 1, {'S'}));
  line_->Write(Frame('Q', 1, list));  // as if the 'S' had been lost
  EXPECT_EQ(pc_->ReadFrame()->raw, Frame('A', 1, {'S'}));
  line_->Write(Frame('E', 0, {}));
  auto reply = pc_->RecvMsg();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 'P');  // the list was taken once: 116 bytes, not 232
  EXPECT_TRUE(model_->Sessions().back().errors.empty());
}

TEST_F(TerminalTest, SendingSideResendsAfterF) {
  StartModel();
  // The first switch spoils the check byte of the terminal's first frame, and the second puts
  // garbage ahead of it; after 'F' the same data must arrive with a good check.
  model_->SetFault(TerminalModel::kFaultBadCheck, 1);
  model_->SetFault(TerminalModel::kFaultGarbage, 5);
  ASSERT_TRUE(pc_->WakeAndHandshake());
  auto f = pc_->ReadFrame();  // skips the garbage
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->checkOk);
  line_->Write(Frame('A', 1, {'F'}));
  auto again = pc_->ReadFrame();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->checkOk);
  EXPECT_EQ(again->data, f->data);
}

// The fault selects the acknowledgement behaviour and count how often it repeats; acks lists what
// the PC reads for data frame 1.
struct AckFaultCase {
  long fault, count;
  std::vector<char> acks;  // what the PC reads for the targeted frame
};

void PrintTo(const AckFaultCase& c, std::ostream* os) {
  *os << "fault" << c.fault << "_count" << c.count;
}

class AckFaults : public TerminalTest, public ::testing::WithParamInterface<AckFaultCase> {};

TEST_P(AckFaults, OnTheTargetedDataFrame) {
  const auto c = GetParam();
  TerminalOptions opt;
  opt.frameSize = 1280;
  StartModel(opt);
  model_->SetFault(TerminalModel::kFaultAck, c.fault);
  // The frame switch aims the ack fault at data frame 1.
  model_->SetFault(TerminalModel::kFaultAckFrame, 1);
  model_->SetFault(TerminalModel::kFaultAckCount, c.count);
  const uint16_t L = Connect();
  Bytes a = Image(2048, 6);
  ASSERT_TRUE(Exchange(ModuleList({Entry(2048, Crc16Ibm3740(a), "A", 2)}), L));
  ASSERT_TRUE(Exchange(DataFrame(0, false, a, 0, 1024), L));
  line_->Write(Frame('Q', 1, DataFrame(1, true, a, 1024, 1024)));
  std::vector<char> seen;
  // Collects acknowledgements until 400 ms pass without a frame; any frame that is not an ack
  // fails the test.
  while (auto f = pc_->ReadFrame(400)) {
    ASSERT_EQ(f->type, 'A');
    seen.push_back(static_cast<char>(f->data[0]));
  }
  EXPECT_EQ(seen, c.acks);
}

// Fault 1 answers 'F' count times and then 'S'; fault 2 sends no acknowledgement at all.
INSTANTIATE_TEST_SUITE_P(Kinds, AckFaults,
                         ::testing::Values(AckFaultCase{1, 2, {'F', 'F', 'S'}},
                                           AckFaultCase{1, 3, {'F', 'F', 'F', 'S'}},
                                           AckFaultCase{2, 0, {}}));

TEST_F(TerminalTest, RefusedAndMissingReplies) {
  StartModel();
  model_->SetFault(TerminalModel::kFaultReply, 1);
  // With reply fault 1 the list's reply has byte 2 zero and no 'P' at byte 3.
  model_->SetFault(TerminalModel::kFaultReplyFrame, -1);
  uint16_t L = Connect();
  auto r = Exchange(ModuleList({Entry(10, 0, "A", 2)}), L);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[2], 0);
  EXPECT_NE((*r)[3], 'P');
  // The PC gives up with abort code 4; the session ends with the code recorded.
  ASSERT_TRUE(pc_->SendMsg({4, 0, 0x50, 0x10}, L));
  ASSERT_TRUE(model_->WaitForEndedSessions(1, 2000));
  EXPECT_EQ(model_->AbortCodes(), std::vector<int>{4});

  // With reply fault 2 the list gets no reply at all within 600 ms.
  model_->SetFault(TerminalModel::kFaultReply, 2);
  L = Connect();
  ASSERT_TRUE(pc_->SendMsg(ModuleList({Entry(10, 0, "A", 2)}), L));
  EXPECT_FALSE(pc_->RecvMsg(600).has_value());
}

// Unplugging after two data frames hangs the line up; after a replug the same module
// list resumes at frame 2 and the image completes with a good CRC.
TEST_F(TerminalTest, UnplugAfterFramesThenResume) {
  StartModel();
  // The port hangs up after two data frames, so the tool sees POLLHUP and the session is recorded
  // as unplugged.
  model_->SetFault(TerminalModel::kFaultUnplugAfter, 2);
  uint16_t L = Connect();
  Bytes a = Image(4000, 7);
  Bytes list = ModuleList({Entry(4000, Crc16Ibm3740(a), "A", 2)});
  // The first list reply starts at frame 0; the 4000-byte image takes frames 0 to 3 (1024 * 3 +
  // 928).
  ASSERT_EQ((*Exchange(list, L))[4], 0);
  ASSERT_TRUE(Exchange(DataFrame(0, false, a, 0, 1024), L));
  ASSERT_TRUE(Exchange(DataFrame(1, false, a, 1024, 1024), L));
  pollfd p{line_->Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  ASSERT_TRUE(model_->WaitForEndedSessions(1, 2000));
  EXPECT_TRUE(model_->Sessions().front().unplugged);

  model_->SetFault(TerminalModel::kFaultUnplugAfter, 0);
  ASSERT_TRUE(model_->Port().Replug());
  // Replug moves to a new pty, so the SlaveEnd must reopen on the new slave path before
  // connecting.
  line_->Open(model_->SlavePath());
  L = Connect();
  auto reply = Exchange(list, L);
  ASSERT_TRUE(reply);
  // The same list sent again resumes at frame 2, after the two frames taken before the unplug.
  EXPECT_EQ((*reply)[4], 2);
  ASSERT_TRUE(Exchange(DataFrame(2, false, a, 2048, 1024), L));
  ASSERT_TRUE(Exchange(DataFrame(3, true, a, 3072, 928), L));
  ASSERT_TRUE(model_->WaitForCompletedDownloads(1, 2000));
  auto s = model_->Sessions().back();
  EXPECT_TRUE(s.resumed);
  EXPECT_TRUE(s.modules[0].crcOk);
  EXPECT_EQ(model_->Images()["A"], a);
}

TEST_F(TerminalTest, TerminalInfoVersionAndFrameSizeFromOptions) {
  TerminalOptions opt;
  opt.version = "VER3.9";
  opt.frameSize = 100;
  StartModel(opt);
  ASSERT_TRUE(pc_->WakeAndHandshake());
  auto ti = pc_->RecvMsg();
  ASSERT_TRUE(ti);
  EXPECT_EQ(Text(*ti, 0, 6), "VER3.9");
  EXPECT_EQ(Le16(*ti, 18), 100);
}

// Paced, the terminal runs the wake-up at 57600 baud and the rest at 115200; a data
// frame message takes at least its wire time.
TEST_F(TerminalTest, PacedLineUsesTheProtocolRates) {
  SimPortOptions port;
  port.paceBaud = 115200;
  TerminalOptions opt;
  opt.frameSize = 1280;
  StartModel(opt, port);
  ASSERT_TRUE(line_->WriteByte(0xAD));
  EXPECT_EQ(line_->Read(1, 500), Bytes{0xAD});
  // After a probe the port paces at 57600; after the handshake it paces at 115200.
  EXPECT_EQ(model_->Port().PaceBaud(), 57600u);
  const uint16_t L = Connect();
  EXPECT_EQ(model_->Port().PaceBaud(), 115200u);
  Bytes a = Image(1024, 9);
  ASSERT_TRUE(Exchange(ModuleList({Entry(1024, Crc16Ibm3740(a), "A", 2)}), L));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Exchange(DataFrame(0, true, a, 0, 1024), L));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // 1042 + 10 bytes to the terminal, 11 + 18 + 10 back: about 94 ms of line time.
  EXPECT_GE(ms, 85.0);
  EXPECT_LT(ms, 1000.0);
  ASSERT_TRUE(model_->WaitForCompletedDownloads(1, 2000));
  EXPECT_EQ(model_->Images()["A"], a);
}

TEST_F(TerminalTest, AppliedDownloadIsReportedByTheSameTerminal) {
  TerminalOptions opt;
  // With applyDownloads the completed download changes the package this same terminal reports
  // next.
  opt.applyDownloads = true;
  opt.package.modules.push_back({"NOVA-VEX32-APP", "Old", "Type", "01-00-00", "Supervisor", 600, 0, 0, 0, 0, 0, 0});
  StartModel(opt);
  uint16_t L = Connect();
  Bytes a = Image(100, 8);
  Bytes old = Entry(600, 0, "Old", 1);
  ASSERT_TRUE(Exchange(ModuleList({old, Entry(100, Crc16Ibm3740(a), "New", 2)}), L));
  // The delete marker is frame 0 and New's 100 bytes are frame 1.
  ASSERT_TRUE(Exchange(DataFrame(0, true, {}, 0, 0), L));
  ASSERT_TRUE(Exchange(DataFrame(1, true, a, 0, 100), L));
  ASSERT_TRUE(model_->WaitForCompletedDownloads(1, 2000));
  Bytes pkg;
  Connect(nullptr, &pkg);
  // Old was deleted and New loaded, so one module remains, with New's name at 60 + 36 and its
  // image CRC at 60 + 4.
  ASSERT_EQ(Le16(pkg, 34), 1);
  EXPECT_EQ(Text(pkg, 60 + 36, 16), "New");
  EXPECT_EQ(Le16(pkg, 60 + 4), Crc16Ibm3740(a));
}

}  // namespace
}  // namespace ol::sim
