// Link engine: module queries through a link (module address, model number).
#include "qLinkEngine.h"
#include "corvantis/qUEI.h"

using namespace qlink;

namespace {

// System entity's model: a UEI get of option 8, index 0 (command 3).
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kModelOption = 8;

// Puts the packet on the link's outbound FIFO and waits for the next received packet.
qErr sAsk(qLinkRecord* rec, qPacketPtr request, qPacketPtr* answer) {
  if (request == nullptr) return qErrMemory;
  qErr err = qPacketFifo_Put(rec->outFifo.load(), request.get());
  if (err != qErrNone) return err;
  answer->reset(qPacketFifo_Await(rec->inFifo.load(), kModuleQueryMs));
  return *answer != nullptr ? qErrNone : qErrTimeout;
}

}  // namespace

qErr _qLink_GetModuleAddress(uint32_t id, uint8_t* address) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || address == nullptr) return qErrParam;
  uint8_t none = 0;
  qPacketPtr answer;
  qErr err = sAsk(rec, qPacketPtr(qPacket_CreateWithData(kLinkSyncAddress, 0, &none)), &answer);
  if (err != qErrNone) return err;
  err = (answer->dataSize != 0 || answer->address == 0) ? qErrIO : qErrNone;
  if (err == qErrNone) *address = answer->address;
  return err;
}

qErr _qLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || model == nullptr) return qErrParam;
  uei query{};
  query.module = address;
  query.command = kSystemCommand;
  query.option = kUEIOptionGet | kModelOption;
  query.specifier = kUEISpecifierHost;  // index 0
  query.type = ueiTypeVoid;
  qPacketPtr answer;
  qErr err = sAsk(rec, qPacketPtr(qUEI_CreatePacket(&query)), &answer);
  if (err != qErrNone) return err;
  err = (answer->dataSize != 4 || answer->address != address || answer->data[0] != kSystemCommand) ? qErrIO
                                                                                                     : qErrNone;
  if (err == qErrNone) *model = answer->data[3];
  return err;
}
