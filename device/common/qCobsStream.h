// Packet framing over any byte transport: each packet written goes out as
// COBS(address, length, data, CRC-8) followed by 0x00; reading hands out the bytes of frames
// that passed their checks.
#pragma once

#include "corvantis/qStream.h"

constexpr uint16_t kCobsStreamCheck = 0xC0B5;

// Wraps a transport's four operations and record. On success *stream is the caller's and owns
// the transport (deleting the stream deletes the transport). qErrParam without an output
// pointer, qErrMemory without memory for the record, qErrResource when the stream cannot be made.
// A write sends one frame per whole packet; a frame that fails does not stop the others (the
// last failure is the result), except qErrWrite from the transport (the line takes nothing),
// which ends the write at once.
qErr qStream_CreateCobsEncoding(qStreamGetProc get, qStreamPutProc put, qStreamWriteProc write,
                                qStreamDeleteProc del, void* ref, qStream** stream);
