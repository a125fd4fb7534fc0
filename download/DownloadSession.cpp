/*
 * Runs download sessions with a terminal over a port and reports each step through a DownloadView.
 * Run loops over terminals: it connects and handshakes, then Negotiate reads the terminal's info
 * and installed package, builds the list of modules to download or delete, and checks space,
 * slots, frames and API requirements, and Transfer sends that list's frames from the start frame
 * the terminal returns. The counters programSlots_, paramSlots_, freeSystem_ and freeImportant_
 * are set by TakeInPackage, changed by AddDownloadModule and AddToList, and checked at the end of
 * Negotiate, so TakeInPackage must run before any module is added. RunDownloadWorker wraps one Run
 * and closes an own run's port before reporting the end.
 */
#include "download/DownloadSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "download/Bytes.h"
#include "download/TerminalLink.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"

namespace ol {

namespace {

// ModuleEntry offsets.
constexpr size_t kEntrySize = 0;
// Byte offsets into ModuleRecord::entry; the fields at kEntryTag and later are 16-byte Field16
// values read with Field16At.
constexpr size_t kEntryCrc = 4;
constexpr size_t kEntryAttribute = 12;
constexpr size_t kEntryImportant = 16;
constexpr size_t kEntryTag = 20;
constexpr size_t kEntryName = 36;
constexpr size_t kEntryType = 52;
constexpr size_t kEntryVersion = 68;
constexpr size_t kEntryClass = 84;
// The status byte is read by status() and zeroed for each entry BuildModuleList sends, so merge
// marks such as 2 stay local.
constexpr size_t kEntryStatus = 102;

// ParamEntry offsets.
constexpr size_t kParamName = 12;
constexpr size_t kParamType = 28;
// The status byte of a parameter entry, set to 2 on merged duplicates in TakeInPackage and zeroed
// before sending.
constexpr size_t kParamStatus = 77;

// PackageInfo offsets.
constexpr size_t kPkgOsName = 2;
constexpr size_t kPkgOsVersion = 18;
constexpr size_t kPkgPrograms = 34;
constexpr size_t kPkgParams = 36;
constexpr size_t kPkgMaxProgramsPerDownload = 38;
constexpr size_t kPkgMaxParamsPerDownload = 40;
constexpr size_t kPkgMaxProgramsHeld = 42;
constexpr size_t kPkgMaxParamsHeld = 44;
constexpr size_t kPkgMaxFrames = 46;
constexpr size_t kPkgFreeSystem = 48;
constexpr size_t kPkgFreeImportant = 56;
// Installed program entries start here, followed by parameter entries, 16 further bytes, a 4-byte
// driver count and the 32-byte driver records.
constexpr size_t kPkgEntries = 60;

constexpr size_t kTerminalInfoFrameSize = 128;
// Holds the installed package as received; TakeInPackage writes the merged program and parameter
// counts back into it.
constexpr size_t kPackageBufferSize = 16384;
constexpr size_t kReplyBufferSize = 8192;
constexpr size_t kCommandBufferSize = 8192;

// Time-outs (ms) per message.
constexpr uint32_t kTerminalInfoTimeout = 300;
constexpr uint32_t kPackageTimeout = 8000;
constexpr uint32_t kModuleListTimeout = 500;
constexpr uint32_t kDataSendTimeout = 300;
constexpr uint32_t kDataReplyTimeout = 800;
constexpr uint32_t kDeleteTimeout = 500;

constexpr uint8_t kCmdModuleList = 3;
constexpr uint8_t kCmdData = 5;

// Seconds of pause between two terminals of an own run, each lasting job_.countdownSecondMs.
constexpr int kCountdownSeconds = 10;

std::string Text(const Field16& f) { return FieldText(f); }
// Terminal texts are GBK bytes; converting them to UTF-8 lets them go into the view's messages.
std::string Shown(const std::string& bytes) { return GbkToUtf8(bytes); }

// Compares raw bytes of the field, so no terminator is needed; a prefix longer than the field
// never matches.
bool StartsWith(const Field16& f, std::string_view prefix) {
  return prefix.size() <= f.size() && std::memcmp(f.data(), prefix.data(), prefix.size()) == 0;
}

// Eight header bytes: command code, three fixed bytes, the frame number little-endian and a
// last-frame flag. Frame 0x0102 becomes the bytes 0x02, 0x01; frames above 65535 keep only their
// low 16 bits.
std::vector<uint8_t> CommandHeader(uint8_t code, uint16_t frame, bool last) {
  return {code, 0x00, 0x00, 0x10, static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8),
          static_cast<uint8_t>(last ? 1 : 0), 0x00};
}

// Fills a format with one %s; the result is cut at 511 bytes by snprintf.
std::string Format(const char* fmt, const std::string& a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a.c_str());
  return buf;
}

// The current version is cut to 15 bytes before conversion; the required version is shown as it
// is.
std::string VersionTooLow(const std::string& name, const Field16& required, const Field16& current) {
  std::string cur = Text(current);
  if (cur.size() > 15) cur.resize(15);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s模块版本太低.\n需要版本为%s,当前版本%s!", Shown(name).c_str(),
                Shown(Text(required)).c_str(), Shown(cur).c_str());
  return buf;
}

std::string ModuleMissing(const std::string& name) {
  return Format("关联版本错误:缺少[%s]模块!", Shown(name));
}

}  // namespace

// ---------------------------------------------------------------- ModuleRecord

uint32_t ModuleRecord::size() const { return GetLe32(entry, kEntrySize); }
void ModuleRecord::setSize(uint32_t v) { PutLe32(entry, kEntrySize, v); }
uint16_t ModuleRecord::crc() const { return GetLe16(entry, kEntryCrc); }
void ModuleRecord::setCrc(uint16_t v) { PutLe16(entry, kEntryCrc, v); }
uint32_t ModuleRecord::attributeWord() const { return GetLe32(entry, kEntryAttribute); }
void ModuleRecord::setAttributeWord(uint32_t v) { PutLe32(entry, kEntryAttribute, v); }
uint32_t ModuleRecord::importantDataSize() const { return GetLe32(entry, kEntryImportant); }
void ModuleRecord::setImportantDataSize(uint32_t v) { PutLe32(entry, kEntryImportant, v); }
Field16 ModuleRecord::tag() const { return Field16At(entry, kEntryTag); }
void ModuleRecord::setTag(const Field16& f) { PutField16(entry, kEntryTag, f); }
Field16 ModuleRecord::moduleName() const { return Field16At(entry, kEntryName); }
void ModuleRecord::setModuleName(const Field16& f) { PutField16(entry, kEntryName, f); }
Field16 ModuleRecord::typeName() const { return Field16At(entry, kEntryType); }
void ModuleRecord::setTypeName(const Field16& f) { PutField16(entry, kEntryType, f); }
Field16 ModuleRecord::version() const { return Field16At(entry, kEntryVersion); }
void ModuleRecord::setVersion(const Field16& f) { PutField16(entry, kEntryVersion, f); }
Field16 ModuleRecord::moduleClass() const { return Field16At(entry, kEntryClass); }
void ModuleRecord::setModuleClass(const Field16& f) { PutField16(entry, kEntryClass, f); }

// Identity ignores version, so two versions of one module count as the same module.
bool ModuleRecord::SameModule(const ModuleRecord& o) const {
  return Text(moduleName()) == Text(o.moduleName()) && Text(typeName()) == Text(o.typeName()) &&
         Text(moduleClass()) == Text(o.moduleClass());
}

// ---------------------------------------------------------------- countdown

bool RunCountdown(DownloadView& view, int seconds, uint32_t secondMs, const StopToken& token) {
  // The bar runs 0..seconds while the text counts down: with 10 seconds the first pass shows 10
  // and the last shows 1. False means cancelled, and Run then ends with 0, not as a failure.
  view.SetProgressRange(0, seconds);
  for (int i = 0; i < seconds; ++i) {
    view.SetProgressPos(i);
    char buf[128];
    std::snprintf(buf, sizeof buf, kTextCountdown, seconds - i);
    view.SetStatus(buf);
    // The second ends early when the stop token is stopped (a signal alone does not end
    // it); the check below then honours the stop.
    const bool woken = SleepUnlessStopped(secondMs, token);
    // Checked after each second, so a stop request is seen within one second even without the
    // token waking the sleep.
    if (view.StopRequested() || woken) {
      view.SetStatus(kTextUserCancelled);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- session

CDwnVEX32V4Thread::CDwnVEX32V4Thread(const DownloadJob& job, DownloadView& view, Port& port)
    : job_(job), view_(view), port_(port), package_(kPackageBufferSize, 0), reply_(kReplyBufferSize, 0) {}

// A connect failure ends with 1; a handshake failure goes back to connecting; a failed negotiation
// or transfer ends with 1. A run for a driving page stops after one terminal, while an own run
// counts down and serves the next terminal.
int CDwnVEX32V4Thread::Run() {
  for (;;) {
    if (!ConnectTerminal(port_, view_)) return 1;
    if (!HandshakeTerminal(port_, view_)) continue;  // start again with the wake-up
    const bool ok = Negotiate() && Transfer();
    // The lists are emptied after every terminal, successful or not, so the next session starts
    // from an empty list.
    ClearLists();
    if (!ok) return 1;
    if (!job_.ownRun) return 0;
    if (!RunCountdown(view_, kCountdownSeconds, job_.countdownSecondMs, port_.GetStopToken())) return 0;
  }
}

void CDwnVEX32V4Thread::ClearLists() {
  programs_.clear();
  // clear alone keeps the capacity; shrink_to_fit lets the module images' memory go before the
  // next terminal.
  programs_.shrink_to_fit();  // releases the images
  params_.clear();
}

bool CDwnVEX32V4Thread::Abort(uint8_t code, const std::string& text) {
  return SendAbort(port_, view_, code, text, frameSize_);
}

bool CDwnVEX32V4Thread::EndStopped() {
  view_.SetStatus(kTextUserCancelled);
  return false;
}

// Ends the transfer without sending an abort message; only the status tells why.
bool CDwnVEX32V4Thread::TransferFailed(const char* text) {
  // A device that went away explains the failure better than the step it broke.
  view_.SetStatus(port_.IsOpen() && !port_.HungUp() ? text : kTextPortLost);
  return false;
}

// Reads a little-endian word of the received package, limited to the length actually received.
uint16_t CDwnVEX32V4Thread::PackageWord(size_t offset) const {
  return GetLe16(std::span<const uint8_t>(package_.data(), packageLength_), offset);
}

// A reply counts as accepted only with at least 4 bytes, byte 2 zero and byte 3 'P'; the start
// frame sits at offset 4 of such a reply.
bool CDwnVEX32V4Thread::ReplyAccepted(uint32_t length) const {
  const std::span<const uint8_t> r(reply_.data(), length);
  return length >= 4 && ByteAt(r, 2) == 0x00 && ByteAt(r, 3) == 'P';
}

// A null type matches on name alone; otherwise name and type must both match a driver the terminal
// reported.
bool CDwnVEX32V4Thread::TerminalHasDriver(const std::string& name, const std::string* type) const {
  for (const auto& [n, t] : drivers_)
    if (n == name && (!type || t == *type)) return true;
  return false;
}

// Free slots are the held maximum minus the installed count: a maximum of 30 with 28 installed
// leaves 2. The counters and OS fields are set before any check, and the lists are cleared even
// when a check then fails.
bool CDwnVEX32V4Thread::TakeInPackage(const uint8_t* package, size_t length, std::string& error) {
  const std::span<const uint8_t> p(package, length);
  const uint16_t programCount = GetLe16(p, kPkgPrograms);
  const uint16_t paramCount = GetLe16(p, kPkgParams);

  programSlots_ = static_cast<int32_t>(GetLe16(p, kPkgMaxProgramsHeld)) - programCount;
  paramSlots_ = static_cast<int32_t>(GetLe16(p, kPkgMaxParamsHeld)) - paramCount;
  freeSystem_ = static_cast<int32_t>(GetLe32(p, kPkgFreeSystem));
  freeImportant_ = static_cast<int32_t>(GetLe32(p, kPkgFreeImportant));
  osName_ = Field16At(p, kPkgOsName);
  osVersion_ = Field16At(p, kPkgOsVersion);

  installed_.clear();
  installedParams_.clear();
  drivers_.clear();
  if (programCount > kMaxInstalledPrograms) {
    error = kTextTooManyInstalledPrograms;
    return false;
  }
  if (paramCount > kMaxInstalledParams) {
    error = kTextTooManyInstalledParams;
    return false;
  }
  // Offsets follow the counts, so they are computed only after the counts were limited; Fits then
  // checks that the driver count lies inside the received length.
  const size_t paramsAt = kPkgEntries + kModuleEntrySize * programCount;
  const size_t driverCountAt = paramsAt + kParamEntrySize * paramCount + 16;
  if (!Fits(length, driverCountAt, 4)) {
    error = kTextPackageDamaged;
    return false;
  }
  const uint32_t driverCount = GetLe32(p, driverCountAt);
  if (driverCount > kMaxInstalledDrivers) {
    error = kTextTooManyDrivers;
    return false;
  }
  // Every driver record needs 32 bytes after the count: with 3 drivers, 96 bytes must follow it.
  if (!Fits(length, driverCountAt + 4, 32 * static_cast<size_t>(driverCount))) {
    error = kTextPackageDamaged;
    return false;
  }

  // Installed programs, sizes in 512-byte units of system space.
  for (size_t i = 0; i < programCount; ++i) {
    ModuleRecord r;
    std::memcpy(r.entry.data(), package + kPkgEntries + i * kModuleEntrySize, kModuleEntrySize);
    // Installed sizes are rounded up to 512-byte units, for example 1000 to 1024, so that
    // crediting them back matches what AddToList charges.
    r.setSize(static_cast<uint32_t>(RoundUp512(r.size())));
    installed_.push_back(r);
  }
  // A module the terminal reports twice is merged into one entry of status 2 that
  // carries the room of both. When the earlier copy is the one removed, the entry that
  // moves into its place is examined too, so no later pair escapes the merge.
  for (size_t i = 0; i < installed_.size();) {
    size_t j = i + 1;
    while (j < installed_.size() && !installed_[i].SameModule(installed_[j])) ++j;
    if (j == installed_.size()) {
      ++i;
      continue;
    }
    ModuleRecord& a = installed_[i];
    ModuleRecord& b = installed_[j];
    if (b.status() == 0) {
      b.setSize(b.size() + a.size());
      b.setImportantDataSize(b.importantDataSize() + a.importantDataSize());
      b.setStatus(2);
      installed_.erase(installed_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      a.setSize(a.size() + b.size());
      a.setImportantDataSize(a.importantDataSize() + b.importantDataSize());
      a.setStatus(2);
      installed_.erase(installed_.begin() + static_cast<std::ptrdiff_t>(j));
      ++i;
    }
  }
  // The program count in package_ is replaced by the merged count.
  PutLe16(std::span<uint8_t>(package_.data(), package_.size()), kPkgPrograms,
          static_cast<uint16_t>(installed_.size()));

  for (size_t i = 0; i < paramCount; ++i) {
    std::array<uint8_t, kParamEntrySize> e{};
    std::memcpy(e.data(), package + paramsAt + i * kParamEntrySize, kParamEntrySize);
    installedParams_.push_back(e);
  }
  // For each parameter the first later entry with the same name and type is removed, and the kept
  // one is marked 2.
  for (size_t i = 0; i < installedParams_.size(); ++i) {
    for (size_t j = i + 1; j < installedParams_.size(); ++j) {
      if (FieldText(Field16At(installedParams_[i], kParamName)) ==
              FieldText(Field16At(installedParams_[j], kParamName)) &&
          FieldText(Field16At(installedParams_[i], kParamType)) ==
              FieldText(Field16At(installedParams_[j], kParamType))) {
        installedParams_[i][kParamStatus] = 2;
        installedParams_.erase(installedParams_.begin() + static_cast<std::ptrdiff_t>(j));
        break;
      }
    }
  }
  PutLe16(std::span<uint8_t>(package_.data(), package_.size()), kPkgParams,
          static_cast<uint16_t>(installedParams_.size()));

  // Each driver record is a name field followed by a type field, kept as text pairs for
  // TerminalHasDriver.
  for (uint32_t i = 0; i < driverCount; ++i) {
    const size_t at = driverCountAt + 4 + 32 * static_cast<size_t>(i);
    drivers_.emplace_back(FieldText(Field16At(p, at)), FieldText(Field16At(p, at + 16)));
  }
  return true;
}

// Returns false, changing nothing, when the module is already listed with an operation other than
// delete. Otherwise the counters are charged: a download takes one slot (two for status 2), its
// size rounded to 512 bytes and its important data, while a delete gives them back. Listing a
// 1000-byte download lowers freeSystem_ by 1024.
bool CDwnVEX32V4Thread::AddToList(ModuleRecord record) {
  auto undo = [&](const ModuleRecord& m, int sign) {
    const int32_t slots = m.status() == 2 ? 2 : 1;
    programSlots_ += sign * slots;
    freeSystem_ += sign * static_cast<int64_t>(RoundUp512(m.size()));
    freeImportant_ += sign * static_cast<int64_t>(m.importantDataSize());
  };
  bool matchSeen = false;
  for (auto it = programs_.begin(); it != programs_.end(); ++it) {
    if (!it->SameModule(record)) continue;
    // A delete for a listed module cancels that entry and its counter effect and is then itself
    // added through the usual path below.
    if (record.operation() == kOpDelete) {
      // Undo what the listed entry did to the counters: a delete had given room back,
      // a download had taken it.
      undo(*it, it->operation() == kOpDelete ? -1 : +1);
      programs_.erase(it);
      matchSeen = false;
      break;
    }
    if (it->operation() == kOpDelete) {
      programs_.erase(it);  // the download replaces the delete; the delete's room stays
      matchSeen = false;
      break;
    }
    matchSeen = true;
  }
  if (matchSeen) return false;
  undo(record, record.operation() == kOpDelete ? +1 : -1);
  programs_.push_back(std::move(record));
  return true;
}

// A module installed with equal version and a status other than 1 is skipped. Otherwise the
// installed copy's room and slots are credited back, since the download replaces it. Driver
// modules are listed only when the terminal has a driver of that name and type.
void CDwnVEX32V4Thread::AddDownloadModule(ModuleRecord record) {
  for (const ModuleRecord& inst : installed_) {
    if (!inst.SameModule(record)) continue;
    if (inst.status() != 1 && CompareVersions(inst.version(), record.version()) == 0) return;  // installed
    freeSystem_ += inst.size();
    freeImportant_ += inst.importantDataSize();
    programSlots_ += inst.status() == 2 ? 2 : 1;
    break;
  }
  if (IsDriverTag(record.tag())) {
    const std::string type = Text(record.typeName());
    if (!TerminalHasDriver(Text(record.moduleName()), &type)) return;
  }
  if (StartsWith(record.tag(), kOsPackageMark)) {
    // An OS package of the terminal's current version is not sent again.
    if (CompareVersions(osVersion_, record.version()) == 0) return;
    // The OS package costs no slot and no space: AddToList takes them again.
    programSlots_ += 1;
    freeSystem_ += static_cast<int64_t>(RoundUp512(record.size()));
  }
  // CRC, operation and frame count are set here, so every caller passes only the identity, size
  // and image.
  record.setCrc(ModuleCrc16(record.image));
  record.setOperation(kOpDownload);
  record.frameCount = FrameCount(record.size());
  AddToList(std::move(record));
}

// The detailed reason from the reader is dropped; the caller always gets the one base-package
// text.
bool CDwnVEX32V4Thread::ReadBasePackage(BaseSystemPackage& pkg, std::string& error) const {
  std::string why;
  if (ReadBaseSystemPackage(job_.basePackagePath, pkg, why)) return true;
  error = kTextBasePackageFailed;
  return false;
}

// Keeps the names of the base package's driver entries; CheckRequirements uses them to tell driver
// requirements apart.
bool CDwnVEX32V4Thread::ReadDriverNames(std::string& error) {
  BaseSystemPackage pkg;
  if (!ReadBasePackage(pkg, error)) return false;
  driverNames_.clear();
  for (const auto& e : pkg.entries)
    if (e.IsDriver()) driverNames_.push_back(FieldText(e.moduleName));
  return true;
}

// Reads each listed file again and adds it as a download. Requirements from module trailers
// accumulate in requirements_ across all files.
bool CDwnVEX32V4Thread::AddPageFiles(std::string& error) {
  for (const DownloadFile& file : job_.files) {
    // Frames still free under the terminal's limit: an image larger than that can never
    // be sent (listed, it fails the total-frames check), so it is measured, not read.
    uint32_t listedFrames = 0;
    for (const ModuleRecord& r : programs_)
      if (r.operation() == kOpDownload) listedFrames += r.frameCount;
    const uint32_t maxFrames = PackageWord(kPkgMaxFrames);
    // With a limit of 100 frames and 40 already listed for download, the budget is 60 frames of
    // kFrameDataSize bytes; a limit at or below the listed frames gives a budget of zero.
    const uint64_t budget = uint64_t{maxFrames > listedFrames ? maxFrames - listedFrames : 0} * kFrameDataSize;
    // The file may have changed or gone since it was listed: a file that is no longer a
    // regular file holding its image fails the negotiation.
    ModuleFileContent content;
    std::string why;
    if (!ReadModuleFile(file.path, file.record.IsOsPackage(), budget, content, why)) {
      error = kTextFileReadFailed + file.path;
      return false;
    }
    ModuleRecord rec;
    // An OS package takes its identity from the record made when the file was listed; any other
    // file takes it from the module header just read.
    if (file.record.IsOsPackage()) {
      rec.setTag(OsModuleTag());
      rec.setModuleName(file.record.moduleName);
      rec.setTypeName(file.record.typeName);
      rec.setVersion(file.record.version);
      rec.setModuleClass(MakeField16(kSystemClass));
    } else {
      const ModuleHeader h(content.header);
      rec.setTag(h.tag());
      rec.setModuleName(h.moduleName());
      rec.setTypeName(h.typeName());
      rec.setVersion(h.version());
      rec.setModuleClass(CompletedClass(h.tag(), h.moduleClass()));
      rec.setAttributeWord(h.attributeWord());
      rec.setImportantDataSize(h.importantDataSize());
      for (const auto& req : ParseApiEditionTrailer(content.trailer)) MergeRequirement(requirements_, req);
      CompleteModuleClass(content.image);
    }
    rec.image = std::move(content.image);
    // Sizes beyond 32 bits are clamped to UINT32_MAX rather than wrapped.
    rec.setSize(static_cast<uint32_t>(std::min<uint64_t>(content.imageSize, UINT32_MAX)));
    AddDownloadModule(std::move(rec));
  }
  return true;
}

// Recovery mode: every entry of the base package is read and offered as a download, each still
// filtered by AddDownloadModule.
bool CDwnVEX32V4Thread::AddBaseSystemModules(std::string& error) {
  BaseSystemPackage pkg;
  std::string why;
  if (!ReadBasePackage(pkg, error)) return false;
  for (const auto& entry : pkg.entries) {
    std::vector<uint8_t> image;
    BaseSystemModule mod;
    if (!ReadBaseSystemImage(pkg, entry, image, why) || !BaseSystemModuleImage(entry, std::move(image), mod, why)) {
      error = kTextBasePackageFailed;
      return false;
    }
    ModuleRecord rec;
    rec.setTag(mod.tag);
    rec.setModuleName(mod.moduleName);
    rec.setTypeName(mod.typeName);
    rec.setVersion(mod.version);
    rec.setModuleClass(mod.moduleClass);
    rec.setImportantDataSize(mod.importantDataSize);
    rec.image = std::move(mod.image);
    rec.setSize(static_cast<uint32_t>(rec.image.size()));
    AddDownloadModule(std::move(rec));
  }
  return true;
}

// Each requirement is skipped when it names a driver the terminal lacks, or, for other names, when
// the terminal reports no drivers at all. Otherwise a listed entry decides first, then the
// terminal's OS name, then the installed modules; the first failure sets message and stops.
bool CDwnVEX32V4Thread::CheckRequirements(std::string& message) {
  for (const ApiRequirement& req : requirements_) {
    const std::string name = Text(req.name);
    const bool driverName = std::find(driverNames_.begin(), driverNames_.end(), name) != driverNames_.end();
    if (driverName ? !TerminalHasDriver(name, nullptr) : drivers_.empty()) continue;

    const ModuleRecord* listed = nullptr;
    for (const ModuleRecord& r : programs_) {
      const std::string rn = Text(r.moduleName());
      // A requirement named by the OS package mark is met by the listed OS module.
      if (rn == name || (name == kOsPackageMark && rn == kOsModuleName)) {
        listed = &r;
        break;
      }
    }
    if (listed) {
      if (listed->operation() == kOpDownload) {
        if (!VersionAtLeast(listed->version(), req.minVersion)) {
          message = VersionTooLow(name, req.minVersion, listed->version());
          return false;
        }
      } else if (listed->operation() == kOpDelete) {
        const std::string type = Text(listed->typeName());
        bool typeInstalled = false;
        for (const auto& d : drivers_) typeInstalled = typeInstalled || d.second == type;
        if (!IsDriverTag(listed->tag()) || typeInstalled) {
          message = ModuleMissing(name);
          return false;
        }
      }
      continue;
    }
    // Matches when the terminal's OS name begins with the required name; a shorter OS name never
    // matches.
    if (Text(osName_).compare(0, name.size(), name) == 0) {
      if (!VersionAtLeast(osVersion_, req.minVersion)) {
        message = VersionTooLow(name, req.minVersion, osVersion_);
        return false;
      }
      continue;
    }
    const ModuleRecord* inst = nullptr;
    for (const ModuleRecord& r : installed_) {
      // Installed entries of status 1 do not satisfy a requirement.
      if (Text(r.moduleName()) == name && r.status() != 1) {
        inst = &r;
        break;
      }
    }
    if (!inst) {
      message = ModuleMissing(name);
      return false;
    }
    if (!VersionAtLeast(inst->version(), req.minVersion)) {
      message = VersionTooLow(name, req.minVersion, inst->version());
      return false;
    }
  }
  return true;
}

// Frame 0 with the program and parameter counts, then every program entry and every parameter
// entry with its status byte zeroed.
std::vector<uint8_t> CDwnVEX32V4Thread::BuildModuleList() const {
  std::vector<uint8_t> msg = CommandHeader(kCmdModuleList, 0, false);
  AppendLe16(msg, static_cast<uint16_t>(programs_.size()));
  AppendLe16(msg, static_cast<uint16_t>(params_.size()));
  for (const ModuleRecord& r : programs_) {
    auto e = r.entry;
    e[kEntryStatus] = 0;
    msg.insert(msg.end(), e.begin(), e.end());
  }
  for (const auto& p : params_) {
    auto e = p;
    e[kParamStatus] = 0;
    msg.insert(msg.end(), e.begin(), e.end());
  }
  return msg;
}

// Progress runs over eight steps from 0 to 7. Every counter and list that the previous terminal
// used is reset first, since one session serves terminal after terminal.
bool CDwnVEX32V4Thread::Negotiate() {
  frameSize_ = 0;
  freeSystem_ = 0;
  freeImportant_ = 0;
  totalFrames_ = 0;
  startFrame_ = 0;
  requirements_.clear();
  driverNames_.clear();
  view_.SetProgressRange(0, 7);
  view_.SetProgressPos(0);

  uint32_t total = 0;
  std::fill(reply_.begin(), reply_.end(), 0);
  // A receive that the stop ended is no failure to receive: the stop check right after
  // it decides (the view is asked all the same; it may hold the worker for the question).
  int r = RecvMsg(port_, total, reply_.data(), reply_.size(), kTerminalInfoTimeout, kTerminalInfoFrameSize);
  if (r != kLinkOk && r != kLinkStopped) return Abort(2, kTextTerminalInfoFailed);
  if (view_.StopRequested() || r == kLinkStopped) return Abort(2, kTextUserCancelled);
  // The reply must begin with the six bytes "VER4.0"; anything else is refused as too old.
  if (total < 6 || std::memcmp(reply_.data(), "VER4.0", 6) != 0) return Abort(2, kTextFirmwareTooOld);
  // The terminal's frame size, used by every later receive and send of this session.
  frameSize_ = GetLe16(std::span<const uint8_t>(reply_.data(), total), 18);
  view_.SetProgressPos(1);

  std::fill(package_.begin(), package_.end(), 0);
  packageLength_ = 0;
  r = RecvMsg(port_, total, package_.data(), package_.size(), kPackageTimeout, frameSize_);
  if (r != kLinkOk && r != kLinkStopped) return Abort(3, kTextPackageFailed);
  // A stopped receive leaves the package length at zero, so nothing of a partial package is read.
  packageLength_ = r == kLinkOk ? total : 0;
  if (view_.StopRequested() || r == kLinkStopped) return Abort(2, kTextUserCancelled);
  view_.SetProgressPos(2);

  std::string error;
  if (!TakeInPackage(package_.data(), packageLength_, error)) return Abort(3, error);

  // With the option on, the first installed module whose tag, name and class begin with these
  // marks is queued for deletion, costing one frame.
  if (job_.deleteTempFiles) {
    for (const ModuleRecord& inst : installed_) {
      if (StartsWith(inst.tag(), "NOVA-VEX32-RAM") && StartsWith(inst.moduleName(), "FactTestSRAM") &&
          StartsWith(inst.moduleClass(), kSystemClass)) {
        ModuleRecord del;
        del.entry = inst.entry;
        del.setOperation(kOpDelete);
        del.frameCount = 1;
        AddToList(std::move(del));
        break;
      }
    }
  }
  view_.SetProgressPos(3);

  // Download mode sends the page's files and checks their API requirements; recovery mode sends
  // the base system package and checks none.
  if (job_.downloadMode) {
    if (!ReadDriverNames(error) || !AddPageFiles(error)) return Abort(3, error);
    if (!CheckRequirements(error)) return Abort(3, error);
  } else {
    if (!AddBaseSystemModules(error)) return Abort(3, error);
  }
  view_.SetProgressPos(4);

  // Count limits come first, then space, frames and slots. totalFrames_ counts every listed entry,
  // deletes included at one frame each.
  if (programs_.size() > PackageWord(kPkgMaxProgramsPerDownload)) return Abort(3, kTextTooManyFiles);
  if (params_.size() > PackageWord(kPkgMaxParamsPerDownload)) return Abort(3, kTextTooManyParamFiles);
  if (programs_.size() + params_.size() > kMaxListEntries) return Abort(3, kTextListTooLong);
  const std::vector<uint8_t> list = BuildModuleList();
  totalFrames_ = 0;
  for (const ModuleRecord& r : programs_) totalFrames_ += r.frameCount;
  if (freeSystem_ < 0) return Abort(3, kTextNoSystemSpace);
  if (freeImportant_ < 0) return Abort(3, kTextNoImportantSpace);
  if (totalFrames_ > PackageWord(kPkgMaxFrames)) return Abort(3, kTextTooManyFrames);
  if (programSlots_ < 0) return Abort(3, kTextProgramSlots);
  if (paramSlots_ < 0) return Abort(3, kTextParamSlots);

  view_.SetProgressPos(5);
  // The module list exchange is no stop point, but a wait the stop ended cannot be
  // resumed: the run ends as at the next stop point (after the first data frame, which
  // sends no abort).
  if (SendMsg(port_, list.data(), list.size(), kModuleListTimeout, frameSize_) == kLinkStopped) return EndStopped();
  view_.SetProgressPos(6);
  std::fill(reply_.begin(), reply_.end(), 0);
  r = RecvMsg(port_, total, reply_.data(), reply_.size(), kModuleListTimeout, frameSize_);
  if (r == kLinkStopped) return EndStopped();
  if (r != kLinkOk || !ReplyAccepted(total)) return Abort(4, kTextStartFrameWrong);
  // The terminal returns the frame to start from, so an interrupted download resumes rather than
  // starting over.
  startFrame_ = GetLe16(std::span<const uint8_t>(reply_.data(), total), 4);
  view_.SetProgressPos(7);
  return true;
}

// Entries whose frames all lie before startFrame_ are skipped. With frame counts 3 and 5 and start
// frame 4, the first entry is skipped (3 ≤ 4) and the second starts (4 − 3) × kFrameDataSize bytes
// in. Frame numbers continue from startFrame_ across entries.
bool CDwnVEX32V4Thread::Transfer() {
  view_.SetStatus(kTextDownloading);
  view_.SetProgressRange(0, static_cast<int>(totalFrames_));
  view_.SetProgressPos(startFrame_);
  uint32_t frame = startFrame_;
  uint32_t before = 0;  // frames of the modules ahead of the current one
  bool first = true;
  uint32_t total = 0;
  for (const ModuleRecord& rec : programs_) {
    if (before + rec.frameCount <= startFrame_) {
      before += rec.frameCount;
      continue;
    }
    size_t offset = 0;
    if (first) {
      offset = static_cast<size_t>(startFrame_ - std::min<uint32_t>(before, startFrame_)) * kFrameDataSize;
      first = false;
    }
    before += rec.frameCount;

    if (rec.operation() == kOpDownload) {
      while (offset < rec.image.size()) {
        const size_t chunk = std::min(kFrameDataSize, rec.image.size() - offset);
        // Only a module's final chunk carries the last-frame flag.
        const bool last = offset + chunk >= rec.image.size();
        std::vector<uint8_t> msg = CommandHeader(kCmdData, static_cast<uint16_t>(frame), last);
        msg.insert(msg.end(), rec.image.begin() + static_cast<std::ptrdiff_t>(offset),
                   rec.image.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        // Failures send nothing further; the status says why the transfer ended.
        int r = SendMsg(port_, msg.data(), msg.size(), kDataSendTimeout, frameSize_);
        if (r == kLinkStopped) return EndStopped();
        if (r != kLinkOk) return TransferFailed(kTextFrameNotAcknowledged);
        std::fill(reply_.begin(), reply_.end(), 0);
        r = RecvMsg(port_, total, reply_.data(), reply_.size(), kDataReplyTimeout, frameSize_);
        if (r == kLinkStopped) return EndStopped();
        if (r != kLinkOk) return TransferFailed(kTextFrameReplyMissing);
        if (!ReplyAccepted(total)) return TransferFailed(kTextFrameRefused);
        // A stop request is honoured only after a frame was accepted, so a frame in flight is
        // always finished.
        if (view_.StopRequested()) {
          view_.SetStatus(kTextUserCancelled);
          return false;
        }
        ++frame;
        view_.SetProgressPos(static_cast<int>(frame));
        offset += chunk;
      }
    } else if (rec.operation() == kOpDelete) {
      const std::vector<uint8_t> msg = CommandHeader(kCmdData, static_cast<uint16_t>(frame), true);
      // Not a stop point either: a stopped wait ends the run without the abort that a
      // missing reply gets.
      if (SendMsg(port_, msg.data(), msg.size(), kDeleteTimeout, frameSize_) == kLinkStopped) return EndStopped();
      std::fill(reply_.begin(), reply_.end(), 0);
      const int r = RecvMsg(port_, total, reply_.data(), reply_.size(), kDeleteTimeout, frameSize_);
      if (r == kLinkStopped) return EndStopped();
      // A missing delete reply sends abort code 5, while a refused one only sets the status.
      if (r != kLinkOk) return Abort(5, kTextDeleteReplyMissing);
      ++frame;
      view_.SetProgressPos(static_cast<int>(frame));
      if (!ReplyAccepted(total)) return TransferFailed(kTextDeleteRefused);
    }
  }
  view_.SetProgressPos(static_cast<int>(totalFrames_));
  return true;
}

// The session lives in its own scope so that its buffers and module images are freed before the
// port closes and the view is told the run ended. Returns Run's result; port refresh is stopped
// before any traffic.
int RunDownloadWorker(const DownloadJob& job, DownloadView& view, Port& port) {
  int result = 1;
  {
    CDwnVEX32V4Thread session(job, view, port);
    session.ClearLists();
    view.StopPortRefresh();
    result = session.Run();
  }
  // The port is closed before the page learns that it is idle, so that a new Start
  // can never find the port still held by this run.
  if (job.ownRun) port.Close();
  view.RunEnded();
  return result;
}

}  // namespace ol
