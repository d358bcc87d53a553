// CPop3Client: scanning and fetching the mailbox, the index of fetched ids and the data file
// reader.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/SystemFunctions.h"
#include "common/TextFunctions.h"
#include "sealvault/Debug.h"
#include "wirelane/mail/Pop3Client.h"

namespace {

constexpr const char* kTag = "pop3client";

// Reads one line with its LF (the last line of a file may lack it) into
// line; lines longer than limit are cut there and the rest of the line
// skipped. False at the end of the file.
bool ReadFileLine(std::FILE* file, std::string& line, std::size_t limit) {
  // Characters past limit are still read but dropped, so the next call starts on the following
  // line. A line cut this way loses its LF, because the LF lies past the limit.
  line.clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (line.size() < limit) line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // True also for a last line without LF; false only when the end of the file came before any
  // character.
  return !line.empty() || c != EOF;
}

bool IsTerminatorLine(const std::string& line) { return line == ".\r\n" || line == ".\n"; }

}  // namespace

// Also drops the cached index, so IsNew or DeleteIndex reloads it from the file. m_nTotalSize is
// left as it was.
void CPop3Client::Clear() {
  m_messages.RemoveAll();
  m_pIndex.reset();
  if (m_pDataFile != nullptr) std::fclose(m_pDataFile);
  m_pDataFile = nullptr;
  m_error.Clear();
  m_nMailCount = 0;
}

unsigned CPop3Client::ScanMessage(int first, int last, int lines) {
  Clear();
  if (!Statistics()) return 0;
  // STAT has just set m_nMailCount. With 5 mails, last 3 gives upper 3, so numbers first to 2;
  // last -1 or 9 gives upper 6, so first to 5.
  const int upper = last >= 0 && last <= m_nMailCount ? last : m_nMailCount + 1;
  for (int number = first; number < upper; ++number) {
    m_bSave = false;
    // The scan stops at the first TOP that fails.
    if (!GetTop(number, lines)) break;
  }
  Debug d("CPop3Client::ScanMessage");
  d.tracing("Scaned %d messages.\n", m_messages.GetCount());
  return static_cast<unsigned>(m_messages.GetCount());
}

// UIDL fills m_messages so that message number n sits in slot n - 1. Each new one is fetched with
// RETR and indexed, and the related ones are moved to related. At the end they are moved back, so
// the results fill m_messages in fetch order.
unsigned CPop3Client::ReadMessage(int first, int last, char** names, char** values) {
  Debug d("CPop3Client::ReadMessage");
  Clear();
  CVector<PopMessage> related;
  CBuffer first_error;
  int listed = 0;
  if (UIDL()) {
    listed = m_messages.GetCount();
    d.tracing("Scanned %d messages at [%s].\n", listed, GetTimeText());
  }
  // With 10 listed, last -1 or 20 becomes 11, so numbers run to 10; last 4 covers numbers 1 to 3.
  if (last < 0 || last > listed) last = listed + 1;
  // Messages are numbered from 1; a first number below that starts at 1.
  for (int number = first < 1 ? 1 : first; number < last; ++number) {
    PopMessage* message = m_messages.Get(static_cast<unsigned>(number - 1));
    if (message == nullptr) continue;
    // Set before every RETR so its reply is appended to the data file.
    m_bSave = true;
    // Skips messages already in the index and messages without a unique id.
    if (!IsNew(message)) continue;
    d.tracing("Receiving a new email.\n");
    if (!Retrieve(number)) {
      // Unindexed, so the next run tries it again; a lost connection ends the run.
      if (first_error.GetLength() == 0) first_error = m_error;
      if (!m_pSocket->IsOpen()) break;
      continue;
    }
    AddIndex(message);
    // Checked while the message still sits in slot number - 1, before it is moved out.
    if (IsRelated(number - 1, names, values)) {
      // Moved from m_messages into related; only messages that are kept get decoded.
      PopMessage* taken = m_messages.Detach(static_cast<unsigned>(number - 1));
      related.Add(taken);
      taken->ContentDecoding();
    }
  }
  m_bSave = false;
  // Later commands that succeeded must not hide a message that failed.
  if (first_error.GetLength() > 0 && m_error.GetLength() == 0) m_error = first_error;
  d.tracing("Find %d related emails.\n", related.GetCount());
  m_messages.RemoveAll();
  // Taken before the loop below detaches every entry of related.
  const int count = related.GetCount();
  for (int slot = 0; slot < related.GetSlotCount(); ++slot)
    if (PopMessage* message = related.Detach(static_cast<unsigned>(slot))) m_messages.Add(message);
  return static_cast<unsigned>(count);
}

// names[i] pairs with values[i] by position. Example: names {"Subject", null} and values
// {"order;invoice"}; a Subject of "New Invoice" fails on "order" and then matches "invoice",
// ignoring case.
bool CPop3Client::IsRelated(int index, char** names, char** values) {
  PopMessage* message = index >= 0 ? m_messages.Get(static_cast<unsigned>(index)) : nullptr;
  if (message == nullptr) return false;
  if (names == nullptr) return true;  // no criteria: every message is related
  if (values == nullptr) return false;
  for (int i = 0; names[i] != nullptr; ++i) {
    char* value = message->GetValue(names[i]);
    // A name the message lacks, or one with no value list, is skipped instead of failing the
    // check.
    if (value == nullptr || values[i] == nullptr) continue;
    const char* at = values[i];
    // Sized to the whole list, so any single word fits.
    std::vector<char> word(std::strlen(at) + 1);
    // An empty list is one empty word, which every non-empty value contains.
    do {
      word[0] = '\0';
      at = GetToken(at, word.data(), " ;&");
      if (FindText(value, word.data(), false) != nullptr) return true;
    } while (at != nullptr && *at != '\0');
  }
  return false;
}

// Searches by unique id when one is given, otherwise by message id when id is above 0. A null
// uniqueId with an id of 0 or less matches nothing.
PopMessage* CPop3Client::SearchMessage(const char* uniqueId, int id) {
  for (int slot = 0; slot < m_messages.GetSlotCount(); ++slot) {
    PopMessage* message = m_messages.Get(static_cast<unsigned>(slot));
    if (message == nullptr) continue;
    if (uniqueId != nullptr || id <= 0) {
      const char* uid = message->GetUIDL();
      if (uid != nullptr && uniqueId != nullptr && std::strcmp(uid, uniqueId) == 0) return message;
    } else if (message->GetMessageId() == id) {
      return message;
    }
  }
  return nullptr;
}

bool CPop3Client::IsNew(PopMessage* message) {
  if (message == nullptr || message->GetUIDL() == nullptr) return false;
  // The index is loaded once and cached. When the index file cannot be read, as on a first run,
  // every message with a unique id counts as new.
  if (!m_pIndex && !ReadIndex()) return true;
  for (int slot = 0; slot < m_pIndex->GetSlotCount(); ++slot) {
    const CBuffer* entry = m_pIndex->Get(static_cast<unsigned>(slot));
    if (entry != nullptr && *entry == message->GetUIDL()) return false;
  }
  return true;
}

bool CPop3Client::AddIndex(PopMessage* message) {
  if (m_strIndexFile.empty()) return false;
  // "a+b" creates the file when it is missing and allows reading the last byte. Writes always go
  // to the end.
  std::FILE* file = std::fopen(m_strIndexFile.c_str(), "a+b");
  if (file == nullptr) return false;
  const char* uid = message != nullptr ? message->GetUIDL() : nullptr;
  bool written = true;
  if (uid != nullptr) {
    // A last line written without LF (an older or cut file) stays a line of its own.
    if (std::fseek(file, -1, SEEK_END) == 0 && std::getc(file) != '\n') std::fputc('\n', file);
    // C requires a positioning call between reading and writing on an update stream.
    std::fseek(file, 0, SEEK_END);
    written = std::fprintf(file, "%s\n", uid) > 0;
  }
  written = std::fclose(file) == 0 && written;
  // The cached index follows the file only when it is already loaded; otherwise the next ReadIndex
  // reads the new line from the file.
  if (uid != nullptr && m_pIndex) m_pIndex->Add(new CBuffer(uid));
  if (!written) {
    Debug d("CPop3Client::AddIndex");
    d.logerror(kTag, __LINE__, "CPop3Client::AddIndex - cannot write %s.\n",
               m_strIndexFile.c_str());
  }
  return true;
}

bool CPop3Client::ReadIndex() {
  if (m_strIndexFile.empty()) return false;
  std::FILE* file = std::fopen(m_strIndexFile.c_str(), "rb");
  if (file == nullptr) return false;
  // Replaces any cached index. Lines longer than 2047 bytes are cut, and empty lines become empty
  // entries.
  m_pIndex = std::make_unique<CVector<CBuffer>>();
  std::string line;
  while (ReadFileLine(file, line, 2047)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    m_pIndex->Add(new CBuffer(line.c_str()));
  }
  std::fclose(file);
  return true;
}

bool CPop3Client::UpdateIndex() {
  if (m_strIndexFile.empty() || !m_pIndex) return false;
  // The temporary file lies beside the index, so on POSIX the rename replaces the index in one
  // step.
  const std::string temporary = m_strIndexFile + ".tmp" + std::to_string(::getpid());
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool written = file != nullptr;
  for (int slot = 0; written && slot < m_pIndex->GetSlotCount(); ++slot) {
    const CBuffer* entry = m_pIndex->Get(static_cast<unsigned>(slot));
    // Empty entries are skipped, so a rewrite drops blank lines.
    if (entry != nullptr && entry->GetLength() > 0)
      written = std::fprintf(file, "%s\n", entry->GetBuffer()) > 0;
  }
  if (file != nullptr) {
    // The data reaches the disk before the rename, so a crash leaves either the old index or the
    // complete new one.
    written = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
  }
  if (written && std::rename(temporary.c_str(), m_strIndexFile.c_str()) == 0) return true;
  Debug d("CPop3Client::UpdateIndex");
  d.logerror(kTag, __LINE__, "CPop3Client::UpdateIndex - cannot rewrite %s: %s.\n",
             m_strIndexFile.c_str(), std::strerror(errno));
  // On failure the index file is unchanged and only the temporary file is removed.
  std::remove(temporary.c_str());
  return false;
}

bool CPop3Client::DeleteIndex(unsigned number) {
  // By the deleted message's unique id: the index is a history of fetched
  // ids, not the mailbox's numbering.
  PopMessage* message = SearchMessage(nullptr, static_cast<int>(number));
  const char* uid = message != nullptr ? message->GetUIDL() : nullptr;
  if (uid == nullptr) return false;
  if (!m_pIndex && !ReadIndex()) return false;
  bool removed = false;
  for (int slot = 0; slot < m_pIndex->GetSlotCount(); ++slot) {
    const CBuffer* entry = m_pIndex->Get(static_cast<unsigned>(slot));
    // Every entry equal to the id is removed, duplicates included.
    if (entry != nullptr && *entry == uid) {
      m_pIndex->RemoveAt(static_cast<unsigned>(slot));
      removed = true;
    }
  }
  // When nothing matched, the file is not touched and the result is true.
  return removed ? UpdateIndex() : true;
}

// Reads files in the data file's layout: a record starts at a line beginning "+OK" and ends at the
// "." line. With first 2 and last 3, records 1 and 4 are read through but not kept.
unsigned CPop3Client::ReadFile(int first, int last, const char* path) {
  Debug d("CPop3Client::ReadFile");
  std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    d.logerror(kTag, __LINE__, "CPop3Client::ReadFile - Error reading post file: %s.\n",
               path != nullptr ? path : "(none)");
    return 0;
  }
  // Cleared only after the open succeeds, so a missing file keeps the current messages.
  Clear();
  std::string line;
  int number = 0;
  while (ReadFileLine(file, line, kMaxMessageLine)) {
    // Lines outside a record are ignored.
    if (line.compare(0, 3, "+OK") != 0) continue;
    ++number;
    const bool wanted = number >= first && (last < 0 || number <= last);
    std::unique_ptr<PopMessage> message;
    if (wanted) {
      // Every loaded message gets the current m_nCurrent; this function does not change it.
      message = std::make_unique<PopMessage>(m_nCurrent);
      // The status line is not parsed: the file's lines start with the header.
      message->ExpectStatus(false);
    }
    bool in_header = true;
    // Unwanted records are read through as well, so the outer count stays on record boundaries.
    while (ReadFileLine(file, line, kMaxMessageLine)) {
      if (IsTerminatorLine(line)) {
        if (message) message->Parse(line.c_str(), PopMessage::kRetrieve, in_header);
        break;
      }
      // The first empty line ends the header; it and every later line are parsed as body.
      if (in_header && (line[0] == '\r' || line[0] == '\n')) in_header = false;
      if (message) message->Parse(line.c_str(), PopMessage::kRetrieve, in_header);
    }
    // A record cut short by the end of the file is still kept.
    if (message) m_messages.Add(message.release());
  }
  std::fclose(file);
  // The mail count is set to the number loaded, so GetMailCount agrees with the loaded messages.
  m_nMailCount = m_messages.GetCount();
  return static_cast<unsigned>(m_nMailCount);
}

unsigned CPop3Client::GetMessageCount() { return static_cast<unsigned>(m_messages.GetCount()); }

PopMessage* CPop3Client::GetMessageA(unsigned index) { return m_messages.Get(index); }

char* CPop3Client::GetValue(int index, const char* name) {
  PopMessage* message = index >= 0 ? m_messages.Get(static_cast<unsigned>(index)) : nullptr;
  return message != nullptr ? message->GetValue(name) : nullptr;
}

char* CPop3Client::GetContent(int index) {
  PopMessage* message = index >= 0 ? m_messages.Get(static_cast<unsigned>(index)) : nullptr;
  return message != nullptr ? message->GetContent() : nullptr;
}

unsigned CPop3Client::GetMessageSize(unsigned index) {
  PopMessage* message = m_messages.Get(index);
  // 0 when no message is at index.
  return message != nullptr ? static_cast<unsigned>(message->GetSize()) : 0;
}
