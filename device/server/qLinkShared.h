// Shared links: links to a module through a sharing server.
#pragma once

#include <cstdint>

#include "corvantis/qErr.h"

struct qServer;

// Client link to the sharing server at address (IPv4, network byte order) and port: a link of
// type QETHER found again by id or by (address, port, client number). With ref != 0 the link
// with that id gains a holder and is returned instead (0 when there is none). No
// synchronisation. The link id, or 0 on failure.
uint32_t qLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref);

// Shares the device link through a new sharing server and returns a client link through it.
// The caller's holder of the device link passes to the client link: destroying the client link
// releases the device link, whose destruction stops the server. *interfaceAddress (IPv4 as
// stored; 0 = 127.0.0.1) is where to serve unless localOnly, and receives the address served
// on; *port receives the frontend's port. 0 on failure; the caller then still holds the device
// link, and a server made for it stays attached to it until it is destroyed.
uint32_t qLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly);

// Asks the module, through the client link, for its address and model and gives them to the
// server (its discovery answers need the model). On failure the server forgets the clients
// waiting for answers and the error is returned.
qErr _qLink_ConfigureServerDetails(uint32_t clientLinkId, qServer* server);
