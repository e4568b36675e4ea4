/*
 * Answers echo requests and the command 73 sub-queries by asking the registry for the class that
 * serves the named command. A class that is absent answers zero counts, or qErrInvalidEntity for
 * UEI presence. A sub-query with the wrong length, or an unknown sub-query, gets no reply.
 */
#include "sim/module/ModuleQueries.h"

namespace modsim {

void ModuleQueries::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  // d[0] exists because ModuleCore::receive ignores packets with empty data. An echo reply carries
  // the same bytes back.
  if (d[0] == kCmdEcho) {
    ex.reply(d);
    return;
  }
  if (d.size() < 2) return;
  const uint8_t sub = d[1];
  auto cls = [&](uint8_t command) { return registry_.find(command); };
  switch (sub) {
    case 0xFF:  // build number
      if (d.size() == 2) {
        std::vector<uint8_t> r{kCmdModuleQuery, 0xFF};
        putU32(r, reportedBuild(ex.state()));
        ex.reply(std::move(r));
      }
      return;
    case 1:  // has UEI: command, option, index, flags
      if (d.size() == 6) {
        CommandClass* c = cls(d[2]);
        // The reply repeats command and option but not index, followed by 0 or the error code.
        uint8_t answer = c ? c->hasUEI(d[2], d[3], d[4], d[5]) : uint8_t(qErrInvalidEntity);
        ex.reply({kCmdModuleQuery, 1, d[2], d[3], d[4], answer});
      }
      return;
    case 4:  // class quantity: command
      if (d.size() == 3) {
        CommandClass* c = cls(d[2]);
        ex.reply({kCmdModuleQuery, 4, d[2], c ? c->entityCount(d[2]) : uint8_t(0)});
      }
      return;
    case 5:  // sub-class quantity: command, index
    case 6:  // entity group: command, index
      if (d.size() == 4) {
        CommandClass* c = cls(d[2]);
        uint8_t v = 0;
        // The same length rule covers both: sub-query 5 asks for sub-classes and 6 for the entity
        // group of that index.
        if (c) v = sub == 5 ? c->subClassCount(d[2], d[3]) : c->entityGroup(d[2], d[3]);
        ex.reply({kCmdModuleQuery, sub, d[2], d[3], v});
      }
      return;
    default:
      return;
  }
}

}  // namespace modsim
