// Link table of the link engine.
#include "qLinkTable.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "corvantis/qTrace.h"
#include "device/common/qLibraryContext.h"

// Holds every link entry of the standard context. The one mutex guards both the list and nextID.
// Copying is deleted because the destructor destroys the mutex, so a copy would destroy it twice.
struct qLinkTable {
  qLinkTable() : mutex(qMutex_Create("qLink_Managed")) {}
  ~qLinkTable() { qMutex_Destroy(&mutex); }
  qLinkTable(const qLinkTable&) = delete;
  qLinkTable& operator=(const qLinkTable&) = delete;

  qMutex* mutex;
  // Each element is a shared reference, so an entry erased here stays alive for any other holder.
  std::vector<qLinkEntryRef> links;  // newest first
  uint32_t nextID = 1;
};

namespace {

using LinkTable = qLinkTable;

// The table of the standard context, made by the first table operation.
LinkTable& sTable() {
  // The factory lambda supplies a new table to the standard context's links slot, and the table's
  // mutex is created with it.
  return qLibraryContext::standard().links.get([] { return new qLinkTable; });
}

// Holds the table mutex for its scope, so each operation below finds and changes an entry under
// one hold.
class TableLock {
 public:
  TableLock() : table_(sTable()) { qMutex_Lock(table_.mutex); }
  ~TableLock() { qMutex_Unlock(table_.mutex); }
  LinkTable& table() { return table_; }

 private:
  LinkTable& table_;
};

// Scans from the head, so among equal matches the newest entry wins.
template <typename Match>
qLinkEntryRef sFind(LinkTable& table, Match match) {
  for (auto& entry : table.links)
    if (match(*entry)) return entry;
  return nullptr;
}

qLinkEntryRef sFindByID(LinkTable& table, uint32_t id) {
  return sFind(table, [id](const qLinkEntry& e) { return e.id == id; });
}

// The caller must hold the table mutex. Erasing drops the table's reference, and the returned
// reference keeps the entry alive until the caller lets go.
qLinkEntryRef sExtractLocked(LinkTable& table, uint32_t id) {
  auto it = std::find_if(table.links.begin(), table.links.end(),
                         [id](const qLinkEntryRef& e) { return e->id == id; });
  if (it == table.links.end()) return nullptr;
  qLinkEntryRef entry = *it;
  table.links.erase(it);
  qTrace(kTraceLink, "  sExtractEntry(%d) -  %d remaining\n", static_cast<int>(id),
         static_cast<int>(table.links.size()));
  if (table.links.empty()) qTrace(kTraceLink, "NO MORE LINKS");
  return entry;
}

}  // namespace

qLinkRecord::qLinkRecord() {
  char name[64];
  // The record's address in the name gives each record's filter mutex a distinct name.
  std::snprintf(name, sizeof(name), "qLink(%p)->userFilterSema", static_cast<void*>(this));
  userFilterMutex = qMutex_Create(name);
}

// The FIFOs, stream and log go before the mutexes. Zeroing check means this record no longer
// carries kLinkRecordCheck.
qLinkRecord::~qLinkRecord() {
  inFifo.reset();
  outFifo.reset();
  stream.reset();
  packetLog.reset();
  if (logMutex != nullptr) qMutex_Destroy(&logMutex);
  if (userFilterMutex != nullptr) qMutex_Destroy(&userFilterMutex);
  check = 0;
}

// The entry owns its record, so the record goes with the entry's last shared reference.
qLinkEntry::~qLinkEntry() { delete linkRecord; }

// Both allocations happen before the table lock is taken. If the record allocation fails, the
// entry is freed by its shared pointer and 0 is returned.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
  auto entry = std::shared_ptr<qLinkEntry>(new (std::nothrow) qLinkEntry);
  if (!entry) return 0;
  entry->linkRecord = new (std::nothrow) qLinkRecord;
  if (entry->linkRecord == nullptr) return 0;
  entry->ident0 = ident0;
  entry->ident1 = ident1;
  entry->ident2 = ident2;
  entry->type = type;
  TableLock lock;
  LinkTable& table = lock.table();
  if (table.nextID == 0) table.nextID = 1;  // 0 stands for no link
  // An id of 0xFFFFFFFF leaves nextID at 0, so the next create resets it to 1 before use.
  entry->id = table.nextID++;
  entry->linkRecord->id = entry->id;
  // Inserting at the front keeps the list newest first.
  table.links.insert(table.links.begin(), entry);
  qTrace(kTraceLink, " sCreate2: ident0: %d, ident1: %d, ident2: %d, type: %d, new id: %d\n",
         static_cast<int>(ident0), static_cast<int>(ident1), static_cast<int>(ident2),
         static_cast<int>(type), static_cast<int>(entry->id));
  return entry->id;
}

uint32_t sCreate(uint32_t ident0, uint32_t ident1, uint32_t type) { return sCreate2(ident0, ident1, 0, type); }

// The temporary reference ends with this call, so the raw pointer rests on the table's own
// reference.
qLinkEntry* sLookupEntryByID(uint32_t id) {
  TableLock lock;
  return sFindByID(lock.table(), id).get();
}

qLinkEntry* sLookupEntryByIdentifier(uint32_t ident0, uint32_t type) {
  TableLock lock;
  return sFind(lock.table(), [&](const qLinkEntry& e) { return e.ident0 == ident0 && e.type == type; }).get();
}

qLinkEntry* sLookupEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
  TableLock lock;
  return sFind(lock.table(), [&](const qLinkEntry& e) {
           return e.ident0 == ident0 && e.ident1 == ident1 && e.ident2 == ident2;
         }).get();
}

qLinkEntryRef sExtractEntry(uint32_t id) {
  TableLock lock;
  return sExtractLocked(lock.table(), id);
}

// A null entry gives 0 without taking the lock.
int16_t sChangeUseCount(qLinkEntry* entry, int16_t delta) {
  if (entry == nullptr) return 0;
  TableLock lock;
  entry->useCount = static_cast<int16_t>(entry->useCount + delta);
  qTrace(kTraceLink, " sChangeUseCount(%d, %+d) ==> %d\n", static_cast<int>(entry->id),
         static_cast<int>(delta), static_cast<int>(entry->useCount));
  return entry->useCount;
}

qLinkRecord* sGetLink(uint32_t id) {
  TableLock lock;
  qLinkEntryRef entry = sFindByID(lock.table(), id);
  return entry ? entry->linkRecord : nullptr;
}

qLinkEntryRef sAcquireEntry(uint32_t id) {
  // Id 0 never names a link, so no lock is taken.
  if (id == 0) return nullptr;
  TableLock lock;
  return sFindByID(lock.table(), id);
}

uint32_t sUseEntryByIdentifier(uint32_t ident0, uint32_t type, bool refuseServed, bool* refused) {
  // Cleared first so *refused is defined on every return.
  if (refused != nullptr) *refused = false;
  TableLock lock;
  qLinkEntryRef entry =
      sFind(lock.table(), [&](const qLinkEntry& e) { return e.ident0 == ident0 && e.type == type; });
  if (!entry) return 0;
  if (refuseServed && entry->server != nullptr) {
    if (refused != nullptr) *refused = true;
    return 0;
  }
  // Adding the holder under the same hold as the find means no release can extract the entry in
  // between.
  entry->useCount = static_cast<int16_t>(entry->useCount + 1);
  qLinkRecord* rec = entry->linkRecord;
  qTrace(kTraceLink, "Using already created object:(0x%08X, running:%d, state=%d)",
         static_cast<unsigned>(entry->id), rec ? rec->running.load() : 0,
         rec ? static_cast<int>(rec->status.load()) : 0);
  qTrace(kTraceLink, " sChangeUseCount(%d, %+d) ==> %d\n", static_cast<int>(entry->id), 1,
         static_cast<int>(entry->useCount));
  return entry->id;
}

// found and remaining must not be null. remaining is left untouched when the id is absent.
qLinkEntryRef sReleaseEntry(uint32_t id, bool* found, int16_t* remaining) {
  TableLock lock;
  LinkTable& table = lock.table();
  qLinkEntryRef entry = sFindByID(table, id);
  *found = static_cast<bool>(entry);
  if (!entry) return nullptr;
  entry->useCount = static_cast<int16_t>(entry->useCount - 1);
  *remaining = entry->useCount;
  qTrace(kTraceLink, " sChangeUseCount(%d, %+d) ==> %d\n", static_cast<int>(id), -1,
         static_cast<int>(entry->useCount));
  // For example, a count of 2 becomes 1 and the result is null, while 1 becomes 0 and the entry is
  // extracted. A count that drops below zero is extracted as well.
  if (entry->useCount > 0) return nullptr;
  qTrace(kTraceLink, "sExtractEntry() Links: head=%p, nextID=%d",
         static_cast<void*>(table.links.empty() ? nullptr : table.links.front().get()),
         static_cast<int>(table.nextID));
  return sExtractLocked(table, id);
}

// The count is taken under the lock but may already differ by the time the caller uses it.
size_t sLinkCount() {
  TableLock lock;
  return lock.table().links.size();
}

bool sRetainEntry(uint32_t id) {
  TableLock lock;
  qLinkEntryRef entry = sFindByID(lock.table(), id);
  if (!entry) return false;
  entry->useCount = static_cast<int16_t>(entry->useCount + 1);
  qTrace(kTraceLink, " sChangeUseCount(%d, %+d) ==> %d\n", static_cast<int>(id), 1,
         static_cast<int>(entry->useCount));
  return true;
}

qErr sSetServer(uint32_t id, qServer* server, qLinkServerTeardown teardown, const qServer* detach) {
  TableLock lock;
  qLinkEntryRef entry = sFindByID(lock.table(), id);
  if (!entry) return qErrParam;
  if (server == nullptr) {
    // A detach that names a different server than the one attached leaves the entry as it is and
    // still returns qErrNone.
    if (entry->server == detach) {
      entry->server = nullptr;
      entry->serverTeardown = nullptr;
    }
    return qErrNone;
  }
  // Attaching the server that is already attached succeeds and replaces its teardown.
  if (entry->server != nullptr && entry->server != server) return qErrBusy;
  entry->server = server;
  entry->serverTeardown = teardown;
  return qErrNone;
}

qErr sSetServedLink(uint32_t id, uint32_t servedLinkId) {
  TableLock lock;
  qLinkEntryRef entry = sFindByID(lock.table(), id);
  if (!entry) return qErrParam;
  // Any earlier value is overwritten without a check.
  entry->servedLinkId = servedLinkId;
  return qErrNone;
}
